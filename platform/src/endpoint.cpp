/*
 * Gives each program a message endpoint: a listening Unix socket in the private runtime folder,
 * named after a random handle and published only once it listens, plus class and title marker
 * files that let other programs find it. A reader thread polls an eventfd, the listener and the
 * accepted connections, decodes frames into Incoming items and posts each as a Qt event to the
 * endpoint's receiver. Sent items also enter a process-wide SentQueue that
 * serveWaitingSentMessages drains outside the Qt event queue; the item's taken flag lets only the
 * first of the two paths deliver it. A completion then writes a reply frame, or shuts the sender's
 * socket down when nothing handled the message. A process-wide registry maps handles to this
 * process's live endpoints and is guarded by one mutex that create, postLocal, lookups and the
 * destructor share.
 */
#include "platform/endpoint.h"

#include "endpoint_internal.h"
#include "platform/folders.h"
#include "window_directory.h"

#include <QCoreApplication>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace vantry::platform {

using namespace detail;

namespace {

// Like the system queue these stand for: beyond this many undelivered posted messages the
// reader stops reading, the senders' socket buffers fill and posting fails after its wait.
constexpr int kMaxQueuedMessages = 10000;
constexpr std::size_t kMaxConnections = 256;
constexpr int kReplyWriteTimeoutMs = 1000;

// Draws uniformly from 1..wire::kMaxHandle; the mutex guards the one static generator shared by
// all callers.
WindowHandle randomHandle()
{
    static std::mutex mutex;
    static std::mt19937 generator { std::random_device {}() };
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<WindowHandle> distribution(1, wire::kMaxHandle);
    return distribution(generator);
}

// Eight zero-padded lowercase hex digits: handle 0x1A2B gives "00001a2b"; the buffer holds the
// eight digits and the terminator.
std::string hexHandle(WindowHandle handle)
{
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08x", handle);
    return text;
}

// Only the name matters, so the descriptor is closed at once. O_EXCL with O_NOFOLLOW fails on any
// existing file or link of that name, and errno is left from open for the caller to report.
bool createMarker(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd.valid();
}

} // namespace

namespace detail {

// Registered on first use and then reused, so every delivery event of the process has the same
// type number.
int deliveryEventType()
{
    static const int type = QEvent::registerEventType();
    return type;
}

// False before a QCoreApplication exists, so create refuses to run without one.
bool isMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

SentQueue& sentQueue()
{
    static SentQueue queue;
    return queue;
}

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Endpoints are appended in creation order, so this is the oldest endpoint still alive, or
// kNoWindow when there is none.
WindowHandle primarySender()
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.endpoints.empty() ? kNoWindow : reg.endpoints.front()->handle;
}

// The signal is cleared before the queue is drained, so an item pushed after the last pop is not
// covered by this clear.
void serveWaitingSentMessages()
{
    SentQueue& queue = sentQueue();
    queue.clearSignal();
    while (std::shared_ptr<Incoming> item = queue.pop()) {
        Endpoint::Impl* target = nullptr;
        {
            Registry& reg = registry();
            std::lock_guard lock(reg.mutex);
            target = reg.find(item->target);
        }
        // The target is looked up under the registry lock but delivered after the lock is
        // released; holding it through the handler would deadlock a handler that calls postLocal.
        // An item whose endpoint has gone is completed as unhandled, which shuts its sender's
        // socket.
        if (target != nullptr)
            target->deliver(item);
        else if (!item->taken.exchange(true) && item->complete)
            item->complete(0, false);
    }
}

} // namespace detail

// Sent items enter the sent queue as well as the Qt event queue; posted ones only raise the count
// that throttles the reader.
void Endpoint::Impl::enqueue(std::shared_ptr<Incoming> item)
{
    item->target = handle;
    if (item->message.delivery == Delivery::Sent)
        sentQueue().push(item);
    else
        queuedPosted.fetch_add(1);
    QCoreApplication::postEvent(receiver.get(), new DeliveryEvent(std::move(item)));
}

// A missing handler, or one that throws, gives 0, and that 0 is what a waiting sender receives;
// the exception goes no further.
std::int32_t Endpoint::Impl::callHandler(const Message& message)
{
    if (!handler)
        return 0;
    try {
        return handler(message);
    } catch (...) {
        return 0;
    }
}

