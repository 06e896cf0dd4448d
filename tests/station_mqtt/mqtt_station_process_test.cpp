// The station as a program speaking through a real mosquitto on a loopback port with a
// password file, heard by mosquitto_sub: an event's messages with the pictures its mail
// carries, the commands and their Operation log entries, an event running at a clean stop,
// the last will of a killed station, a broker away for 30 s, a wrong password, TLS with a
// certificate that verifies and one that does not, health alarms, an address change, and two
// stations on one broker.
#include "../station_hub/hub_test_support.h"
#include "../station_services/mail_test_peers.h"

#include "mqtt_test_broker.h"
#include "station/services/ptz_templates.h"
#include "test_support/child_process.h"
#include "test_support/pty_pair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantry::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using station::test::waitFor;
using vantry::test::ChildProcess;
using vantry::test::mqtt::kPassword;
using vantry::test::mqtt::kUser;
using vantry::test::mqtt::publishWithTool;
using vantry::test::mqtt::TestBroker;
using vantry::test::mqtt::TestCertificates;

const std::string kBin = VANTRY_TEST_BIN_DIR;

struct Heard {
    std::string topic;
    bool retained = false;
    std::string payload;
};

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// mosquitto_sub on a topic pattern, writing "topic retained hex-payload" lines into a file.
class Subscriber {
public:
    Subscriber(uint16_t port, const std::string& pattern, const std::string& file)
        : file_(file)
        , process_({ "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", kUser, "-P", kPassword, "-q",
                     "1", "-t", pattern, "-F", "%t %r %x" },
                   {}, file)
    {
    }

    std::vector<Heard> heard() const
    {
        std::vector<Heard> all;
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            Heard one;
            int retained = 0;
            std::string hex;
            if (!(words >> one.topic >> retained))
                continue;
            words >> hex;
            one.retained = retained != 0;
            one.payload = fromHex(hex);
            all.push_back(std::move(one));
        }
        return all;
    }
    std::vector<Heard> on(const std::string& topic) const
    {
        std::vector<Heard> matching;
        for (Heard& one : heard())
            if (one.topic == topic)
                matching.push_back(std::move(one));
        return matching;
    }
    std::string last(const std::string& topic) const
    {
        const auto matching = on(topic);
        return matching.empty() ? "<none>" : matching.back().payload;
    }
    std::string dump() const
    {
        std::string text;
        for (const Heard& one : heard())
            text += one.topic + " " + (one.retained ? "r " : "- ")
                + (one.payload.size() > 120 ? std::to_string(one.payload.size()) + " bytes" : one.payload) + "\n";
        return text;
    }

private:
    std::string file_;
    ChildProcess process_;
};

// Camera 1's event mail, three pictures of the smallest size.
const std::string kEventMail = "[Notification_ch01]\nfEmail=1\nEmailTo=guard@example.com\nEmailPicNum=3\nEmailnSize=3\n";

