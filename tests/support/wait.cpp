/*
 * Both waits work in rounds of at most 5 ms of Qt event processing plus a 2 ms sleep. A condition
 * is therefore checked every few milliseconds, and a deadline may be overshot by about one round.
 */
#include "test_support/wait.h"

#include <QCoreApplication>

#include <thread>

namespace vantry::test {

namespace {

void pumpOnce()
{
    // Safe without an application: a thread without an event dispatcher returns at once.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Keeps the loop from spinning when processEvents returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        pumpOnce();
    }
    return condition();
}

void pumpEvents(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline)
        pumpOnce();
}

} // namespace vantry::test
