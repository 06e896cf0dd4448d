// PTZ commands: a protocol's hexadecimal codes turned into the bytes the serial worker writes.
#pragma once

#include "station/services/ptz_protocol.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::station::services {

// What the serial worker receives: a command (action bytes, optionally followed later by its
// stop bytes) or a stop (only the previous command's stop bytes go out).
struct PtzSerialRequest {
    enum class Kind { Command, Stop };
    Kind kind = Kind::Command;
    int comPort = 0;
    int baudRate = 4800;
    int dataBits = 8;
    int parity = 0;
    int stopBits = 0;
    int cmdLength = 0;
    bool hasStopCode = false;
    std::array<uint8_t, kPtzMaxCommandBytes> action {};
    std::array<uint8_t, kPtzMaxCommandBytes> stop {};
};

enum class PtzBuildResult {
    Queued,           // request built
    NoPort,           // COM port 0: the camera is not wired, nothing to send
    LengthMismatch,   // the code does not make cmd_length bytes
    NotHexDigits,     // a character of the code is no hexadecimal digit
    BadCommandLength, // a command length the serial path cannot carry
};

// Hex digits to bytes, two digits a byte, high digit first, case-insensitive; a character that
// is not a hexadecimal digit counts as 0. An odd last digit is ignored.
std::string hexCodeToBytes(std::string_view code);

// True when every character is a hexadecimal digit (an empty code is one). Anything else would
// go out as zero bits in the middle of a command, which no camera understands.
bool isPtzHexCode(std::string_view code);

// Builds the request for one code of a protocol. An empty action code makes a stop request.
// A code makes digits / 2 bytes (an odd last digit is ignored, and *lastDigitIgnored says so),
// plus the checksum byte with auto_checksum, which is the XOR of the others. A code with a
// character that is not a hexadecimal digit is refused. A stop code must make a whole command
// too: a movement whose stop code could not be sent would never end, so such a command is
// refused as a whole.
PtzBuildResult buildPtzRequest(const PtzProtocol& protocol, int comPort, std::string_view actionCode, std::string_view stopCode,
                               PtzSerialRequest& out, bool* lastDigitIgnored = nullptr);

// A short reason for the text log.
std::string_view describe(PtzBuildResult result);

} // namespace vantry::station::services
