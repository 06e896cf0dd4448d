#include "platform/main_thread_relay.h"

#include <QMetaObject>
#include <QObject>

#include <pthread.h>

#include <mutex>

namespace vantry::platform {

namespace detail {

struct RelayState {
    std::mutex mutex;
    // Lives on the relay's thread; its queued calls carry the work there.
    std::unique_ptr<QObject> target = std::make_unique<QObject>();
    bool open = true; // changed on the relay's thread only, under the mutex
};

} // namespace detail

bool MainThreadRelay::Sender::post(std::function<void()> work) const
{
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->open)
        return false;
    // The check runs again on arrival: work queued before a close never runs after it.
    QMetaObject::invokeMethod(
        state_->target.get(),
        [state = state_, work = std::move(work)] {
            bool open = false;
            {
                std::lock_guard arrivalLock(state->mutex);
                open = state->open;
            }
            if (open)
                work();
        },
        Qt::QueuedConnection);
    return true;
}

MainThreadRelay::MainThreadRelay()
    : state_(std::make_shared<detail::RelayState>())
{
}

MainThreadRelay::~MainThreadRelay()
{
    close();
}

void MainThreadRelay::close()
{
    std::unique_ptr<QObject> target;
    {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
        target = std::move(state_->target);
    }
    // Deleting the target takes the calls still queued for it along; it is deleted on its own
    // thread, outside the lock, as Qt wants.
}

WorkerThread::WorkerThread(std::string name, AtDestruction atDestruction)
    : name_(std::move(name))
    , atDestruction_(atDestruction)
{
}

WorkerThread::~WorkerThread()
{
    relay_.close();
    if (!thread_.joinable())
        return;
    if (atDestruction_ == AtDestruction::Wait)
        thread_.join();
    else
        thread_.detach();
}

void WorkerThread::wait()
{
    if (thread_.joinable())
        thread_.join();
}

bool WorkerThread::start(std::function<std::function<void()>()> job)
{
    bool expected = false;
    if (!busy_->compare_exchange_strong(expected, true))
        return false;
    // The previous work has delivered its done, so its thread is ending or has ended.
    if (thread_.joinable())
        thread_.join();
    thread_ = std::thread([name = name_.substr(0, 15), sender = relay_.sender(), busy = busy_, job = std::move(job)] {
        if (!name.empty())
            pthread_setname_np(pthread_self(), name.c_str());
        std::function<void()> done = job();
        sender.post([busy, done = std::move(done)] {
            busy->store(false);
            if (done)
                done();
        });
    });
    return true;
}

} // namespace vantry::platform
