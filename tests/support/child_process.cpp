#include "test_support/child_process.h"

#include "test_support/wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantry::test {

namespace {

using Clock = std::chrono::steady_clock;

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* folder = ::opendir("/proc");
    if (folder == nullptr)
        return children;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size())
            continue;
        const long ppid = std::strtol(text.c_str() + close + 4, nullptr, 10);
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(folder);
    return children;
}

// Reaps children of this process in process group `group` (any child when 0) until none is
// left or the time is up.
void reapGroup(pid_t group, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(group > 0 ? -group : -1, &status, WNOHANG);
        if (done > 0)
            continue;
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0 || Clock::now() >= until)
            return; // ECHILD: nothing of ours is left there
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Everything this test program started, at any depth, ends with it.
void endDescendants()
{
    std::vector<pid_t> tree = childrenOf(::getpid());
    for (std::size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        const std::vector<pid_t> below = childrenOf(tree[i]);
        tree.insert(tree.end(), below.begin(), below.end());
    }
    if (tree.empty())
        return;
    for (const pid_t pid : tree)
        ::kill(pid, SIGKILL);
    reapGroup(0, std::chrono::seconds(5));
}

// A child's children outlive it whenever it ends first (a station killed by a test leaves its
// gateray and vyvserver). As their subreaper this program adopts them instead of init, and
// ends every descendant when it exits, so that nothing a test started goes on running, or
// sending, after the test.
const bool adoptsOrphans = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return false;
    std::atexit(endDescendants);
    return true;
}();

} // namespace

std::string builtProgram(const std::string& name)
{
    return std::string(VANTRY_TEST_BIN_DIR) + "/" + name;
}

ChildProcess::ChildProcess(std::vector<std::string> arguments, const std::vector<std::string>& environmentChanges,
                           const std::string& outputFile)
{
    if (arguments.empty())
        return;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const std::string& change : environmentChanges)
            changed = changed || change.substr(0, change.find('=')) == name;
        if (!changed)
            environment.push_back(text);
    }
    for (const std::string& change : environmentChanges)
        if (change.find('=') != std::string::npos)
            environment.push_back(change);

    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A process group of its own: what the child starts (a station's gateray and vyvserver)
    // stays in it and ends with it, even after the child itself has gone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    group_ = pid_;
}

ChildProcess::~ChildProcess()
{
    if (group_ > 0)
        ::kill(-group_, SIGKILL);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    // Members of the group that were orphaned became this program's children (it is their
    // subreaper); they are reaped here rather than left as zombies until the program ends.
    if (group_ > 0 && adoptsOrphans)
        reapGroup(group_, std::chrono::seconds(2));
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR))
        return true;
    // Reaped now, or gone some other way (waitpid fails): either way it no longer runs.
    status_ = done == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
    pid_ = -1;
    ended_ = true;
    return false;
}

void ChildProcess::signal(int signalNumber)
{
    if (pid_ > 0)
        ::kill(pid_, signalNumber);
}

int ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return ended_ ? status_ : -1;
    waitFor([this] { return !running(); }, limit);
    return ended_ ? status_ : -1;
}

int ChildProcess::stop(int signalNumber, std::chrono::milliseconds limit)
{
    signal(signalNumber);
    return wait(limit);
}

int runCommand(const std::string& command, std::string* output)
{
    // Braces, so that the redirection covers every part of a list or pipeline.
    const std::string line = "{ " + command + "\n} " + (output != nullptr ? "2>/dev/null" : ">/dev/null 2>&1");
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output != nullptr)
            output->append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace vantry::test
