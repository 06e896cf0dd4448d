// The parts of a browser's request that the web server judges itself: which file of the web
// folder a path names, the form fields of a command, the camera a picture path names, and
// the JSON answer. Pure functions, so that hostile input can be thrown at them directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::weblyn {

// Largest request body the server takes (a command's form fields).
inline constexpr size_t kMaxBodyBytes = 4096;

// The file inside webFolder that the (already percent-decoded) request path names, as a real
// path, or nothing when the path is not a plain file of the folder: back-slashes, control
// characters, empty, "." or ".." segments, names beginning with a dot, and anything whose
// resolved path (symbolic links followed) leaves the folder are refused. "/" names startPage.
std::optional<std::string> resolveWebPath(const std::string& webFolder, std::string_view requestPath, std::string_view startPage);

// The same judgement without touching the disk: the relative name the path asks for, or
// nothing when its form alone is refused.
std::optional<std::string> checkRequestPath(std::string_view requestPath, std::string_view startPage);

// Decodes %XX escapes and '+' (as a space in form data). Nothing for a broken escape or an
// escape that gives a NUL byte.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// application/x-www-form-urlencoded fields; the first of repeated names wins. Nothing for a
// body that cannot be decoded.
std::optional<std::map<std::string, std::string>> parseFormBody(std::string_view body);

// "/Cam0N.jpg" and "/live/N.mjpg" give the camera index N-1 for cameras 1 to 4.
std::optional<int> pictureCameraOf(std::string_view requestPath);
std::optional<int> liveCameraOf(std::string_view requestPath);

// A decimal channel number 0..3, or -1 for anything else (the command function refuses it).
int parseChannel(std::string_view text);

// {"result": R, "reply": "TEXT"} with the text escaped for JSON.
std::string commandAnswerJson(int result, std::string_view reply);

// The one byte range of a Range header ("bytes=A-B", "bytes=A-", "bytes=-N") within a file
// of `size` bytes, when its size is known. The answer: what to send, or that the header is to
// be ignored (a whole answer), or that no part of it lies in the file (416). Several ranges
// are answered whole: a browser's player asks for one.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0; // inclusive; open when `open` (a file still growing)
    bool open = false;
};
enum class RangeVerdict { Whole, Part, Unsatisfiable };
struct RangeAnswer {
    RangeVerdict verdict = RangeVerdict::Whole;
    ByteRange range;
};
RangeAnswer parseByteRange(std::string_view header, std::optional<uint64_t> size);

// The content type for a file name's extension.
const char* contentTypeFor(std::string_view fileName);

} // namespace vantry::weblyn
