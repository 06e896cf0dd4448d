/*
 * Parses an SDP offer into its media sections and picks the codecs a viewer can receive.
 * parseOffer walks the text line by line: each m= line starts a section with the payload types it
 * lists, and each later a= line fills in that section's rtpmap names, fmtp text, mid, direction
 * and bundle-only flag. Static payload types are applied after all lines have been read.
 * chooseH264 and chooseSound then scan the parsed sections in offer order, reading fmtp values
 * through formatParameter. The parse is strict: an oversized text, a malformed line, a first line
 * other than "v=0" or more than 32 sections yields nullopt.
 */
#include "liveout/whep_offer.h"

#include <charconv>
#include <cstdint>

namespace vantry::liveout {

namespace {

// ASCII-only case folding. The lengths are compared first so that index i is valid in both views.
bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Spaces and tabs are stripped from both ends, and carriage returns from the end only, so a CR
// left inside a value disappears.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The whole text must be one decimal integer within [lowest, highest]. Empty text, leftover
// characters (as in "96x") or an out-of-range value give nullopt.
std::optional<int> number(std::string_view text, int lowest, int highest)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

// The next whitespace-separated word of `text`, moving past it.
std::string_view word(std::string_view& text)
{
    // After this, `text` starts at the separator, which the next call trims. With no separator
    // `text` becomes empty, so every later call returns an empty word; the m= format loop relies
    // on this to end.
    text = trim(text);
    const size_t end = text.find_first_of(" \t");
    const std::string_view result = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    return result;
}

// Returns the first codec with that payload type, so a type listed twice on the m= line is only
// filled in once.
OfferedCodec* codecOf(OfferedMedia& media, int payloadType)
{
    for (OfferedCodec& codec : media.codecs)
        if (codec.payloadType == payloadType)
            return &codec;
    return nullptr;
}

// "a=rtpmap:96 H264/90000" and "a=rtpmap:111 opus/48000/2".
void readRtpmap(OfferedMedia& media, std::string_view value)
{
    // For "111 opus/48000/2": payload type 111, format "opus/48000/2", name "opus", rate 48000,
    // channels 2.
    std::string_view rest = value;
    const auto payloadType = number(word(rest), 0, 127);
    const std::string_view format = trim(rest);
    if (!payloadType || format.empty())
        return;
    OfferedCodec* codec = codecOf(media, *payloadType);
    if (!codec)
        return; // an rtpmap for a payload type the m= line does not list
    // A format without '/' leaves the codec unnamed, so no chooser picks it.
    const size_t slash = format.find('/');
    if (slash == std::string_view::npos)
        return;
    codec->encodingName.assign(format.substr(0, slash));
    std::string_view rateAndChannels = format.substr(slash + 1);
    const size_t second = rateAndChannels.find('/');
    // With no second slash, substr(0, npos) takes the whole remainder as the rate. A bad rate
    // stores 0, which matches no clock rate the choosers accept.
    const auto rate = number(rateAndChannels.substr(0, second), 1, 10'000'000);
    codec->clockRate = rate.value_or(0);
    // Channels keep the 1 set from the m= line unless a third field is present; an invalid third
    // field also falls back to 1.
    if (second != std::string_view::npos)
        codec->channels = number(rateAndChannels.substr(second + 1), 1, 255).value_or(1);
}

// For "96 packetization-mode=1;profile-level-id=42e01f" the text after the payload type is stored
// whole. A later fmtp for the same type overwrites it.
void readFmtp(OfferedMedia& media, std::string_view value)
{
    std::string_view rest = value;
    const auto payloadType = number(word(rest), 0, 127);
    if (!payloadType)
        return;
    if (OfferedCodec* codec = codecOf(media, *payloadType))
        codec->fmtp.assign(trim(rest));
}

// Payload types without an rtpmap line keep their static meaning (0 PCMU, 8 PCMA).
void applyStaticPayloadTypes(OfferedMedia& media)
{
    // Only codecs still unnamed are touched, so an rtpmap that gives payload type 0 or 8 another
    // meaning keeps it. The fmtp text is carried over.
    for (OfferedCodec& codec : media.codecs) {
        if (!codec.encodingName.empty())
            continue;
        if (codec.payloadType == 0)
            codec = OfferedCodec { 0, "PCMU", 8000, 1, codec.fmtp };
        else if (codec.payloadType == 8)
            codec = OfferedCodec { 8, "PCMA", 8000, 1, codec.fmtp };
    }
}

// A bundle-only section may carry port 0 and still take part. The direction is the offerer's, so
// sendrecv or recvonly means the viewer accepts media.
bool viewerReceives(const OfferedMedia& media)
{
    return (media.port != 0 || media.bundleOnly)
        && (media.direction == MediaDirection::SendReceive || media.direction == MediaDirection::ReceiveOnly);
}

// Reads two hex digits at `at` as 0 to 255, or -1 when fewer than two characters remain or either
// is not hex. For "42e01f" at 2 the result is 0xe0, which is 224.
int hexByte(std::string_view text, size_t at)
{
    if (text.size() < at + 2)
        return -1;
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const int high = digit(text[at]);
    const int low = digit(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace

std::optional<std::vector<OfferedMedia>> parseOffer(std::string_view sdp, size_t maxBytes)
{
    // The size limit is checked before any parsing.
    if (sdp.size() > maxBytes)
        return std::nullopt;
    std::vector<OfferedMedia> media;
    bool first = true;
    while (!sdp.empty()) {
        // Lines are split on LF only; a trailing CR is removed just after.
        const size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Every non-empty line must start with a lowercase letter and '='; anything else rejects
        // the whole offer.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return std::nullopt;
        // The first non-empty line must be exactly "v=0".
        if (first) {
            if (line != "v=0")
                return std::nullopt;
            first = false;
            continue;
        }
        const char type = line[0];
        std::string_view value = line.substr(2);
        if (type == 'm') {
            OfferedMedia section;
            section.kind.assign(word(value));
            // A missing or invalid port becomes 0, which viewerReceives treats as not receiving
            // unless the section is bundle-only.
            section.port = number(word(value), 0, 65535).value_or(0);
            word(value); // the protocol
            while (true) {
                const std::string_view format = word(value);
                if (format.empty())
                    break;
                // Non-numeric formats are skipped. At most 64 payload types are kept per section;
                // the rest are dropped without error.
                if (const auto payloadType = number(format, 0, 127); payloadType && section.codecs.size() < 64)
                    section.codecs.push_back(OfferedCodec { *payloadType, {}, 0, 1, {} });
            }
            media.push_back(std::move(section));
            // The 33rd section rejects the whole offer.
            if (media.size() > 32)
                return std::nullopt;
            continue;
        }
        if (type != 'a' || media.empty())
            continue; // session-level lines and other kinds are not needed
        // Attributes belong to the latest m= section. The value is split at its first colon; flag
        // attributes such as "sendrecv" have none and get an empty argument.
        OfferedMedia& section = media.back();
        const size_t colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        const std::string_view argument = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        if (name == "rtpmap")
            readRtpmap(section, argument);
        else if (name == "fmtp")
            readFmtp(section, argument);
        else if (name == "mid")
            section.mid.assign(trim(argument));
        else if (name == "sendrecv")
            section.direction = MediaDirection::SendReceive;
        else if (name == "recvonly")
            section.direction = MediaDirection::ReceiveOnly;
        else if (name == "sendonly")
            section.direction = MediaDirection::SendOnly;
        else if (name == "inactive")
            section.direction = MediaDirection::Inactive;
        else if (name == "bundle-only")
            section.bundleOnly = true;
    }
    // A text of blank lines only never set `first` to false and is rejected.
    if (first)
        return std::nullopt;
    // This runs only after every rtpmap has been read, so an explicit mapping always wins over the
    // static one.
    for (OfferedMedia& section : media)
        applyStaticPayloadTypes(section);
    return media;
}

// For "packetization-mode=1; profile-level-id=42e01f", pairs split on ';' are trimmed and their
// names compared case-insensitively. The first match wins. A missing name, or a pair without '=',
// gives nothing, and the result is an empty string.
std::string formatParameter(std::string_view fmtp, std::string_view name)
{
    while (!fmtp.empty()) {
        const size_t end = fmtp.find(';');
        const std::string_view pair = trim(fmtp.substr(0, end));
        fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (equalNoCase(trim(pair.substr(0, equals)), name))
            return std::string(trim(pair.substr(equals + 1)));
    }
    return {};
}

std::optional<CodecChoice> chooseH264(const std::vector<OfferedMedia>& media, std::string_view streamProfileLevelId)
{
    // Each is -1 when the stream's id is too short or not hex; that part then never adds to a
    // score.
    const int streamProfile = hexByte(streamProfileLevelId, 0);
    const int streamConstraints = hexByte(streamProfileLevelId, 2);
    // Sections are tried in offer order. The first receiving video section with at least one
    // acceptable H.264 format decides; a section without one moves on to the next.
    for (size_t index = 0; index < media.size(); ++index) {
        const OfferedMedia& section = media[index];
        if (section.kind != "video" || !viewerReceives(section))
            continue;
        std::optional<CodecChoice> best;
        int bestScore = -1;
        for (const OfferedCodec& codec : section.codecs) {
            if (!equalNoCase(codec.encodingName, "H264") || codec.clockRate != 90000)
                continue;
            if (formatParameter(codec.fmtp, "packetization-mode") != "1")
                continue;
            const std::string profileLevelId = formatParameter(codec.fmtp, "profile-level-id");
            // Without a profile-level-id the format is baseline at level 1, which is what
            // the parameter's default means.
            const std::string_view offered = profileLevelId.empty() ? std::string_view("42000a") : profileLevelId;
            // A profile match gives 2 and an equal constraint-set-1 bit (0x40) gives 1. Because a
            // codec must beat the best score strictly, the earliest format wins a tie. With stream
            // "42e01f", "42e01f" scores 3, while "640c1f" scores 0: 0xe0 ^ 0x0c is 0xec, which
            // keeps bit 0x40.
            int score = 0;
            if (streamProfile >= 0 && hexByte(offered, 0) == streamProfile)
                score += 2;
            // Constraint set 1 is what makes baseline "constrained baseline", the profile
            // every browser decodes; the level and the other flags matter less.
            const int offeredConstraints = hexByte(offered, 2);
            if (streamConstraints >= 0 && offeredConstraints >= 0 && ((streamConstraints ^ offeredConstraints) & 0x40) == 0)
                score += 1;
            if (score > bestScore) {
                bestScore = score;
                best = CodecChoice { index, codec };
            }
        }
        if (best)
            return best;
    }
    return std::nullopt;
}

// The clock rate must match as well, so "opus/90000" maps to None.
SoundCodec soundCodecOf(const OfferedCodec& codec)
{
    if (equalNoCase(codec.encodingName, "PCMA") && codec.clockRate == 8000)
        return SoundCodec::Pcma;
    if (equalNoCase(codec.encodingName, "PCMU") && codec.clockRate == 8000)
        return SoundCodec::Pcmu;
    if (equalNoCase(codec.encodingName, "opus") && codec.clockRate == 48000)
        return SoundCodec::Opus;
    return SoundCodec::None;
}

std::optional<CodecChoice> chooseSound(const std::vector<OfferedMedia>& media, SoundCodec feedSound)
{
    // A feed without sound gets no sound choice, even when the offer has audio.
    if (feedSound == SoundCodec::None)
        return std::nullopt;
    for (size_t index = 0; index < media.size(); ++index) {
        const OfferedMedia& section = media[index];
        if (section.kind != "audio" || !viewerReceives(section))
            continue;
        // What is carried as it comes beats what must be encoded; Opus beats G.711 when
        // encoding anyway.
        const SoundCodec preference[] = { feedSound, SoundCodec::Opus, SoundCodec::Pcma, SoundCodec::Pcmu };
        // The preference order is tried before the codecs, so the best kind wins over offer order;
        // within one kind the earliest codec wins.
        for (const SoundCodec wanted : preference)
            for (const OfferedCodec& codec : section.codecs)
                if (soundCodecOf(codec) == wanted)
                    return CodecChoice { index, codec };
        return std::nullopt; // the first sound section decides
    }
    return std::nullopt;
}

} // namespace vantry::liveout
