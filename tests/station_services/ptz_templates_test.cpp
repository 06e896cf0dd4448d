// The ready Pelco-D and Pelco-P protocols against frames made here from the public descriptions
// of the two protocols, through the same command building the serial worker uses.
#include "station/services/ptz_command.h"
#include "station/services/ptz_protocol.h"
#include "station/services/ptz_templates.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_support/private_folders.h"

namespace vantry::station::services {
namespace {

using Bytes = std::vector<uint8_t>;

// Pelco-D: FF, address, command 1, command 2, data 1 (pan speed), data 2 (tilt speed), then the
// sum of bytes 2 to 6 modulo 256.
Bytes pelcoD(int address, uint8_t cmd1, uint8_t cmd2, uint8_t data1, uint8_t data2)
{
    // The sum runs in int and the cast keeps only its low 8 bits. For address 255 and tilt up, 255
    // + 0 + 0x08 + 0 + 0x20 = 295, which becomes 39 (0x27).
    const auto a = static_cast<uint8_t>(address);
    return { 0xFF, a, cmd1, cmd2, data1, data2, static_cast<uint8_t>(a + cmd1 + cmd2 + data1 + data2) };
}
// Pelco-D command bits.
constexpr uint8_t kDFocusNear = 0x01; // command 1
// Every movement bit, and focus far, sits in command 2; only focus near uses command 1.
constexpr uint8_t kDRight = 0x02, kDLeft = 0x04, kDUp = 0x08, kDDown = 0x10, kDTele = 0x20, kDWide = 0x40, kDFocusFar = 0x80;
// For both preset commands the preset number travels in data 2, as the rows for go to preset 3 and
// set preset 4 show.
constexpr uint8_t kDSetPreset = 0x03, kDGoToPreset = 0x07;

// Pelco-P: A0, address counted from 0, data 1 to 4, AF, then the XOR of bytes 1 to 7.
Bytes pelcoP(int address, uint8_t data1, uint8_t data2, uint8_t data3, uint8_t data4)
{
    // The wire address is one less than the one given, so address 1 goes out as 0x00 and address
    // 255 as 254.
    Bytes b { 0xA0, static_cast<uint8_t>(address - 1), data1, data2, data3, data4, 0xAF };
    uint8_t x = 0;
    // The checksum is appended only after this loop, so the loop folds exactly the seven bytes
    // from A0 to AF. For the stop frame at address 1 that gives 0xA0 ^ 0xAF = 0x0F, the byte the
    // second test quotes.
    for (uint8_t v : b)
        x ^= v;
    b.push_back(x);
    return b;
}
// Pelco-P data bits.
constexpr uint8_t kPFocusFar = 0x01, kPFocusNear = 0x02; // data 1
// The movement bits have the same values as in Pelco-D and also sit in the second data byte, but
// focus moves to data 1 with bits of its own.
constexpr uint8_t kPRight = 0x02, kPLeft = 0x04, kPUp = 0x08, kPDown = 0x10, kPTele = 0x20, kPWide = 0x40;
constexpr uint8_t kPSetPreset = 0x03, kPGoToPreset = 0x07;

// This is the speed the templates must put in the pan byte for pan moves and in the tilt byte for
// tilt moves; zoom and focus frames carry no speed at all.
constexpr uint8_t kSpeed = 0x20;

// Runs a template code through buildPtzRequest, as the serial worker would, and keeps the first
// cmdLength bytes of the built action. A build that is not Queued is reported, but the comparison
// still runs on whatever was built.
Bytes sent(const PtzProtocol& p, const std::string& code)
{
    PtzSerialRequest r;
    EXPECT_EQ(buildPtzRequest(p, 1, code, "", r), PtzBuildResult::Queued) << code;
    return { r.action.begin(), r.action.begin() + r.cmdLength };
}

// Each row holds a label for the failure trace, a picker that takes one code out of a ready
// protocol, and the expected Pelco-D and Pelco-P frames for a given address.
struct Expectation {
    const char* what;
    std::function<std::string(const PtzProtocol&)> code;
    std::function<Bytes(int)> d;
    std::function<Bytes(int)> p;
};

TEST(PtzTemplates, EveryCodeIsTheFrameThePublicDescriptionGives)
{
    // The stop frame is read from the tilt up move's pause code, and the later loop checks that
    // every move shares it. The preset arrays count from 0, so presets[2] is preset 3 and
    // presets[3] is preset 4.
    const std::vector<Expectation> table {
        { "stop", [](const PtzProtocol& p) { return p.move(PtzMove::TiltUp).pause; }, [](int a) { return pelcoD(a, 0, 0, 0, 0); },
          [](int a) { return pelcoP(a, 0, 0, 0, 0); } },
        { "tilt up", [](const PtzProtocol& p) { return p.move(PtzMove::TiltUp).act; },
          [](int a) { return pelcoD(a, 0, kDUp, 0, kSpeed); }, [](int a) { return pelcoP(a, 0, kPUp, 0, kSpeed); } },
        { "tilt down", [](const PtzProtocol& p) { return p.move(PtzMove::TiltDown).act; },
          [](int a) { return pelcoD(a, 0, kDDown, 0, kSpeed); }, [](int a) { return pelcoP(a, 0, kPDown, 0, kSpeed); } },
        { "pan left", [](const PtzProtocol& p) { return p.move(PtzMove::PanLeft).act; },
          [](int a) { return pelcoD(a, 0, kDLeft, kSpeed, 0); }, [](int a) { return pelcoP(a, 0, kPLeft, kSpeed, 0); } },
        { "pan right", [](const PtzProtocol& p) { return p.move(PtzMove::PanRight).act; },
          [](int a) { return pelcoD(a, 0, kDRight, kSpeed, 0); }, [](int a) { return pelcoP(a, 0, kPRight, kSpeed, 0); } },
        { "zoom in", [](const PtzProtocol& p) { return p.move(PtzMove::ZoomIn).act; },
          [](int a) { return pelcoD(a, 0, kDTele, 0, 0); }, [](int a) { return pelcoP(a, 0, kPTele, 0, 0); } },
        { "zoom out", [](const PtzProtocol& p) { return p.move(PtzMove::ZoomOut).act; },
          [](int a) { return pelcoD(a, 0, kDWide, 0, 0); }, [](int a) { return pelcoP(a, 0, kPWide, 0, 0); } },
        { "focus near", [](const PtzProtocol& p) { return p.focusOf(PtzFocus::Near).act; },
          [](int a) { return pelcoD(a, kDFocusNear, 0, 0, 0); }, [](int a) { return pelcoP(a, kPFocusNear, 0, 0, 0); } },
        { "focus far", [](const PtzProtocol& p) { return p.focusOf(PtzFocus::Far).act; },
          [](int a) { return pelcoD(a, 0, kDFocusFar, 0, 0); }, [](int a) { return pelcoP(a, kPFocusFar, 0, 0, 0); } },
        { "go to preset 3", [](const PtzProtocol& p) { return p.presets[2].act; },
          [](int a) { return pelcoD(a, 0, kDGoToPreset, 0, 3); }, [](int a) { return pelcoP(a, 0, kPGoToPreset, 0, 3); } },
        { "set preset 4", [](const PtzProtocol& p) { return p.presets[3].set; },
          [](int a) { return pelcoD(a, 0, kDSetPreset, 0, 4); }, [](int a) { return pelcoP(a, 0, kPSetPreset, 0, 4); } },
    };
    // The addresses cover the lowest one, a second small one, a middle one and the highest. At 255
    // the Pelco-D checksum wraps and the Pelco-P address byte reaches 254.
    for (const int address : { 1, 2, 32, 255 }) {
        // Fresh protocols for each address mean no code from the previous address can pass the
        // comparison by chance.
        PtzProtocol d, p;
        ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoD, address, d));
        ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoP, address, p));
        for (const Expectation& e : table) {
            SCOPED_TRACE(testing::Message() << e.what << ", address " << address);
            EXPECT_EQ(sent(d, e.code(d)), e.d(address));
            EXPECT_EQ(sent(p, e.code(p)), e.p(address));
        }
        // Every movement stops with the stop frame, and the panel gets all its buttons.
        for (const PtzProtocol* proto : { &d, &p }) {
            for (const auto& m : proto->moves)
                EXPECT_EQ(m.pause, proto->move(PtzMove::TiltUp).pause);
            // The mask must be exactly these five bits, so the panel shows tilt, pan, zoom, focus
            // and presets and nothing more.
            EXPECT_EQ(proto->capabilityMask(), kPtzCanTilt | kPtzCanPan | kPtzCanZoom | kPtzCanFocus | kPtzHasPresets);
        }
    }
}

