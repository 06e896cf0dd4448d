#include "gateray/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vantry::gateray {

OutputCapture::OutputCapture(LineSink sink) : sink_(std::move(sink)) {}

bool OutputCapture::start()
{
    if (active() || !sink_)
        return false;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    savedOutput_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    savedError_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedOutput_ < 0 || savedError_ < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (savedOutput_ >= 0)
            ::dup2(savedOutput_, STDOUT_FILENO);
        if (savedError_ >= 0)
            ::dup2(savedError_, STDERR_FILENO);
        for (int fd : {ends[0], ends[1], savedOutput_, savedError_})
            if (fd >= 0)
                ::close(fd);
        savedOutput_ = savedError_ = -1;
        return false;
    }
    // Only descriptors 1 and 2 write into the pipe now, so it ends when they are given back.
    ::close(ends[1]);
    const int readEnd = ends[0];
    reader_ = std::thread([this, readEnd] { readLines(readEnd); });
    return true;
}

OutputCapture::~OutputCapture()
{
    if (!active())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOutput_, STDOUT_FILENO);
    ::dup2(savedError_, STDERR_FILENO);
    ::close(savedOutput_);
    ::close(savedError_);
    reader_.join();
}

void OutputCapture::readLines(int fd)
{
    // A line longer than this is passed on in pieces rather than held without bound.
    constexpr std::size_t kLongestLine = 4096;
    std::string pending;
    const auto deliver = [this](std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty())
            return;
        if (seen_.count(line) != 0)
            return;
        if (seen_.size() < kRememberedLines)
            seen_.insert(line);
        sink_(line);
    };
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            deliver(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() >= kLongestLine) {
            deliver(pending);
            pending.clear();
        }
    }
    deliver(pending);
    ::close(fd);
}

} // namespace vantry::gateray
