// Waiting for a condition instead of sleeping a fixed time: a busy machine makes fixed sleeps
// either too short (flaky) or too long (slow).
#pragma once

#include <chrono>
#include <functional>

namespace vantry::test {

// Checks the condition until it holds or the limit has passed, and once more at the end.
// Meanwhile this thread's Qt event loop runs when it has one, so that queued deliveries,
// timers and socket notifiers of the code under test make progress.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs the event loop for the whole duration: for showing that something does not happen.
void pumpEvents(std::chrono::milliseconds duration);

} // namespace vantry::test