TEST(PtzTemplates, NamesLineSettingsAndAddressRange)
{
    // Each template name shows address 1, in the order Pelco-D then Pelco-P.
    EXPECT_EQ(ptzTemplateNames(), (std::vector<std::string> { "Pelco-D (address 1)", "Pelco-P (address 1)" }));
    PtzProtocol d, p;
    ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoD, 1, d));
    ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoP, 1, p));
    EXPECT_EQ(d.name, "Pelco-D (address 1)");
    EXPECT_EQ(p.name, "Pelco-P (address 1)");
    // The two frames that every description quotes: the stop of the camera at address 1.
    EXPECT_EQ(sent(d, d.move(PtzMove::PanLeft).pause), (Bytes { 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01 }));
    EXPECT_EQ(sent(p, p.move(PtzMove::PanLeft).pause), (Bytes { 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x0F }));
    // The two protocols run at different baud rates; only the Pelco-D line's data bits, parity and
    // stop bits are checked.
    EXPECT_EQ(d.baudRate, 2400);
    EXPECT_EQ(p.baudRate, 4800);
    EXPECT_EQ(d.dataBits, 8);
    EXPECT_EQ(d.parity, 0);
    EXPECT_EQ(d.stopBits, 0);

    // Making a template again into the same protocol replaces its name with one that carries the
    // new address.
    ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoD, 7, d));
    EXPECT_EQ(d.name, "Pelco-D (address 7)");
    // This copy shows that the refused calls below leave the protocol's name as it was.
    PtzProtocol untouched = d;
    // Address 0 lies below the range for Pelco-D and 256 above it for Pelco-P, so both calls
    // return false.
    EXPECT_FALSE(makePtzTemplate(PtzTemplate::PelcoD, 0, d));
    EXPECT_FALSE(makePtzTemplate(PtzTemplate::PelcoP, 256, d));
    EXPECT_EQ(d.name, untouched.name);
}

