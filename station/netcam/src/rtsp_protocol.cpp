/*
 * Handles the text side of RTSP and SDP without keeping any state of its own. It cuts one request
 * or response off a received buffer and reads an SDP description into media sections. It then
 * picks the video and sound sections the depacketizers can take and builds the parameter-set
 * prefix for video. It also resolves control addresses against a base, answers Basic or MD5 Digest
 * challenges, reads Session and Transport values, and turns failing status codes into a Problem.
 * parseSdp has to run before chooseVideo, chooseSound and describedParameterSets, and
 * chooseChallenge before authorization.
 */
#include "rtsp_protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace vantry::netcam::detail {

namespace {

// ASCII case-insensitive equality; lengths must match first, so "cseq" equals "CSeq" but "CSeq "
// does not. The unsigned char casts keep negative chars out of tolower.
bool sameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// False when the text is shorter than the prefix, so the substr never runs past the end.
bool startsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

// Strips only spaces, tabs and carriage returns, so lines split on '\n' alone also lose the '\r'
// of a CRLF ending; the result views the same storage as the input.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Copies, so names like encodings can later be compared exactly, e.g. "h264" becomes "H264".
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Lowercased copy, used for attribute and challenge parameter names, so later lookups can match
// exactly.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The whole trimmed text must be one decimal int: "12x", "" and out-of-range values fail, and
// std::from_chars leaves `value` unchanged on failure, so callers keep their prior value.
bool toInt(std::string_view text, int& value)
{
    text = trim(text);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Each piece is trimmed, so "a\r\nb\r\n" gives ["a", "b"]; a final newline adds no empty line, but
// blank lines inside the text stay as empty views.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(trim(text.substr(0, end)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The scheme, host and port of an address: "rtsp://host:554" of "rtsp://host:554/a/b".
std::string_view origin(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    // The search starts after "://" so the slashes of the scheme are not taken as the path.
    const size_t path = url.find('/', scheme + 3);
    return path == std::string_view::npos ? url : url.substr(0, path);
}

// Lowercase hex of the MD5 digest via OpenSSL, 32 characters, or an empty string if the digest
// fails; each pair buffer holds two digits and the terminator.
std::string md5Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr))
        return {};
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// name=value, name="quoted, value" pairs of an authentication challenge.
std::vector<std::pair<std::string, std::string>> challengeParameters(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    // For `realm="a, b", nonce=x` the loop yields ("realm", "a, b") and ("nonce", "x"); a piece
    // with no '=' ends the list.
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == '\t'))
            ++at;
        const size_t equals = text.find('=', at);
        if (equals == std::string_view::npos)
            break;
        std::string name = lower(trim(text.substr(at, equals - at)));
        at = equals + 1;
        while (at < text.size() && text[at] == ' ')
            ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                // A backslash inside quotes escapes the next character, so \" adds a quote to the
                // value instead of ending it.
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                value += text[at++];
            }
            ++at; // the closing quote
        } else {
            // An unquoted value runs to the next comma or the end and is trimmed.
            const size_t end = std::min(text.find(',', at), text.size());
            value = std::string(trim(text.substr(at, end - at)));
            at = end;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// Returns -1 for anything that is not a hex digit, either case; callers check for it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// First match ignoring case; the pointer is into `headers`, so it is valid only while that vector
// is unchanged.
const std::string* RtspMessage::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (sameText(key, name))
            return &value;
    return nullptr;
}

// Every matching value in arrival order, for headers that repeat, such as several challenges.
std::vector<std::string> RtspMessage::allHeaders(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
        if (sameText(key, name))
            out.push_back(value);
    return out;
}

// -1 both when the header is missing and when it is not a plain integer.
int RtspMessage::cseq() const
{
    int value = -1;
    const std::string* text = header("CSeq");
    if (!text || !toInt(*text, value))
        return -1;
    return value;
}

