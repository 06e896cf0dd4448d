#include "station/services/ptz_templates.h"

#include <cstdio>

namespace vantry::station::services {

namespace {

constexpr int kSpeed = 0x20;

// The four bytes after the address that both protocols share for these commands.
struct Payload {
    int b1, b2, b3, b4;
};
constexpr Payload kStop { 0x00, 0x00, 0x00, 0x00 };
constexpr Payload kTiltUp { 0x00, 0x08, 0x00, kSpeed };
constexpr Payload kTiltDown { 0x00, 0x10, 0x00, kSpeed };
constexpr Payload kPanLeft { 0x00, 0x04, kSpeed, 0x00 };
constexpr Payload kPanRight { 0x00, 0x02, kSpeed, 0x00 };
constexpr Payload kZoomIn { 0x00, 0x20, 0x00, 0x00 };
constexpr Payload kZoomOut { 0x00, 0x40, 0x00, 0x00 };

std::string hexBytes(std::initializer_list<int> bytes)
{
    std::string out;
    char buffer[3];
    for (const int b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X", b & 0xFF);
        out += buffer;
    }
    return out;
}

// Pelco-D: the whole frame with its additive checksum.
std::string dCode(int address, Payload p)
{
    const int sum = (address + p.b1 + p.b2 + p.b3 + p.b4) & 0xFF;
    return hexBytes({ 0xFF, address, p.b1, p.b2, p.b3, p.b4, sum });
}

// Pelco-P: the frame without its last byte, which the XOR rule of the file computes.
std::string pCode(int address, Payload p)
{
    return hexBytes({ 0xA0, address - 1, p.b1, p.b2, p.b3, p.b4, 0xAF });
}

} // namespace

std::vector<std::string> ptzTemplateNames()
{
    return { "Pelco-D (address 1)", "Pelco-P (address 1)" };
}

bool makePtzTemplate(PtzTemplate kind, int address, PtzProtocol& protocol)
{
    if (address < kPtzTemplateMinAddress || address > kPtzTemplateMaxAddress)
        return false;
    const bool d = kind == PtzTemplate::PelcoD;
    auto code = [&](Payload p) { return d ? dCode(address, p) : pCode(address, p); };
    // The focus commands are where the two differ: D puts near in the first command byte and
    // far in the top bit of the second, P puts both in its first data byte.
    const Payload focusNear = d ? Payload { 0x01, 0x00, 0x00, 0x00 } : Payload { 0x02, 0x00, 0x00, 0x00 };
    const Payload focusFar = d ? Payload { 0x00, 0x80, 0x00, 0x00 } : Payload { 0x01, 0x00, 0x00, 0x00 };

    PtzProtocol p;
    p.id = protocol.id;
    p.name = std::string(d ? "Pelco-D" : "Pelco-P") + " (address " + std::to_string(address) + ")";
    p.baudRate = d ? 2400 : 4800;
    p.dataBits = 8;
    p.parity = 0;
    p.stopBits = 0;
    p.autoChecksum = d ? 0 : 1;
    p.cmdLength = d ? 7 : 8;
    const std::string stop = code(kStop);
    p.move(PtzMove::TiltUp) = { code(kTiltUp), stop };
    p.move(PtzMove::TiltDown) = { code(kTiltDown), stop };
    p.move(PtzMove::PanLeft) = { code(kPanLeft), stop };
    p.move(PtzMove::PanRight) = { code(kPanRight), stop };
    p.move(PtzMove::ZoomIn) = { code(kZoomIn), stop };
    p.move(PtzMove::ZoomOut) = { code(kZoomOut), stop };
    p.focusOf(PtzFocus::Near) = { 1, code(focusNear), stop };
    p.focusOf(PtzFocus::Far) = { 1, code(focusFar), stop };
    for (int i = 0; i < kPtzPresetCount; ++i) {
        const int number = i + 1;
        p.presets[static_cast<std::size_t>(i)] = { 1, code({ 0x00, 0x07, 0x00, number }), code({ 0x00, 0x03, 0x00, number }) };
    }
    protocol = std::move(p);
    return true;
}

} // namespace vantry::station::services