TEST(PtzTemplates, ATemplateSurvivesTheProtocolFile)
{
    test::PrivateFolders folders;
    PtzProtocolFile file(folders.file("ptzprotocol.ini"));
    PtzProtocol p;
    ASSERT_TRUE(makePtzTemplate(PtzTemplate::PelcoP, 3, p));
    // add returns the new entry's id, which must be positive; load then reads the entry back by
    // that id.
    const int32_t id = file.add(p);
    ASSERT_GT(id, 0);
    PtzProtocol loaded;
    ASSERT_TRUE(file.load(id, loaded));
    EXPECT_EQ(loaded.name, "Pelco-P (address 3)");
    EXPECT_EQ(loaded.autoChecksum, 1);
    // cmdLength must survive the file, because sent() cuts the built action at that length, and a
    // Pelco-P frame is 8 bytes long.
    EXPECT_EQ(loaded.cmdLength, 8);
    // presets[0] is preset 1, so the reloaded code must still build the go-to-preset frame for
    // preset 1 at address 3.
    EXPECT_EQ(sent(loaded, loaded.presets[0].act), pelcoP(3, 0, kPGoToPreset, 0, 1));
    EXPECT_EQ(loaded.presets[0].enable, 1);
    EXPECT_EQ(loaded.focusOf(PtzFocus::Far).enable, 1);
}

} // namespace
} // namespace vantry::station::services