// Nothing is consumed unless the outcome is Done; on NeedMore the caller keeps the buffer and
// calls again with more bytes.
ParseOutcome parseRtspMessage(std::string_view buffer, RtspMessage& message, size_t& consumed)
{
    size_t headEnd = buffer.find("\r\n\r\n");
    size_t separator = 4;
    // Takes whichever blank line comes first, CRLF CRLF or bare LF LF, and remembers its length so
    // the body starts right after it.
    if (const size_t bare = buffer.find("\n\n"); bare != std::string_view::npos && (headEnd == std::string_view::npos || bare < headEnd)) {
        headEnd = bare;
        separator = 2;
    }
    if (headEnd == std::string_view::npos)
        return buffer.size() > kMaxRtspHeadBytes ? ParseOutcome::Bad : ParseOutcome::NeedMore;
    if (headEnd > kMaxRtspHeadBytes)
        return ParseOutcome::Bad;
    message = RtspMessage();
    const std::vector<std::string_view> lines = splitLines(buffer.substr(0, headEnd));
    if (lines.empty())
        return ParseOutcome::Bad;
    const std::string_view first = lines.front();
    // A status line such as "RTSP/1.0 200 OK": the code is the text between the first and second
    // spaces and must fall in 100..999; the reason phrase is optional.
    if (startsWithText(first, "RTSP/")) {
        message.isResponse = true;
        const size_t space = first.find(' ');
        if (space == std::string_view::npos)
            return ParseOutcome::Bad;
        const std::string_view rest = first.substr(space + 1);
        const size_t reasonAt = rest.find(' ');
        if (!toInt(rest.substr(0, reasonAt), message.status) || message.status < 100 || message.status > 999)
            return ParseOutcome::Bad;
        if (reasonAt != std::string_view::npos)
            message.reason = std::string(trim(rest.substr(reasonAt + 1)));
    } else {
        const size_t space = first.find(' ');
        if (space == std::string_view::npos || space == 0)
            return ParseOutcome::Bad;
        // The method must be uppercase letters or '_', e.g. "GET_PARAMETER"; the rest of the
        // request line is not kept.
        message.method = std::string(first.substr(0, space));
        for (const char c : message.method)
            if (!std::isupper(static_cast<unsigned char>(c)) && c != '_')
                return ParseOutcome::Bad;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue; // a line we cannot read is left out, as other clients do
        message.headers.emplace_back(std::string(trim(lines[i].substr(0, colon))), std::string(trim(lines[i].substr(colon + 1))));
    }
    // Without Content-Length the body is empty.
    int length = 0;
    if (const std::string* text = message.header("Content-Length")) {
        if (!toInt(*text, length) || length < 0 || static_cast<size_t>(length) > kMaxRtspBodyBytes)
            return ParseOutcome::Bad;
    }
    const size_t bodyStart = headEnd + separator;
    // Example: blank line at index 76 gives bodyStart 80; with Content-Length 10 the buffer needs
    // 90 bytes, then consumed is 90.
    if (buffer.size() - bodyStart < static_cast<size_t>(length))
        return ParseOutcome::NeedMore;
    message.body = std::string(buffer.substr(bodyStart, static_cast<size_t>(length)));
    consumed = bodyStart + static_cast<size_t>(length);
    return ParseOutcome::Done;
}

// Attribute keys are stored lowercased by parseSdp, and the compare ignores case anyway.
const std::string* SdpMedia::parameter(std::string_view name) const
{
    for (const auto& [key, value] : format)
        if (sameText(key, name))
            return &value;
    return nullptr;
}

