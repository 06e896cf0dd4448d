// Asking an ONVIF camera for its streams: the media profiles (GetProfiles) and their RTSP
// addresses (GetStreamUri), signed with a WS-Security UsernameToken (password digest), so that
// "Find cameras..." can fill in the main stream and the substream.
#pragma once

#include "netcam/network_source.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::netcam {

struct OnvifProfile {
    std::string token;
    std::string name;
    std::string encoding; // "H264", "H265", "JPEG", ... as the camera says
    int width = 0;
    int height = 0;
    double rate = 0;
    std::string streamUri;
};

struct OnvifStreams {
    bool ok = false;
    Problem problem = Problem::None; // Refused, CannotReach, NotFound, BadData, NoVideo
    std::string detail;
    std::vector<OnvifProfile> profiles;
    std::string mainUrl;      // the largest profile's address, with the user name and password put in
    std::string substreamUrl; // the smallest, when smaller than the main one; else empty
};

// WS-Security password digest: Base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// The wsse:Security header for a request (nonce and created given, for tests).
std::string securityHeader(std::string_view user, std::string_view password, std::string_view nonce, std::string_view created);
std::string base64Encode(std::string_view bytes);

// Parsers of the camera's answers (outside input; bounded and checked).
struct SoapFault {
    std::string code; // the subcode's local name when there is one (e.g. "NotAuthorized")
    std::string reason;
};
std::optional<SoapFault> parseSoapFault(std::string_view xml);
std::vector<OnvifProfile> parseProfiles(std::string_view xml);
std::string parseStreamUri(std::string_view xml);
std::string parseMediaAddress(std::string_view xml); // GetCapabilities: the media service's address
// GetSystemDateAndTime: the camera's UTC time as seconds since 1970, nullopt when absent.
std::optional<int64_t> parseCameraTime(std::string_view xml);

// Picks the main stream (largest picture) and the substream (smallest, when smaller).
void choosePrimaryStreams(OnvifStreams& streams, std::string_view user, std::string_view password);

// Runs the whole lookup on a thread of its own: the camera's clock (so that the signature's
// time matches the camera's), its media service, its profiles and their stream addresses.
// `done` is called once on that thread.
class OnvifStreamLookup {
public:
    OnvifStreamLookup(std::string deviceServiceUrl, std::string user, std::string password,
                      std::function<void(const OnvifStreams&)> done, int timeoutMs = 5000);
    // Waits for a lookup still running (each request is bounded by the timeout); its callback
    // then does not come.
    ~OnvifStreamLookup();
    OnvifStreamLookup(const OnvifStreamLookup&) = delete;
    OnvifStreamLookup& operator=(const OnvifStreamLookup&) = delete;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The same lookup on the caller's thread (for tools and the lookup's own thread).
OnvifStreams lookUpOnvifStreams(const std::string& deviceServiceUrl, const std::string& user, const std::string& password,
                                int timeoutMs = 5000, const std::function<bool()>& cancelled = {});

} // namespace vantry::netcam