QJsonObject jsonOf(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class MqttStationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station::test::application();
        ::setenv("VANTRY_TEST_MQTT_MAX_RETRY_MS", "1000", 1);
        // Record files of a few seconds: an event is told once its files have their lasting names.
        ::setenv("VANTRY_TEST_FILE_SECONDS", "4", 1);
        ::setenv("VANTRY_TEST_AUDIO_SINK", "fakesink sync=true", 1);
        ASSERT_TRUE(certificates_.made);
        // A TLS listener besides the plain one, with a certificate of the test's own CA.
        broker_ = std::make_unique<TestBroker>(brokerFolder_, TestBroker::Options { .tls = &certificates_ });
        ASSERT_TRUE(broker_->running()) << broker_->log();
    }

    // Camera 1 on the demo device, with the manual trigger; camera 2 has no device.
    std::string ini(const std::string& site, const std::string& password, const std::string& camera = "") const
    {
        return "[Preference]\nsSiteName=" + site
            + "\n[MQTT]\nfEnable=1\nsHost=127.0.0.1\nnPort=" + std::to_string(broker_->port()) + "\nsUser=" + kUser
            + "\nsPassword=" + password + "\n[ZtCAP01]\nVideoDevice=demo:camera:1\n"
            + "[State_ch01]\nfEnableManualTrigger=1\nnManualTriggerLength=2\n" + camera;
    }
    // The same over the broker's TLS listener, trusting the certificates of caFile.
    std::string tlsIni(const std::string& site, const std::string& caFile) const
    {
        std::string text = ini(site, kPassword);
        const std::string port = "nPort=" + std::to_string(broker_->port()) + "\n";
        text.replace(text.find(port), port.size(),
                     "nPort=" + std::to_string(broker_->tlsPort()) + "\nfTls=1\nsCaFile=" + caFile + "\n");
        return text;
    }
    void writeSettings(const std::string& text) { folders_.write("vantry.ini", text); }

    // Each station with its own data and runtime folders, so that two can run at once.
    std::unique_ptr<ChildProcess> startStation(const vantry::test::PrivateFolders& folders,
                                               std::vector<std::string> environment = {}, bool demo = true)
    {
        environment.push_back("VANTRY_DATA_DIR=" + folders.data());
        environment.push_back("XDG_RUNTIME_DIR=" + folders.root() + "/run");
        environment.push_back("XDG_CONFIG_HOME=" + folders.root() + "/config");
        std::vector<std::string> arguments { kBin + "/vantry", "--headless" };
        if (demo)
            arguments.push_back("--demo");
        return std::make_unique<ChildProcess>(std::move(arguments), std::move(environment), folders.root() + "/station.out");
    }
    std::string subscriberFile(const std::string& name) const { return folders_.root() + "/" + name; }
    std::string log() const { return folders_.read("vantry.log"); }
    int operationEntries(const std::string& text, int camera) const
    {
        return station::test::countEntries(station::test::readLogFile(folders_.file("Log.Dat")), text, camera);
    }

    vantry::test::PrivateFolders folders_;
    vantry::test::TempFolder brokerFolder_;
    TestCertificates certificates_ { brokerFolder_ };
    std::unique_ptr<TestBroker> broker_;
};

TEST_F(MqttStationTest, AMotionEventIsToldWithItsStatesPictureAndRecordAndAKilledStationGoesOffline)
{
    // Round-the-clock recording, so that the event has a record file; detection finds the
    // demo camera's moving ball. The event's mail asks for three pictures and waits for a
    // mail server that is never set: the event is told once they are taken, not sent.
    writeSettings(ini("Shop Front", kPassword,
                      "fEnableRecording=1\nnRecordingType=0\nfEnableMotionDetection=1\nfEnableEventNotification=1\n")
                  + kEventMail + "[EmailServer]\nFrom=station@example.com\n");
    Subscriber sub(broker_->port(), "vantry/shop-front/#", subscriberFile("sub.txt"));
    auto station = startStation(folders_);
    const std::string t = "vantry/shop-front";

    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/availability") == "online"; }, 30s)) << sub.dump() << log();
    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/cam1/motion") == "ON"; }, 90s)) << sub.dump() << log();
    EXPECT_EQ(sub.last(t + "/cam1/recording"), "ON");
    EXPECT_EQ(sub.last(t + "/cam1/detection"), "ON");
    ASSERT_TRUE(waitFor([&] { return !sub.on(t + "/cam1/snapshot").empty(); }, 30s)) << sub.dump();
    const Heard snapshot = sub.on(t + "/cam1/snapshot").front();
    EXPECT_FALSE(snapshot.retained);
    ASSERT_GE(snapshot.payload.size(), 4u);
    EXPECT_EQ(snapshot.payload.substr(0, 2), std::string("\xFF\xD8", 2)) << "a JPEG";

    // Switching detection off over MQTT ends the event.
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/detection/set", "OFF"), 0);
    ASSERT_TRUE(waitFor([&] { return !sub.on(t + "/cam1/event").empty(); }, 30s)) << sub.dump() << log();
    EXPECT_EQ(sub.last(t + "/cam1/motion"), "OFF");
    EXPECT_TRUE(waitFor([&] { return sub.last(t + "/cam1/detection") == "OFF"; }, 10s)) << sub.dump();
    const QJsonObject event = jsonOf(sub.on(t + "/cam1/event").front().payload);
    EXPECT_EQ(event.value("camera").toInt(), 1);
    EXPECT_EQ(event.value("kind").toString(), "motion");
    EXPECT_LE(event.value("start").toString(), event.value("end").toString());
    const QJsonArray files = event.value("record_files").toArray();
    ASSERT_FALSE(files.isEmpty()) << sub.on(t + "/cam1/event").front().payload;
    for (const auto& file : files)
        EXPECT_TRUE(fs::is_regular_file(file.toString().toStdString())) << "named as it stays: " << file.toString().toStdString();
    EXPECT_EQ(event.value("pictures_mailed").toInt(), 3) << sub.on(t + "/cam1/event").front().payload;
    EXPECT_TRUE(waitFor([&] { return operationEntries("MQTT: detection off.", 0) == 1; }, 10s));

    // A subscriber that comes later gets the states from the broker.
    Subscriber late(broker_->port(), t + "/+/recording", subscriberFile("late.txt"));
    ASSERT_TRUE(waitFor([&] { return !late.on(t + "/cam1/recording").empty(); }, 10s)) << late.dump();
    EXPECT_TRUE(late.on(t + "/cam1/recording").front().retained);
    EXPECT_EQ(late.on(t + "/cam1/recording").front().payload, "ON");

    // SIGKILL says nothing: the broker tells the last will.
    station->signal(SIGKILL);
    station->wait(10s);
    EXPECT_TRUE(waitFor([&] { return sub.last(t + "/availability") == "offline"; }, 90s)) << sub.dump();
}

