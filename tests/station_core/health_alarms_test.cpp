// Health conditions: what each change writes and when mails go out. A condition that flaps
// must not become a storm of mails, and the state it settles in must still be mailed.
#include "station/core/unattended/health_alarms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantry::station {
namespace {

using C = HealthCondition;

// Each sink writes to its own list. Entries and mails carry the camera number in front, so the
// tests can check which camera a message was about.
struct Recorded {
    std::vector<std::string> entries; // "camera|text"
    std::vector<std::string> lines;
    std::vector<std::string> mails; // "camera|text"
};

// spacing is the quiet period between mails of one condition, in seconds. The sinks keep a
// reference to out, so out must outlive the alarms.
HealthAlarms makeAlarms(Recorded& out, int64_t spacing = 300)
{
    HealthAlarms::Sinks sinks;
    sinks.logEntry = [&out](int camera, std::string_view text) {
        out.entries.push_back(std::to_string(camera) + "|" + std::string(text));
    };
    sinks.diagnostic = [&out](std::string_view text) { out.lines.emplace_back(text); };
    sinks.mail = [&out](int camera, const std::string& text) { out.mails.push_back(std::to_string(camera) + "|" + text); };
    return HealthAlarms(std::move(sinks), spacing);
}

// One step of a scenario: at `second`, camera 0's lost condition is set (or a tick runs).
struct Step {
    int64_t second;
    enum { Lost, Back, Tick } what;
};

// entries is how many log entries the steps must write. mails is the exact list of mails expected,
// in order.
struct FlapCase {
    const char* name;
    std::vector<Step> steps;
    int entries; // every change is logged
    std::vector<std::string> mails;
};

TEST(HealthAlarmsTest, CameraChangesAreLoggedEveryTimeAndMailedOncePerQuietPeriod)
{
    // With a detail text, the lost message ends with it in parentheses. With an empty detail, as
    // in the test below, it ends without them.
    const std::string lost = "0|Camera lost: no picture for 30 seconds while it should record (the device is gone).";
    const std::string back = "0|Camera back: pictures arrive again.";
    // In the held case, the loss is mailed at 0 and the return at 60 falls within the 300-second
    // quiet period, so it waits for a later tick and carries its count of changes. In the two
    // flapping cases the last state decides: a final loss at 160 matches the mail already sent, so
    // nothing more goes out. A final return at 120 is mailed once, counting the 3 changes back,
    // lost and back, and the tick at 900 adds nothing.
    const std::vector<FlapCase> cases = {
        { "lost and back far apart: two mails", { { 0, Step::Lost }, { 400, Step::Back } }, 2, { lost, back } },
        { "the same state again: nothing", { { 0, Step::Lost }, { 10, Step::Lost }, { 20, Step::Lost } }, 1, { lost } },
        { "back soon after: held until the quiet period ends",
          { { 0, Step::Lost }, { 60, Step::Back }, { 200, Step::Tick }, { 300, Step::Tick }, { 301, Step::Tick } },
          2,
          { lost, back + " The condition changed 1 time since the last mail." } },
        { "flapping that ends where the last mail left it: no further mail",
          { { 0, Step::Lost },
            { 40, Step::Back },
            { 80, Step::Lost },
            { 120, Step::Back },
            { 160, Step::Lost },
            { 400, Step::Tick } },
          5,
          { lost } },
        { "flapping that settles back: one summary",
          { { 0, Step::Lost },
            { 40, Step::Back },
            { 80, Step::Lost },
            { 120, Step::Back },
            { 300, Step::Tick },
            { 900, Step::Tick } },
          4,
          { lost, back + " The condition changed 3 times since the last mail." } },
    };
    // Each case starts from a fresh record and fresh alarms, and SCOPED_TRACE names the case that
    // fails.
    for (const FlapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded out;
        HealthAlarms alarms = makeAlarms(out);
        for (const Step& step : c.steps) {
            if (step.what == Step::Tick)
                alarms.tick(step.second);
            else
                alarms.set(C::CameraLost, 0, step.what == Step::Lost, "the device is gone", step.second);
        }
        // Every real change writes an entry, including those whose mail is held. Repeating the
        // same state writes nothing.
        EXPECT_EQ(static_cast<int>(out.entries.size()), c.entries);
        EXPECT_EQ(out.lines.size(), out.entries.size()) << "every entry is in the text log too";
        EXPECT_EQ(out.mails, c.mails);
    }
}

// The quiet period is kept for each condition and camera apart. The mails at seconds 0, 1 and 2
// all go out at once, and -1 is the camera used for station-wide conditions.
TEST(HealthAlarmsTest, ConditionsOfDifferentCamerasAndKindsAreIndependent)
{
    Recorded out;
    HealthAlarms alarms = makeAlarms(out);
    alarms.set(C::CameraLost, 0, true, "", 0);
    alarms.set(C::CameraLost, 1, true, "", 1);
    alarms.set(C::MailQueueStuck, -1, true, "", 2);
    ASSERT_EQ(out.mails.size(), 3u);
    EXPECT_EQ(out.mails[1], "1|Camera lost: no picture for 30 seconds while it should record.");
    EXPECT_EQ(out.mails[2], "-1|Mail is stuck: a mail has waited for an hour to be sent.");
    EXPECT_TRUE(alarms.isActive(C::CameraLost, 1));
    EXPECT_FALSE(alarms.isActive(C::CameraLost, 2));
}

// Camera index 2 appears as "Camera 3" in the text. The release at 1000 is well past the
// 300-second period, so both mails go out.
TEST(HealthAlarmsTest, StorageIsMailedButNotLoggedTwice)
{
    // The recorder writes the storage entry with its figures; the alarm adds the mail and a
    // text-log line, not a second Operation log entry.
    Recorded out;
    HealthAlarms alarms = makeAlarms(out);
    alarms.set(C::StorageShort, 2, true, "10 MB free on the storage drive, the minimum is 500 MB", 0);
    alarms.set(C::StorageShort, 2, false, "", 1000);
    EXPECT_TRUE(out.entries.empty());
    EXPECT_EQ(out.lines,
              (std::vector<std::string> {
                  "Camera 3: Recording held for lack of storage (10 MB free on the storage drive, the minimum is 500 MB).",
                  "Camera 3: Recording has storage again." }));
    EXPECT_EQ(out.mails.size(), 2u);
}

// Each program keeps its own quiet period. vyvserver at 0 and gateray at 61 are mailed at once,
// while vyvserver's ends at 60 and 120 are held and summed into a single mail at tick 300. With no
// new end, the tick at 1000 sends nothing.
TEST(HealthAlarmsTest, EveryEndOfAHelperIsLoggedAndRepeatedEndsAreSummed)
{
    Recorded out;
    HealthAlarms alarms = makeAlarms(out);
    alarms.occurred(C::HelperEnded, "vyvserver", 0);
    alarms.occurred(C::HelperEnded, "vyvserver", 60);
    alarms.occurred(C::HelperEnded, "gateray", 61);
    alarms.occurred(C::HelperEnded, "vyvserver", 120);
    alarms.tick(200);
    EXPECT_EQ(out.entries,
              (std::vector<std::string> { "-1|The program vyvserver ended unasked.", "-1|The program vyvserver ended unasked.",
                                          "-1|The program gateray ended unasked.", "-1|The program vyvserver ended unasked." }));
    ASSERT_EQ(out.mails.size(), 2u) << "one per program within the quiet period";
    alarms.tick(300);
    ASSERT_EQ(out.mails.size(), 3u);
    EXPECT_EQ(out.mails[2], "-1|The program vyvserver ended unasked. It ended 2 times since the last mail.");
    alarms.tick(1000);
    EXPECT_EQ(out.mails.size(), 3u);
}

// forget clears the condition without an entry, but its mail time stays. Setting it again at 30
// logs a second entry yet sends no mail, since that falls within the period of the mail at 0.
TEST(HealthAlarmsTest, ForgottenConditionsMakeNoEntryAndKeepTheQuietPeriod)
{
    Recorded out;
    HealthAlarms alarms = makeAlarms(out);
    alarms.set(C::CameraLost, 0, true, "", 0);
    alarms.forget(C::CameraLost, 0); // recording switched off
    EXPECT_FALSE(alarms.isActive(C::CameraLost, 0));
    EXPECT_EQ(out.entries.size(), 1u);
    alarms.set(C::CameraLost, 0, true, "", 30); // switched on again, still without pictures
    EXPECT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.mails.size(), 1u) << "within the quiet period of the first mail";
    alarms.tick(400);
    EXPECT_EQ(out.mails.size(), 1u) << "the mail already said it is lost";
}

