// Test peers for the viewer: a scripted stream server on loopback that the test drives message
// by message, pictures made by our own encoder, and a collector of the link's notices.
#pragma once

#include "codec/vx_encoder.h"
#include "common/stream_protocol.h"
#include "platform/byte_order.h"
#include "viewer/remote_link.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantry::viewer::test {

using namespace std::chrono_literals;

using vantry::test::waitFor;

// One listening socket on 127.0.0.1; connections are accepted and served one at a time by
// the test's own calls.
class ScriptedServer {
public:
    // Binding port 0 lets the kernel choose a free port, which is then read back with getsockname
    // into port_, so tests hand the viewer port() rather than a fixed number. The results of
    // socket, setsockopt, bind and listen are not checked; a failure shows up later as a wrong
    // port or an accept that returns false.
    explicit ScriptedServer(uint16_t port = 0)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The client is closed before the listener; listen_ is -1 after stopListening, so that socket
    // is not closed a second time.
    ~ScriptedServer()
    {
        closeClient();
        if (listen_ >= 0)
            ::close(listen_);
    }
    uint16_t port() const { return port_; }
    // Later connection attempts to port_ are refused. Setting listen_ to -1 keeps the destructor
    // from closing the descriptor again, and poll ignores a negative descriptor, so a later accept
    // waits out its whole limit and returns false.
    void stopListening()
    {
        ::close(listen_);
        listen_ = -1;
    }

    // Accepts the next viewer; false when none came in time.
    bool accept(std::chrono::milliseconds limit = 5000ms)
    {
        // One viewer at a time: any earlier client is dropped before waiting for the next.
        closeClient();
        pollfd p { listen_, POLLIN, 0 };
        // poll returns 0 on timeout and -1 on error, and both count as no viewer. The limit is
        // narrowed to int milliseconds, as poll takes.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return false;
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // The parser and the queue are emptied so that half a request or unread requests of the
        // previous connection cannot surface as requests of the new one.
        parser_.reset();
        pending_.clear();
        return client_ >= 0;
    }
    void closeClient()
    {
        if (client_ >= 0)
            ::close(client_);
        client_ = -1;
    }

    // send may take only part of the buffer, so the loop advances by what was sent. MSG_NOSIGNAL
    // turns a peer that has gone into an error return instead of SIGPIPE ending the test process;
    // on such an error the rest is dropped without notice.
    void sendRaw(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }
    // Each message is framed by encodeMessage with the given code, the time value and the payload;
    // the default time is used unless a caller such as the frame loop passes its own.
    void send(uint32_t code, std::span<const uint8_t> payload = {}, uint32_t time = 1700000000)
    {
        sendRaw(stream::encodeMessage(code, time, payload));
    }
    void sendU32(uint32_t code, uint32_t value) { send(code, stream::encodeU32(value)); }
    void sendText(uint32_t code, std::string_view text) { send(code, stream::encodeText(text)); }

    // The next request the viewer sent; nullopt when none came in time or the viewer closed.
    std::optional<stream::Request> next(std::chrono::milliseconds limit = 5000ms)
    {
        // Requests parsed by earlier reads are served first, and the socket is read only when none
        // is queued. The time left is recomputed each round so that several partial reads share
        // one deadline: with the 5000 ms default and a first read after 1200 ms, the next poll
        // waits at most 3800 ms.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p { client_, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            uint8_t buffer[4096];
            // One recv may hold part of a request or several requests; the parser keeps incomplete
            // bytes between feeds and appends every request it completes.
            const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
            // 0 means the viewer closed the connection and a negative value is an error; both end
            // the wait with no request.
            if (got <= 0)
                return std::nullopt;
            std::vector<stream::Request> requests;
            parser_.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(got)), requests);
            pending_.insert(pending_.end(), requests.begin(), requests.end());
        }
        // Requests are handed out in the order the viewer sent them.
        stream::Request request = pending_.front();
        pending_.erase(pending_.begin());
        return request;
    }
    // The next request must carry code (and, when given, the u32 value).
    void expect(uint32_t code, std::optional<uint32_t> value = std::nullopt)
    {
        // An ASSERT inside this void helper ends only the helper, not the calling test, so a
        // handshake goes on to its next expect after a mismatch and fails again there.
        const auto request = next();
        ASSERT_TRUE(request.has_value()) << "no request, expected " << stream::requestName(code);
        ASSERT_EQ(request->code, code) << stream::requestName(request->code) << " instead of " << stream::requestName(code);
        if (value) {
            // A u32 value travels as exactly four little-endian bytes; other sizes fail before the
            // value is read.
            ASSERT_EQ(request->payload.size(), 4u);
            EXPECT_EQ(platform::getLe32(request->payload.data()), *value);
        }
    }
    // True when the viewer closed the connection (read returns 0) within the time.
    bool viewerClosed(std::chrono::milliseconds limit = 5000ms)
    {
        // Polls in 50 ms slices until the deadline. Data that arrives is read and thrown away, and
        // only a recv result of 0 or an error counts as the viewer having closed.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p { client_, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

    // The whole exchange up to the stream: no password, server word with camera status.
    void handshake(int camera, int width, int height, uint32_t serverWord = stream::kServerWordCameraStatus,
                   uint32_t cameraStatus = 0)
    {
        // Each expect must match the viewer's next request in exactly this order, so a change to
        // the order of the viewer's requests breaks every test that uses this exchange. The
        // password step answers 0, the no-password case named above.
        expect(stream::CMD_EVENT_ONLY_QUIET);
        sendU32(stream::MSG_HELLO, serverWord);
        expect(stream::CMD_SELECT_CAMERA, static_cast<uint32_t>(camera));
        send(stream::MSG_CAMERA_OK);
        expect(stream::CMD_ASK_PASSWORD);
        sendU32(stream::MSG_PASSWORD_NEEDED, 0);
        expect(stream::CMD_SET_OPTIONS);
        send(stream::MSG_OPTIONS_OK);
        // The camera status request is expected only when serverWord carries the camera-status
        // bit; without it the viewer goes straight to the event-only request.
        if (serverWord & stream::kServerWordCameraStatus) {
            expect(stream::CMD_GET_CAMERA_STATUS);
            sendU32(stream::MSG_CAMERA_STATUS, cameraStatus);
        }
        expect(stream::CMD_EVENT_ONLY);
        send(stream::MSG_EVENT_ONLY_OK);
        expect(stream::CMD_GET_INFO);
        // The format, site name and camera name are sent without waiting between them, and only
        // then is the start request expected; the window test reads these two names back as the
        // title "Harbour - Gate".
        send(stream::MSG_VIDEO_FORMAT, stream::encodeVideoFormat(stream::makeVx01Format(width, height)));
        sendText(stream::MSG_SITE_NAME, "Harbour");
        sendText(stream::MSG_CAMERA_NAME, "Gate");
        expect(stream::CMD_START_STREAM);
    }

private:
    int listen_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    // Keeps bytes of a request cut across two reads until the rest arrives.
    stream::RequestParser parser_;
    // Parsed requests not yet handed out by next; a single read can fill it with several.
    std::vector<stream::Request> pending_;
};

