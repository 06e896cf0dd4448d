// PTZ protocols: how one kind of pan-tilt-zoom camera is steered over a serial port, described
// by the user as hexadecimal byte strings (an action code and a stop code per movement, presets,
// custom commands) with the port's serial settings. They live in ptzprotocol.ini in the data
// folder, one section "protocol_N" per protocol (N = 1..total, no gaps), and cameras refer to
// them by id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::platform {
class IniDocument;
}

namespace vantry::station::services {

// The six movements that have an action code and a stop code; the order is the file's key order.
enum class PtzMove { TiltUp, TiltDown, PanLeft, PanRight, ZoomIn, ZoomOut };
inline constexpr int kPtzMoveCount = 6;
// Key prefix of each movement ("<prefix>_act", "<prefix>_pause").
inline constexpr std::array<std::string_view, kPtzMoveCount> kPtzMoveKeys { "tilt_up",   "tilt_down", "pan_left",
                                                                            "pan_right", "zoom_in",   "zoom_out" };

enum class PtzFocus { Auto, Near, Far };
inline constexpr int kPtzFocusCount = 3;
inline constexpr std::array<std::string_view, kPtzFocusCount> kPtzFocusKeys { "focus_auto", "focus_near", "focus_far" };

inline constexpr int kPtzPresetCount = 4;
inline constexpr int kPtzCustomCount = 4;

// Longest command the serial path carries, in bytes (checksum included).
inline constexpr int kPtzMaxCommandBytes = 64;

// Capability mask bits of a loaded protocol.
enum PtzCapability : uint32_t {
    kPtzCanTilt = 1,
    kPtzCanPan = 2,
    kPtzCanZoom = 4,
    kPtzCanFocus = 8,
    kPtzHasPresets = 16,
    kPtzHasCustom = 32,
};

struct PtzProtocol {
    struct Codes {
        std::string act;
        std::string pause;
    };
    struct Focus {
        int32_t enable = 0;
        std::string act;
        std::string pause;
    };
    struct Preset {
        int32_t enable = 0;
        std::string act; // go to
        std::string set; // store the current position
    };
    struct Custom {
        int32_t enable = 0;
        std::string act;
        std::string pause;
        std::string name;
    };

    int32_t id = 0;
    std::string name;
    int32_t baudRate = 4800;
    int32_t dataBits = 8;
    int32_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int32_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    int32_t autoChecksum = 0;
    int32_t cmdLength = 7;
    std::array<Codes, kPtzMoveCount> moves {};
    std::array<Focus, kPtzFocusCount> focus {};
    std::array<Preset, kPtzPresetCount> presets {};
    std::array<Custom, kPtzCustomCount> customs {};

    Codes& move(PtzMove m) { return moves[static_cast<int>(m)]; }
    const Codes& move(PtzMove m) const { return moves[static_cast<int>(m)]; }
    Focus& focusOf(PtzFocus f) { return focus[static_cast<int>(f)]; }
    const Focus& focusOf(PtzFocus f) const { return focus[static_cast<int>(f)]; }

    // What a camera with this protocol can do (PtzCapability bits).
    uint32_t capabilityMask() const;

    // Reads a protocol from a section (defaults for missing keys) and writes it back in the
    // file's key order, the serial settings first when asked for.
    static PtzProtocol read(const platform::IniDocument& doc, std::string_view section);
    enum class SerialSettings { Include, Leave };
    void write(platform::IniDocument& doc, std::string_view section, SerialSettings serial) const;
};

// The protocol file. Every call reads the file afresh, so that the dialog and the station never
// see a stale list; writes replace the file whole and safely.
class PtzProtocolFile {
public:
    static constexpr int32_t kFirstId = 100;

    explicit PtzProtocolFile(std::string path);

    const std::string& path() const { return path_; }

    // Names in section order, empty names left out.
    std::vector<std::string> listNames() const;
    // 0 when no protocol has that exact name.
    int32_t findId(std::string_view name) const;
    // Empty when no protocol has that id.
    std::string findName(int32_t id) const;
    // False (protocol untouched) when no protocol has that id.
    bool load(int32_t id, PtzProtocol& protocol) const;
    int count() const;
    std::vector<PtzProtocol> loadAll() const;

    // Adds a protocol under a new id, serial settings included. Returns the new id (also stored
    // in protocol.id), or 0 when the name is empty or taken, or the file cannot be written
    // (reason in errorText).
    int32_t add(PtzProtocol& protocol, std::string* errorText = nullptr);
    // Rewrites the section whose id matches. False when the id is unknown, the new name is
    // empty or belongs to another protocol, or the file cannot be written.
    bool update(const PtzProtocol& protocol, PtzProtocol::SerialSettings serial, std::string* errorText = nullptr);
    // Removes a protocol and renumbers the others from 1 in their order. Returns the id that now
    // stands at the removed position (the new last one when the last was removed), 0 when none
    // is left, -1 when the id is unknown or the file cannot be written.
    int32_t remove(int32_t id, std::string* errorText = nullptr);

    // The work file a delete writes before it replaces the protocol file.
    std::string workPath() const;

private:
    std::string path_;
};

} // namespace vantry::station::services