TEST_F(MqttStationTest, CommandsSwitchTheStationAndAreLoggedWithTheirSource)
{
    // The event mail asks for pictures but has no sender: it is never made, and no event
    // carries pictures.
    writeSettings(ini("Gate", kPassword, "fEnableEventNotification=1\n") + kEventMail);
    Subscriber sub(broker_->port(), "vantry/gate/#", subscriberFile("sub.txt"));
    Subscriber discovery(broker_->port(), "homeassistant/#", subscriberFile("discovery.txt"));
    auto station = startStation(folders_);
    const std::string t = "vantry/gate";
    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/cam1/recording") == "OFF"; }, 30s)) << sub.dump() << log();

    // Home Assistant finds the camera with a device, and only that one.
    ASSERT_TRUE(waitFor(
        [&] {
            int configs = 0;
            for (const Heard& one : discovery.heard())
                configs += one.topic.find("/vantry_gate/cam1") != std::string::npos && !one.payload.empty() ? 1 : 0;
            return configs == 5;
        },
        20s))
        << discovery.dump();
    for (const Heard& one : discovery.heard()) {
        if (one.topic.find("/cam1") == std::string::npos) {
            EXPECT_EQ(one.payload, "") << one.topic;
        }
    }

    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/recording/set", "ON"), 0);
    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/cam1/recording") == "ON"; }, 30s)) << sub.dump() << log();
    EXPECT_TRUE(waitFor([&] { return operationEntries("MQTT: recording on.", 0) == 1; }, 10s));
    EXPECT_EQ(operationEntries("Start the round-the-clock recording.", 0), 1);
    EXPECT_TRUE(waitFor(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(folders_.data(), ec))
                if (entry.path().extension() == ".avi" || entry.path().extension() == ".zt")
                    return true;
            return false;
        },
        20s))
        << "a record file is written";

    // The trigger: a manual event, told at its end with the file that holds it.
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/trigger", "PRESS"), 0);
    ASSERT_TRUE(waitFor([&] { return !sub.on(t + "/cam1/event").empty(); }, 30s)) << sub.dump() << log();
    const QJsonObject event = jsonOf(sub.on(t + "/cam1/event").front().payload);
    EXPECT_EQ(event.value("kind").toString(), "manual");
    EXPECT_EQ(event.value("pictures_mailed").toInt(), 0);
    const QJsonArray files = event.value("record_files").toArray();
    ASSERT_FALSE(files.isEmpty());
    // Past the file length: an unfinished file would have been renamed by now.
    std::this_thread::sleep_for(5s);
    for (const auto& file : files)
        EXPECT_TRUE(fs::is_regular_file(file.toString().toStdString())) << "named as it stays: " << file.toString().toStdString();
    EXPECT_EQ(operationEntries("MQTT: manual trigger.", 0), 1);
    EXPECT_EQ(operationEntries("Manual triggered event.", 0), 1);

    // Recording off again, and from another source (vantry --send) the state follows too.
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/recording/set", "off"), 0);
    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/cam1/recording") == "OFF"; }, 30s)) << sub.dump();
    EXPECT_TRUE(waitFor([&] { return operationEntries("MQTT: recording off.", 0) == 1; }, 10s));
    ASSERT_EQ(vantry::test::runCommand(kBin + "/vantry --send record on 1"), 0);
    EXPECT_TRUE(waitFor([&] { return sub.last(t + "/cam1/recording") == "ON"; }, 30s)) << sub.dump();

    // Refused, with the reason in both logs: a camera without a device, a camera without PTZ.
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam2/recording/set", "ON"), 0);
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/ptz/set", "2"), 0);
    EXPECT_TRUE(waitFor(
        [&] {
            return operationEntries("MQTT: recording on refused: the camera is switched off.", 1) == 1
                && operationEntries("MQTT: go to preset 2 refused: the camera has no PTZ control.", 0) == 1;
        },
        20s))
        << log();
    EXPECT_NE(log().find("Camera 2: MQTT: recording on refused: the camera is switched off."), std::string::npos);
    for (const Heard& state : sub.on(t + "/cam2/recording"))
        EXPECT_EQ(state.payload, "") << "a camera without a device has no state, only its old one cleared";

    // A clean stop while a motion event runs: the event ends with the station, and its end
    // and report, naming the record the stop finished, come before "offline".
    const auto recordFiles = [&] {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(folders_.data(), ec))
            count += entry.path().extension() == ".avi" ? 1 : 0;
        return count;
    };
    ASSERT_EQ(publishWithTool(broker_->port(), t + "/cam1/detection/set", "ON"), 0);
    ASSERT_TRUE(waitFor([&] { return sub.on(t + "/cam1/motion").size() == 3; }, 90s)) << sub.dump() << log();
    // Past a change of file, so that the event has a record with pictures in it.
    const std::size_t filesAtMotion = recordFiles();
    ASSERT_TRUE(waitFor([&] { return recordFiles() > filesAtMotion; }, 20s)) << log();
    station->signal(SIGTERM);
    EXPECT_EQ(station->wait(30s), 0);
    std::vector<Heard> tail;
    for (Heard& one : sub.heard())
        if (one.topic == t + "/cam1/motion" || one.topic == t + "/cam1/event" || one.topic == t + "/availability")
            tail.push_back(std::move(one));
    ASSERT_GE(tail.size(), 3u) << sub.dump();
    EXPECT_EQ(tail[tail.size() - 3].topic + "=" + tail[tail.size() - 3].payload, t + "/cam1/motion=OFF") << sub.dump();
    EXPECT_EQ(tail[tail.size() - 2].topic, t + "/cam1/event") << sub.dump();
    EXPECT_EQ(tail.back().topic + "=" + tail.back().payload, t + "/availability=offline") << sub.dump();
    const QJsonObject last = jsonOf(tail[tail.size() - 2].payload);
    EXPECT_EQ(last.value("kind").toString(), "motion");
    const QJsonArray lastFiles = last.value("record_files").toArray();
    ASSERT_FALSE(lastFiles.isEmpty()) << tail[tail.size() - 2].payload << log();
    for (const auto& file : lastFiles)
        EXPECT_TRUE(fs::is_regular_file(file.toString().toStdString())) << "named as it stays: " << file.toString().toStdString();
}

