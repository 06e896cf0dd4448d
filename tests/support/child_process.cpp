#include "test_support/child_process.h"

#include "test_support/wait.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

extern char** environ;

namespace vantry::test {

std::string builtProgram(const std::string& name)
{
    return std::string(VANTRY_TEST_BIN_DIR) + "/" + name;
}

ChildProcess::ChildProcess(std::vector<std::string> arguments, const std::vector<std::string>& environmentChanges)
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
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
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
