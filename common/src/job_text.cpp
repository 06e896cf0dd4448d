/*
 * Escapes backslash, newline, carriage return and tab into two-character backslash sequences so a
 * value holds no line breaks or tabs, and undoes that, so unescapeJobValue(escapeJobValue(s))
 * gives back s for any s.
 */
#include "common/job_text.h"

namespace vantry::common {

std::string escapeJobValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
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
            out += c;
        }
    }
    return out;
}

std::string unescapeJobValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is kept as it is; any other escaped character stands
        // for itself, so "\\q" yields "q".
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    }
    return out;
}

} // namespace vantry::common
