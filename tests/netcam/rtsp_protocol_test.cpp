// What our RTSP reader makes of a camera's words and packets, without a network: answers cut
// anywhere, session descriptions and their stream addresses, the authentication answers, and
// RTP packets put back together into whole pictures (or dropped when one is missing).
#include "rtp_depacketizer.h"
#include "rtsp_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantry::netcam;
using namespace vantry::netcam::detail;

namespace {

TEST(RtspMessage, IsReadOnlyWhenWholeAndLeavesWhatFollows)
{
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://cam/live/\r\nContent-Type: application/sdp\r\n"
                               "Content-Length: 10\r\n\r\nv=0\r\ns=x\r\n";
    const std::string stream = answer + std::string("$\x00\x00\x04", 4) + "abcd";
    for (size_t cut = 0; cut < answer.size(); ++cut) {
        RtspMessage message;
        size_t consumed = 0;
        ASSERT_EQ(parseRtspMessage(std::string_view(stream).substr(0, cut), message, consumed), ParseOutcome::NeedMore) << cut;
    }
    RtspMessage message;
    size_t consumed = 0;
    ASSERT_EQ(parseRtspMessage(stream, message, consumed), ParseOutcome::Done);
    EXPECT_EQ(consumed, answer.size());
    EXPECT_TRUE(message.isResponse);
    EXPECT_EQ(message.status, 200);
    EXPECT_EQ(message.cseq(), 3);
    EXPECT_EQ(message.body, "v=0\r\ns=x\r\n");
    ASSERT_NE(message.header("content-base"), nullptr);
    EXPECT_EQ(*message.header("content-base"), "rtsp://cam/live/");

    const struct {
        const char* name;
        std::string text;
    } bad[] = {
        { "no status", "RTSP/1.0 OK\r\n\r\n" },
        { "negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n" },
        { "huge length", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n" },
        { "endless head", "RTSP/1.0 200 OK\r\nX: " + std::string(40000, 'a') },
        { "binary", std::string("\x01\x02 \x03\r\n\r\n", 8) },
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseRtspMessage(c.text, message, consumed), ParseOutcome::Bad);
    }
}

TEST(SessionDescription, FindsTheVideoItsParameterSetsAndWhereItsControlsPoint)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=Session\r\nt=0 0\r\na=control:*\r\n"
                            "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:track3\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtoCgL/lwFqAgICgAAADACAAAAZR4sXU,aM48gA==\r\n"
                            "a=control:trackID=1\r\n"
                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;SizeLength=13;IndexLength=3;IndexDeltaLength=3\r\n"
                            "a=control:trackID=2\r\n";
    SessionDescription description;
    ASSERT_TRUE(parseSdp(sdp, description));
    ASSERT_EQ(description.media.size(), 3u);
    size_t index = 0;
    VideoCodec codec = VideoCodec::Unknown;
    ASSERT_EQ(chooseVideo(description, index, codec), VideoChoice::Found);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(codec, VideoCodec::H264);
    EXPECT_EQ(description.media[1].clockRate, 90000);
    const std::vector<uint8_t> sets = describedParameterSets(codec, description.media[1]);
    const AccessUnitInfo info = inspectAccessUnit(codec, sets);
    EXPECT_EQ(info.nalUnits, 2);
    EXPECT_TRUE(info.hasParameterSets);
    int width = 0, height = 0;
    ASSERT_TRUE(unitPictureSize(codec, sets, width, height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360); // 368 coded, 8 lines cropped

    bool otherSound = false;
    const auto sound = chooseSound(description, otherSound);
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->codec, SoundCodec::Aac);
    EXPECT_EQ(sound->rate, 16000);
    EXPECT_EQ(sound->config, (std::vector<uint8_t> { 0x14, 0x08 }));

    const struct {
        const char* base;
        const char* control;
        const char* expected;
    } controls[] = {
        { "rtsp://cam:554/live/", "trackID=1", "rtsp://cam:554/live/trackID=1" },
        { "rtsp://cam:554/live", "trackID=1", "rtsp://cam:554/live/trackID=1" },
        { "rtsp://cam:554/live?ch=1", "rtsp://cam:554/live?ch=1/trackID=1", "rtsp://cam:554/live?ch=1/trackID=1" },
        { "rtsp://cam:554/live/", "*", "rtsp://cam:554/live/" },
        { "rtsp://cam:554/live/", "", "rtsp://cam:554/live/" },
        { "rtsp://cam:554/live/", "/other/track", "rtsp://cam:554/other/track" },
        { "rtsp://cam/a", "RTSP://cam2/b", "RTSP://cam2/b" },
    };
    for (const auto& c : controls)
        EXPECT_EQ(resolveControl(c.base, c.control), c.expected) << c.base << " + " << c.control;