TEST_F(MqttStationTest, EventsWhileTheBrokerIsAwayArriveInOrderAndStatesAreCurrent)
{
    // The broker keeps the subscriber's session, so that what the station sends after the
    // broker's return reaches a subscriber that reconnects at its own pace.
    vantry::test::TempFolder folder;
    broker_.reset();
    broker_ = std::make_unique<TestBroker>(folder, TestBroker::Options { false, true, nullptr });
    ASSERT_TRUE(broker_->running());
    writeSettings(ini("Yard", kPassword));
    const std::string t = "vantry/yard";
    vantry::test::mqtt::Listener sub(broker_->port(), { t + "/#" }, true, "yard-watcher");
    ASSERT_TRUE(waitFor([&] { return sub.ready(); }, 20s));
    auto station = startStation(folders_);
    ASSERT_TRUE(waitFor([&] { return sub.last(t + "/availability") == "online"; }, 30s)) << log();

    broker_->stop();
    const auto stopped = std::chrono::steady_clock::now();
    // Three triggers, each after the last one ended; the record switch changes meanwhile.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vantry::test::runCommand(kBin + "/vantry --send trigger"), 0) << log();
        std::this_thread::sleep_for(3500ms);
    }
    ASSERT_EQ(vantry::test::runCommand(kBin + "/vantry --send record on 1"), 0);
    std::this_thread::sleep_until(stopped + 30s);
    ASSERT_TRUE(broker_->start());

    ASSERT_TRUE(waitFor([&] { return sub.on(t + "/cam1/event").size() >= 3; }, 60s)) << log();
    const auto events = sub.on(t + "/cam1/event");
    EXPECT_EQ(events.size(), 3u);
    QString previous;
    for (const auto& message : events) {
        const QString start = jsonOf(message.payload).value("start").toString();
        EXPECT_LT(previous, start) << "in the order they happened";
        previous = start;
    }
    EXPECT_TRUE(waitFor([&] { return sub.last(t + "/cam1/recording") == "ON"; }, 20s));
    EXPECT_EQ(sub.last(t + "/availability"), "online");
    EXPECT_TRUE(waitFor([&] { return log().find("MQTT: connected again") != std::string::npos; }, 10s)) << log();
}

