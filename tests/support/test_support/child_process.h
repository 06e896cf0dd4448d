// Starting programs from tests: our own programs under test and reference tools (ffmpeg,
// gst-launch-1.0). A started child never outlives its test, and neither does anything it
// started: each child leads a process group of its own that is killed as a whole at the end,
// and a test program adopts orphaned descendants and ends them all when it exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantry::test {

// A program built beside the tests (bin/<name>).
std::string builtProgram(const std::string& name);

class ChildProcess {
public:
    // Starts arguments[0] directly (no shell) with arguments. The child gets this process's
    // environment with `environmentChanges` applied: "NAME=value" sets, a bare "NAME" removes.
    // With an output file, the child's standard output and error go there (made anew).
    explicit ChildProcess(std::vector<std::string> arguments, const std::vector<std::string>& environmentChanges = {},
                          const std::string& outputFile = {});
    // The child's process group is killed (SIGKILL), the child and its adopted members reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || ended_; }
    // The process id while it runs, -1 once it has ended or when it could not start.
    pid_t pid() const { return pid_; }
    // The process group the child leads (its first process id), -1 when it could not start.
    pid_t group() const { return group_; }
    bool running();
    void signal(int signalNumber);
    // Waits for the end, running the event loop meanwhile (the child may be talking to this
    // process). The exit code, 128 + the signal when a signal ended it, or -1 when it was still
    // running at the limit or never started.
    int wait(std::chrono::milliseconds limit);
    // Sends the signal and waits as wait() does.
    int stop(int signalNumber, std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// Runs a command line through /bin/sh. Standard output goes into *output when given, else it
// is discarded like standard error (unless the command redirects them itself). The exit code,
// or -1 when the shell did not end normally.
int runCommand(const std::string& command, std::string* output = nullptr);

// text as one single-quoted shell word.
std::string shellQuote(const std::string& text);

} // namespace vantry::test
