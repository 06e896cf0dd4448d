// What the live-video room reads from the network by itself: Digest Authorization headers
// and nonces, browsers' SDP offers and the formats chosen from them, H.264 access units; and
// the lock-out book. Table-driven, no sockets.
#include <gtest/gtest.h>

#include <glib.h>

#include "liveout/access_guard.h"
#include "liveout/digest_auth.h"
#include "liveout/h264_stream.h"
#include "liveout/whep_offer.h"

namespace vantry::liveout {
namespace {

using namespace std::chrono_literals;

// Hashes the text with GLib and returns the hex digest; the GLib buffer is copied into the
// std::string before g_free releases it, so the result outlives it. It serves as an independent
// reference for digestResponse below.
std::string md5(const std::string& text)
{
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), static_cast<gssize>(text.size()));
    std::string result = digest;
    g_free(digest);
    return result;
}

// Each header either parses or not; only presence is checked in the loop, and one accepted case is
// then opened to see its decoded field.
TEST(DigestAuthorization, ReadsWhatPlayersSendAndRefusesTheRest)
{
    struct Case {
        const char* header;
        bool accepted;
    };
    // The order matters: cases[2], the escaped-quote header, is parsed again below by index.
    // Refusals cover a wrong scheme, a missing space after the scheme, a missing or empty required
    // field, an unclosed quote, a repeated field, an unknown algorithm, qop=auth without nc and
    // cnonce, qop=auth-int, a missing comma and a control byte.
    const Case cases[] = {
        // ffmpeg and GStreamer: quoted values, no qop.
        { R"(Digest username="admin", realm="Vantry", nonce="abc", uri="rtsp://h/cam1", response="0123")", true },
        // Unquoted tokens, odd spacing and letter case, an unknown field, qop=auth with nc and cnonce.
        { R"(digest  USERNAME="a",realm="Vantry" ,nonce=abc,uri="/cam1",response="ff",algorithm=MD5,qop=auth,nc=00000001,cnonce="x",extra=1)",
          true },
        { R"(Digest username="a\"b", realm="Vantry", nonce="n", uri="/", response="r")", true }, // escaped quote
        { R"(Basic YWRtaW46c2VjcmV0)", false },
        { R"(Digest)", false },
        { R"(Digestusername="a", realm="r", nonce="n", uri="/", response="r")", false },
        { R"(Digest username="a", realm="r", nonce="n", uri="/")", false },                             // no response
        { R"(Digest username="a", realm="r", nonce="", uri="/", response="r")", false },                // empty nonce
        { R"(Digest username="a, realm="r", nonce="n", uri="/", response="r")", false },                // quote never closed
        { R"(Digest username="a", username="b", realm="r", nonce="n", uri="/", response="r")", false }, // twice
        { R"(Digest username="a", realm="r", nonce="n", uri="/", response="r", algorithm=SHA-512-256)", false },
        { R"(Digest username="a", realm="r", nonce="n", uri="/", response="r", qop=auth)", false }, // no nc, cnonce
        { R"(Digest username="a", realm="r", nonce="n", uri="/", response="r", qop=auth-int, nc=1, cnonce=c)", false },
        { R"(Digest username="a" realm="r")", false },
        { "Digest username=\"a\x01\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"r\"", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseDigestAuthorization(c.header).has_value(), c.accepted) << c.header;

    // The backslash before the inner quote is dropped in the decoded value, so the user name comes
    // out as a"b.
    const auto escaped = parseDigestAuthorization(cases[2].header);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->username, "a\"b");
    // The header is 17 bytes of prefix, kMaxAuthorizationBytes letters and a closing quote, so it
    // always exceeds the limit by 18 bytes and must be refused whatever the limit is.
    EXPECT_FALSE(parseDigestAuthorization("Digest username=\"" + std::string(kMaxAuthorizationBytes, 'a') + "\""));
}

// The digest is computed from the parsed fields plus the method and password. sameDigest ignores
// letter case, as the upper-case comparison shows, but a password that differs only in case gives
// another digest.
TEST(DigestAuthorization, ResponseIsTheOneTheRfcGives)
{
    // RFC 2617's own example (qop=auth), and the same without qop as RTSP players send it.
    auto credentials = parseDigestAuthorization(
        R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", response="6629fae49393a05397450978507c4ef1")");
    ASSERT_TRUE(credentials);
    EXPECT_EQ(digestResponse(*credentials, "GET", "Circle Of Life"), "66e7128c4fbc588fcd16d09cde9d8482");
    EXPECT_TRUE(sameDigest(digestResponse(*credentials, "GET", "Circle Of Life"), "661836FB78CA348CA0BBFCB376B644AA"));
    EXPECT_FALSE(sameDigest(digestResponse(*credentials, "GET", "circle of life"), credentials->response));

    // Without qop the expected value is md5(HA1:nonce:HA2), with no nc or cnonce, where HA2 hashes
    // the method with the uri as given.
    credentials->qop.clear();
    const std::string expected =
        md5(md5("Mufasa:testrealm@host.com:Circle Of Life") + ":" + credentials->nonce + ":" + md5("DESCRIBE:/dir/index.html"));
    EXPECT_EQ(digestResponse(*credentials, "DESCRIBE", "Circle Of Life"), expected);
    // Two empty strings never match, and strings of different length are unequal.
    EXPECT_FALSE(sameDigest("", ""));
    EXPECT_FALSE(sameDigest("abc", "abcd"));
}

TEST(DigestNonce, IsBoundToItsAddressAndAge)
{
    // A fixed key with one non-zero byte, so nonces are repeatable within this test.
    std::array<uint8_t, 32> key {};
    key[0] = 7;
    const NonceIssuer issuer(key);
    const std::string nonce = issuer.issue("10.0.0.5", 1000);
    // Whatever the address and time, an issued nonce is 40 characters long.
    EXPECT_EQ(nonce.size(), 40u);
    struct Case {
        std::string nonce;
        const char* address;
        int64_t now;
        NonceState state;
    };
    std::string tampered = nonce;
    // The flipped character always differs from the original, because 'a' becomes 'b' and anything
    // else becomes 'a'.
    tampered[20] = tampered[20] == 'a' ? 'b' : 'a';
    std::string olderClaim = nonce;
    // This alters the claimed time without touching the mac; the expected result is Forged, not
    // Stale, so the mac covers the time too.
    olderClaim[7] = olderClaim[7] == '0' ? '1' : '0'; // the time changed, the mac not
    // With the maximum age of 600 s passed below and the nonce issued at 1000, 1600 is still Valid
    // and 1601 is Stale. 900 predates issue and counts as Stale, while any change of address or
    // text counts as Forged.
    const Case cases[] = {
        { nonce, "10.0.0.5", 1000, NonceState::Valid },
        { nonce, "10.0.0.5", 1600, NonceState::Valid },
        { nonce, "10.0.0.5", 1601, NonceState::Stale },
        { nonce, "10.0.0.5", 900, NonceState::Stale },   // from the future
        { nonce, "10.0.0.6", 1000, NonceState::Forged }, // another address
        { tampered, "10.0.0.5", 1000, NonceState::Forged },
        { olderClaim, "10.0.0.5", 1000, NonceState::Forged },
        { "", "10.0.0.5", 1000, NonceState::Forged },
        { nonce.substr(0, 39) + "z", "10.0.0.5", 1000, NonceState::Forged },
        { "zzzzzzzz" + nonce.substr(8), "10.0.0.5", 1000, NonceState::Forged },
    };
    for (const Case& c : cases)
        EXPECT_EQ(issuer.check(c.nonce, c.address, c.now, 600), c.state) << c.nonce << " " << c.address << " " << c.now;
    // A default-built issuer must reject this nonce as Forged, so the key passed in is what the
    // mac depends on.
    EXPECT_EQ(NonceIssuer().check(nonce, "10.0.0.5", 1000, 600), NonceState::Forged) << "another run's key";
}

// Scheme, user information, host and port are stripped; a bare host yields "/", and a path or "*"
// passes through unchanged.
TEST(DigestUri, PathOfEveryForm)
{
    EXPECT_EQ(uriPath("rtsp://127.0.0.1:8554/cam1/stream=0"), "/cam1/stream=0");
    EXPECT_EQ(uriPath("rtsp://user:pw@host/cam1"), "/cam1");
    EXPECT_EQ(uriPath("rtsp://host:8554"), "/");
    EXPECT_EQ(uriPath("/cam1"), "/cam1");
    EXPECT_EQ(uriPath("*"), "*");
}

TEST(AccessGuardTest, FiveFailuresInTheWindowLockOutForTheirTime)
{
    LiveLimits limits;
    AccessGuard guard(limits);
    const auto start = AccessGuard::Clock::now();
    // Four failures, at 0, 10, 20 and 30 s, are each below the lock-out count.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(guard.countFailure("10.0.0.5", start + std::chrono::seconds(i * 10)));
    // The first failure has left the window: four in the last minute, no lock-out yet.
    EXPECT_FALSE(guard.countFailure("10.0.0.5", start + 61s));
    EXPECT_FALSE(guard.lockedOut("10.0.0.5", start + 61s));
    // At 62 s the window holds five failures (10 to 62 s), so this one locks the address out and
    // returns true.
    EXPECT_TRUE(guard.countFailure("10.0.0.5", start + 62s));
    EXPECT_TRUE(guard.lockedOut("10.0.0.5", start + 62s));
    // The lock-out started at 62 s still holds 59 s later, at 121 s, and is over 61 s later, at
    // 123 s.
    EXPECT_TRUE(guard.lockedOut("10.0.0.5", start + 121s));
    EXPECT_FALSE(guard.lockedOut("10.0.0.5", start + 123s));
    // The lock-out is per address: another address is not affected.
    EXPECT_FALSE(guard.lockedOut("10.0.0.6", start + 62s));

    // Logging is throttled per address and kind of refusal: a repeat after 59 s is suppressed,
    // another kind is not, and after 60 s the same kind is logged again.
    EXPECT_TRUE(guard.shouldLog("10.0.0.5", "local", start));
    EXPECT_FALSE(guard.shouldLog("10.0.0.5", "local", start + 59s));
    EXPECT_TRUE(guard.shouldLog("10.0.0.5", "sessions", start + 59s)) << "another kind of refusal";
    EXPECT_TRUE(guard.shouldLog("10.0.0.5", "local", start + 60s));
}

TEST(AccessGuardTest, OwnAddressesAreTheOnesInterfacesCarry)
{
    EXPECT_TRUE(isOwnAddress("127.0.0.1"));
    EXPECT_TRUE(isOwnAddress("::ffff:127.0.0.1"));
    EXPECT_FALSE(isOwnAddress("127.0.0.2"));
    EXPECT_FALSE(isOwnAddress("192.0.2.1"));
    EXPECT_FALSE(isOwnAddress("not an address"));
    EXPECT_FALSE(isOwnAddress(""));
    // plainAddress strips the IPv4-mapped prefix and leaves a true IPv6 address as it is.
    EXPECT_EQ(plainAddress("::ffff:10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(plainAddress("::1"), "::1");
}

// A Chrome offer, shortened: video with several H.264 formats and RTX, sound with Opus and
// G.711, as Chrome orders them.
constexpr const char* kChromeOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 106 107 127\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:103 H264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:107 H264/90000\r\na=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:127 H264/90000\r\na=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0 8\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

TEST(WhepOfferTest, ReadsBrowsersOffers)
{
    // 65536 is the largest offer accepted in bytes; every parse here passes the same limit.
    const auto media = parseOffer(kChromeOffer, 65536);
    ASSERT_TRUE(media);
    ASSERT_EQ(media->size(), 2u);
    EXPECT_EQ((*media)[0].kind, "video");
    EXPECT_EQ((*media)[0].mid, "0");
    EXPECT_EQ((*media)[0].direction, MediaDirection::ReceiveOnly);
    // Codecs follow the order of the m= line, so codecs[2] is payload type 102, the one in
    // packetization mode 0.
    ASSERT_EQ((*media)[0].codecs.size(), 7u);
    EXPECT_EQ((*media)[0].codecs[2].encodingName, "H264");
    EXPECT_EQ(formatParameter((*media)[0].codecs[2].fmtp, "packetization-mode"), "0");
    // The third field of opus/48000/2 becomes the channel count.
    EXPECT_EQ((*media)[1].codecs[0].channels, 2);

    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // An offer needs only a leading v=0 line; sections are optional, bare line feeds are accepted,
    // and 70000 added bytes push the text past the limit.
    const Case cases[] = {
        { "empty", "", false },
        { "not SDP", "hello world", false },
        { "no v=0 first", "o=- 1 2 IN IP4 0.0.0.0\r\nv=0\r\n", false },
        { "a line without type", "v=0\r\nthis is not sdp\r\n", false },
        { "only a version", "v=0\n", true },
        { "line feeds only", std::string(kChromeOffer).replace(0, 5, "v=0\n"), true },
        { "too large", std::string(kChromeOffer) + std::string(70000, ' '), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseOffer(c.text, 65536).has_value(), c.accepted) << c.what;
}

TEST(WhepOfferTest, ChoosesTheH264FormatThatFitsTheStream)
{
    const auto media = parseOffer(kChromeOffer, 65536);
    ASSERT_TRUE(media);
    struct Case {
        const char* stream;
        int payloadType;
    };
    // Type 102 is never chosen because it is mode 0. An exact match wins (42e01f gives 106), a
    // known profile at another level maps to its format (42c01e to 106), and with no stream
    // profile or an unoffered one the first mode-1 format, 103, is taken.
    const Case cases[] = {
        { "42e01f", 106 }, // the station's encoding: constrained baseline
        { "42c01e", 106 }, // another level of it
        { "42001f", 103 }, // plain baseline
        { "4d0028", 107 }, // a camera sending Main
        { "640032", 127 }, // ... or High
        { "", 103 },       // nothing known yet: the first one in mode 1
        { "7a0033", 103 }, // a profile the viewer did not offer: still mode 1
    };
    for (const Case& c : cases) {
        const auto choice = chooseH264(*media, c.stream);
        ASSERT_TRUE(choice) << c.stream;
        EXPECT_EQ(choice->mediaIndex, 0u);
        EXPECT_EQ(choice->codec.payloadType, c.payloadType) << c.stream;
    }

    struct Refused {
        const char* what;
        std::string offer;
    };
    const Refused refused[] = {
        { "mode 0 only", "v=0\r\nm=video 9 RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0\r\n" },
        { "no fmtp (mode 0)", "v=0\r\nm=video 9 RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n" },
        { "VP8 only", "v=0\r\nm=video 9 RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" },
        { "viewer only sends",
          "v=0\r\nm=video 9 RTP/SAVPF 102\r\na=sendonly\r\na=rtpmap:102 H264/90000\r\n"
          "a=fmtp:102 packetization-mode=1\r\n" },
        { "section rejected",
          "v=0\r\nm=video 0 RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n" },
        { "rtpmap for an unlisted type",
          "v=0\r\nm=video 9 RTP/SAVPF 96\r\na=rtpmap:102 H264/90000\r\n"
          "a=fmtp:102 packetization-mode=1\r\n" },
        { "wrong clock", "v=0\r\nm=video 9 RTP/SAVPF 102\r\na=rtpmap:102 H264/8000\r\na=fmtp:102 packetization-mode=1\r\n" },
        { "sound only", "v=0\r\nm=audio 9 RTP/SAVPF 0\r\n" },
    };
    // Each offer must parse, so the refusal comes from chooseH264 and not from parseOffer.
    for (const Refused& r : refused) {
        const auto offer = parseOffer(r.offer, 65536);
        ASSERT_TRUE(offer) << r.what;
        EXPECT_FALSE(chooseH264(*offer, "42e01f")) << r.what;
    }
    // Port 0 alone means a rejected section, but together with bundle-only the section is still
    // usable.
    const auto bundled = parseOffer("v=0\r\nm=video 0 RTP/SAVPF 102\r\na=bundle-only\r\na=rtpmap:102 H264/90000\r\n"
                                    "a=fmtp:102 packetization-mode=1\r\n",
                                    65536);
    EXPECT_TRUE(chooseH264(*bundled, "42e01f")) << "a bundle-only section is not rejected";
}

TEST(WhepOfferTest, ChoosesSoundThatGoesAsItComesFirst)
{
    const auto media = parseOffer(kChromeOffer, 65536);
    ASSERT_TRUE(media);
    struct Case {
        SoundCodec feed;
        std::optional<int> payloadType;
    };
    // Mu-law and A-law go out as they come, and other feeds are matched to Opus at 111. The sound
    // section is index 1, after video.
    const Case cases[] = {
        { SoundCodec::Pcma, 8 },   // A-law as it comes
        { SoundCodec::Pcmu, 0 },   // mu-law as it comes
        { SoundCodec::Opus, 111 }, // AAC or raw: encoded to Opus
        { SoundCodec::None, std::nullopt },
    };
    for (const Case& c : cases) {
        const auto choice = chooseSound(*media, c.feed);
        // Presence is compared first, so the fields are read only when both sides have a value.
        EXPECT_EQ(choice.has_value(), c.payloadType.has_value());
        if (choice && c.payloadType) {
            EXPECT_EQ(choice->codec.payloadType, *c.payloadType);
            EXPECT_EQ(choice->mediaIndex, 1u);
        }
    }
    // The offer has no rtpmap line, yet static type 0 is recognized. With an Opus feed and no Opus
    // offered, the choice falls to mu-law, so the feed's codec need not match the offer.
    const auto g711Only = parseOffer("v=0\r\nm=audio 9 RTP/SAVPF 0\r\n", 65536);
    const auto choice = chooseSound(*g711Only, SoundCodec::Opus);
    ASSERT_TRUE(choice) << "static payload type 0 is mu-law without an rtpmap";
    EXPECT_EQ(soundCodecOf(choice->codec), SoundCodec::Pcmu);
}

TEST(H264Stream, SplitsUnitsOfEveryStartCodeForm)
{
    const std::vector<uint8_t> stream = {
        0xff,                                                    // garbage before the first start code
        0,    0, 0, 1,    0x67, 0x42, 0xe0, 0x1f, 0x11,          // SPS (4-byte start code)
        0,    0, 1, 0x68, 0xce,                                  // PPS (3-byte start code)
        0,    0, 0, 1,    0x65, 0x88, 0,    0,    3,    0, 0x10, // IDR with an emulation prevention byte
        0,    0, 0,                                              // trailing zeros
        0,    0, 1,                                              // an empty unit at the end
    };
    // The leading 0xff and the final empty unit yield nothing, so three units remain, each without
    // its start code.
    const auto units = splitNalUnits(stream);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(nalType(units[0]), kNalSps);
    EXPECT_EQ(units[0].size(), 5u);
    EXPECT_EQ(nalType(units[1]), kNalPps);
    EXPECT_EQ(units[1].size(), 2u);
    EXPECT_EQ(nalType(units[2]), kNalIdrSlice);
    // The IDR keeps its emulation prevention byte (0x65 0x88 0 0 3 0 0x10, seven bytes), and the
    // zeros before the last start code are not part of it.
    EXPECT_EQ(units[2].size(), 7u);

    // A key frame is reported because an IDR slice is present. The profile-level-id is the three
    // SPS bytes after the NAL header (0x42 0xe0 0x1f).
    const AccessUnitFacts facts = inspectAccessUnit(stream);
    EXPECT_TRUE(facts.keyFrame);
    EXPECT_EQ(profileLevelIdOf(facts.sps), "42e01f");
    // The prefix always uses four-byte start codes, even though the PPS arrived after a three-byte
    // one.
    EXPECT_EQ(parameterSetPrefix(facts.sps, facts.pps),
              (std::vector<uint8_t> { 0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0x11, 0, 0, 0, 1, 0x68, 0xce }));

    // An access unit delimiter plus a non-IDR slice is no key frame.
    const std::vector<uint8_t> delta = { 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a };
    EXPECT_FALSE(inspectAccessUnit(delta).keyFrame);
    // Two zero bytes hold no start code, so no units come out.
    EXPECT_TRUE(splitNalUnits(std::vector<uint8_t> { 0, 0 }).empty());
    EXPECT_TRUE(splitNalUnits(std::vector<uint8_t> {}).empty());
    // An SPS too short to hold the three bytes gives an empty profile-level-id, and an empty SPS
    // gives an empty prefix.
    EXPECT_EQ(profileLevelIdOf(std::vector<uint8_t> { 0x67, 0x42 }), "");
    EXPECT_TRUE(parameterSetPrefix({}, facts.pps).empty());
}

} // namespace
} // namespace vantry::liveout
