/*
 * Turns a protocol's hex-digit codes into fixed-size serial command buffers and packs them, with
 * the protocol's line settings, into a PtzSerialRequest. buildPtzRequest checks the port and the
 * command length, then runs convert on the action code and the stop code. convert validates the
 * digits and the length, packs digit pairs into bytes and can append an XOR checksum. describe
 * gives log text for each result.
 */
#include "station/services/ptz_command.h"

namespace vantry::station::services {

namespace {

uint8_t hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Fills bytes from a code, checked against the command length. Empty codes are the caller's.
PtzBuildResult convert(const PtzProtocol& protocol, std::string_view code, std::array<uint8_t, kPtzMaxCommandBytes>& bytes,
                       bool* lastDigitIgnored)
{
    if (!isPtzHexCode(code))
        return PtzBuildResult::NotHexDigits;
    // One byte per digit pair, plus the checksum byte: "A001" with autoChecksum needs cmdLength 3.
    // A lone trailing digit counts for nothing here.
    const std::size_t expected = code.size() / 2 + (protocol.autoChecksum ? 1 : 0);
    if (expected != static_cast<std::size_t>(protocol.cmdLength))
        return PtzBuildResult::LengthMismatch;
    // A last digit without its partner makes no byte; the rest of the code still does.
    if (code.size() % 2 != 0 && lastDigitIgnored)
        *lastDigitIgnored = true;
    const std::string raw = hexCodeToBytes(code);
    // Zeroing clears bytes left from an earlier use of the array. raw.size() never exceeds
    // cmdLength, which buildPtzRequest has already bounded, so the copy stays inside the array.
    bytes.fill(0);
    for (std::size_t i = 0; i < raw.size(); ++i)
        bytes[i] = static_cast<uint8_t>(raw[i]);
    if (protocol.autoChecksum) {
        uint8_t sum = 0;
        // XOR of every byte before the last one: for "A001" with cmdLength 3, A0 ^ 01 = A1 goes
        // into bytes[2].
        for (int i = 0; i + 1 < protocol.cmdLength; ++i)
            sum ^= bytes[static_cast<std::size_t>(i)];
        bytes[static_cast<std::size_t>(protocol.cmdLength - 1)] = sum;
    }
    return PtzBuildResult::Queued;
}

} // namespace

bool isPtzHexCode(std::string_view code)
{
    for (const char c : code)
        if (!isHexDigit(c))
            return false;
    return true;
}

std::string hexCodeToBytes(std::string_view code)
{
    std::string out;
    out.reserve(code.size() / 2);
    // Each pair becomes one byte, high nibble first. A lone last digit is dropped, so "ABC" gives
    // the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < code.size(); i += 2)
        out += static_cast<char>((hexDigit(code[i]) << 4) | hexDigit(code[i + 1]));
    return out;
}

PtzBuildResult buildPtzRequest(const PtzProtocol& protocol, int comPort, std::string_view actionCode, std::string_view stopCode,
                               PtzSerialRequest& out, bool* lastDigitIgnored)
{
    // Cleared once here and set by either conversion, so it covers the action code and the stop
    // code alike.
    if (lastDigitIgnored)
        *lastDigitIgnored = false;
    if (comPort == 0)
        return PtzBuildResult::NoPort;
    if (protocol.cmdLength < 1 || protocol.cmdLength > kPtzMaxCommandBytes)
        return PtzBuildResult::BadCommandLength;

    PtzSerialRequest request;
    request.comPort = comPort;
    request.baudRate = protocol.baudRate;
    request.dataBits = protocol.dataBits;
    request.parity = protocol.parity;
    request.stopBits = protocol.stopBits;
    request.cmdLength = protocol.cmdLength;

    // An empty action code gives a stop request that carries no action bytes.
    if (actionCode.empty()) {
        request.kind = PtzSerialRequest::Kind::Stop;
    } else {
        const PtzBuildResult result = convert(protocol, actionCode, request.action, lastDigitIgnored);
        if (result != PtzBuildResult::Queued)
            return result;
    }
    if (!stopCode.empty()) {
        const PtzBuildResult result = convert(protocol, stopCode, request.stop, lastDigitIgnored);
        if (result != PtzBuildResult::Queued)
            return result;
        request.hasStopCode = true;
    }
    // out changes only on success; after any failure the caller's request is as it was.
    out = request;
    return PtzBuildResult::Queued;
}

std::string_view describe(PtzBuildResult result)
{
    switch (result) {
    case PtzBuildResult::Queued:
        return "queued";
    case PtzBuildResult::NoPort:
        return "no COM port";
    case PtzBuildResult::LengthMismatch:
        return "code length does not match the command length";
    case PtzBuildResult::NotHexDigits:
        return "the code has characters that are not hexadecimal digits";
    case PtzBuildResult::BadCommandLength:
        return "the command length is out of range";
    }
    return "unknown";
}

} // namespace vantry::station::services
