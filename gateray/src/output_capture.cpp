/*
 * Points descriptors 1 and 2 at a pipe whose read end a reader thread drains, cutting the bytes
 * into lines and passing each new, non-blank text to the sink. start() keeps duplicates of the
 * original descriptors before redirecting them, and the destructor puts them back. That closes the
 * last write ends, so the reader sees end of file and can be joined. seen_ is used only by the
 * reader thread.
 */
#include "gateray/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vantry::gateray {

OutputCapture::OutputCapture(LineSink sink)
    : sink_(std::move(sink))
{
}

bool OutputCapture::start()
{
    if (active() || !sink_)
        return false;
    int ends[2] = { -1, -1 };
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    platform::UniqueFd readEnd(ends[0]);
    const platform::UniqueFd writeEnd(ends[1]);
    // Flushing first sends text already buffered in stdio to the original destination rather than
    // into the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    // The saved copies get descriptor 3 or higher, so they never land on 0 to 2, and they close on
    // exec.
    platform::UniqueFd savedOutput(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    platform::UniqueFd savedError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    // On any failure the descriptors are pointed back at the saved copies; readEnd and writeEnd
    // close as they leave scope.
    if (!savedOutput || !savedError || ::dup2(writeEnd.get(), STDOUT_FILENO) < 0 || ::dup2(writeEnd.get(), STDERR_FILENO) < 0) {
        if (savedOutput)
            ::dup2(savedOutput.get(), STDOUT_FILENO);
        if (savedError)
            ::dup2(savedError.get(), STDERR_FILENO);
        return false;
    }
    // Only descriptors 1 and 2 write into the pipe once writeEnd goes, so it ends when they
    // are given back.
    savedOutput_ = std::move(savedOutput);
    savedError_ = std::move(savedError);
    reader_ = std::thread([this, fd = std::move(readEnd)]() mutable { readLines(std::move(fd)); });
    return true;
}

OutputCapture::~OutputCapture()
{
    if (!active())
        return;
    // Flushing before the restore lets buffered text still reach the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOutput_.get(), STDOUT_FILENO);
    ::dup2(savedError_.get(), STDERR_FILENO);
    savedOutput_.reset();
    savedError_.reset();
    reader_.join();
}

void OutputCapture::readLines(platform::UniqueFd fd)
{
    // A line longer than this is passed on in pieces rather than held without bound.
    constexpr std::size_t kLongestLine = 4096;
    std::string pending;
    const auto deliver = [this](std::string line) {
        // Trailing carriage returns and spaces are trimmed, so CRLF output and padded text compare
        // equal to their plain form.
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
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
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
        // The check runs after each read, so a piece can reach 4095 + 1024 = 5119 bytes before it
        // goes out.
        if (pending.size() >= kLongestLine) {
            deliver(pending);
            pending.clear();
        }
    }
    // A last line without a newline is delivered at end of file; an empty one is dropped inside
    // deliver.
    deliver(pending);
}

} // namespace vantry::gateray
