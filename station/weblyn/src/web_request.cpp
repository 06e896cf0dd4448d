/*
 * Pure helpers for the web server's request handling. They turn a request path into a file inside
 * the web folder, percent-decode text, read url-encoded forms, recognize the camera picture and
 * live-stream paths, read a single byte range, build a command's JSON answer and choose a content
 * type from a file name. checkRequestPath makes the textual checks, and resolveWebPath adds a
 * file-system check with realpath, so a path must pass both. None of the functions keeps state
 * between calls.
 */
#include "weblyn/web_request.h"

#include "common/json_text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vantry::weblyn {

namespace {

// The value of one hex digit in either case, or -1 for any other character; percentDecode treats
// -1 as a malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only the text side is folded to lower case, and tail is compared as given, so callers pass it in
// lower case: "PIC.JPG" ends with ".jpg".
bool endsWith(std::string_view text, std::string_view tail)
{
    if (text.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char a = text[text.size() - tail.size() + i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != tail[i])
            return false;
    }
    return true;
}

std::optional<std::string> realPathOf(const std::string& path)
{
    // With a null buffer, realpath allocates the result, which must be released with free. A path
    // that does not exist or cannot be resolved gives nullopt.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

} // namespace

// Turns "/a/b.html" into "a/b.html", or "/" into the start page. The whole path is refused if any
// segment is empty, starts with a dot, or holds a control character, a backslash or a colon:
// "/img/x.jpg" gives "img/x.jpg", but "/img//x.jpg", "/a/" and "/.git/config" give nothing. Paths
// over 1024 characters are refused before any other work.
std::optional<std::string> checkRequestPath(std::string_view requestPath, std::string_view startPage)
{
    if (requestPath.empty() || requestPath.front() != '/' || requestPath.size() > 1024)
        return std::nullopt;
    if (requestPath == "/")
        requestPath = startPage;
    else
        requestPath.remove_prefix(1);
    std::string name;
    size_t start = 0;
    // The test is <= so that an empty remainder after a trailing slash still yields an empty last
    // segment, which is then refused.
    while (start <= requestPath.size()) {
        size_t end = requestPath.find('/', start);
        if (end == std::string_view::npos)
            end = requestPath.size();
        const std::string_view segment = requestPath.substr(start, end - start);
        // Empty segments would make "//etc/passwd" an absolute path; dot names are "." and
        // "..", and hidden files are nobody's business in a browser.
        if (segment.empty() || segment.front() == '.')
            return std::nullopt;
        for (const char c : segment) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || c == '\\' || c == ':')
                return std::nullopt;
        }
        if (!name.empty())
            name += '/';
        name += segment;
        // After the last segment, end equals the size and the break below leaves the loop.
        start = end + 1;
        if (end == requestPath.size())
            break;
    }
    if (name.empty())
        return std::nullopt;
    return name;
}

// Both the folder and the joined path are resolved by realpath, so the file system settles every
// link and the file must exist. The result is an absolute path strictly below the folder; a path
// that resolves to the folder itself is refused by the size check.
std::optional<std::string> resolveWebPath(const std::string& webFolder, std::string_view requestPath, std::string_view startPage)
{
    const auto name = checkRequestPath(requestPath, startPage);
    if (!name)
        return std::nullopt;
    const auto folder = realPathOf(webFolder);
    if (!folder)
        return std::nullopt;
    // Symbolic links are followed and the result must still lie inside the folder.
    const auto file = realPathOf(*folder + "/" + *name);
    if (!file)
        return std::nullopt;
    // The folder plus a slash, so that a sibling such as "/srv/web2/x" does not count as inside
    // "/srv/web". The root folder already ends in a slash.
    const std::string prefix = *folder == "/" ? *folder : *folder + "/";
    if (file->size() <= prefix.size() || file->compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return file;
}

// Decodes %XX escapes; with plusIsSpace, '+' becomes a space as in form bodies, while paths keep
// it. A '%' without two hex digits after it, and any NUL, whether escaped as "%00" or literal,
// makes the whole text nullopt. "a%2Fb+c" decodes to "a/b c" as a form field and to "a/b+c" as a
// path.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both i+1 and i+2 must exist: "ab%4" (size 4, with the '%' at i = 2) is refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            const char decoded = static_cast<char>(high * 16 + low);
            if (decoded == '\0')
                return std::nullopt;
            out += decoded;
            // Skips the two digits just read; the loop's ++i then steps past the escape.
            i += 2;
        } else if (c == '\0') {
            // Texts go on to code that may stop at a NUL: a field must mean the same there.
            return std::nullopt;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits the body on '&' and each pair at its first '='; a pair without '=' is a key with an empty
// value. Keys and values are decoded with '+' as a space. A duplicate key keeps its first value,
// because emplace does not overwrite. One undecodable field makes the whole body nullopt.
// "command=Start&channel=2" gives {channel: "2", command: "Start"}.
std::optional<std::map<std::string, std::string>> parseFormBody(std::string_view body)
{
    if (body.size() > kMaxBodyBytes)
        return std::nullopt;
    // A trailing line end is what some scripts send after the last field.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.remove_suffix(1);
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        start = end + 1;
        // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        const auto value = percentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (!key || !value)
            return std::nullopt;
        fields.emplace(*key, *value);
    }
    return fields;
}