std::size_t mqttLines(const std::string& log)
{
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("MQTT: ", at)) != std::string::npos; ++at)
        ++lines;
    return lines;
}

// A wrong password, and beside it a station whose CA did not sign the broker's certificate:
// each is one line in its log however often the station tries again, neither gets a
// connection, and no command is taken.
TEST_F(MqttStationTest, AWrongPasswordOrACertificateThatDoesNotVerifyIsLoggedOnceAndNothingConnects)
{
    vantry::test::PrivateFolders tls;
    writeSettings(ini("Back Door", "not the password"));
    tls.write("vantry.ini", tlsIni("Side Door", certificates_.otherCaFile));
    Subscriber sub(broker_->port(), "vantry/#", subscriberFile("sub.txt"));
    auto station = startStation(folders_);
    auto tlsStation = startStation(tls);
    ASSERT_TRUE(waitFor([&] { return mqttLines(log()) > 0 && mqttLines(tls.read("vantry.log")) > 0; }, 30s))
        << log() << tls.read("vantry.log");
    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/back-door/cam1/recording/set", "ON"), 0);
    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/side-door/cam1/recording/set", "ON"), 0);
    std::this_thread::sleep_for(6s); // several attempts
    EXPECT_EQ(mqttLines(log()), 1u) << log();
    const std::string tlsLog = tls.read("vantry.log");
    EXPECT_EQ(mqttLines(tlsLog), 1u) << tlsLog;
    EXPECT_NE(tlsLog.find("MQTT: the TLS connection to the broker at 127.0.0.1:" + std::to_string(broker_->tlsPort())
                          + " failed (certificate verify failed)"),
              std::string::npos)
        << tlsLog;
    for (const Heard& one : sub.heard())
        EXPECT_EQ(one.topic.substr(one.topic.size() - 4), "/set") << "nothing from either station: " << one.topic;
    EXPECT_EQ(operationEntries("MQTT: recording on.", 0), 0);
    EXPECT_EQ(station::test::countEntries(station::test::readLogFile(tls.file("Log.Dat")), "MQTT: recording on.", 0), 0);
    EXPECT_EQ(folders_.read("vantry.ini").find("fEnableRecording=1"), std::string::npos);
}