bool parseSdp(std::string_view text, SessionDescription& out)
{
    // Every "x=" line is read in order; attributes attach to the latest m= section, or to the
    // session when none has started yet.
    out = SessionDescription();
    bool sawVersion = false;
    for (const std::string_view line : splitLines(text)) {
        if (line.size() < 2 || line[1] != '=')
            continue;
        const char kind = line[0];
        const std::string_view value = line.substr(2);
        if (kind == 'v') {
            sawVersion = true;
        } else if (kind == 'm') {
            SdpMedia media;
            const size_t space = value.find(' ');
            media.kind = lower(value.substr(0, space));
            // m=<media> <port> <proto> <fmt> ...
            std::vector<std::string_view> words;
            std::string_view rest = value;
            while (!rest.empty()) {
                const size_t end = rest.find(' ');
                if (end != 0)
                    words.push_back(rest.substr(0, end));
                if (end == std::string_view::npos)
                    break;
                rest.remove_prefix(end + 1);
            }
            // Only the first format is kept, so rtpmap and fmtp lines for other payload types are
            // skipped below; a bad number leaves payloadType unchanged.
            if (words.size() >= 4)
                toInt(words[3], media.payloadType);
            out.media.push_back(std::move(media));
        } else if (kind == 'a') {
            const size_t colon = value.find(':');
            const std::string_view name = value.substr(0, colon);
            const std::string_view argument = colon == std::string_view::npos ? std::string_view() : trim(value.substr(colon + 1));
            SdpMedia* media = out.media.empty() ? nullptr : &out.media.back();
            if (name == "control") {
                (media ? media->control : out.control) = std::string(argument);
            } else if (media && (name == "rtpmap" || name == "fmtp")) {
                const size_t space = argument.find(' ');
                int payload = -1;
                if (space == std::string_view::npos || !toInt(argument.substr(0, space), payload) || payload != media->payloadType)
                    continue;
                const std::string_view rest = trim(argument.substr(space + 1));
                if (name == "rtpmap") {
                    // <encoding>/<clock rate>[/<channels>]
                    const size_t slash = rest.find('/');
                    // "h264/90000" gives encoding "H264" and clock rate 90000;
                    // "MPEG4-GENERIC/48000/2" also gives 2 channels.
                    media->encoding = upper(rest.substr(0, slash));
                    if (slash != std::string_view::npos) {
                        const std::string_view numbers = rest.substr(slash + 1);
                        const size_t second = numbers.find('/');
                        toInt(numbers.substr(0, second), media->clockRate);
                        if (second != std::string_view::npos)
                            toInt(numbers.substr(second + 1), media->channels);
                    }
                } else {
                    // "packetization-mode=1; foo" stores ("packetization-mode", "1") and ("foo",
                    // ""), keys lowercased.
                    std::string_view parameters = rest;
                    while (!parameters.empty()) {
                        const size_t end = parameters.find(';');
                        const std::string_view item = trim(parameters.substr(0, end));
                        const size_t equals = item.find('=');
                        if (!item.empty())
                            media->format.emplace_back(lower(trim(item.substr(0, equals))),
                                                       equals == std::string_view::npos ? std::string() : std::string(trim(item.substr(equals + 1))));
                        if (end == std::string_view::npos)
                            break;
                        parameters.remove_prefix(end + 1);
                    }
                }
            }
        }
    }
    // Static payload types need no rtpmap (PCMU 0, PCMA 8).
    for (SdpMedia& media : out.media) {
        // An encoding named by rtpmap always wins over the static defaults.
        if (!media.encoding.empty())
            continue;
        if (media.payloadType == 0 || media.payloadType == 8) {
            media.encoding = media.payloadType == 0 ? "PCMU" : "PCMA";
            media.clockRate = 8000;
        } else if (media.payloadType == 26) {
            // Payload type 26 is named JPEG so chooseVideo can report it as OtherReader.
            media.encoding = "JPEG";
            media.clockRate = 90000;
        }
    }
    // Text with neither a v= line nor an m= line is not taken as a description.
    return sawVersion || !out.media.empty();
}

std::string resolveControl(std::string_view base, std::string_view control)
{
    if (control.empty() || control == "*")
        return std::string(base);
    if (startsWithText(control, "rtsp://") || startsWithText(control, "rtsps://") || startsWithText(control, "rtspt://"))
        return std::string(control);
    // If the base has no scheme its origin is empty and the control is returned alone.
    if (control.front() == '/')
        return std::string(origin(base)) + std::string(control);
    std::string out(base);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out + std::string(control);
}

std::string controlBase(const RtspMessage& answer, std::string_view requestUrl)
{
    // Content-Base is tried before Content-Location; an empty value counts as absent.
    for (const char* name : { "Content-Base", "Content-Location" })
        if (const std::string* value = answer.header(name); value && !value->empty())
            return *value;
    return std::string(requestUrl);
}

