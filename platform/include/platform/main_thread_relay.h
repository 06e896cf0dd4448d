// The one way back to the main thread. Worker threads never touch the main thread's state:
// they hand it work through a relay, which runs it on the thread that made the relay (the
// program's main thread, where its event loop runs), in the order it was handed over.
//
// A relay outlives nothing: once it is closed or destroyed, work still waiting and work handed
// over later is dropped, never run, so a worker that finishes after its owner has gone cannot
// reach into freed memory. Workers keep a Sender, which stays safe to use after that.
//
// WorkerThread is the usual way to use it: one blocking piece of work at a time (a connect, a
// lookup, a test mail, a gateway request) on a thread of its own, its result handed back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantry::platform {

namespace detail {
struct RelayState;
}

class MainThreadRelay {
public:
    // What a worker keeps to reach the relay's thread.
    class Sender {
    public:
        Sender() = default;
        // Any thread: queues work for the relay's thread. False once the relay is closed.
        bool post(std::function<void()> work) const;

    private:
        friend class MainThreadRelay;
        explicit Sender(std::shared_ptr<detail::RelayState> state)
            : state_(std::move(state))
        {
        }
        std::shared_ptr<detail::RelayState> state_;
    };

    // Bound to the calling thread's event loop.
    MainThreadRelay();
    ~MainThreadRelay();
    MainThreadRelay(const MainThreadRelay&) = delete;
    MainThreadRelay& operator=(const MainThreadRelay&) = delete;

    bool post(std::function<void()> work) const { return sender().post(std::move(work)); }
    Sender sender() const { return Sender(state_); }
    // On the relay's thread: drops what waits and whatever comes later, as the destructor does.
    void close();

private:
    std::shared_ptr<detail::RelayState> state_;
};

class WorkerThread {
public:
    enum class AtDestruction {
        Wait,   // the destructor waits for the work (which the owner makes short, e.g. by an abort)
        Abandon // the work finishes on its own; a request that hangs never holds up a close
    };

    // name: the thread's name for the system's tools (at most 15 characters).
    explicit WorkerThread(std::string name, AtDestruction atDestruction = AtDestruction::Wait);
    // Drops a result not delivered yet, then waits for or abandons the work.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs work() on a new thread and then done(result) (done() for work without a result) on
    // the thread that made this object, unless it is gone by then. False, and nothing runs,
    // while earlier work or its done is still pending.
    template <class Work, class Done> bool run(Work work, Done done);
    // From start until done has run.
    bool busy() const { return busy_->load(); }
    // Waits for the running work; its done still comes later, through the event loop.
    void wait();
    // From inside the work: hands something to the owner's thread ahead of done (progress).
    bool post(std::function<void()> work) const { return relay_.post(std::move(work)); }

private:
    // job runs on the worker and gives what is to run on the owner's thread.
    bool start(std::function<std::function<void()>()> job);

    std::string name_;
    AtDestruction atDestruction_;
    MainThreadRelay relay_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

template <class Work, class Done> bool WorkerThread::run(Work work, Done done)
{
    return start([work = std::move(work), done = std::move(done)]() mutable -> std::function<void()> {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            return [done = std::move(done)]() mutable { done(); };
        } else {
            return [done = std::move(done), result = work()]() mutable { done(std::move(result)); };
        }
    });
}

} // namespace vantry::platform