// A camera whose PTZ is a Pelco-D device at address 1 on a serial line (a pty pair).
TEST_F(MqttStationTest, AGoToPresetCommandTurnsThePtzCamera)
{
    vantry::test::PtyPair pty(folders_.data());
    ASSERT_TRUE(pty.ready()) << "socat did not make the pty pair";
    services::PtzProtocol pelco;
    ASSERT_TRUE(services::makePtzTemplate(services::PtzTemplate::PelcoD, 1, pelco));
    services::PtzProtocolFile protocols(folders_.file("ptzprotocol.ini"));
    const int32_t id = protocols.add(pelco);
    writeSettings(ini("Tower", kPassword) + "[ComPorts]\nCOM1=" + pty.near()
                  + "\n[PTZ_ch01]\nm_fEnablePTZControl=1\nnComPort=1\nnProtocolID=" + std::to_string(id) + "\n");
    Subscriber sub(broker_->port(), "vantry/tower/#", subscriberFile("sub.txt"));
    auto station = startStation(folders_);
    ASSERT_TRUE(waitFor([&] { return sub.last("vantry/tower/availability") == "online"; }, 30s)) << log();

    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/tower/cam1/ptz/set", "5"), 0);
    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/tower/cam1/ptz/set", "2"), 0);
    // Pelco-D "go to preset 2": FF 01 00 07 00 02 and the checksum.
    const std::vector<uint8_t> preset2 { 0xFF, 0x01, 0x00, 0x07, 0x00, 0x02, 0x0A };
    EXPECT_EQ(pty.read(preset2.size()), preset2) << log();
    EXPECT_TRUE(waitFor([&] { return operationEntries("MQTT: go to preset 2.", 0) == 1; }, 10s)) << log();
    EXPECT_EQ(operationEntries("MQTT: go to preset 5 refused: the presets are 1 to 4.", 0), 1);
}

// The process whose parent is `parent` and whose name is `program`, or -1.
pid_t childNamed(pid_t parent, const std::string& program)
{
    pid_t found = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(" + program + ")") == std::string::npos)
            continue;
        if (std::atoi(stat.c_str() + close + 4) == parent)
            found = std::atoi(name.c_str());
    }
    return found;
}

// The station's own alarm (its stream server killed from outside), a camera's alarm with its
// number (a hand over the test camera's lens) and the router's address from the lookup
// service, in one station run.
TEST_F(MqttStationTest, HealthAlarmsAndAnAddressChangeReachTheBroker)
{
    vantry::test::TempFolder lookupFolder;
    services::test::MailServerPeer lookup(lookupFolder.path(), {}, "address_peer.py"); // answers #203.0.113.7#
    ASSERT_GT(lookup.port(), 0);
    const fs::path present = fs::path(folders_.root()) / "camera-present";
    const fs::path covered = fs::path(folders_.root()) / "camera-covered";
    std::ofstream(present) << "plugged in\n";
    std::string settings = ini("Depot", kPassword)
        + "[Motion01]\nfTamper=1\n[VideoServer]\nfEnable=1\nnTCPPort=" + std::to_string(vantry::test::freePort())
        + "\n[Gateray]\nsLookupURL=http://127.0.0.1:" + std::to_string(lookup.port()) + "\n";
    const std::string demoCamera = "demo:camera:1";
    settings.replace(settings.find(demoCamera), demoCamera.size(), "test:healthcam:1");
    writeSettings(settings);
    const std::string t = "vantry/depot";
    Subscriber sub(broker_->port(), t + "/#", subscriberFile("sub.txt"));
    std::string plugins = VANTRY_TEST_CAMERA_PLUGIN_DIR;
    if (const char* path = std::getenv("GST_PLUGIN_PATH"); path && *path)
        plugins += std::string(":") + path;
    auto station = startStation(folders_,
                                { "GST_PLUGIN_PATH=" + plugins, "VANTRY_TEST_CAMERA_PRESENT=" + present.string(),
                                  "VANTRY_TEST_CAMERA_COVERED=" + covered.string() },
                                false);
    const auto started = std::chrono::steady_clock::now();
    const auto healthOf = [&](const std::string& condition) {
        for (const Heard& one : sub.on(t + "/health"))
            if (jsonOf(one.payload).value("condition").toString().toStdString() == condition)
                return jsonOf(one.payload);
        return QJsonObject();
    };

    ASSERT_TRUE(waitFor([&] { return !sub.on(t + "/address").empty(); }, 30s)) << sub.dump() << log();
    const QJsonObject address = jsonOf(sub.on(t + "/address").back().payload);
    EXPECT_EQ(address.value("external").toString(), "203.0.113.7") << sub.dump();

    pid_t server = -1;
    ASSERT_TRUE(waitFor([&] { return (server = childNamed(station->pid(), "vyvserver")) > 0; }, 30s)) << log();
    ASSERT_TRUE(waitFor([&] { return folders_.read("vyvserver.Log").find("Listening on TCP port") != std::string::npos; }, 30s));
    ::kill(server, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !healthOf("helper_ended").isEmpty(); }, 30s)) << sub.dump() << log();
    const QJsonObject ended = healthOf("helper_ended");
    EXPECT_TRUE(ended.value("camera").isNull()) << "the station itself, not a camera";
    EXPECT_EQ(ended.value("state").toString(), "ON");
    EXPECT_EQ(ended.value("text").toString(), "The program vyvserver ended unasked.");

    // The tamper watch learns the view first.
    std::this_thread::sleep_until(started + 10s);
    std::ofstream(covered) << "a hand over the lens\n";
    ASSERT_TRUE(waitFor([&] { return !healthOf("picture_covered").isEmpty(); }, 30s)) << sub.dump() << log();
    const QJsonObject hand = healthOf("picture_covered");
    EXPECT_EQ(hand.value("camera").toInt(), 1);
    EXPECT_EQ(hand.value("state").toString(), "ON");
    EXPECT_NE(hand.value("text").toString().indexOf("covered"), -1) << hand.value("text").toString().toStdString();
}