// index and codec are written only on Found, by the first video section in H264 or H265.
VideoChoice chooseVideo(const SessionDescription& description, size_t& index, VideoCodec& codec)
{
    bool anyVideo = false;
    bool otherReader = false;
    for (size_t i = 0; i < description.media.size(); ++i) {
        const SdpMedia& media = description.media[i];
        if (media.kind != "video")
            continue;
        anyVideo = true;
        if (media.encoding == "H264" || media.encoding == "H265") {
            index = i;
            codec = media.encoding == "H264" ? VideoCodec::H264 : VideoCodec::H265;
            return VideoChoice::Found;
        }
        if (media.encoding == "JPEG")
            otherReader = true;
    }
    // A JPEG section outranks Unsupported; with no video sections at all the answer is NoVideo.
    if (otherReader)
        return VideoChoice::OtherReader;
    return anyVideo ? VideoChoice::Unsupported : VideoChoice::NoVideo;
}

// The first usable audio section wins. otherSoundOffered may still be true alongside a result when
// an earlier audio section was skipped.
std::optional<SoundChoice> chooseSound(const SessionDescription& description, bool& otherSoundOffered)
{
    otherSoundOffered = false;
    for (size_t i = 0; i < description.media.size(); ++i) {
        const SdpMedia& media = description.media[i];
        if (media.kind != "audio")
            continue;
        SoundChoice choice;
        choice.index = i;
        choice.rate = media.clockRate;
        // Channel counts below 1 become 1.
        choice.channels = std::max(1, media.channels);
        if (media.encoding == "PCMA" || media.encoding == "PCMU") {
            choice.codec = media.encoding == "PCMA" ? SoundCodec::Alaw : SoundCodec::Mulaw;
            if (choice.rate <= 0)
                choice.rate = 8000;
            return choice;
        }
        if (media.encoding == "MPEG4-GENERIC") {
            const std::string* mode = media.parameter("mode");
            const std::string* config = media.parameter("config");
            const std::string* sizeLength = media.parameter("sizelength");
            const std::string* indexLength = media.parameter("indexlength");
            const std::string* deltaLength = media.parameter("indexdeltalength");
            // AAC is taken only as AAC-hbr with a config and a known clock rate.
            if (!mode || !sameText(*mode, "AAC-hbr") || !config || choice.rate <= 0) {
                otherSoundOffered = true;
                continue;
            }
            // Absent sizelength or indexlength keep the SoundChoice defaults; present but
            // unreadable ones reject the section.
            if ((sizeLength && !toInt(*sizeLength, choice.sizeLength)) || (indexLength && !toInt(*indexLength, choice.indexLength))) {
                otherSoundOffered = true;
                continue;
            }
            // indexdeltalength must equal indexlength when given, as only one index length is
            // passed on.
            int delta = choice.indexLength;
            if (deltaLength && (!toInt(*deltaLength, delta) || delta != choice.indexLength)) {
                otherSoundOffered = true;
                continue;
            }
            // Size lengths 1..16 bits, index lengths 0..8, and 2..128 hex digits in even count, so
            // config is 1..64 bytes.
            if (choice.sizeLength < 1 || choice.sizeLength > 16 || choice.indexLength < 0 || choice.indexLength > 8
                || config->size() % 2 != 0 || config->empty() || config->size() > 128) {
                otherSoundOffered = true;
                continue;
            }
            // Each pair of hex digits gives one byte, e.g. "ab12" gives 0xab, 0x12; any bad digit
            // empties config and rejects the section.
            for (size_t k = 0; k < config->size(); k += 2) {
                const int high = hexValue((*config)[k]);
                const int low = hexValue((*config)[k + 1]);
                if (high < 0 || low < 0) {
                    choice.config.clear();
                    break;
                }
                choice.config.push_back(static_cast<uint8_t>(high << 4 | low));
            }
            if (choice.config.empty()) {
                otherSoundOffered = true;
                continue;
            }
            choice.codec = SoundCodec::Aac;
            return choice;
        }
        otherSoundOffered = true;
    }
    return std::nullopt;
}

