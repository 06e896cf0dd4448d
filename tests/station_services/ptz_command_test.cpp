// PTZ commands and protocols without a serial port: the bytes a code becomes, the capability
// mask, what the manager queues, and the protocol file's add, update and delete.
#include "station/services/ptz_command.h"
#include "station/services/ptz_mgr.h"
#include "station/services/ptz_protocol.h"

#include "platform/ini_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/private_folders.h"

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;

// Cuts a fixed-size command buffer down to the bytes the request says it uses, so each case
// compares exactly cmdLength bytes and ignores whatever lies past them.
std::vector<uint8_t> bytesOf(const PtzSerialRequest& r, const std::array<uint8_t, kPtzMaxCommandBytes>& b)
{
    return { b.begin(), b.begin() + r.cmdLength };
}

// Each case sets the checksum flag, the command length and the port. It then checks the result
// code and, only for a queued request, the action and stop bytes. With the checksum on, one byte
// is appended: the XOR of the code's bytes. So FF 01 00 08 00 00 ends in FF^01^08 = F6, and A0 B0
// C0 ends in D0.
TEST(PtzCommand, CodesBecomeBytesChecked)
{
    // actionBytes and stopBytes are compared only for queued cases, and an empty stopBytes means
    // the request must carry no stop code. lastDigitIgnored defaults to false, so rows with an
    // even digit count leave it out.
    struct Case {
        const char* what;
        int autoChecksum;
        int cmdLength;
        int comPort;
        const char* action;
        const char* stop;
        PtzBuildResult result;
        std::vector<uint8_t> actionBytes;
        std::vector<uint8_t> stopBytes;
        bool lastDigitIgnored = false;
    };
    // Held in a std::string so the const char* the case table takes from it stays valid through
    // the loop; 130 digits make 65 bytes, the length that row asks for.
    static const std::string tooLong(130, '1');
    // The digit count sets the byte count. Twelve digits are 6 bytes, which match a length of 7
    // only once the checksum byte is added. Eleven digits are 5 bytes: the last digit is dropped
    // and reported. A stop code follows the same rules, and a bad one refuses the whole request
    // even when the action code is valid. Port 0 gives NoPort even though its codes are valid.
    const std::vector<Case> cases {
        { "checksum appended",
          1,
          7,
          1,
          "FF0100080000",
          "",
          PtzBuildResult::Queued,
          { 0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0xF6 },
          {} },
        { "lower case digits",
          1,
          7,
          1,
          "ff0100080000",
          "",
          PtzBuildResult::Queued,
          { 0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0xF6 },
          {} },
        { "no checksum: six bytes are not seven", 0, 7, 1, "FF0100080000", "", PtzBuildResult::LengthMismatch, {}, {} },
        { "a character that is no hex digit", 0, 3, 1, "G1zZ-F", "", PtzBuildResult::NotHexDigits, {}, {} },
        { "a bad stop code refuses the move", 0, 2, 1, "0102", "QQQQ", PtzBuildResult::NotHexDigits, {}, {} },
        { "blanks are no digits either", 0, 3, 1, "FF 01 0", "", PtzBuildResult::NotHexDigits, {}, {} },
        { "stop code converted the same way",
          1,
          4,
          2,
          "A0B0C0",
          "a0b000",
          PtzBuildResult::Queued,
          { 0xA0, 0xB0, 0xC0, 0xD0 },
          { 0xA0, 0xB0, 0x00, 0x10 } },
        { "COM port 0 sends nothing", 1, 7, 0, "FF0100080000", "", PtzBuildResult::NoPort, {}, {} },
        { "odd digit count: digits / 2 bytes",
          0,
          5,
          1,
          "FF010008000",
          "",
          PtzBuildResult::Queued,
          { 0xFF, 0x01, 0x00, 0x08, 0x00 },
          {},
          true },
        { "odd digit count with the checksum", 1, 3, 1, "A0B0C", "", PtzBuildResult::Queued, { 0xA0, 0xB0, 0x10 }, {}, true },
        { "odd stop code", 0, 2, 1, "0102", "01020", PtzBuildResult::Queued, { 0x01, 0x02 }, { 0x01, 0x02 }, true },
        { "odd digit count of the wrong length", 0, 6, 1, "FF010008000", "", PtzBuildResult::LengthMismatch, {}, {} },
        { "stop code of the wrong length refuses the move", 0, 2, 1, "0102", "01", PtzBuildResult::LengthMismatch, {}, {} },
        { "longer than the serial path carries", 0, 65, 1, tooLong.c_str(), "", PtzBuildResult::BadCommandLength, {}, {} },
        { "command length 0", 0, 0, 1, "", "", PtzBuildResult::BadCommandLength, {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh protocol for every row, so no setting from one case leaks into the next.
        PtzProtocol p;
        p.autoChecksum = c.autoChecksum;
        p.cmdLength = c.cmdLength;
        PtzSerialRequest r;
        bool lastDigitIgnored = false;
        // ASSERT ends the test at the first wrong result code; the flag pointer receives whether a
        // trailing odd digit was dropped.
        ASSERT_EQ(buildPtzRequest(p, c.comPort, c.action, c.stop, r, &lastDigitIgnored), c.result);
        // Nothing is claimed about what a refused build leaves in r, so its fields are not
        // checked.
        if (c.result != PtzBuildResult::Queued)
            continue;
        EXPECT_EQ(lastDigitIgnored, c.lastDigitIgnored);
        EXPECT_EQ(r.kind, PtzSerialRequest::Kind::Command);
        EXPECT_EQ(r.comPort, c.comPort);
        EXPECT_EQ(bytesOf(r, r.action), c.actionBytes);
        // Whether a stop code is present follows from the stop string alone: an empty string gives
        // none.
        EXPECT_EQ(r.hasStopCode, !c.stopBytes.empty());
        if (r.hasStopCode) {
            EXPECT_EQ(bytesOf(r, r.stop), c.stopBytes);
        }
    }
}

// An empty action code builds a Stop request instead of a command, yet the protocol's baud rate,
// parity and stop bits are still copied in and the port comes from the call.
TEST(PtzCommand, EmptyActionCodeIsAStopRequestWithTheSerialSettings)
{
    PtzProtocol p;
    p.baudRate = 9600;
    p.parity = 3;
    p.stopBits = 1;
    PtzSerialRequest r;
    ASSERT_EQ(buildPtzRequest(p, 3, "", "", r), PtzBuildResult::Queued);
    EXPECT_EQ(r.kind, PtzSerialRequest::Kind::Stop);
    EXPECT_FALSE(r.hasStopCode);
    EXPECT_EQ(r.comPort, 3);
    EXPECT_EQ(r.baudRate, 9600);
    EXPECT_EQ(r.parity, 3);
    EXPECT_EQ(r.stopBits, 1);
}

TEST(PtzProtocol, CapabilityMaskFollowsCodesAndEnables)
{
    PtzProtocol p;
    // A default protocol holds no codes and no enables, so it reports no capability.
    EXPECT_EQ(p.capabilityMask(), 0u);
    // Only the first code of each pair counts: a protocol with tilt down alone cannot tilt up.
    p.move(PtzMove::TiltDown).act = "01";
    p.move(PtzMove::PanRight).act = "01";
    p.move(PtzMove::ZoomOut).act = "01";
    p.focusOf(PtzFocus::Far).act = "01";
    p.presets[3].act = "01";
    EXPECT_EQ(p.capabilityMask(), 0u);
    p.move(PtzMove::TiltUp).act = "01";
    EXPECT_EQ(p.capabilityMask(), kPtzCanTilt);
    p.move(PtzMove::PanLeft).act = "01";
    p.move(PtzMove::ZoomIn).act = "01";
    p.focusOf(PtzFocus::Far).enable = 1;
    p.presets[3].enable = 1;
    p.customs[2].enable = 1;
    // With pan left, zoom in and the three enable flags added to tilt up, the mask reaches 63, all
    // six low bits set.
    EXPECT_EQ(p.capabilityMask(), 63u);
}

// Gives each test its own data folder with a protocol path in it. named() builds a protocol with a
// tilt-up code, its stop code and the checksum on, so add() and the manager get a usable entry.
class PtzFiles : public ::testing::Test {
protected:
    test::PrivateFolders folders_;
    std::string dataFolder() const { return folders_.data(); }
    std::string protocolPath() const { return dataFolder() + "/ptzprotocol.ini"; }

    static PtzProtocol named(const std::string& name)
    {
        PtzProtocol p;
        p.name = name;
        p.move(PtzMove::TiltUp).act = "FF0100080000";
        p.move(PtzMove::TiltUp).pause = "FF0100000000";
        p.autoChecksum = 1;
        return p;
    }
};

TEST_F(PtzFiles, DeletingTheSecondOfThreeRenumbersAndKeepsNextId)
{
    PtzProtocolFile file(protocolPath());
    EXPECT_EQ(file.count(), 0); // no file yet: an empty list
    PtzProtocol a = named("A"), b = named("B"), c = named("C");
    c.baudRate = 9600;
    // Ids start at 100 and rise by one per add; add also writes the id back into the protocol
    // passed to it, as c.id shows.
    EXPECT_EQ(file.add(a), 100);
    EXPECT_EQ(file.add(b), 101);
    EXPECT_EQ(file.add(c), 102);
    EXPECT_EQ(c.id, 102);
    EXPECT_EQ(file.listNames(), (std::vector<std::string> { "A", "B", "C" }));

    EXPECT_EQ(file.remove(101), 102); // C now stands where B was

    // Reads the file back directly to check its layout. Sections are renumbered protocol_1 to
    // protocol_total with no gap, each keeps its own id and settings, and next_id stays at 103.
    platform::IniDocument doc;
    ASSERT_TRUE(doc.loadFile(protocolPath()));
    EXPECT_EQ(doc.readInt("general", "total", -1), 2);
    EXPECT_EQ(doc.readInt("general", "next_id", -1), 103);
    EXPECT_EQ(doc.readString("protocol_1", "name", ""), "A");
    EXPECT_EQ(doc.readInt("protocol_1", "id", 0), 100);
    EXPECT_EQ(doc.readString("protocol_2", "name", ""), "C");
    EXPECT_EQ(doc.readInt("protocol_2", "id", 0), 102);
    EXPECT_EQ(doc.readInt("protocol_2", "com_baud_rate", 0), 9600);
    EXPECT_FALSE(doc.hasSection("protocol_3"));
    EXPECT_TRUE(fs::exists(file.workPath()));

    EXPECT_EQ(file.remove(102), 100); // the last removed: the new last one
    EXPECT_EQ(file.remove(100), 0);   // none left
    EXPECT_EQ(file.remove(100), -1);  // unknown id
    PtzProtocol d = named("D");
    EXPECT_EQ(file.add(d), 103); // ids are never reused
}

TEST_F(PtzFiles, NamesAreUniqueAndNotEmpty)
{
    PtzProtocolFile file(protocolPath());
    PtzProtocol a = named("Dome"), b = named("Dome"), lower = named("dome"), empty = named("");
    ASSERT_EQ(file.add(a), 100);
    std::string why;
    // A refused add returns 0 and, when given a string, fills it with the reason.
    EXPECT_EQ(file.add(b, &why), 0);
    EXPECT_NE(why.find("already exists"), std::string::npos);
    EXPECT_EQ(file.add(empty), 0);
    EXPECT_EQ(file.add(lower), 101); // exact comparison
    EXPECT_EQ(file.count(), 2);
    // findId matches names exactly, as add does; 0 means no protocol carries the name.
    EXPECT_EQ(file.findId("dome"), 101);
    EXPECT_EQ(file.findName(100), "Dome");
    EXPECT_EQ(file.findId("nothing"), 0);

    // Renaming onto another protocol's name is refused; keeping one's own name is not.
    lower.name = "Dome";
    EXPECT_FALSE(file.update(lower, PtzProtocol::SerialSettings::Include));
    lower.name = "dome";
    lower.cmdLength = 8;
    // update finds the record through the id add wrote into lower (101), so keeping that record's
    // own name passes the uniqueness check.
    EXPECT_TRUE(file.update(lower, PtzProtocol::SerialSettings::Include));
    PtzProtocol loaded;
    // The tilt-up pause code written by add survives the update and comes back from load.
    ASSERT_TRUE(file.load(101, loaded));
    EXPECT_EQ(loaded.cmdLength, 8);
    EXPECT_EQ(loaded.move(PtzMove::TiltUp).pause, "FF0100000000");

    // An update without the serial settings leaves the stored ones alone.
    lower.cmdLength = 3;
    lower.move(PtzMove::PanLeft).act = "0102";
    // With Leave the codes are still written, but the stored cmdLength stays 8 rather than the 3
    // set here.
    EXPECT_TRUE(file.update(lower, PtzProtocol::SerialSettings::Leave));
    ASSERT_TRUE(file.load(101, loaded));
    EXPECT_EQ(loaded.cmdLength, 8);
    EXPECT_EQ(loaded.move(PtzMove::PanLeft).act, "0102");
    PtzProtocol unknown = named("X");
    unknown.id = 555;
    // An id that no record has makes update fail.
    EXPECT_FALSE(file.update(unknown, PtzProtocol::SerialSettings::Include));
}

TEST_F(PtzFiles, DamagedCountersNeitherDuplicateIdsNorRunAway)
{
    // A hand-edited file: next_id behind the ids in use, and a total far beyond its sections.
    {
        std::ofstream out(protocolPath());
        // next_id 5 lies below the id 120 already in use, and total claims two billion sections
        // while only protocol_1 exists.
        out << "[general]\ntotal=2000000000\nnext_id=5\n[protocol_1]\nid=120\nname=Old\n";
    }
    PtzProtocolFile file(protocolPath());
    // Only the section that exists is listed.
    EXPECT_EQ(file.listNames(), (std::vector<std::string> { "Old" }));
    PtzProtocol p = named("New");
    const int32_t id = file.add(p);
    // The new id lands above every id in use instead of coming from next_id 5.
    EXPECT_GT(id, 120);
    EXPECT_EQ(file.findName(id), "New");
    EXPECT_EQ(file.findName(120), "Old");
}

TEST_F(PtzFiles, ManagerQueuesOnlyForAnEnabledWiredSlot)
{
    PtzProtocolFile file(protocolPath());
    PtzProtocol p = named("Dome");
    // The preset at index 1 is enabled with two codes. The preset argument counts from zero, so
    // argument 1 picks it and argument 4 finds nothing enabled.
    p.presets[1] = { 1, "FF0100070002", "FF0100030002" };
    ASSERT_EQ(file.add(p), 100);

    // The worker is not started, so whatever is built stays in the queue to be counted.
    CZtPTZMgr mgr({ dataFolder(), dataFolder() + "/vantry.ini", {} });
    mgr.loadSlot(0, true, 0, 100);
    // A slot on port 0 counts the call as handled while queuing nothing.
    EXPECT_EQ(mgr.operate(0, 5), 1);
    EXPECT_EQ(mgr.pendingRequests(), 0u); // COM port 0: nothing

    mgr.loadSlot(1, false, 1, 100);
    EXPECT_EQ(mgr.operate(1, 5), 0); // not enabled: not handled
    EXPECT_EQ(mgr.capabilityMask(1), 0u);

    mgr.loadSlot(2, true, 1, 100);
    uint32_t mask = 0;
    EXPECT_EQ(mgr.operate(2, 4, 0, &mask), 1);
    // The tilt bit comes from the tilt-up code and the preset bit from the enabled preset.
    EXPECT_EQ(mask, kPtzCanTilt | kPtzHasPresets);
    EXPECT_EQ(mgr.operate(2, 14, 1), 1);
    // The slot keeps the last handled action and its argument.
    EXPECT_EQ(mgr.slot(2).currentAction, 14);
    EXPECT_EQ(mgr.slot(2).currentArgument, 1);
    EXPECT_EQ(mgr.operate(2, 14, 4), 0); // no preset 5
    EXPECT_EQ(mgr.operate(2, 99), 0);
    EXPECT_EQ(mgr.operate(4, 5), 0);
    // Of the calls on slot 2 so far, only one left a request in the queue; the refused ones return
    // 0.
    EXPECT_EQ(mgr.pendingRequests(), 1u);
    EXPECT_EQ(mgr.operate(2, 1), 1);
    // Action 1 is handled and clears the slot's current action to 0.
    EXPECT_EQ(mgr.slot(2).currentAction, 0);

    mgr.loadSlot(3, true, 1, 777); // missing protocol: nothing loaded
    EXPECT_EQ(mgr.capabilityMask(3), 0u);
}

// A camera steered by hand (or a viewer holding a button) repeats its commands many times a
// second: what is wrong with a code is said once, and a full queue once per interval.
TEST_F(PtzFiles, CodeProblemsAreLoggedOnceAndAFullQueueOncePerInterval)
{
    PtzProtocolFile file(protocolPath());
    PtzProtocol p = named("Dome");
    p.autoChecksum = 0;
    p.cmdLength = 3;
    // Seven digits with the checksum off and a length of 3: the last digit is dropped and the
    // request is still queued. The stop code "010200" is exactly three bytes.
    p.move(PtzMove::TiltUp) = { "0102030", "010200" }; // seven digits: three bytes
    // These are no hex digits, so every pan-left request is refused.
    p.move(PtzMove::PanLeft) = { "QQQQQQ", "" };
    ASSERT_EQ(file.add(p), 100);

    std::vector<std::string> lines;
    // The log callback collects every line so the test can count the messages.
    CZtPTZMgr::Config config { dataFolder(), dataFolder() + "/vantry.ini",
                               [&lines](const std::string& l) { lines.push_back(l); } };
    // A short interval lets the test step past it with a 350 ms sleep.
    config.queueFullLogInterval = std::chrono::milliseconds(300);
    CZtPTZMgr mgr(config); // no worker: the queue only fills
    mgr.loadSlot(0, true, 1, 100);
    const auto count = [&lines](const char* text) {
        return std::count_if(lines.begin(), lines.end(),
                             [text](const std::string& l) { return l.find(text) != std::string::npos; });
    };

    // Each pass repeats both problems, yet each is reported once until the slot is loaded again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mgr.operate(0, 5), 1);
        EXPECT_EQ(mgr.operate(0, 7), 1);
    }
    EXPECT_EQ(mgr.pendingRequests(), 3u) << "the odd code is sent, the one that is no hex is not";
    EXPECT_EQ(count("last digit was ignored"), 1);
    EXPECT_EQ(count("not hexadecimal digits"), 1);
    EXPECT_EQ(lines.size(), 2u);
    mgr.loadSlot(0, true, 1, 100); // loaded anew (the protocol may have been mended): said again
    mgr.operate(0, 7);
    EXPECT_EQ(count("not hexadecimal digits"), 2);

    const auto dropped = [&lines] {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            if (line.find("dropped") != std::string::npos)
                out.push_back(line);
        return out;
    };
    // Three requests already wait, so 253 of these 3000 fit and the queue reaches 256, while the
    // other 2747 are dropped. The first drop is logged at once as one command; the other 2746 fall
    // inside the interval and are only counted.
    for (int i = 0; i < 3000; ++i)
        mgr.operate(0, 5);
    EXPECT_EQ(mgr.pendingRequests(), CZtPTZMgr::kMaxQueuedRequests);
    ASSERT_EQ(dropped().size(), 1u);
    EXPECT_NE(dropped()[0].find("1 command dropped, 256 commands are already waiting"), std::string::npos) << dropped()[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // Once the interval has passed, this drop brings the unreported count to 2746 + 1 = 2747,
    // which the second line reports.
    mgr.operate(0, 5);
    ASSERT_EQ(dropped().size(), 2u);
    EXPECT_NE(dropped()[1].find("2747 commands dropped"), std::string::npos) << dropped()[1];
}

} // namespace
} // namespace vantry::station::services