// North speaks over the broker's TLS listener, South over the plain one.
TEST_F(MqttStationTest, TwoStationsOnOneBrokerKeepToTheirOwnTopicsAlsoOverTls)
{
    vantry::test::PrivateFolders second;
    writeSettings(tlsIni("North", certificates_.caFile));
    second.write("vantry.ini", ini("South", kPassword));
    Subscriber sub(broker_->port(), "vantry/#", subscriberFile("sub.txt"));
    auto north = startStation(folders_);
    auto south = startStation(second);
    ASSERT_TRUE(waitFor(
        [&] { return sub.last("vantry/north/availability") == "online" && sub.last("vantry/south/availability") == "online"; },
        30s))
        << sub.dump() << log();
    // The broker may pass on "online" before the station's log has the line of the connection.
    const std::string overTls = "MQTT: connected to the broker at 127.0.0.1:" + std::to_string(broker_->tlsPort()) + " over TLS";
    EXPECT_TRUE(waitFor([&] { return log().find(overTls) != std::string::npos; }, 10s)) << log();

    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/south/cam1/recording/set", "ON"), 0);
    // A manual event over TLS: its end and report arrive like any other.
    ASSERT_EQ(publishWithTool(broker_->port(), "vantry/north/cam1/trigger", "PRESS"), 0);
    ASSERT_TRUE(waitFor([&] { return sub.last("vantry/south/cam1/recording") == "ON"; }, 30s)) << sub.dump();
    ASSERT_TRUE(waitFor([&] { return !sub.on("vantry/north/cam1/event").empty(); }, 30s)) << sub.dump() << log();
    EXPECT_EQ(jsonOf(sub.on("vantry/north/cam1/event").front().payload).value("kind").toString(), "manual");
    EXPECT_EQ(sub.last("vantry/north/cam1/motion"), "OFF");
    EXPECT_EQ(sub.last("vantry/north/cam1/recording"), "OFF");
    EXPECT_TRUE(sub.on("vantry/south/cam1/event").empty());
    for (const Heard& one : sub.heard())
        EXPECT_TRUE(one.topic.rfind("vantry/north/", 0) == 0 || one.topic.rfind("vantry/south/", 0) == 0) << one.topic;
    EXPECT_EQ(station::test::countEntries(station::test::readLogFile(second.file("Log.Dat")), "MQTT: recording on.", 0), 1);
    EXPECT_EQ(operationEntries("MQTT: recording on.", 0), 0);
    EXPECT_EQ(operationEntries("MQTT: manual trigger.", 0), 1);
}

} // namespace
} // namespace vantry::station