// Builds a byte-stream prefix from the fmtp sets: each comma-separated base64 NAL unit gets a
// four-byte start code, matching VideoUnit. H.265 sets come in VPS, SPS, PPS order; entries that
// fail to decode or decode empty are skipped.
std::vector<uint8_t> describedParameterSets(VideoCodec codec, const SdpMedia& media)
{
    static constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
    std::vector<uint8_t> out;
    auto addList = [&](const std::string& list) {
        std::string_view rest = list;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::vector<uint8_t> nal;
            if (base64Decode(trim(rest.substr(0, comma)), nal) && !nal.empty()) {
                out.insert(out.end(), kStartCode, kStartCode + 4);
                out.insert(out.end(), nal.begin(), nal.end());
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    };
    if (codec == VideoCodec::H264) {
        if (const std::string* sets = media.parameter("sprop-parameter-sets"))
            addList(*sets);
    } else if (codec == VideoCodec::H265) {
        for (const char* name : { "sprop-vps", "sprop-sps", "sprop-pps" })
            if (const std::string* sets = media.parameter(name))
                addList(*sets);
    }
    return out;
}

// Takes standard and URL-safe alphabets and stops at the first '='; any other character,
// whitespace included, fails.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    uint32_t value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+' || c == '-')
            digit = 62;
        else if (c == '/' || c == '_')
            digit = 63;
        else if (c == '=')
            break;
        else
            return false;
        // Six bits go in per digit and a byte comes out once eight are held, so two digits give
        // one byte with four bits left over. Leftover bits at the end are dropped, and the uint8_t
        // cast keeps only the wanted bits.
        value = (value << 6) | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(value >> bits));
        }
    }
    return true;
}