// The item can arrive both as a Qt event and through serveWaitingSentMessages; the first caller
// wins. Lowering queuedPosted lets the reader poll connections again once the count is below
// kMaxQueuedMessages.
void Endpoint::Impl::deliver(const std::shared_ptr<Incoming>& item)
{
    if (item->taken.exchange(true))
        return;
    if (item->message.delivery == Delivery::Sent)
        sentQueue().remove(item.get());
    else
        queuedPosted.fetch_sub(1);
    const std::int32_t result = callHandler(item->message);
    if (item->complete)
        item->complete(result, true);
}

// On the wire a copy-data frame carries its type word in wParam. Here it becomes kMsgCopyData with
// wParam set to the sender's handle, as Message describes. A Reply frame arriving here returns
// false, and the caller drops the connection.
bool Endpoint::Impl::acceptFrame(wire::Frame&& frame, const std::shared_ptr<InboundSocket>& socket)
{
    auto item = std::make_shared<Incoming>();
    Message& message = item->message;
    message.sender = frame.sender;
    switch (frame.kind) {
    case wire::FrameKind::Post:
        message.msg = frame.msg;
        message.wParam = frame.wParam;
        message.lParam = frame.lParam;
        message.delivery = Delivery::Posted;
        break;
    case wire::FrameKind::Send:
        message.msg = frame.msg;
        message.wParam = frame.wParam;
        message.lParam = frame.lParam;
        message.delivery = Delivery::Sent;
        break;
    case wire::FrameKind::CopyData:
        message.msg = kMsgCopyData;
        message.wParam = frame.sender;
        message.lParam = 0;
        message.copyDataType = frame.wParam;
        message.copyData = std::move(frame.data);
        message.delivery = Delivery::Sent;
        break;
    case wire::FrameKind::Reply:
        return false; // only senders read replies
    }
    if (message.delivery == Delivery::Sent) {
        const std::uint32_t sequence = frame.sequence;
        const WindowHandle self = handle;
        // The completion holds the socket by shared_ptr, so it can still answer after the reader
        // has erased the connection. writeMutex keeps writes to one socket from interleaving.
        item->complete = [socket, sequence, self](std::int32_t result, bool handled) {
            std::lock_guard lock(socket->writeMutex);
            if (!handled) {
                // Let the sender fail at once instead of waiting out its timeout.
                ::shutdown(socket->fd.get(), SHUT_RDWR);
                return;
            }
            wire::Frame reply;
            reply.kind = wire::FrameKind::Reply;
            reply.sequence = sequence;
            reply.sender = self;
            reply.lParam = result;
            const std::vector<std::uint8_t> bytes = wire::encodeFrame(reply);
            // The deadline is kReplyWriteTimeoutMs, so a sender that stops reading holds the
            // delivering thread for at most about a second.
            detail::writeAll(socket->fd.get(), bytes.data(), bytes.size(),
                             Clock::now() + std::chrono::milliseconds(kReplyWriteTimeoutMs));
        };
    }
    enqueue(std::move(item));
    return true;
}

// Returns false to drop the connection: the peer closed (recv gives 0), a read error other than
// EAGAIN, an invalid or Reply frame, or an exception while assembling. EAGAIN means the socket is
// drained, and the connection is kept.
bool Endpoint::Impl::serviceConnection(Connection& connection, std::vector<std::uint8_t>& buffer)
{
    // A bounded number of reads per round keeps one busy sender from starving the others.
    for (int round = 0; round < 16; ++round) {
        const ssize_t count = ::recv(connection.socket->fd.get(), buffer.data(), buffer.size(), 0);
        if (count == 0)
            return false;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        try {
            connection.assembler.append(buffer.data(), static_cast<std::size_t>(count));
            wire::Frame frame;
            for (;;) {
                const wire::DecodeStatus status = connection.assembler.next(frame);
                if (status == wire::DecodeStatus::NeedMore)
                    break;
                if (status == wire::DecodeStatus::Invalid)
                    return false;
                if (!acceptFrame(std::move(frame), connection.socket))
                    return false;
                // The moved-from frame is reset so the next decode starts from an empty record.
                frame = wire::Frame();
            }
        } catch (...) {
            return false;
        }
    }
    return true;
}

// Accepts until the listener would block. When descriptors or memory run out, it waits 50 ms and
// returns, because poll would report the listener ready again at once.
void Endpoint::Impl::acceptConnections(std::vector<std::unique_ptr<Connection>>& connections)
{
    for (;;) {
        const int accepted = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // do not spin
            return;
        }
        UniqueFd fd(accepted);
        // The folder is private already; refusing other users here costs nothing.
        ucred credentials {};
        socklen_t length = sizeof credentials;
        // A peer of another user, or one past kMaxConnections, is closed when the UniqueFd goes
        // out of scope at continue.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid())
            continue;
        if (connections.size() >= kMaxConnections)
            continue;
        auto connection = std::make_unique<Connection>();
        connection->socket = std::make_shared<InboundSocket>();
        connection->socket->fd = std::move(fd);
        connections.push_back(std::move(connection));
    }
}

