#include "platform/main_thread_relay.h"

#include "test_support.h"

#include <QThread>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vantry::platform {
namespace {

// Work from several threads runs on the main thread, each thread's work in the order it
// was handed over.
TEST(MainThreadRelay, RunsWorkOnTheMainThreadInOrder)
{
    test::application();
    MainThreadRelay relay;
    constexpr int kThreads = 4;
    constexpr int kPosts = 200;
    std::vector<std::vector<int>> seen(kThreads);
    bool offMainThread = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t, sender = relay.sender()] {
            for (int i = 0; i < kPosts; ++i)
                sender.post([&, t, i] {
                    offMainThread |= QThread::currentThread() != test::application().thread();
                    seen[static_cast<size_t>(t)].push_back(i);
                });
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(test::waitUntil([&] {
        for (const auto& list : seen)
            if (list.size() != kPosts)
                return false;
        return true;
    }));
    EXPECT_FALSE(offMainThread);
    for (const auto& list : seen)
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(list[static_cast<size_t>(i)], i);
}

// Nothing runs once the relay is closed: neither what waited in the queue nor what a worker
// hands over later (the worker only learns it from post's answer).
TEST(MainThreadRelay, ClosedRelayRunsNothing)
{
    test::application();
    int runs = 0;
    MainThreadRelay::Sender kept;
    {
        MainThreadRelay relay;
        kept = relay.sender();
        EXPECT_TRUE(kept.post([&] { ++runs; }));
    }
    EXPECT_FALSE(kept.post([&] { ++runs; }));
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(MainThreadRelay::Sender().post([&] { ++runs; }));
}

// A gate the test opens to let blocked work end.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void waitOpen()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(WorkerThread, DeliversTheResultOnTheMainThreadAndOneRunAtATime)
{
    test::application();
    WorkerThread worker("test-worker");
    Gate gate;
    std::vector<std::string> order;
    std::thread::id workThread;
    std::thread::id doneThread;
    ASSERT_TRUE(worker.run(
        [&] {
            workThread = std::this_thread::get_id();
            worker.post([&] { order.push_back("progress"); });
            gate.waitOpen();
            return 42;
        },
        [&](int result) {
            doneThread = std::this_thread::get_id();
            order.push_back("done " + std::to_string(result));
        }));
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.run([] {}, [] {})) << "a second run while the first is pending";
    gate.release();
    ASSERT_TRUE(test::waitUntil([&] { return !worker.busy(); }));
    EXPECT_EQ(order, (std::vector<std::string> { "progress", "done 42" }));
    EXPECT_EQ(doneThread, std::this_thread::get_id());
    EXPECT_NE(workThread, std::this_thread::get_id());

    // Free again, also for work without a result.
    bool ran = false;
    ASSERT_TRUE(worker.run([] {}, [&] { ran = true; }));
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
}

// An owner that goes while its work hangs is not held up by it (Abandon) and is never called
// back; the work still ends on its own.
TEST(WorkerThread, AbandonedWorkNeverCallsItsGoneOwner)
{
    test::application();
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    bool called = false;
    {
        WorkerThread worker("test-abandon", WorkerThread::AtDestruction::Abandon);
        ASSERT_TRUE(worker.run(
            [gate, finished] {
                gate->waitOpen();
                finished->store(true);
            },
            [&] { called = true; }));
    }
    gate->release();
    ASSERT_TRUE(test::waitUntil([&] { return finished->load(); }));
    test::waitUntil([] { return false; }, 100);
    EXPECT_FALSE(called);
}

} // namespace
} // namespace vantry::platform
