// The Off-site Copies dialog: what it hands back, its Test's answer, which comes from a worker
// thread while the dialog stays usable, and what the running station's copies are doing.
#include "station/ui/offsite_dialog.h"

#include "test_support/free_port.h"
#include "test_support/wait.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <ctime>

namespace vantry::station::ui {
namespace {

TEST(OffsiteDialog, HandsBackTheFieldsAndSaysWhyTheTestFailed)
{
    common::OffsiteSettings s;
    s.enabled = 1;
    s.endpoint = "http://127.0.0.1:" + std::to_string(vantry::test::freePort());
    s.region = "eu-central-2";
    s.bucket = "cams";
    s.prefix = "corner-shop";
    s.accessKey = "AK";
    s.secretKey = "SK";
    s.maxKBps = 300;
    s.keepDays = 14;
    OffsiteDialog dialog(s);
    const common::OffsiteSettings back = dialog.settings();
    EXPECT_EQ(back.endpoint, s.endpoint);
    EXPECT_EQ(back.region, s.region);
    EXPECT_EQ(back.prefix, s.prefix);
    EXPECT_EQ(back.secretKey, s.secretKey);
    EXPECT_EQ(back.maxKBps, 300);
    EXPECT_EQ(back.keepDays, 14);
    EXPECT_EQ(back.enabled, 1);

    // An emptied prefix would mix the station's copies with the rest of the bucket: it stays.
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>())
        if (field->text() == "corner-shop")
            field->clear();
    EXPECT_EQ(dialog.settings().prefix, "corner-shop");

    bool finished = false, ok = true;
    QObject::connect(&dialog, &OffsiteDialog::testFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    dialog.startTest();
    EXPECT_EQ(dialog.testResult(), "Testing...");
    ASSERT_TRUE(vantry::test::waitFor([&] { return finished; }, std::chrono::seconds(20)));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dialog.testResult().startsWith("Writing a test object failed: cannot reach"))
        << dialog.testResult().toStdString();
}

// The running station's copies show under the settings and follow what they do, so that a
// store problem is seen where the user looks, not only in vantry.log.
TEST(OffsiteDialog, ShowsWhatTheCopiesAreDoingAndFollowsIt)
{
    common::OffsiteQueueState state;
    state.on = true;
    int reads = 0;
    OffsiteDialog dialog(common::OffsiteSettings {}, nullptr, [&] {
        ++reads;
        return state;
    });
    EXPECT_EQ(dialog.stateText(), "Copies go out; nothing waits.");
    state.waiting = 2;
    state.oldestQueuedAt = std::time(nullptr) - 60;
    state.problem = "the bucket does not exist";
    state.problemSince = std::time(nullptr) - 30;
    const int before = reads;
    ASSERT_TRUE(vantry::test::waitFor([&] { return reads > before; }, std::chrono::seconds(5))) << "read again by itself";
    EXPECT_TRUE(dialog.stateText().startsWith("2 copies wait, the oldest since ")) << dialog.stateText().toStdString();
    EXPECT_TRUE(dialog.stateText().endsWith(": the bucket does not exist.")) << dialog.stateText().toStdString();

    // Without a station behind it (tests, tools) the dialog has no such line.
    OffsiteDialog bare(common::OffsiteSettings {});
    EXPECT_TRUE(bare.stateText().isEmpty());
}

} // namespace
} // namespace vantry::station::ui