    RtspMessage answer;
    answer.headers = { { "Content-Location", "rtsp://cam/loc/" } };
    EXPECT_EQ(controlBase(answer, "rtsp://cam/asked"), "rtsp://cam/loc/");
    answer.headers.insert(answer.headers.begin(), { "Content-Base", "rtsp://cam/base/" });
    EXPECT_EQ(controlBase(answer, "rtsp://cam/asked"), "rtsp://cam/base/");
    EXPECT_EQ(controlBase(RtspMessage(), "rtsp://cam/asked"), "rtsp://cam/asked");
}

TEST(SessionDescription, TellsWhyNoVideoCanBeRead)
{
    const struct {
        const char* name;
        std::string media;
        VideoChoice expected;
    } cases[] = {
        { "sound only", "m=audio 0 RTP/AVP 0\r\n", VideoChoice::NoVideo },
        { "MPEG-4 part 2", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", VideoChoice::Unsupported },
        { "MJPEG (the general reader's)", "m=video 0 RTP/AVP 26\r\n", VideoChoice::OtherReader },
        { "H.265 after MJPEG", "m=video 0 RTP/AVP 26\r\nm=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\n", VideoChoice::Found },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionDescription description;
        ASSERT_TRUE(parseSdp("v=0\r\n" + c.media, description));
        size_t index = 0;
        VideoCodec codec = VideoCodec::Unknown;
        EXPECT_EQ(chooseVideo(description, index, codec), c.expected);
    }
}

TEST(Authentication, DigestIsPreferredAndAnswersAsTheStandardSays)
{
    // The worked example of RFC 2617, section 3.5.
    const AuthChallenge digest = chooseChallenge({ "Basic realm=\"testrealm@host.com\"",
                                                   "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"" });
    ASSERT_EQ(digest.scheme, AuthChallenge::Scheme::Digest);
    EXPECT_TRUE(digest.qopAuth);
    const std::string header = authorization(digest, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(header.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << header;
    EXPECT_NE(header.find("nc=00000001"), std::string::npos);
    EXPECT_NE(header.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);

    const AuthChallenge basic = chooseChallenge({ "Basic realm=\"cam\"" });
    ASSERT_EQ(basic.scheme, AuthChallenge::Scheme::Basic);
    EXPECT_EQ(authorization(basic, "Aladdin", "open sesame", "DESCRIBE", "rtsp://x/", 1, ""), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // A digest we cannot compute (another algorithm) leaves Basic.
    EXPECT_EQ(chooseChallenge({ "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"r\"" }).scheme,
              AuthChallenge::Scheme::Basic);
    EXPECT_EQ(chooseChallenge({ "Negotiate" }).scheme, AuthChallenge::Scheme::None);
}

TEST(SessionHeaders, SessionAndInterleavedChannels)
{
    const auto session = parseSessionHeader("12345678;timeout=30");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->id, "12345678");
    EXPECT_EQ(session->timeoutSeconds, 30);
    EXPECT_EQ(parseSessionHeader("abc")->timeoutSeconds, 60);
    EXPECT_FALSE(parseSessionHeader(" ;timeout=5").has_value());
    EXPECT_EQ(interleavedChannels("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1"), std::make_pair(2, 3));
    EXPECT_FALSE(interleavedChannels("RTP/AVP;unicast;client_port=5000-5001").has_value());
    EXPECT_FALSE(interleavedChannels("RTP/AVP/TCP;interleaved=300-301").has_value());
}

// ---- RTP packets back into pictures ----

std::vector<uint8_t> rtp(uint16_t sequence, uint32_t timestamp, bool marker, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> packet = { 0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(sequence >> 8),
                                    static_cast<uint8_t>(sequence), static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                                    static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp), 0, 0, 0, 1 };
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<uint8_t> nal(std::initializer_list<uint8_t> header, size_t bodySize, uint8_t fill)
{
    std::vector<uint8_t> out(header);
    out.resize(out.size() + bodySize, fill);
    return out;
}

std::vector<uint8_t> byteStream(const std::vector<std::vector<uint8_t>>& nals)
{
    std::vector<uint8_t> out;
    for (const auto& n : nals) {
        out.insert(out.end(), { 0, 0, 0, 1 });
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

std::vector<uint8_t> stapA(const std::vector<std::vector<uint8_t>>& nals)
{
    std::vector<uint8_t> out = { 24 };
    for (const auto& n : nals) {
        out.push_back(static_cast<uint8_t>(n.size() >> 8));
        out.push_back(static_cast<uint8_t>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The NAL unit cut into FU-A fragments of `piece` bytes.
std::vector<std::vector<uint8_t>> fuA(const std::vector<uint8_t>& unit, size_t piece)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 1; at < unit.size(); at += piece) {
        const size_t end = std::min(unit.size(), at + piece);
        std::vector<uint8_t> fragment = { static_cast<uint8_t>((unit[0] & 0xe0) | 28),
                                          static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (end == unit.size() ? 0x40 : 0) | (unit[0] & 0x1f)) };
        fragment.insert(fragment.end(), unit.begin() + static_cast<ptrdiff_t>(at), unit.begin() + static_cast<ptrdiff_t>(end));
        out.push_back(fragment);
    }
    return out;
}

struct Collector {
    std::vector<std::vector<uint8_t>> units;
    std::vector<VideoUnit> infos;
    VideoDepacketizer::Sink sink()
    {
        return [this](const VideoUnit& unit) {
            units.emplace_back(unit.bytes.begin(), unit.bytes.end());
            infos.push_back(unit);
        };
    }
};

TEST(VideoDepacketizer, H264PacketisationsGiveTheSameWholePictures)
{
    const auto sps = nal({ 0x67, 0x42 }, 8, 0x11);
    const auto pps = nal({ 0x68 }, 3, 0x22);
    const auto idr = nal({ 0x65, 0x88 }, 3000, 0x33);
    const auto p1 = nal({ 0x41, 0x9a }, 500, 0x44);
    const auto p2 = nal({ 0x41, 0x9b }, 1500, 0x55);
    const std::vector<uint8_t> keyUnit = byteStream({ sps, pps, idr });

    // Each case: the packets' payloads with their marker bits, for pictures at 0, 3600, 7200.
    struct Packet {
        uint32_t time;
        bool marker;
        std::vector<uint8_t> payload;
    };
    auto fragments = [](uint32_t time, const std::vector<uint8_t>& unit, size_t piece, bool markLast) {
        std::vector<Packet> out;
        const auto parts = fuA(unit, piece);
        for (size_t i = 0; i < parts.size(); ++i)
            out.push_back({ time, markLast && i + 1 == parts.size(), parts[i] });
        return out;
    };
    auto join = [](std::vector<std::vector<Packet>> lists) {
        std::vector<Packet> out;
        for (auto& list : lists)
            out.insert(out.end(), list.begin(), list.end());
        return out;
    };
    const struct {
        const char* name;
        std::vector<Packet> packets;
    } cases[] = {
        { "single NAL units with marker bits",
          { { 0, false, sps }, { 0, false, pps }, { 0, true, idr }, { 3600, true, p1 }, { 7200, true, p2 } } },
        { "STAP-A and FU-A", join({ { { 0, false, stapA({ sps, pps }) } }, fragments(0, idr, 1000, true), fragments(3600, p1, 200, true),
                                    fragments(7200, p2, 1400, true) }) },
        // A camera that never sets the marker bit: the next picture's time ends a picture (the
        // last one waits for a later packet).
        { "no marker bits", join({ { { 0, false, sps }, { 0, false, pps } }, fragments(0, idr, 999, false), { { 3600, false, p1 } },
                                   fragments(7200, p2, 100, false), { { 10800, false, p1 } } }) },
        // Parameter sets marked as a unit of their own belong to the picture after them.
        { "parameter sets as their own unit", join({ { { 0, true, stapA({ sps, pps }) } }, fragments(0, idr, 1200, true),
                                                     { { 3600, true, p1 }, { 7200, true, p2 } } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector got;
        VideoDepacketizer depacketizer(VideoCodec::H264, got.sink());
        uint16_t sequence = 65530; // the count wraps on the way
        for (const Packet& p : c.packets) {
            const std::vector<uint8_t> packet = rtp(sequence++, 0xfffff000u + p.time, p.marker, p.payload);
            RtpPacket parsed;
            ASSERT_TRUE(parseRtp(packet.data(), packet.size(), parsed));
            depacketizer.push(parsed);
        }
        ASSERT_EQ(got.units.size(), 3u);
        EXPECT_EQ(got.units[0], keyUnit);
        EXPECT_TRUE(got.infos[0].keyFrame);
        EXPECT_TRUE(got.infos[0].hasParameterSets);
        EXPECT_EQ(got.units[1], byteStream({ p1 }));
        EXPECT_FALSE(got.infos[1].keyFrame);
        EXPECT_EQ(got.units[2], byteStream({ p2 }));
        // The RTP time goes on across its 32-bit wrap.
        EXPECT_EQ(got.infos[1].rtpTime - got.infos[0].rtpTime, 3600);
        EXPECT_EQ(got.infos[2].rtpTime - got.infos[0].rtpTime, 7200);
        EXPECT_EQ(depacketizer.badPackets(), 0u);
    }
}

TEST(VideoDepacketizer, ALostOrBrokenPacketDropsPicturesUpToTheNextKeyFrame)
{
    const auto idr = nal({ 0x65, 0x88 }, 3000, 0x33);
    const auto p = nal({ 0x41, 0x9a }, 2500, 0x44);
    const auto idrParts = fuA(idr, 1000); // 3 fragments
    const auto pParts = fuA(p, 1000);
    struct Step {
        std::vector<uint8_t> payload;
        bool marker;
        uint32_t time;
    };
    // Pictures: key 0, P 1, P 2, key 3, P 4 (packets 0-3, 4-6, 7-9, 10-13, 14-16); each case
    // spoils one packet.
    std::vector<Step> clean;
    auto add = [&](const std::vector<std::vector<uint8_t>>& parts, uint32_t time) {
        for (size_t i = 0; i < parts.size(); ++i)
            clean.push_back({ parts[i], i + 1 == parts.size(), time });
    };
    add(idrParts, 0);
    add(pParts, 3600);
    add(pParts, 7200);
    add(idrParts, 10800);
    add(pParts, 14400);
    const struct {
        const char* name;
        size_t spoiled;     // which packet (0-based)
        bool drop;          // lost on the way, else its payload is garbled
        std::vector<int> expected; // pictures handed on
    } cases[] = {
        { "lost middle fragment of a P picture", 5, true, { 0, 3, 4 } },
        { "lost first fragment of a P picture", 4, true, { 0, 3, 4 } },
        { "lost last fragment of the key frame", 3, true, { 3, 4 } },
        { "the second P picture's end lost", 9, true, { 0, 1, 3, 4 } },
        { "an FU-A with a bad NAL type", 5, false, { 0, 3, 4 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector got;
        VideoDepacketizer depacketizer(VideoCodec::H264, got.sink());
        uint16_t sequence = 100;
        for (size_t i = 0; i < clean.size(); ++i) {
            std::vector<uint8_t> payload = clean[i].payload;
            if (i == c.spoiled && c.drop) {
                ++sequence;
                continue;
            }
            if (i == c.spoiled)
                payload[0] = static_cast<uint8_t>((payload[0] & 0xe0) | 30); // a type no camera sends
            const std::vector<uint8_t> packet = rtp(sequence++, clean[i].time, clean[i].marker, payload);
            RtpPacket parsed;
            ASSERT_TRUE(parseRtp(packet.data(), packet.size(), parsed));
            depacketizer.push(parsed);
        }
        std::vector<int> handed;
        for (const VideoUnit& unit : got.infos)
            handed.push_back(static_cast<int>(unit.rtpTime / 3600));
        EXPECT_EQ(handed, c.expected);
        for (const auto& unit : got.units)
            EXPECT_TRUE(unit == byteStream({ idr }) || unit == byteStream({ p })) << "a broken picture was handed on";
    }
}

TEST(VideoDepacketizer, H265AggregationAndFragmentsMakeOnePicture)
{
    const auto vps = nal({ 0x40, 0x01 }, 20, 0x01);
    const auto sps = nal({ 0x42, 0x01 }, 30, 0x02);
    const auto pps = nal({ 0x44, 0x01 }, 5, 0x03);
    const auto idr = nal({ 0x26, 0x01 }, 4000, 0x04); // IDR_W_RADL (19)
    std::vector<uint8_t> ap = { 48 << 1, 1 };
    for (const auto* n : { &vps, &sps, &pps }) {
        ap.push_back(static_cast<uint8_t>(n->size() >> 8));
        ap.push_back(static_cast<uint8_t>(n->size()));
        ap.insert(ap.end(), n->begin(), n->end());
    }
    Collector got;
    VideoDepacketizer depacketizer(VideoCodec::H265, got.sink());
    uint16_t sequence = 1;
    auto push = [&](const std::vector<uint8_t>& payload, bool marker) {
        const std::vector<uint8_t> packet = rtp(sequence++, 9000, marker, payload);
        RtpPacket parsed;
        ASSERT_TRUE(parseRtp(packet.data(), packet.size(), parsed));
        depacketizer.push(parsed);
    };
    push(ap, false);
    for (size_t at = 2; at < idr.size(); at += 1500) {
        const size_t end = std::min(idr.size(), at + 1500);
        std::vector<uint8_t> fu = { 49 << 1, 1, static_cast<uint8_t>((at == 2 ? 0x80 : 0) | (end == idr.size() ? 0x40 : 0) | 19) };
        fu.insert(fu.end(), idr.begin() + static_cast<ptrdiff_t>(at), idr.begin() + static_cast<ptrdiff_t>(end));
        push(fu, end == idr.size());
    }
    ASSERT_EQ(got.units.size(), 1u);
    EXPECT_EQ(got.units[0], byteStream({ vps, sps, pps, idr }));
    EXPECT_TRUE(got.infos[0].keyFrame);
    EXPECT_TRUE(got.infos[0].hasParameterSets);
}

TEST(SoundDepacketizer, AacFramesTogetherAndSpreadOverPackets)
{
    std::vector<std::vector<uint8_t>> frames;
    SoundDepacketizer depacketizer({ SoundCodec::Aac, 13, 3 }, [&](const SoundFrame& frame) {
        frames.emplace_back(frame.bytes.begin(), frame.bytes.end());
        EXPECT_EQ(frame.rtpTime % 1024, 0);
    });
    auto header = [](size_t size) { return std::vector<uint8_t> { static_cast<uint8_t>(size >> 5), static_cast<uint8_t>((size & 31) << 3) }; };
    // Two frames of 5 and 3 bytes in one packet.
    std::vector<uint8_t> two = { 0, 32 };
    for (size_t size : { 5u, 3u })
        for (uint8_t b : header(size))
            two.push_back(b);
    two.insert(two.end(), { 1, 1, 1, 1, 1, 2, 2, 2 });
    // One frame of 6 bytes over two packets.
    std::vector<uint8_t> first = { 0, 16 };
    for (uint8_t b : header(6))
        first.push_back(b);
    std::vector<uint8_t> second = first;
    first.insert(first.end(), { 3, 3, 3, 3 });
    second.insert(second.end(), { 4, 4 });
    // A header that claims more than there is.
    std::vector<uint8_t> lying = { 0, 32 };
    for (size_t size : { 5u, 300u })
        for (uint8_t b : header(size))
            lying.push_back(b);
    lying.insert(lying.end(), { 9, 9, 9, 9, 9 });
    uint16_t sequence = 7;
    for (const auto& [payload, time, marker] : { std::tuple { two, 0u, true }, { first, 2048u, false }, { second, 2048u, true }, { lying, 3072u, true } }) {
        const std::vector<uint8_t> packet = rtp(sequence++, time, marker, payload);
        RtpPacket parsed;
        ASSERT_TRUE(parseRtp(packet.data(), packet.size(), parsed));
        depacketizer.push(parsed);
    }
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t> { 1, 1, 1, 1, 1 }));
    EXPECT_EQ(frames[1], (std::vector<uint8_t> { 2, 2, 2 }));
    EXPECT_EQ(frames[2], (std::vector<uint8_t> { 3, 3, 3, 3, 4, 4 }));
    EXPECT_GE(depacketizer.badPackets(), 1u);
}

TEST(RtpPackets, HeadersThatLieAreRefused)
{
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t payload;
    } cases[] = {
        { "plain", rtp(1, 2, true, { 1, 2, 3 }), true, 3 },
        { "too short", { 0x80, 0x60, 0, 1 }, false, 0 },
        { "version 1", { 0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, false, 0 },
        { "more CSRCs than bytes", { 0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5 }, false, 0 },
        { "extension past the end", { 0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9 }, false, 0 },
        { "padding larger than the payload", { 0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 9 }, false, 0 },
        { "padding", { 0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 2 }, true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        ASSERT_EQ(parseRtp(c.bytes.data(), c.bytes.size(), packet), c.ok);
        if (c.ok) {
            EXPECT_EQ(packet.payloadSize, c.payload);
        }
    }
    RtpTimeline timeline;
    EXPECT_EQ(timeline.unwrap(0xffffff00u), 0xffffff00ll);
    EXPECT_EQ(timeline.unwrap(0x00000100u), 0x100000100ll);
    EXPECT_EQ(timeline.unwrap(0xfffffff0u), 0xfffffff0ll); // a step back, not a wrap
}

} // namespace
