// A network of the test's own: runs a check in a child process inside a fresh network
// namespace, after shell commands (ip link add ... type veth, ip addr add ...) laid out its
// interfaces; veth pairs, since not every kernel has the dummy type.
// Tests that need an interface besides the loopback make one here, so that they test the real
// thing on any machine, also inside the loopback-only namespace the suite runs in, and never
// touch the machine's own network.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vantry::test {

// The check's exit code when the namespace or its interfaces cannot be made (no root): skip.
inline constexpr int kNoNetworkNamespace = 77;

// The check's result (0 = passed) from the child, kNoNetworkNamespace when the network
// could not be laid out, -1 when the child did not end normally.
inline int inOwnNetwork(const std::vector<std::string>& setup, const std::function<int()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            ::_exit(kNoNetworkNamespace);
        for (const std::string& command : setup)
            if (std::system(command.c_str()) != 0)
                ::_exit(kNoNetworkNamespace);
        ::_exit(check());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Moves this whole test program into a network namespace of its own, laid out by `setup`,
// so that everything its tests start (a station, the peers on the loopback) shares that
// network. Call it from a namespace-scope initialiser: a namespace is per thread, and there
// the program has no other thread yet. False, on the machine's network, without root.
inline bool enterOwnNetwork(const std::vector<std::string>& setup)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    bool laidOut = std::system("ip link set lo up") == 0;
    for (const std::string& command : setup)
        laidOut = laidOut && std::system(command.c_str()) == 0;
    if (!laidOut)
        std::fprintf(stderr, "the test's own network could not be laid out; its tests will fail\n");
    return laidOut;
}

} // namespace vantry::test