// Standard alphabet with padding; five input bytes give one full four-character group plus "xxx="
// for the two-byte tail, eight characters in all.
std::string base64Encode(std::string_view bytes)
{
    static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += kTable[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kTable[v >> 18];
        out += kTable[(v >> 12) & 63];
        out += kTable[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Across all challenges, the first Digest with MD5 (or no algorithm) and a nonce wins and replaces
// any Basic chosen before; Basic is taken only while nothing is chosen.
AuthChallenge chooseChallenge(const std::vector<std::string>& wwwAuthenticate)
{
    AuthChallenge best;
    for (const std::string& header : wwwAuthenticate) {
        const std::string_view text = trim(header);
        // "Digest" must be a whole word, so a scheme merely starting with those letters is not
        // read as Digest.
        if (startsWithText(text, "Digest") && (text.size() == 6 || text[6] == ' ')) {
            AuthChallenge digest;
            digest.scheme = AuthChallenge::Scheme::Digest;
            bool md5 = true;
            for (const auto& [name, value] : challengeParameters(text.substr(6))) {
                if (name == "realm")
                    digest.realm = value;
                else if (name == "nonce")
                    digest.nonce = value;
                else if (name == "opaque")
                    digest.opaque = value;
                else if (name == "stale")
                    digest.stale = sameText(value, "true");
                else if (name == "algorithm")
                    md5 = sameText(value, "MD5");
                else if (name == "qop") {
                    std::string_view options = value;
                    // qop is a comma list; only the "auth" option is recognised.
                    while (!options.empty()) {
                        const size_t comma = options.find(',');
                        if (sameText(trim(options.substr(0, comma)), "auth"))
                            digest.qopAuth = true;
                        if (comma == std::string_view::npos)
                            break;
                        options.remove_prefix(comma + 1);
                    }
                }
            }
            if (md5 && !digest.nonce.empty() && best.scheme != AuthChallenge::Scheme::Digest)
                best = digest;
        } else if (startsWithText(text, "Basic") && best.scheme == AuthChallenge::Scheme::None) {
            best.scheme = AuthChallenge::Scheme::Basic;
            for (const auto& [name, value] : challengeParameters(text.substr(5)))
                if (name == "realm")
                    best.realm = value;
        }
    }
    return best;
}

// Basic gives base64 of "user:password". Digest hashes HA1 = MD5(user:realm:password) and HA2 =
// MD5(method:uri); with qop=auth the response also mixes in nc and cnonce. The None scheme gives
// an empty string.
std::string authorization(const AuthChallenge& challenge, std::string_view user, std::string_view password,
                          std::string_view method, std::string_view uri, uint32_t nonceCount, std::string_view clientNonce)
{
    if (challenge.scheme == AuthChallenge::Scheme::Basic)
        return "Basic " + base64Encode(std::string(user) + ":" + std::string(password));
    if (challenge.scheme != AuthChallenge::Scheme::Digest)
        return {};
    const std::string ha1 = md5Hex(std::string(user) + ":" + challenge.realm + ":" + std::string(password));
    const std::string ha2 = md5Hex(std::string(method) + ":" + std::string(uri));
    char count[9];
    // nc is eight lowercase hex digits, so count 1 becomes "00000001".
    std::snprintf(count, sizeof count, "%08x", nonceCount);
    const std::string response = challenge.qopAuth
        ? md5Hex(ha1 + ":" + challenge.nonce + ":" + count + ":" + std::string(clientNonce) + ":auth:" + ha2)
        : md5Hex(ha1 + ":" + challenge.nonce + ":" + ha2);
    std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + challenge.realm + "\", nonce=\"" + challenge.nonce
        + "\", uri=\"" + std::string(uri) + "\", response=\"" + response + "\"";
    if (!challenge.opaque.empty())
        out += ", opaque=\"" + challenge.opaque + "\"";
    if (challenge.qopAuth)
        out += ", qop=auth, nc=" + std::string(count) + ", cnonce=\"" + std::string(clientNonce) + "\"";
    return out;
}

// "abc;timeout=60" gives id "abc" and 60 seconds; an empty id gives no session.
std::optional<SessionHeader> parseSessionHeader(std::string_view value)
{
    SessionHeader session;
    const size_t semicolon = value.find(';');
    session.id = std::string(trim(value.substr(0, semicolon)));
    if (session.id.empty())
        return std::nullopt;
    if (semicolon != std::string_view::npos) {
        const std::string_view rest = trim(value.substr(semicolon + 1));
        int timeout = 0;
        // Timeout is read only when it is the parameter right after the id, up to the next ';';
        // zero, negative or unreadable values leave the default, and large ones are cut to 3600.
        if (startsWithText(rest, "timeout=") && toInt(rest.substr(8, rest.find(';') == std::string_view::npos ? std::string_view::npos : rest.find(';') - 8), timeout)
            && timeout > 0)
            session.timeoutSeconds = std::min(timeout, 3600);
    }
    return session;
}

std::optional<std::pair<int, int>> interleavedChannels(std::string_view transport)
{
    // Searches a lowered copy of the same length, so the index is valid in the original text.
    const size_t at = lower(transport).find("interleaved=");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view value = transport.substr(at + 12);
    value = value.substr(0, value.find(';'));
    const size_t dash = value.find('-');
    int first = 0, second = 0;
    if (!toInt(value.substr(0, dash), first))
        return std::nullopt;
    // "interleaved=2-3" gives (2, 3); "interleaved=4" gives (4, 5). Both must fit 0..255, so a
    // lone 255 fails because its pair would be 256.
    second = first + 1;
    if (dash != std::string_view::npos && !toInt(value.substr(dash + 1), second))
        return std::nullopt;
    if (first < 0 || first > 255 || second < 0 || second > 255)
        return std::nullopt;
    return std::make_pair(first, second);
}

// 401 and 403 both mean Refused; any other status, 5xx included, is Failed.
Problem problemOfStatus(int status)
{
    switch (status) {
    case 401:
    case 403:
        return Problem::Refused;
    case 404:
        return Problem::NotFound;
    case 415:
        return Problem::UnsupportedCodec;
    default:
        return Problem::Failed;
    }
}

} // namespace vantry::netcam::detail