// In the poll set, index 0 is the wake eventfd, 1 is the listener and 2 onward are the connections
// in vector order. While throttled, connections are left out and poll wakes every 20 ms to check
// the posted count again.
void Endpoint::Impl::readerLoop()
{
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping.load()) {
        const bool throttled = queuedPosted.load() >= kMaxQueuedMessages;
        fds.clear();
        fds.push_back({ wakeFd.get(), POLLIN, 0 });
        fds.push_back({ listenFd.get(), POLLIN, 0 });
        if (!throttled) {
            for (const auto& connection : connections)
                fds.push_back({ connection->socket->fd.get(), POLLIN, 0 });
        }
        const int ready = ::poll(fds.data(), fds.size(), throttled ? 20 : -1);
        if (ready < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(wakeFd.get(), &count, sizeof count);
        }
        // This check comes after the eventfd is drained, so the destructor's wake write ends the
        // loop.
        if (stopping.load())
            break;
        if (!throttled) {
            // Back to front so that erasing keeps the remaining indexes valid.
            for (std::size_t i = connections.size(); i-- > 0;) {
                if (fds[i + 2].revents == 0)
                    continue;
                if (!serviceConnection(*connections[i], buffer))
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Accepting comes after servicing because new connections are appended, and their indexes
        // must not shift against this round's fds.
        if (fds[1].revents != 0)
            acceptConnections(connections);
    }
}

// Stopping is set and the endpoint unregistered under the registry lock, which postLocal also
// takes. The markers go next, so finders stop seeing it. The reader is woken and joined before the
// listener closes. Sent items still queued for this handle are completed as unhandled, and only
// then is the receiver dropped.
Endpoint::Impl::~Impl()
{
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        stopping.store(true);
        reg.endpoints.erase(std::remove(reg.endpoints.begin(), reg.endpoints.end(), this), reg.endpoints.end());
    }
    if (!classMarker.empty())
        ::unlink(classMarker.c_str());
    {
        std::lock_guard lock(titleMutex);
        if (!titleMarker.empty())
            ::unlink(titleMarker.c_str());
    }
    if (reader.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
        reader.join();
    }
    listenFd.reset();
    if (!socketFile.empty())
        ::unlink(socketFile.c_str());
    for (const auto& item : sentQueue().takeFor(handle)) {
        if (!item->taken.exchange(true) && item->complete)
            item->complete(0, false);
    }
    receiver.reset(); // drops the deliveries still queued for it
}

