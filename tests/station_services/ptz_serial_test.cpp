// The PTZ serial path on real pseudo-terminal pairs: socat joins two ptys, the manager writes
// one end through the ComPorts mapping of the settings file, and the test reads the other.
#include "station/services/ptz_mgr.h"
#include "station/services/ptz_serial_port.h"

#include "platform/ini_profile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support/private_folders.h"
#include "test_support/pty_pair.h"

namespace vantry::station::services {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::PtyPair;
using namespace std::chrono_literals;

Bytes hex(std::string_view code)
{
    const std::string raw = hexCodeToBytes(code);
    return { raw.begin(), raw.end() };
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PtzSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        pty_ = std::make_unique<PtyPair>(folders_.data());
        ASSERT_TRUE(pty_->ready()) << "socat did not make the pty pair";
        ASSERT_TRUE(platform::writeProfileString(settingsPath(), "ComPorts", "COM1", pty_->near()));

        // 9600 baud, mark parity, one and a half stop bits, the checksum computed.
        PtzProtocol p;
        p.name = "Test dome";
        p.baudRate = 9600;
        p.parity = 3;
        p.stopBits = 1;
        p.autoChecksum = 1;
        p.cmdLength = 7;
        p.move(PtzMove::TiltUp) = { "FF0100080020", "FF0100000000" };
        p.move(PtzMove::PanLeft) = { "FF0100042000", "FF0100000001" };
        p.presets[1] = { 1, "FF0100070002", "FF0100030002" };
        PtzProtocolFile file(folders_.file("ptzprotocol.ini"));
        protocolId_ = file.add(p);
        ASSERT_GT(protocolId_, 0);

        mgr_ = std::make_unique<CZtPTZMgr>(CZtPTZMgr::Config { folders_.data(), settingsPath(), [this](const std::string& line) {
                                                                  std::lock_guard lock(logMutex_);
                                                                  log_.push_back(line);
                                                              } });
        mgr_->loadSlot(0, true, 1, protocolId_);
        mgr_->start();
    }

    std::string settingsPath() const { return folders_.file("vantry.ini"); }
    std::vector<std::string> logLines()
    {
        std::lock_guard lock(logMutex_);
        return log_;
    }

    // The bytes of a code with its XOR checksum, as the camera must see them.
    static Bytes withChecksum(std::string_view code)
    {
        Bytes b = hex(code);
        uint8_t x = 0;
        for (uint8_t v : b)
            x ^= v;
        b.push_back(x);
        return b;
    }

    test::PrivateFolders folders_;
    std::unique_ptr<PtyPair> pty_;
    int32_t protocolId_ = 0;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::unique_ptr<CZtPTZMgr> mgr_;
};

TEST_F(PtzSerial, PressAndReleaseSendActionThenStopAtTheProtocolsLineSettings)
{
    EXPECT_EQ(mgr_->operate(0, 5), 1);  // tilt up pressed
    EXPECT_EQ(mgr_->operate(0, 17), 1); // released
    EXPECT_EQ(pty_->read(14), concat({ withChecksum("FF0100080020"), withChecksum("FF0100000000") }));
    EXPECT_EQ(withChecksum("FF0100000000"), (Bytes { 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFE }));
    ASSERT_TRUE(mgr_->waitIdle(10s));
    EXPECT_TRUE(logLines().empty());

    // The line settings stay on the port after the send closed it.
    const int fd = ::open(pty_->near().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio {};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), B9600);
    // A pty keeps no parity-enable bit (the kernel has no line for it); the mark choice stays.
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
    EXPECT_TRUE(tio.c_cflag & CSTOPB); // one and a half taken as two
    EXPECT_FALSE(tio.c_oflag & OPOST);
}

