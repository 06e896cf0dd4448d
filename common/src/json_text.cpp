/*
 * Turns text into JSON string literals and log-safe excerpts, and builds a JSON object as text one
 * member at a time. jsonString and printable both walk the input with utf8Length. Each valid
 * multi-byte UTF-8 sequence is copied whole, and everything else is handled byte by byte, so
 * malformed input never reaches the output as it stands. The field, null and raw methods of
 * JsonObject each go through key, which writes the comma and the quoted name before the value is
 * appended to the shared text_.
 */
#include "common/json_text.h"

#include <cstdio>

namespace vantry::common {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are none
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    // Bytes are read as unsigned, so the comparisons against 0x80 and above hold whatever the
    // signedness of char.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    uint32_t point = 0;
    // Leads 0xC0 and 0xC1 fall to the else branch, since they could only start overlong two-byte
    // forms. Continuation bytes 0x80 to 0xBF and leads 0xF5 and above are rejected there too.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so the loop below never reads
    // past the end.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u)
            return 0;
        point = (point << 6) | (byte(i + k) & 0x3Fu);
    }
    // Example: E0 80 80 decodes to 0, which is below 0x800, so it is an overlong three-byte form
    // and yields 0. F4 90 80 80 decodes to 0x110000 and is rejected as too large.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF))
        || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string jsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        // An invalid byte becomes one U+FFFD and only that single byte is skipped, so the next
        // byte gets its own chance to start a valid sequence.
        if (length == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string printable(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    std::size_t i = 0;
    // The limit is checked before each step, so a final multi-byte sequence can push the result up
    // to three bytes past maxBytes. Any input left unread is then marked with "...". With maxBytes
    // 0, a non-empty text gives just "...".
    while (i < text.size() && out.size() < maxBytes) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Invalid bytes, control bytes and DEL each become '?'.
            out += (length == 0 || c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
        }
    }
    if (i < text.size())
        out += "...";
    return out;
}

void JsonObject::key(std::string_view name)
{
    // A comma separates members only once text_ holds more than one character, so the first key
    // goes in without one.
    if (text_.size() > 1)
        text_ += ',';
    text_ += jsonString(name);
    text_ += ':';
}

JsonObject& JsonObject::field(std::string_view name, std::string_view value)
{
    key(name);
    text_ += jsonString(value);
    return *this;
}

JsonObject& JsonObject::field(std::string_view name, int64_t number)
{
    key(name);
    text_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::field(std::string_view name, bool value)
{
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::null(std::string_view name)
{
    key(name);
    text_ += "null";
    return *this;
}

JsonObject& JsonObject::raw(std::string_view name, std::string_view json)
{
    key(name);
    // json is appended unchecked, and keeping it a valid JSON value is up to the caller.
    text_.append(json);
    return *this;
}

} // namespace vantry::common