Endpoint::Endpoint(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Endpoint::~Endpoint() = default;

// Must run on the Qt main thread; stale entries in the folder are swept first. Up to 32 random
// handles are tried, and one whose final socket name exists, or that loses the rename, is skipped.
std::unique_ptr<Endpoint> Endpoint::create(std::string_view className, std::string_view title, Handler handler,
                                           std::string* error)
{
    auto fail = [error](const std::string& reason) -> std::unique_ptr<Endpoint> {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    };
    if (!isMainThread())
        return fail("message endpoint needs a QCoreApplication and must be created on its thread");
    if (!detail::isValidClassName(className))
        return fail("invalid window class name");
    const std::string folder = runtimeFolder();
    if (folder.empty())
        return fail("no private runtime folder");
    detail::sweepStale(folder);

    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->className = std::string(className);
    impl->handler = std::move(handler);
    for (int attempt = 0; attempt < 32 && impl->handle == kNoWindow; ++attempt) {
        const WindowHandle candidate = randomHandle();
        const std::string finalPath = detail::socketPath(folder, candidate);
        const std::string temporaryPath = folder + "/tmp-ep-" + hexHandle(candidate);
        // All candidates are eight hex digits long, so a path that does not fit now never will,
        // and create gives up.
        if (!detail::fitsSocketAddress(temporaryPath))
            return fail("runtime folder path too long for a socket: " + folder);
        struct stat existing {};
        if (::lstat(finalPath.c_str(), &existing) == 0)
            continue;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return fail(std::string("socket: ") + std::strerror(errno));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, temporaryPath.c_str(), temporaryPath.size() + 1);
        ::unlink(temporaryPath.c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail(std::string("bind: ") + std::strerror(errno));
        if (::listen(fd.get(), 64) != 0) {
            const int listenError = errno;
            ::unlink(temporaryPath.c_str());
            return fail(std::string("listen: ") + std::strerror(listenError));
        }
        // Published under its final name only once it listens, so that a socket without a
        // listener always means a program that died.
        if (::renameat2(AT_FDCWD, temporaryPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
            const int renameError = errno;
            ::unlink(temporaryPath.c_str());
            // RENAME_NOREPLACE gives EEXIST instead of replacing a socket another program
            // published under the same handle meanwhile; the next candidate is then tried.
            if (renameError == EEXIST)
                continue;
            return fail(std::string("rename: ") + std::strerror(renameError));
        }
        impl->handle = candidate;
        impl->socketFile = finalPath;
        impl->listenFd = std::move(fd);
    }
    if (impl->handle == kNoWindow)
        return fail("no free endpoint id");
    // Written only by the destructor, to wake the reader's poll.
    impl->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wakeFd.valid())
        return fail(std::string("eventfd: ") + std::strerror(errno));
    impl->receiver = std::make_unique<Impl::Receiver>(*impl);

    impl->classMarker = detail::classMarkerPath(folder, className, impl->handle);
    if (!createMarker(impl->classMarker)) {
        const std::string reason = std::string("class marker: ") + std::strerror(errno);
        // Cleared so that the destructor, which runs when impl is dropped, does not unlink a
        // marker that may belong to another endpoint.
        impl->classMarker.clear();
        return fail(reason);
    }
    impl->title = std::string(title);
    impl->titleMarker = detail::titleMarkerPath(folder, title, impl->handle);
    // An empty marker path means no title marker is made.
    if (!impl->titleMarker.empty() && !createMarker(impl->titleMarker)) {
        const std::string reason = std::string("title marker: ") + std::strerror(errno);
        impl->titleMarker.clear();
        return fail(reason);
    }
    {
        // Registration comes after every file exists, and the thread starts last. Its raw pointer
        // stays valid because the destructor joins it before the Impl is freed.
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.endpoints.push_back(impl.get());
    }
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] { raw->readerLoop(); });
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

WindowHandle Endpoint::handle() const
{
    return impl_->handle;
}

std::string Endpoint::className() const
{
    return impl_->className;
}

std::string Endpoint::title() const
{
    std::lock_guard lock(impl_->titleMutex);
    return impl_->title;
}

// The old marker goes before the new one is made, so for a moment there is none. On failure the
// new title is kept without a marker.
bool Endpoint::setTitle(std::string_view title)
{
    std::lock_guard lock(impl_->titleMutex);
    if (!impl_->titleMarker.empty())
        ::unlink(impl_->titleMarker.c_str());
    impl_->title = std::string(title);
    impl_->titleMarker = detail::titleMarkerPath(impl_->folder, title, impl_->handle);
    // An empty marker path counts as success only for an empty title.
    if (impl_->titleMarker.empty())
        return title.empty();
    if (!createMarker(impl_->titleMarker)) {
        impl_->titleMarker.clear();
        return false;
    }
    return true;
}

bool Endpoint::postLocal(std::uint32_t msg, std::uint32_t wParam, std::int32_t lParam)
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // stopping is read under the registry lock, the same lock under which the destructor sets it.
    if (impl_->stopping.load())
        return false;
    auto item = std::make_shared<Incoming>();
    item->message.msg = msg;
    item->message.wParam = wParam;
    item->message.lParam = lParam;
    item->message.sender = impl_->handle;
    item->message.delivery = Delivery::Posted;
    impl_->enqueue(std::move(item));
    return true;
}

// ---------------------------------------------------------------------------------------
// Finding and messaging endpoints

WindowHandle findWindow(std::string_view className)
{
    // Invalid class names give kNoWindow without reading the folder.
    if (!detail::isValidClassName(className))
        return kNoWindow;
    return detail::findByMarker(runtimeFolder(), detail::classMarkerPrefix(className));
}

WindowHandle findWindowByTitle(std::string_view title)
{
    // Titles outside 1..kMaxTitleBytes bytes are refused without a search.
    if (title.empty() || title.size() > detail::kMaxTitleBytes)
        return kNoWindow;
    return detail::findByMarker(runtimeFolder(), detail::titleMarkerPrefix(title));
}

// Handles of this process are answered from the registry; any other handle is probed in the
// runtime folder, and only Liveness::Alive counts.
bool isWindow(WindowHandle handle)
{
    if (handle == kNoWindow || handle > wire::kMaxHandle)
        return false;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (reg.find(handle) != nullptr)
            return true;
    }
    return detail::probe(runtimeFolder(), handle) == detail::Liveness::Alive;
}

} // namespace vantry::platform
