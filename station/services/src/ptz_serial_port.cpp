#include "station/services/ptz_serial_port.h"

#include "platform/ini_profile.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vantry::station::services {

namespace {

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

speed_t baudConstant(int baud)
{
    switch (baud) {
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}

// Unix98 pseudo-terminal slaves (majors 136-143): a serial line bridged over the network, or a
// test's pty pair.
bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned int major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

bool configure(int fd, const PtzSerialRequest& s, std::string* errorText)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        *errorText = errnoText("cannot read the port settings");
        return false;
    }
    if (!ptzLineSettings(s, tio, errorText))
        return false;
    // A pseudo-terminal has no line to put parity bits on, and the kernel refuses PARENB there.
    if (isPseudoTerminal(fd))
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        *errorText = errnoText("cannot set the port settings");
        return false;
    }
    return true;
}

} // namespace

bool ptzLineSettings(const PtzSerialRequest& s, termios& tio, std::string* errorText)
{
    std::string ignored;
    if (!errorText)
        errorText = &ignored;
    const speed_t speed = baudConstant(s.baudRate);
    if (speed == 0) {
        *errorText = "unsupported baud rate " + std::to_string(s.baudRate);
        return false;
    }
    tcflag_t size = 0;
    switch (s.dataBits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        *errorText = "unsupported data bits " + std::to_string(s.dataBits);
        return false;
    }
    tcflag_t parity = 0;
    switch (s.parity) {
    case 0:
        parity = 0;
        break;
    case 1:
        parity = PARENB | PARODD;
        break;
    case 2:
        parity = PARENB;
        break;
    case 3:
        parity = PARENB | CMSPAR | PARODD;
        break;
    case 4:
        parity = PARENB | CMSPAR;
        break;
    default:
        *errorText = "unsupported parity " + std::to_string(s.parity);
        return false;
    }
    if (s.stopBits < 0 || s.stopBits > 2) {
        *errorText = "unsupported stop bits " + std::to_string(s.stopBits);
        return false;
    }
    // Raw bytes both ways, no flow control: a camera line has no handshake wires, and output
    // post-processing would turn a 0x0A byte of a command into two.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= size | parity | CLOCAL | CREAD;
    // One and a half stop bits do not exist in termios; two keep the camera's receiver in step.
    if (s.stopBits != 0)
        tio.c_cflag |= CSTOPB;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
        *errorText = "unsupported baud rate " + std::to_string(s.baudRate);
        return false;
    }
    return true;
}

std::string ptzComDevice(const std::string& settingsPath, int comPort)
{
    if (comPort < 1)
        return {};
    const std::string key = "COM" + std::to_string(comPort);
    if (!settingsPath.empty()) {
        std::string device = platform::getProfileString(settingsPath, "ComPorts", key, "");
        if (!device.empty())
            return device;
    }
    return "/dev/ttyS" + std::to_string(comPort - 1);
}

bool sendPtzBytes(const std::string& device, const PtzSerialRequest& settings, const uint8_t* bytes, std::string* errorText,
                  const PtzSendCutoff* cutoff)
{
    std::string ignored;
    if (!errorText)
        errorText = &ignored;
    if (settings.cmdLength < 1 || settings.cmdLength > kPtzMaxCommandBytes) {
        *errorText = "command length out of range";
        return false;
    }
    // Non-blocking open: a port whose modem lines are down must not hang the worker.
    const platform::UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        *errorText = errnoText(("cannot open " + device).c_str());
        return false;
    }
    if (!::isatty(fd.get())) {
        *errorText = device + " is not a serial port";
        return false;
    }
    // Exclusive use: another program (or another send) that holds the lock owns the line now.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *errorText = errnoText((device + " is in use").c_str());
        return false;
    }
    ::ioctl(fd.get(), TIOCEXCL);
    if (!configure(fd.get(), settings, errorText)) {
        ::ioctl(fd.get(), TIOCNXCL);
        return false;
    }

    // The bytes go into the driver's buffer at once unless it is full; the bound covers the
    // time the line needs for them at its speed, with room for a slow driver.
    using Clock = std::chrono::steady_clock;
    const int bitsPerByte = 1 + settings.dataBits + (settings.parity ? 1 : 0) + (settings.stopBits ? 2 : 1);
    const int lineMs = settings.cmdLength * bitsPerByte * 1000 / std::max(settings.baudRate, 1);
    const int limitMs = 4 + 4 * settings.cmdLength + lineMs + 1000;
    const Clock::time_point ownDeadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // The cutoff may move while we wait, so the wait is taken in short slices.
    const auto msLeft = [&]() -> long long {
        Clock::time_point deadline = ownDeadline;
        if (cutoff)
            deadline = std::min(deadline, Clock::time_point(Clock::duration(cutoff->load())));
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    constexpr long long kSliceMs = 20;
    std::size_t written = 0;
    const auto total = static_cast<std::size_t>(settings.cmdLength);
    bool ok = true;
    while (written < total) {
        const ssize_t n = ::write(fd.get(), bytes + written, total - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            *errorText = errnoText(("cannot write to " + device).c_str());
            ok = false;
            break;
        }
        const long long left = msLeft();
        if (left <= 0) {
            *errorText = "writing to " + device + " timed out after " + std::to_string(written) + " of " + std::to_string(total)
                + " bytes";
            ok = false;
            break;
        }
        pollfd p { fd.get(), POLLOUT, 0 };
        ::poll(&p, 1, static_cast<int>(std::min(left, kSliceMs)));
    }
    // Wait until the bytes left the port (the port closes next), as long as the bound allows;
    // tcdrain would wait without end on a line that hangs.
    while (ok) {
        int queued = 0;
        if (::ioctl(fd.get(), TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        const long long left = msLeft();
        if (left <= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 2)));
    }
    ::ioctl(fd.get(), TIOCNXCL);
    return ok;
}

} // namespace vantry::station::services
