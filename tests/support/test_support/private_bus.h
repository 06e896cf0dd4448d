// A dbus-daemon of the test's own, listening in a private folder and gone with the object.
// Point a process's DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS at address() before
// it first opens that bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Passed to posix_spawnp so that the daemon starts with this process's environment.
extern char** environ;

namespace vantry::test {

// Owns one dbus-daemon child: the constructor starts it and reads the address it prints, and the
// destructor stops it. address() stays empty when the pipe, the spawn or the ten-second wait
// fails, so callers can test it before use.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The daemon's standard output becomes the pipe's write end, which is where
        // --print-address=1 sends the address.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string listen = "--address=unix:dir=" + folder;
        std::vector<char*> argv { const_cast<char*>("dbus-daemon"),
                                  const_cast<char*>("--session"),
                                  const_cast<char*>("--nofork"),
                                  const_cast<char*>("--nopidfile"),
                                  const_cast<char*>("--print-address=1"),
                                  const_cast<char*>(listen.c_str()),
                                  nullptr };
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The daemon prints its address once it listens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c = 0;
        // The write end was closed above, so a daemon that exits makes read return 0 and ends the
        // loop at once. Poll's 100 ms limit keeps the deadline checked while nothing arrives, and
        // reading one byte at a time stops exactly at the newline.
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p { out[0], POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n')
                break;
            address_ += c;
        }
        ::close(out[0]);
    }
    ~PrivateBus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace vantry::test
