// The address of a network camera as the user writes it, and the one rule for showing it:
// a password never appears in a log line or a message, whatever the text around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::netcam {

enum class UrlScheme { Rtsp, Http, Https, File };

struct CameraUrl {
    UrlScheme scheme = UrlScheme::Rtsp;
    std::string user;     // decoded (%XX undone)
    std::string password; // decoded
    bool hasUser = false;
    bool hasPassword = false;
    std::string host;  // without the brackets of an IPv6 address; empty for file://
    uint16_t port = 0; // the written port, else the scheme's default (554, 80, 443); 0 for file://
    bool portWritten = false;
    std::string path;     // path and query as written (cameras take them as they are), at least "/"
    std::string filePath; // file:// only: the decoded local path

    // The address without user name and password, as handed to the network (the credentials
    // travel apart, so that no library's own message can carry them).
    std::string withoutCredentials() const;
    // The address as shown to people: the password, when there is one, replaced by "***".
    std::string redacted() const;
};

// Parses rtsp://[user[:password]@]host[:port]/path, http(s)://... and file:///path.
// nullopt with a short reason in *error (never quoting the password) for anything else:
// another scheme, no host, a bad port, spaces or control characters, a relative file path.
std::optional<CameraUrl> parseCameraUrl(std::string_view text, std::string* error = nullptr);

// True when a device name is a network camera's address rather than a local device.
bool isCameraUrl(std::string_view deviceName);

// The URL with its password replaced by "***"; text that is no URL comes back unchanged
// unless it looks like one with a password, which is hidden all the same.
std::string redactUrl(std::string_view url);

// Every scheme://user:password@ in a free text (a library's error message, a log line)
// with its password replaced by "***". Also hides the literal `password`, and its %-encoded
// form, wherever it stands, when one of at least three characters is given.
std::string redactText(std::string_view text, std::string_view password = {});

// The URL with the user name and password put in (percent-encoded as needed), replacing any
// that it had. An empty user leaves the URL without credentials. The URL unchanged when it is
// not a network URL.
std::string withCredentials(std::string_view url, std::string_view user, std::string_view password);

// %XX decoding; false on a broken escape.
bool percentDecode(std::string_view text, std::string& out);
// Percent-encoding of everything but RFC 3986's unreserved characters.
std::string percentEncode(std::string_view text);

} // namespace vantry::netcam