TEST_F(PtzSerial, ANewMoveStopsThePreviousOneFirstAndPresetsHaveNoStop)
{
    EXPECT_EQ(mgr_->operate(0, 5), 1); // tilt up, still held
    EXPECT_EQ(mgr_->operate(0, 7), 1); // pan left
    EXPECT_EQ(mgr_->operate(0, 17), 1);
    EXPECT_EQ(mgr_->operate(0, 14, 1), 1); // go to preset 2
    EXPECT_EQ(mgr_->operate(0, 17), 1);    // nothing to stop after a preset
    EXPECT_EQ(mgr_->operate(0, 15, 1), 1); // set preset 2
    EXPECT_EQ(pty_->read(6 * 7),
              concat({ withChecksum("FF0100080020"), withChecksum("FF0100000000"), withChecksum("FF0100042000"),
                       withChecksum("FF0100000001"), withChecksum("FF0100070002"), withChecksum("FF0100030002") }));
}

TEST_F(PtzSerial, AMoveLeftRunningIsStoppedWhenTheManagerEnds)
{
    EXPECT_EQ(mgr_->operate(0, 7), 1);
    EXPECT_EQ(pty_->read(7), withChecksum("FF0100042000"));
    mgr_.reset();
    EXPECT_EQ(pty_->read(7), withChecksum("FF0100000001"));
    EXPECT_TRUE(pty_->read(1, 300ms).empty());
}