// Tamper texts name the camera as index plus one, and the diagnostic line uses the text as it
// stands. The cover and its end at 20 share a quiet period, so the end is mailed at tick 300 with
// its count. Cameras 3 and 0 are mailed at once.
TEST(HealthAlarmsTest, TamperAlarmsNameTheirCameraOnceAndAreMailed)
{
    Recorded out;
    HealthAlarms alarms = makeAlarms(out);
    alarms.set(C::PictureCovered, 1, true, "", 0);
    alarms.set(C::PictureCovered, 1, false, "", 20);
    alarms.set(C::CameraTurnedAway, 3, true, "", 30);
    alarms.set(C::PictureOutOfFocus, 0, true, "", 40);
    EXPECT_EQ(
        out.entries,
        (std::vector<std::string> { "1|Camera 2: the picture is covered or blinded.", "1|Camera 2: the picture is normal again.",
                                    "3|Camera 4: the camera was turned away.", "0|Camera 1: the picture is out of focus." }));
    EXPECT_EQ(out.lines.front(), "Camera 2: the picture is covered or blinded.") << "no second camera prefix";
    // The end of the covering came within the quiet period: it is mailed when that ends.
    EXPECT_EQ(
        out.mails,
        (std::vector<std::string> { "1|Camera 2: the picture is covered or blinded.", "3|Camera 4: the camera was turned away.",
                                    "0|Camera 1: the picture is out of focus." }));
    alarms.tick(300);
    ASSERT_EQ(out.mails.size(), 4u);
    EXPECT_EQ(out.mails.back(), "1|Camera 2: the picture is normal again. The condition changed 1 time since the last mail.");
}

