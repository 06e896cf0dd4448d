/*
 * Extracts the text of named elements from XML by plain substring search and resolves entity
 * references into UTF-8. xmlElements scans forward for "<name", checks the character after it so
 * that longer names are skipped, and returns views into the caller's text. xmlFirst is the same
 * scan stopped after one match. xmlUnescape builds a new string and encodes numeric references
 * through appendUtf8. The returned views are valid only while the input text lives.
 */
#include "xml_text.h"

#include <charconv>

namespace vantry::station::offsite {

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes; xmlUnescape only passes 1..0x10FFFF outside the
// surrogates. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view name, std::size_t limit)
{
    std::vector<std::string_view> found;
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    std::size_t at = 0;
    while (found.size() < limit) {
        at = xml.find(open, at);
        if (at == std::string_view::npos)
            break;
        const std::size_t after = at + open.size();
        if (after >= xml.size())
            break;
        const char next = xml[after];
        // Any other following character means a longer name, such as "<KeyMarker" when looking for
        // "Key", so the search resumes just past it.
        if (next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n' && next != '/') {
            at = after;
            continue;
        }
        const std::size_t tagEnd = xml.find('>', after);
        if (tagEnd == std::string_view::npos)
            break;
        // tagEnd is at least after, which is at least 1, so reading tagEnd - 1 stays inside the
        // text.
        if (xml[tagEnd - 1] == '/') {
            // <name/>: present and empty.
            found.push_back(xml.substr(tagEnd + 1, 0));
            at = tagEnd + 1;
            continue;
        }
        // The first closing tag after the open tag ends the element.
        const std::size_t end = xml.find(close, tagEnd + 1);
        // An element that is never closed ends the scan, and the matches found before it are still
        // returned.
        if (end == std::string_view::npos)
            break;
        found.push_back(xml.substr(tagEnd + 1, end - tagEnd - 1));
        at = end + close.size();
    }
    return found;
}

std::string_view xmlFirst(std::string_view xml, std::string_view name)
{
    const auto found = xmlElements(xml, name, 1);
    return found.empty() ? std::string_view() : found.front();
}

std::string xmlUnescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const std::size_t semicolon = text.find(';', i + 1);
        // More than 11 characters between '&' and ';' is not a reference: the '&' is copied and
        // the characters after it are read as plain text.
        if (semicolon == std::string_view::npos || semicolon - i > 12) {
            out.push_back('&');
            continue;
        }
        const std::string_view entity = text.substr(i + 1, semicolon - i - 1);
        if (entity == "amp")
            out.push_back('&');
        else if (entity == "lt")
            out.push_back('<');
        else if (entity == "gt")
            out.push_back('>');
        else if (entity == "quot")
            out.push_back('"');
        else if (entity == "apos")
            out.push_back('\'');
        else if (entity.size() > 1 && entity[0] == '#') {
            uint32_t code = 0;
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            // The digits must be used up entirely. "&#65;" and "&#x41;" both give 'A'. Zero,
            // values above 0x10FFFF and surrogates keep the '&' literally.
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (error != std::errc() || end != digits.data() + digits.size() || code == 0 || code > 0x10FFFF
                || (code >= 0xD800 && code <= 0xDFFF)) {
                out.push_back('&');
                continue;
            }
            appendUtf8(out, code);
        } else {
            out.push_back('&');
            continue;
        }
        // This jumps past the ';' of a resolved reference. Every rejected path instead continues
        // at the character after '&', so the reference's text is kept unchanged.
        i = semicolon;
    }
    return out;
}

} // namespace vantry::station::offsite
