// The connection box of Remote Viewing Options, driven by an address watch whose gateray is
// played by the test. With VANTRY_SCREENSHOT_DIR set, the dialog is saved in each status.
#include "station/ui/connection_box.h"

#include "../station_hub/address_watch_fakes.h"
#include "station/ui/remote_viewing_dialog.h"
#include "ui_test_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantry::station::ui {
namespace {

namespace msg = common::msg;
using station::test::FakeHub;
using station::test::FakePort;
using station::test::fromUtility;
using ui::test::RecordingPrompter;

// Returns at once when VANTRY_SCREENSHOT_DIR is unset or empty, so a normal test run saves
// nothing; otherwise the file is written as "<folder>/<name>.png", for example
// "/tmp/shots/station-remote-viewing-no-upnp.png".
void screenshot(QWidget& widget, const char* name)
{
    const char* folder = std::getenv("VANTRY_SCREENSHOT_DIR");
    if (!folder || !*folder)
        return;
    widget.show();
    // Lets the pending layout and paint events run, so that grab() captures the widget as it is
    // now shown rather than before its first layout.
    QApplication::processEvents();
    const QString path = QString("%1/%2.png").arg(folder, name);
    widget.grab().save(path, "PNG");
}

// Each test gets a FakeHub whose settings turn both servers on, with the video server on port 81
// and the web server on port 80, and a FakePort that plays the gateray utility.
class ConnectionBoxTest : public ::testing::Test {
protected:
    ConnectionBoxTest()
    {
        // The tests read these numbers back from the box text: port 81 in the local-network hint
        // and port 80 in the outside URL.
        hub.settingsValue.videoServerEnabled = 1;
        hub.settingsValue.videoServerPort = 81;
        hub.settingsValue.webServerEnabled = 1;
        hub.settingsValue.webServerPort = 80;
        hub.settingsValue.connectionLimit = 16;
        hub.settingsValue.gaterayEnabled = 1;
        // The password check is on and has a password. MappingSwitchAndPasswordAreExplained shows
        // that the box text changes when either one is missing.
        hub.settingsValue.videoServerPasswordCheck = 1;
        hub.settingsValue.videoServerPassword = "pw";
    }
    // The registration URL is empty by default. VerifyId passes its own URL to reach the "No
    // registration service is set" and "Cannot connect" answers.
    void startWatch(const std::string& registrationUrl = {})
    {
        AddressWatch::Options options;
        options.registrationUrl = registrationUrl;
        // The fixture owns the watch. hub.watch is a plain pointer back to it, which is why
        // VerifyId clears that pointer before it resets the watch.
        watch = std::make_unique<AddressWatch>(hub, port, options);
        hub.watch = watch.get();
        watch->start();
        // gateray is there and the gateway tells its external address, but no gateway is
        // usable for mapping yet.
        watch->utilityMessage(fromUtility(msg::kGaterayHello, FakePort::kUtility));
        // The 0 here is what leaves the status at 2 in FollowsTheStatusAndTheSwitches. Sending the
        // same message with 1 later moves the status to 1.
        watch->utilityMessage(fromUtility(msg::kGaterayFound, 0));
        watch->utilityMessage(
            fromUtility(msg::kGaterayChange, 0, FakePort::kUtility, common::kGaterayLinkMagic, {}, "203.0.113.7"));
    }
    FakeHub hub;
    FakePort port;
    std::unique_ptr<AddressWatch> watch;
    // The prompter records every message the box shows, so VerifyId can count them and compare
    // their texts.
    RecordingPrompter prompter;
};

TEST_F(ConnectionBoxTest, FollowsTheStatusAndTheSwitches)
{
    startWatch();
    RemoteViewingDialog dialog(hub.settingsValue, {}, prompter);
    ConnectionBox* box = attachConnectionBox(dialog, watch.get(), prompter);
    // ASSERT rather than EXPECT, because every expectation on the text below depends on this
    // status.
    ASSERT_EQ(watch->status(), 2);
    EXPECT_TRUE(box->text().contains("Cannot auto-configure port forwarding in the router.")) << box->text().toStdString();
    // The 81 is the fixture's videoServerPort.
    EXPECT_TRUE(box->text().contains("\"192.168.1.20\" and  TCP port  \"81\""));
    EXPECT_EQ(box->routerAddress->text(), "203.0.113.7");
    screenshot(dialog, "station-remote-viewing-no-upnp");

    // gateray found the gateway: the outside addresses, and the ID once connect by ID is on.
    watch->utilityMessage(fromUtility(msg::kGaterayFound, 1));
    dialog.connectById->setChecked(true);
    dialog.connectId->setText("shop");
    // refresh() is needed here because the watch's status changed underneath the box. The server
    // switches further down update the text with no refresh at all.
    box->refresh();
    EXPECT_EQ(watch->status(), 1);
    EXPECT_TRUE(box->text().contains(" - To start remote viewing outside the local network,"));
    EXPECT_TRUE(box->text().contains("Type the URL \"http://203.0.113.7:80\"."));
    EXPECT_TRUE(box->text().contains("Type the connection ID \"shop\""));
    screenshot(dialog, "station-remote-viewing-mapped");

    // Both servers off in the dialog: the box says so at once.
    dialog.webEnable->setChecked(false);
    dialog.streamEnable->setChecked(false);
    // The whole text is compared, not a part of it: with both servers off, this one sentence
    // replaces everything else.
    EXPECT_EQ(box->text(), "The remote viewing function is disabled.");
}

TEST_F(ConnectionBoxTest, PublicAddressAndSecondNat)
{
    startWatch();
    // The gateway's own address is carrier-grade: the box warns.
    watch->utilityMessage(fromUtility(msg::kGaterayChange, 0, FakePort::kUtility, common::kGaterayLinkMagic, {}, "100.64.1.2"));
    RemoteViewingDialog dialog(hub.settingsValue, {}, prompter);
    ConnectionBox* box = attachConnectionBox(dialog, watch.get(), prompter);
    EXPECT_TRUE(box->text().contains("second NAT (carrier-grade NAT)")) << box->text().toStdString();
    screenshot(dialog, "station-remote-viewing-second-nat");

    // A computer whose own address is the public one: one address row, labelled "IP address:".
    port.local = "203.0.113.9";
    // The router now reports the same address the computer has.
    watch->utilityMessage(fromUtility(msg::kGaterayChange, 0, FakePort::kUtility, common::kGaterayLinkMagic, {}, "203.0.113.9"));
    // rescan() makes the watch read the local address from the port again; refresh() then carries
    // the new status into the box.
    watch->rescan();
    box->refresh();
    EXPECT_EQ(watch->status(), 3);
    EXPECT_TRUE(box->computerAddress->isHidden());
    EXPECT_EQ(box->routerLabel->text(), "IP address:");
    // The text opens with the outside URL, with no local-network section before it.
    EXPECT_TRUE(box->text().startsWith("In Internet browser - Type the URL \"http://203.0.113.9:80\"."));
}

TEST_F(ConnectionBoxTest, MappingSwitchAndPasswordAreExplained)
{
    // The watch is built by hand here, not with startWatch, because mapping is off and no gateray
    // messages are sent.
    hub.settingsValue.gaterayEnabled = 0;
    AddressWatch::Options options;
    watch = std::make_unique<AddressWatch>(hub, port, options);
    hub.watch = watch.get();
    watch->start();
    // With gaterayEnabled at 0, start() started nothing on the fake port.
    EXPECT_EQ(port.starts, 0);
    RemoteViewingDialog dialog(hub.settingsValue, {}, prompter);
    ConnectionBox* box = attachConnectionBox(dialog, watch.get(), prompter);
    // The tick box follows gaterayEnabled from the settings.
    EXPECT_FALSE(dialog.mapPorts->isChecked());
    EXPECT_TRUE(box->text().contains("asked from the router once \"Map the ports on my router (UPnP)\" is ticked"))
        << box->text().toStdString();
    // While mapping is off, the failure to read the router address is not reported.
    EXPECT_FALSE(box->text().contains("Cannot get the router IP address"));
    screenshot(dialog, "station-remote-viewing-mapping-off");

    // Ticked: it happens after OK, and OK stores it.
    dialog.mapPorts->setChecked(true);
    EXPECT_TRUE(box->text().contains("confirmed with OK")) << box->text().toStdString();
    // A copy is used so that the fixture's settings stay as they were. store() writes the mapPorts
    // box into gaterayEnabled.
    common::StationSettings stored = hub.settingsValue;
    dialog.store(stored);
    EXPECT_EQ(stored.gaterayEnabled, 1);

    // Without a password nothing is mapped, and the box says why.
    dialog.verifyPassword->setChecked(false);
    // The box reacts to verifyPassword as soon as it changes, without refresh().
    EXPECT_TRUE(box->text().contains("no password: tick \"Verify password before remote viewing\"")) << box->text().toStdString();
    dialog.verifyPassword->setChecked(true);
    // The check stays ticked but the password is emptied. The box treats this the same as having
    // no password.
    dialog.password->clear();
    EXPECT_TRUE(box->text().contains("no password")) << "a check without a password is none";
    dialog.mapPorts->setChecked(false);
    // Storing again after unticking writes 0 back to gaterayEnabled.
    dialog.store(stored);
    EXPECT_EQ(stored.gaterayEnabled, 0);
}

TEST_F(ConnectionBoxTest, VerifyId)
{
    struct Case {
        const char* registrationUrl;
        const char* id;
        const char* message;
    };
    // The order of the cases matters: an empty ID is refused before the registration service is
    // looked at, and only the last case reaches a server. That case expects a connection to port 1
    // on the loopback address to fail.
    const Case cases[] = {
        { "", "", "Please enter an ID first!" },
        { "", "shop", "No registration service is set" },
        { "http://127.0.0.1:1", "shop", "Cannot connect to the registration server to verify the ID." },
    };
    for (const Case& c : cases) {
        startWatch(c.registrationUrl);
        RemoteViewingDialog dialog(hub.settingsValue, {}, prompter);
        ConnectionBox* box = attachConnectionBox(dialog, watch.get(), prompter);
        dialog.connectId->setText(c.id);
        // Cleared so that each case counts only the messages from its own click.
        prompter.shown.clear();
        box->verifyId->click();
        // Each click on verifyId must show exactly one message.
        ASSERT_EQ(prompter.shown.size(), 1u) << c.message;
        EXPECT_TRUE(prompter.shown[0].text.startsWith(c.message)) << prompter.shown[0].text.toStdString();
        // The hub's pointer is cleared before the watch is destroyed, so the hub never holds a
        // dangling pointer. The next startWatch sets the pointer again.
        hub.watch = nullptr;
        watch.reset();
    }
}

} // namespace
} // namespace vantry::station::ui