// key records the encoder's key flag for that picture, so a caller can send it as a key or a delta
// frame.
struct EncodedPicture {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Pictures of a moving gradient, encoded by our encoder (a key frame every keyInterval).
inline std::vector<EncodedPicture> encodePictures(int width, int height, int count, int keyInterval = 10)
{
    codec::VxEncoderParams params;
    params.width = width;
    params.height = height;
    params.quantiser = 6;
    params.keyFrameInterval = keyInterval;
    // Zero search with a fixed quantiser of 6, with a key frame every keyInterval pictures.
    params.searchMode = codec::kVxSearchZero;
    EXPECT_EQ(codec::vx_encoder_open(&params), 0);
    // Planar 4:2:0 layout: width times height luma bytes, then two chroma planes of a quarter
    // each, 1.5 times the luma in all; 176 x 144 gives 25344 + 6336 + 6336 = 38016 bytes.
    std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2);
    std::vector<EncodedPicture> pictures;
    // Output room of twice the luma size for one encoded picture.
    std::vector<uint8_t> output(static_cast<size_t>(width) * height * 2);
    for (int n = 0; n < count; ++n) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                planes[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(16 + x * 180 / width + y * 30 / height + n);
        // Both chroma planes are set to 128, the neutral value, so the gradient is grey.
        std::memset(planes.data() + static_cast<size_t>(width) * height, 128, static_cast<size_t>(width) * height / 2);
        codec::VxFramePlanes in;
        in.y = planes.data();
        in.u = in.y + static_cast<size_t>(width) * height;
        in.v = in.u + static_cast<size_t>(width) * height / 4;
        in.stride = width;
        // vx_encode returns the number of bytes written and sets params.keyFlag for the picture it
        // has just encoded, so the flag is read right after the call.
        const int bytes = codec::vx_encode(&params, &in, output.data(), output.size());
        EXPECT_GT(bytes, 0);
        // Only the bytes written are copied, not the whole output buffer.
        pictures.push_back({ std::vector<uint8_t>(output.begin(), output.begin() + bytes), params.keyFlag != 0 });
    }
    codec::vx_encoder_close(&params);
    return pictures;
}

// The link's notices, collected from its threads.
class Notices {
public:
    // The returned observer captures this, so the Notices object must outlive every call the link
    // makes through it. The link calls it from its own threads, hence the lock.
    RemoteLink::Observer observer()
    {
        return [this](const LinkEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    // a and b act as wildcards when left empty; when given, the event's a or b must equal them.
    bool has(LinkNotice notice, std::optional<int> a = std::nullopt, std::optional<int> b = std::nullopt) const
    {
        std::lock_guard lock(mutex_);
        for (const LinkEvent& event : events_) {
            if (event.notice == notice && (!a || event.a == *a) && (!b || event.b == *b))
                return true;
        }
        return false;
    }
    // Polls has until the notice arrives or the limit runs out; notices already collected count
    // too, so clear first to wait for a new one.
    bool waitFor(LinkNotice notice, std::optional<int> a = std::nullopt, std::optional<int> b = std::nullopt,
                 std::chrono::milliseconds limit = 5000ms) const
    {
        return test::waitFor([&] { return has(notice, a, b); }, limit);
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    // Mutable so that the const has can lock it while the link's threads append.
    mutable std::mutex mutex_;
    std::vector<LinkEvent> events_;
};

} // namespace vantry::viewer::test
