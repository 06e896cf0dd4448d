// A browser's SDP offer as the WebRTC answerer needs it: its media sections, the codecs each
// offers, and the choice of the H.264 and sound formats to answer with. The offer comes from
// the network; the parser reads line by line and refuses what it cannot use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::liveout {

struct OfferedCodec {
    int payloadType = -1;
    std::string encodingName; // as written ("H264", "opus", "PCMA")
    int clockRate = 0;
    int channels = 1;
    std::string fmtp; // the format parameters as written, without "a=fmtp:PT "
};

enum class MediaDirection { SendReceive, ReceiveOnly, SendOnly, Inactive };

struct OfferedMedia {
    std::string kind;        // "video", "audio", "application"
    int port = 0;            // 0: the section is rejected, unless it is bundle-only
    bool bundleOnly = false; // a=bundle-only: carried on the first section's transport
    std::string mid;
    MediaDirection direction = MediaDirection::SendReceive;
    std::vector<OfferedCodec> codecs;
};

// The media sections, or nothing when the text is no SDP (no "v=0" first), has a line that is
// not "x=...", or is larger than maxBytes.
std::optional<std::vector<OfferedMedia>> parseOffer(std::string_view sdp, size_t maxBytes);

// One parameter of an fmtp text ("packetization-mode=1;profile-level-id=42e01f"); empty when absent.
std::string formatParameter(std::string_view fmtp, std::string_view name);

struct CodecChoice {
    size_t mediaIndex = 0;
    OfferedCodec codec;
};

// The H.264 format to send in the first video section the viewer can receive: packetization
// mode 1, at 90 kHz; among those the one whose profile matches the stream's profile-level-id
// best (same profile first, then the same constraint set 1, which
// makes baseline constrained baseline). Nothing when the offer has none.
std::optional<CodecChoice> chooseH264(const std::vector<OfferedMedia>& media, std::string_view streamProfileLevelId);

enum class SoundCodec { None, Pcma, Pcmu, Opus };

// The sound format to send in the first sound section the viewer can receive. `feedSound` is
// what the feed's sound can be carried as without encoding (Pcma, Pcmu), or Opus when it
// must be encoded anyway: that format first when offered, else Opus, else G.711 A-law, else
// mu-law (encoded here). Nothing when the offer takes none of them or the feed has no sound.
std::optional<CodecChoice> chooseSound(const std::vector<OfferedMedia>& media, SoundCodec feedSound);

SoundCodec soundCodecOf(const OfferedCodec& codec);

} // namespace vantry::liveout