// A line that takes nothing (its far end hangs) holds each send for about a second. Closing
// must not work through the queue at that pace: queued commands are dropped, and only the
// stop code of the movement that may be running gets its chance, within two seconds in all.
class PtzStuckLine : public PtzSerial {
protected:
    void SetUp() override
    {
        PtzSerial::SetUp();
        ASSERT_TRUE(held_.ready());
        ASSERT_TRUE(platform::writeProfileString(settingsPath(), "ComPorts", "COM2", held_.path()));
        mgr_->loadSlot(1, true, 2, protocolId_);
    }
    // Pan left goes out while the line still works, then the line stops up and moves queue.
    void moveThenStopUpTheLine(int queuedMoves)
    {
        ASSERT_EQ(mgr_->operate(1, 7), 1);
        ASSERT_TRUE(mgr_->waitIdle(5s));
        ASSERT_EQ(held_.drain(), withChecksum("FF0100042000"));
        filler_ = held_.fill();
        ASSERT_GT(filler_, 0u);
        for (int i = 0; i < queuedMoves; ++i)
            ASSERT_EQ(mgr_->operate(1, i % 2 == 0 ? 5 : 17), 1);
    }
    std::chrono::milliseconds timedStop()
    {
        const auto start = std::chrono::steady_clock::now();
        mgr_->stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    test::HeldPort held_;
    std::size_t filler_ = 0;
};

TEST_F(PtzStuckLine, CloseEndsWithinTwoSecondsAndSaysWhatWasDropped)
{
    moveThenStopUpTheLine(12);
    const auto took = timedStop();
    EXPECT_LT(took, 2500ms) << "the close waited " << took.count() << " ms for a line nobody reads";
    bool dropped = false;
    for (const std::string& line : logLines())
        dropped = dropped || line.find("queued commands dropped at close") != std::string::npos;
    EXPECT_TRUE(dropped);
}

TEST_F(PtzStuckLine, CloseSendsOnlyTheRunningMovesStopCode)
{
    moveThenStopUpTheLine(12);
    // The far end comes back while the station closes: what reaches it is the pan's stop code,
    // none of the queued moves.
    std::thread stopper([this] { mgr_->stop(); });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    const auto closing = [this] {
        for (const std::string& line : logLines())
            if (line.find("queued commands dropped at close") != std::string::npos)
                return true;
        return false;
    };
    while (!closing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const std::vector<uint8_t> sent = held_.drain(1500ms);
    stopper.join();
    ASSERT_GE(sent.size(), filler_);
    const std::vector<uint8_t> after(sent.begin() + static_cast<std::ptrdiff_t>(filler_), sent.end());
    EXPECT_EQ(after, withChecksum("FF0100000001"));
}

TEST_F(PtzSerial, UnusablePortsDropTheSendAndAreLoggedOnce)
{
    // A missing device, then a settings key that names a plain file, which must stay untouched.
    ASSERT_TRUE(platform::writeProfileString(settingsPath(), "ComPorts", "COM2", folders_.file("no-such-tty")));
    ASSERT_TRUE(platform::writeProfileString(settingsPath(), "ComPorts", "COM3", folders_.file("notes.txt")));
    {
        std::ofstream(folders_.file("notes.txt")) << "keep me";
    }
    mgr_->loadSlot(1, true, 2, protocolId_);
    mgr_->loadSlot(2, true, 3, protocolId_);
    for (int i = 0; i < 3; ++i) {
        mgr_->operate(1, 14, 1);
        mgr_->operate(2, 14, 1);
    }
    ASSERT_TRUE(mgr_->waitIdle(10s));
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("COM2"), std::string::npos);
    EXPECT_NE(lines[0].find("No such file"), std::string::npos);
    EXPECT_NE(lines[1].find("COM3"), std::string::npos);
    EXPECT_NE(lines[1].find("not a serial port"), std::string::npos);
    std::ifstream in(folders_.file("notes.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

    // The working port is unaffected.
    mgr_->operate(0, 14, 1);
    EXPECT_EQ(pty_->read(7), withChecksum("FF0100070002"));
}

TEST(PtzLineSettings, ProtocolSettingsBecomeTermiosFlags)
{
    struct Case {
        int baud, dataBits, parity, stopBits;
        bool ok;
        speed_t speed;
        tcflag_t cflag; // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    };
    const Case cases[] = {
        { 4800, 8, 0, 0, true, B4800, CS8 },
        { 1200, 7, 1, 0, true, B1200, CS7 | PARENB | PARODD },
        { 2400, 8, 2, 2, true, B2400, CS8 | PARENB | CSTOPB },
        { 9600, 8, 3, 1, true, B9600, CS8 | PARENB | PARODD | CMSPAR | CSTOPB }, // mark, 1.5 -> 2
        { 19200, 5, 4, 0, true, B19200, CS5 | PARENB | CMSPAR },                 // space
        { 4801, 8, 0, 0, false, 0, 0 },
        { 4800, 9, 0, 0, false, 0, 0 },
        { 4800, 8, 5, 0, false, 0, 0 },
        { 4800, 8, 0, 3, false, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.dataBits << " " << c.parity << " " << c.stopBits);
        PtzSerialRequest r;
        r.baudRate = c.baud;
        r.dataBits = c.dataBits;
        r.parity = c.parity;
        r.stopBits = c.stopBits;
        termios tio {};
        tio.c_cflag = CRTSCTS | PARENB | CSTOPB; // leftovers of another program
        tio.c_oflag = OPOST;
        tio.c_iflag = IXON | ICRNL;
        std::string why;
        ASSERT_EQ(ptzLineSettings(r, tio, &why), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag);
        EXPECT_EQ(tio.c_cflag & (CRTSCTS | CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
    }
}

TEST(PtzComDevice, SettingsKeyOrTheNumberedSerialDevice)
{
    test::PrivateFolders folders;
    const std::string settings = folders.file("vantry.ini");
    ASSERT_TRUE(platform::writeProfileString(settings, "ComPorts", "COM2", "/dev/ttyUSB0"));
    EXPECT_EQ(ptzComDevice(settings, 2), "/dev/ttyUSB0");
    EXPECT_EQ(ptzComDevice(settings, 1), "/dev/ttyS0");
    EXPECT_EQ(ptzComDevice(settings, 4), "/dev/ttyS3");
    EXPECT_EQ(ptzComDevice(settings, 0), "");
    EXPECT_EQ(ptzComDevice(settings, -3), "");
}

} // namespace
} // namespace vantry::station::services