std::optional<int> pictureCameraOf(std::string_view requestPath)
{
    // "/Cam01.jpg" to "/Cam04.jpg", spelled as the station writes them: the station has four
    // cameras, and a placeholder for "/Cam57.jpg" would only tell a prober the names work.
    if (requestPath.size() != 10 || requestPath.substr(0, 5) != "/Cam0" || requestPath.substr(6) != ".jpg")
        return std::nullopt;
    const char digit = requestPath[5];
    if (digit < '1' || digit > '4')
        return std::nullopt;
    // Zero-based: "/Cam03.jpg" gives 2.
    return digit - '1';
}

// Matches exactly "/live/N.mjpg" with N from 1 to 4 and returns N zero-based, so "/live/1.mjpg"
// gives 0. The length of 12 rules out "/live/12.mjpg".
std::optional<int> liveCameraOf(std::string_view requestPath)
{
    if (requestPath.size() != 12 || requestPath.substr(0, 6) != "/live/" || requestPath.substr(7) != ".mjpg")
        return std::nullopt;
    const char n = requestPath[6];
    if (n < '1' || n > '4')
        return std::nullopt;
    return n - '1';
}

// Exactly one digit from 0 to 3; anything else, an empty field included, gives -1.
int parseChannel(std::string_view text)
{
    if (text.size() != 1 || text[0] < '0' || text[0] > '3')
        return -1;
    return text[0] - '0';
}

// The reply passes through common::jsonString to become a JSON string value; result is written as
// a plain integer.
std::string commandAnswerJson(int result, std::string_view reply)
{
    return "{\"result\": " + std::to_string(result) + ", \"reply\": " + common::jsonString(reply) + "}";
}

namespace {

// Decimal digits only, at most 18 of them (no sign, no blanks, no overflow).
std::optional<uint64_t> rangeNumber(std::string_view text)
{
    // Eighteen nines stay below 2^64 (about 1.8e19), so value * 10 + digit below cannot wrap.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

} // namespace

// Reads one range of the forms "bytes=first-last", "bytes=first-" and "bytes=-count" against a
// size that may be unknown. Anything malformed, or a list of several ranges, gives `whole`, so the
// whole file is served instead of an error. With size 1000, "bytes=100-199" gives 100..199,
// "bytes=900-" gives 900..999, "bytes=-300" gives 700..999, and "bytes=1000-" is Unsatisfiable.
RangeAnswer parseByteRange(std::string_view header, std::optional<uint64_t> size)
{
    RangeAnswer whole;
    constexpr std::string_view kUnit = "bytes=";
    // The test is <= so that "bytes=" with nothing after it is ignored as well.
    if (header.size() <= kUnit.size() || header.substr(0, kUnit.size()) != kUnit)
        return whole;
    std::string_view spec = header.substr(kUnit.size());
    while (!spec.empty() && spec.front() == ' ')
        spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ')
        spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos)
        return whole;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    RangeAnswer answer;
    answer.verdict = RangeVerdict::Part;
    if (firstText.empty()) {
        // The last N bytes: only of a file whose end is known.
        const auto count = rangeNumber(lastText);
        // The last N bytes of a file that is still growing have no fixed position, so the whole
        // file is served instead.
        if (!count || !size)
            return whole;
        // "bytes=-0", or any suffix of an empty file, cannot be satisfied.
        if (*count == 0 || *size == 0)
            return { RangeVerdict::Unsatisfiable, {} };
        // A count larger than the file takes all of it: size 100 with "-500" gives 0..99.
        answer.range.first = *size - std::min(*count, *size);
        answer.range.last = *size - 1;
        return answer;
    }
    const auto first = rangeNumber(firstText);
    if (!first)
        return whole;
    std::optional<uint64_t> last;
    if (!lastText.empty()) {
        last = rangeNumber(lastText);
        // A last before first, as in "bytes=9-3", makes the header ignored rather than refused.
        if (!last || *last < *first)
            return whole;
    }
    answer.range.first = *first;
    if (size) {
        if (*first >= *size)
            return { RangeVerdict::Unsatisfiable, {} };
        // A last past the end is clipped to the end: size 100 with "50-500" gives 50..99.
        answer.range.last = last ? std::min(*last, *size - 1) : *size - 1;
    } else if (last) {
        answer.range.last = *last;
    } else {
        answer.range.open = true;
    }
    return answer;
}

// The first suffix that matches, ignoring case, decides the type; any other name is served as
// generic binary data.
const char* contentTypeFor(std::string_view fileName)
{
    // The array size, 13, must be changed whenever an entry is added or removed.
    static constexpr std::array<std::pair<std::string_view, const char*>, 13> kTypes { {
        { ".html", "text/html; charset=utf-8" },
        { ".htm", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".png", "image/png" },
        { ".gif", "image/gif" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
        { ".json", "application/json" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".mp4", "video/mp4" },
    } };
    for (const auto& [tail, type] : kTypes)
        if (endsWith(fileName, tail))
            return type;
    return "application/octet-stream";
}

} // namespace vantry::weblyn