// Only the log sink is set and the default spacing is used. Conditions still log their entries,
// and a tick far in the future, with mails due, runs without a mail sink.
TEST(HealthAlarmsTest, WithoutMailTheEntriesStillCome)
{
    Recorded out;
    HealthAlarms::Sinks sinks;
    sinks.logEntry = [&out](int, std::string_view text) { out.entries.emplace_back(text); };
    HealthAlarms alarms(std::move(sinks));
    alarms.set(C::MailQueueStuck, -1, true, "", 0);
    alarms.set(C::MailQueueStuck, -1, false, "", 1);
    alarms.tick(10000);
    EXPECT_EQ(out.entries,
              (std::vector<std::string> { "Mail is stuck: a mail has waited for an hour to be sent.", "Mail goes out again." }));
}

// A broker hears every change as it happens, with what it is about, also while mails wait
// for their quiet period; a forgotten condition says nothing.
TEST(HealthAlarmsTest, EveryChangeReachesTheChangeSinkWithItsCondition)
{
    // Each change is recorded as condition number, camera, on or off, and the message text.
    Recorded out;
    std::vector<std::string> changes; // "condition|camera|active|text"
    HealthAlarms::Sinks sinks;
    sinks.mail = [&out](int camera, const std::string& text) { out.mails.push_back(std::to_string(camera) + "|" + text); };
    sinks.change = [&changes](C condition, int camera, bool active, const std::string& text) {
        changes.push_back(std::to_string(static_cast<int>(condition)) + "|" + std::to_string(camera) + "|"
                          + (active ? "on" : "off") + "|" + text);
    };
    HealthAlarms alarms(std::move(sinks), 300);
    alarms.set(C::CameraLost, 1, true, "", 0);
    alarms.set(C::CameraLost, 1, false, "", 10);
    // Repeating the off state is no change, so no entry is expected for it.
    alarms.set(C::CameraLost, 1, false, "", 20); // no change
    alarms.occurred(C::HelperEnded, "vyvserver", 30);
    alarms.set(C::PictureCovered, 0, true, "", 40);
    alarms.forget(C::PictureCovered, 0);
    const auto number = [](C condition) { return std::to_string(static_cast<int>(condition)); };
    const std::vector<std::string> expected = {
        number(C::CameraLost) + "|1|on|Camera lost: no picture for 30 seconds while it should record.",
        number(C::CameraLost) + "|1|off|Camera back: pictures arrive again.",
        number(C::HelperEnded) + "|-1|on|The program vyvserver ended unasked.",
        number(C::PictureCovered) + "|0|on|Camera 1: the picture is covered or blinded.",
    };
    EXPECT_EQ(changes, expected);
    // The three mails are the loss at 0, the helper's end at 30 and the cover at 40. The return at
    // 10 is reported to the change sink at once, while its mail waits for the quiet period.
    EXPECT_EQ(out.mails.size(), 3u) << "the mails keep their quiet period";
}

} // namespace
} // namespace vantry::station
