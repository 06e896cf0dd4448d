// Small helpers over non-blocking Unix-domain stream sockets, used by the message endpoints.
#pragma once

#include "platform/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantry::platform::detail {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int remainingMs(Clock::time_point deadline);

// Connects a non-blocking stream socket to the socket file `path`. Returns an invalid fd
// when nobody listens there (errno tells why: ENOENT, ECONNREFUSED, EAGAIN for a full
// backlog, ENAMETOOLONG).
UniqueFd connectUnix(const std::string& path);

// Writes all bytes before `deadline`. A partial write leaves the stream unusable.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size, Clock::time_point deadline);

// Whether `path` fits a Unix socket address.
bool fitsSocketAddress(const std::string& path);

} // namespace vantry::platform::detail
