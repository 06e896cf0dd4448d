/*
 * Keeps a timestamped text log whose lines end in CRLF, counts those lines, and rotates the
 * content into a copy named with a trailing "1" once the count reaches kRotateLines. open records
 * the path, counts the lines already there and enables writing; write formats a line, optionally
 * echoes it to stderr, then reopens the file and appends to it. Every member reads or changes its
 * shared state under mutex_, and failures are kept in lastError_ as text rather than thrown. close
 * only disables writing, so later writes return false but still echo.
 */
#include "common/text_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/atomic_file.h"
#include "platform/ini_profile.h"
#include "platform/unique_fd.h"

namespace vantry::common {

namespace {

// Owner read and write only; used both for the log and for its rotated copy.
constexpr mode_t kLogFileMode = 0600;

std::string systemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Reads until end of file and retries reads interrupted by a signal; on failure error holds the
// errno of the failing call, and out may hold part of the file.
bool readWhole(const std::string& path, std::string& out, int& error)
{
    out.clear();
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = errno;
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Counts only CRLF pairs, so a trailing line with no CRLF or a lone LF is not counted:
// "a\r\nb\r\nc" gives 2. The search resumes after each pair, so "\r\n\r\n" gives 2.
int countLines(std::string_view text)
{
    int count = 0;
    for (std::size_t pos = text.find("\r\n"); pos != std::string_view::npos; pos = text.find("\r\n", pos + 2))
        ++count;
    return count;
}

} // namespace

// Control characters and DEL become spaces so a message cannot split a line: "a\nb" is written as
// "a b". Bytes of 0x80 and above pass unchanged.
std::string TextLog::formatLine(std::string_view text, std::time_t t)
{
    std::tm local {};
    ::localtime_r(&t, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S - ", &local);
    std::string line = stamp;
    line.reserve(line.size() + text.size());
    for (const char c : text)
        line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    return line;
}

bool TextLog::open(const std::string& path)
{
    std::lock_guard lock(mutex_);
    path_ = path;
    enabled_ = false;
    lineCount_ = 0;
    // Only checks that the file can be opened or created; the descriptor is closed again at once.
    if (!platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode))) {
        lastError_ = systemError("cannot open the text log", path, errno);
        return false;
    }
    std::string content;
    int error = 0;
    if (!readWhole(path, content, error)) {
        lastError_ = systemError("cannot read the text log", path, error);
        return false;
    }
    lineCount_ = countLines(content);
    enabled_ = true;
    // A failed rotation leaves its text in lastError_, but open still returns true.
    if (lineCount_ >= kRotateLines)
        rotateLocked();
    return true;
}

void TextLog::close()
{
    std::lock_guard lock(mutex_);
    enabled_ = false;
}

bool TextLog::write(std::string_view text)
{
    // Formatting happens before the lock is taken, which keeps the locked section short.
    const std::string line = formatLine(text, std::time(nullptr));
    std::lock_guard lock(mutex_);
    // The echo happens even while the log is disabled.
    if (echo_) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    if (!enabled_)
        return false;

    // Created again if someone removed it while we run.
    const platform::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
    if (!file) {
        lastError_ = systemError("cannot open the text log", path_, errno);
        return false;
    }
    const int fd = file.get();
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const std::string bytes = line + "\r\n";
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) {
        // A short write that sets no errno is reported as ENOSPC. The truncation back to the old
        // size is only tried when fstat succeeded.
        const int error = n < 0 ? errno : ENOSPC;
        // A partial line would glue itself to the next message: take it back.
        if (n > 0 && sized)
            (void)::ftruncate(fd, before.st_size);
        lastError_ = systemError("cannot write the text log", path_, error);
        return false;
    }
    // The count only grows once the whole line has been written.
    if (++lineCount_ >= kRotateLines)
        rotateLocked();
    return true;
}

// Callers must already hold mutex_. The whole log replaces any earlier copy; if emptying the log
// fails afterwards, lineCount_ stays at the limit, so the next write rotates again and rewrites
// the copy.
bool TextLog::rotateLocked()
{
    std::string content;
    int error = 0;
    if (!readWhole(path_, content, error)) {
        lastError_ = systemError("cannot read the text log", path_, error);
        return false;
    }
    std::string copyError;
    // The old lines are kept only once they are safely in vantry.log1; until then the file
    // keeps growing and the rotation is tried again with the next line.
    if (!platform::writeWholeFile(path_ + "1", content, kLogFileMode, &copyError)) {
        lastError_ = copyError;
        return false;
    }
    if (::truncate(path_.c_str(), 0) != 0) {
        lastError_ = systemError("cannot empty the text log", path_, errno);
        return false;
    }
    lineCount_ = 0;
    return true;
}

void TextLog::setEchoToStderr(bool echo)
{
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

bool TextLog::isEnabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

int TextLog::lineCount() const
{
    std::lock_guard lock(mutex_);
    return lineCount_;
}

std::string TextLog::path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

std::string TextLog::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace vantry::common
