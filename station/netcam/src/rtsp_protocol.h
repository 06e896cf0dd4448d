// The text side of talking RTSP to a camera: its answers, its session description, its
// authentication challenges and the address rules for the streams it names. Pure functions over
// bytes the camera sent, so that each can be tested and fuzzed without a network.
#pragma once

#include "netcam/access_unit.h"
#include "netcam/network_source.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantry::netcam::detail {

// Nothing a camera says in words needs more; a longer head or body is garbage or hostile.
constexpr size_t kMaxRtspHeadBytes = 32 * 1024;
constexpr size_t kMaxRtspBodyBytes = 64 * 1024;

struct RtspMessage {
    bool isResponse = false;
    int status = 0;          // responses
    std::string reason;      // responses
    std::string method;      // requests the camera sends us
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case does not matter), nullptr when none.
    const std::string* header(std::string_view name) const;
    std::vector<std::string> allHeaders(std::string_view name) const;
    int cseq() const; // -1 when missing or not a number
};

enum class ParseOutcome { NeedMore, Done, Bad };

// Reads one message from the front of `buffer`; on Done, `consumed` is its length.
ParseOutcome parseRtspMessage(std::string_view buffer, RtspMessage& message, size_t& consumed);

struct SdpMedia {
    std::string kind;     // "video", "audio", ...
    int payloadType = -1; // the first format of the m= line
    std::string encoding; // from a=rtpmap, upper case ("H264", "H265", "MPEG4-GENERIC", "PCMA")
    int clockRate = 0;
    int channels = 1;
    std::string control;
    std::vector<std::pair<std::string, std::string>> format; // a=fmtp parameters, names lower case

    const std::string* parameter(std::string_view name) const;
};

struct SessionDescription {
    std::string control; // the session's own a=control, empty when none
    std::vector<SdpMedia> media;
};

// False when the text is no session description at all (no m= line is still one).
bool parseSdp(std::string_view text, SessionDescription& out);

// Where a stream's control points: an absolute address as it stands, "*" or nothing the base
// itself, a path from the root on the base's host, anything else below the base.
std::string resolveControl(std::string_view base, std::string_view control);

// The address relative controls hang from: Content-Base, else Content-Location, else the
// address the description was asked at.
std::string controlBase(const RtspMessage& describeAnswer, std::string_view requestUrl);

// The first H.264 or H.265 video stream; or the reason none can be taken.
enum class VideoChoice { Found, NoVideo, Unsupported, OtherReader };
VideoChoice chooseVideo(const SessionDescription& description, size_t& index, VideoCodec& codec);

// The first sound stream in a codec we hand on; nullopt when there is none we read.
struct SoundChoice {
    size_t index = 0;
    SoundCodec codec = SoundCodec::None;
    int rate = 0;
    int channels = 1;
    std::vector<uint8_t> config; // AAC: AudioSpecificConfig
    int sizeLength = 13;         // AAC: bits of an AU size in its header
    int indexLength = 3;         // AAC: bits of the AU index (delta) after it
};
std::optional<SoundChoice> chooseSound(const SessionDescription& description, bool& otherSoundOffered);

// The parameter sets of a video stream's description in byte-stream form (four-byte start codes).
std::vector<uint8_t> describedParameterSets(VideoCodec codec, const SdpMedia& media);

bool base64Decode(std::string_view text, std::vector<uint8_t>& out);
std::string base64Encode(std::string_view bytes);

struct AuthChallenge {
    enum class Scheme { None, Basic, Digest } scheme = Scheme::None;
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool qopAuth = false;
    bool stale = false;
};

// The strongest challenge among the WWW-Authenticate headers: MD5 Digest before Basic, so that
// a camera offering both never gets the password in the clear.
AuthChallenge chooseChallenge(const std::vector<std::string>& wwwAuthenticate);

// The Authorization header's value for one request. `nonceCount` counts requests on this nonce.
std::string authorization(const AuthChallenge& challenge, std::string_view user, std::string_view password,
                          std::string_view method, std::string_view uri, uint32_t nonceCount, std::string_view clientNonce);

struct SessionHeader {
    std::string id;
    int timeoutSeconds = 60;
};
std::optional<SessionHeader> parseSessionHeader(std::string_view value);

// The interleaved channels a SETUP answer agreed to, nullopt when it names none.
std::optional<std::pair<int, int>> interleavedChannels(std::string_view transport);

// How a refusal or failure of the camera's answer reads for the user.
Problem problemOfStatus(int status);

} // namespace vantry::netcam::detail
