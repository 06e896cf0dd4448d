// Standard output and error of this process into its own text log. gateray started by the
// station shares the station's terminal or journal; what libraries print there (miniupnpc
// reports socket errors with perror, Qt its warnings) belongs in gateray.Log instead, and
// once per text: the same discovery failure repeats at every station check.
#pragma once

#include "platform/unique_fd.h"

#include <functional>
#include <set>
#include <string>
#include <thread>

namespace vantry::gateray {

class OutputCapture {
public:
    using LineSink = std::function<void(const std::string& line)>;
    // Distinct texts kept to drop repeats; beyond that every line is passed on again.
    static constexpr std::size_t kRememberedLines = 64;

    explicit OutputCapture(LineSink sink);
    // Gives descriptors 1 and 2 back and delivers what was still on its way.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Sends descriptors 1 and 2 into the capture; false (nothing changed) when it cannot.
    bool start();
    bool active() const { return reader_.joinable(); }

private:
    void readLines(platform::UniqueFd fd);

    LineSink sink_;
    platform::UniqueFd savedOutput_;
    platform::UniqueFd savedError_;
    std::thread reader_;
    std::set<std::string> seen_;
};

} // namespace vantry::gateray
