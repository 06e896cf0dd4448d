// Takes the viewer's pictures for the documentation: the window showing live video of a
// camera with pan-tilt-zoom during a motion event while recording, and the connect dialog.
// The video comes from a small stream server inside this program (a moving test pattern
// encoded with our encoder), so no station is needed.
//
// usage: vyremote_screenshots OUTPUT_FOLDER
#include "codec/vx_encoder.h"
#include "platform/listen_socket.h"
#include "common/stream_protocol.h"
#include "viewer/viewer_session.h"
#include "viewer_ui/connect_dialog.h"
#include "viewer_ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vantry;

namespace {

// Frame size in pixels. A 4:2:0 picture of this size takes 352*288*3/2 = 152064 bytes.
constexpr int kWidth = 352;
constexpr int kHeight = 288;

// Serves one viewer: answers its requests and streams frames until stop.
class DemoServer {
public:
    // Listens on the loopback address with a backlog of one, and keeps the port from the result
    // for port(). The serving thread is started last, after listen_ and port_ are set, because run
    // reads listen_.
    DemoServer()
    {
        platform::ListenRequest request;
        request.address = "127.0.0.1";
        request.backlog = 1;
        platform::ListenResult listening = platform::listenTcp(request);
        if (!listening)
            std::fprintf(stderr, "vyremote_screenshots: cannot serve the demo camera: %s\n",
                         platform::describeSocketFailure(listening.failedCall, listening.error).c_str());
        listen_ = std::move(listening.socket);
        port_ = listening.port;
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ ends the waits in run, which poll in steps of 100 ms, so join returns once the
    // thread has seen the flag.
    ~DemoServer()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    // Each message is stamped with the current time in seconds. MSG_NOSIGNAL makes a write to a
    // closed peer return an error instead of raising SIGPIPE, and the result of the write is
    // ignored.
    void send(int fd, uint32_t code, std::span<const uint8_t> payload = {})
    {
        const auto bytes = stream::encodeMessage(code, static_cast<uint32_t>(::time(nullptr)), payload);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Waits for a single viewer, greets it, then answers its requests and, after CMD_START_STREAM,
    // sends one encoded frame per pass until stop_ is set or the viewer goes away.
    void run()
    {
        pollfd p { listen_.get(), POLLIN, 0 };
        // Polls the listening socket every 100 ms so that a stop request is noticed even when no
        // viewer connects.
        while (!stop_ && ::poll(&p, 1, 100) <= 0) {}
        if (stop_)
            return;
        // Only one connection is ever accepted. A failed accept ends the thread without serving
        // anyone.
        const platform::UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            return;
        const int fd = connection.get();
        send(fd, stream::MSG_HELLO, stream::encodeU32(stream::kServerWordCameraStatus));
        codec::VxEncoderParams params;
        params.width = kWidth;
        params.height = kHeight;
        params.quantiser = 4;
        params.keyFrameInterval = 30;
        params.searchMode = codec::kVxSearchDiamond;
        codec::vx_encoder_open(&params);
        // picture holds the Y, U and V planes one after another. output is given twice the luma
        // size as room for one encoded frame.
        std::vector<uint8_t> picture(kWidth * kHeight * 3 / 2);
        std::vector<uint8_t> output(kWidth * kHeight * 2);
        stream::RequestParser parser;
        bool streaming = false;
        int frame = 0;
        // Each pass waits up to 100 ms for requests before encoding. With no requests arriving,
        // that gives roughly 10 frames a second.
        while (!stop_) {
            pollfd r { fd, POLLIN, 0 };
            if (::poll(&r, 1, 100) > 0) {
                uint8_t buffer[1024];
                // A closed connection or a read error (got <= 0) ends serving.
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                std::vector<stream::Request> requests;
                // The parser is declared outside the loop, so its state carries from one read to
                // the next. Each feed fills requests from this chunk.
                parser.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(got)), requests);
                for (const auto& request : requests) {
                    switch (request.code) {
                    case stream::CMD_SELECT_CAMERA:
                        send(fd, stream::MSG_CAMERA_OK);
                        break;
                    case stream::CMD_ASK_PASSWORD:
                        send(fd, stream::MSG_PASSWORD_NEEDED, stream::encodeU32(0));
                        break;
                    case stream::CMD_SET_OPTIONS:
                        send(fd, stream::MSG_OPTIONS_OK);
                        break;
                    case stream::CMD_GET_CAMERA_STATUS:
                        send(fd, stream::MSG_CAMERA_STATUS, stream::encodeU32(7));
                        break;
                    case stream::CMD_EVENT_ONLY:
                        send(fd, stream::MSG_EVENT_ONLY_OK);
                        break;
                    case stream::CMD_GET_INFO:
                        send(fd, stream::MSG_VIDEO_FORMAT, stream::encodeVideoFormat(stream::makeVx01Format(kWidth, kHeight)));
                        send(fd, stream::MSG_SITE_NAME, stream::encodeText("Harbour Office"));
                        send(fd, stream::MSG_CAMERA_NAME, stream::encodeText("Loading Bay"));
                        break;
                    // Starting the stream also reports an event as on, which is what puts the
                    // window into the motion-event state.
                    case stream::CMD_START_STREAM:
                        streaming = true;
                        send(fd, stream::MSG_EVENT_ON);
                        break;
                    // The request is consumed by the next vx_encode and cleared right after it.
                    case stream::CMD_KEY_FRAME:
                        params.keyFrameRequest = 1;
                        break;
                    default:
                        break;
                    }
                }
            }
            if (!streaming)
                continue;
            paint(picture, frame++);
            codec::VxFramePlanes in;
            in.y = picture.data();
            // U starts after the 101376 luma bytes, and V starts 25344 bytes after U. The layout
            // matches paint.
            in.u = in.y + kWidth * kHeight;
            in.v = in.u + kWidth * kHeight / 4;
            in.stride = kWidth;
            // A result of zero or less sends nothing. keyFlag, set by the encoder, picks between a
            // key frame and a delta frame message.
            const int bytes = codec::vx_encode(&params, &in, output.data(), output.size());
            params.keyFrameRequest = 0;
            if (bytes > 0)
                send(fd, params.keyFlag ? stream::MSG_KEY_FRAME : stream::MSG_DELTA_FRAME,
                     std::span<const uint8_t>(output.data(), static_cast<size_t>(bytes)));
        }
        codec::vx_encoder_close(&params);
    }
    // A sky, a ground and a moving box: something a camera might see.
    static void paint(std::vector<uint8_t>& planes, int frame)
    {
        uint8_t* y = planes.data();
        uint8_t* u = y + kWidth * kHeight;
        uint8_t* v = u + kWidth * kHeight / 4;
        // The box starts at x = 40 + (frame*6) % 232, so it spans 40..271 and its 64-pixel width
        // stays inside the 352 columns. For example, frame 39 gives 234 % 232 = 2, so x = 42.
        const int boxX = 40 + (frame * 6) % (kWidth - 120);
        for (int row = 0; row < kHeight; ++row) {
            for (int col = 0; col < kWidth; ++col) {
                // The top 2/5 of the rows (115) are sky, brightening from 150 to 178 as row/4
                // grows. The ground gets a diagonal texture from (col+row) % 23.
                const bool sky = row < kHeight * 2 / 5;
                const bool box = col >= boxX && col < boxX + 64 && row >= 150 && row < 230;
                y[row * kWidth + col] = static_cast<uint8_t>(box ? 200 : sky ? 150 + row / 4 : 70 + (col + row) % 23);
            }
        }
        // The chroma planes are half size in both directions, so coordinates are doubled before
        // they are tested against the luma box.
        for (int row = 0; row < kHeight / 2; ++row) {
            for (int col = 0; col < kWidth / 2; ++col) {
                const bool sky = row < kHeight / 5;
                const bool box = col * 2 >= boxX && col * 2 < boxX + 64 && row * 2 >= 150 && row * 2 < 230;
                u[row * kWidth / 2 + col] = static_cast<uint8_t>(box ? 90 : sky ? 160 : 110);
                v[row * kWidth / 2 + col] = static_cast<uint8_t>(box ? 200 : sky ? 110 : 120);
            }
        }
    }

    platform::UniqueFd listen_;
    uint16_t port_ = 0;
    std::thread thread_;
    // Written by the destructor on the main thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_ { false };
};

// Under X11 ("xcb") the window is captured from the screen by its window id. If that is not
// possible or gives nothing, the widget paints itself into the picture instead.
bool saveWindow(QWidget& widget, const QString& path)
{
    QPixmap shot;
    if (QScreen* screen = widget.screen(); screen && QGuiApplication::platformName() == "xcb")
        shot = screen->grabWindow(widget.winId());
    if (shot.isNull())
        shot = widget.grab();
    const bool ok = shot.save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "could not save", qPrintable(path));
    return ok;
}

// Keeps the event loop running for ms milliseconds, so painting, timers and the stream are handled
// meanwhile.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char** argv)
{
    // Created before the argument check, since applicationDirPath below needs the application
    // object.
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    const QString data = output + "/viewer-screenshot-data";
    // The viewer's data folder lives under the output folder. It is emptied before the run and
    // removed again at the end, so every run starts from the same state.
    QDir(data).removeRecursively();

    viewer::ViewerSession session(
        viewer::ViewerPaths { QCoreApplication::applicationDirPath().toStdString(), data.toStdString() });
    session.start();
    // The same 300 MB minimum is given both to the settings and to the recorder.
    session.settings().minFreeSpaceMb = 300;
    session.link().recorder().setMinFreeSpace(300);
    viewer_ui::MainWindow window(session);
    window.show();
    settle(300);

    // Declared after the window, so the server is destroyed first when main returns. Its
    // destructor stops and joins the serving thread.
    DemoServer server;
    if (!window.connectDirect("127.0.0.1", server.port(), 0)) {
        std::fprintf(stderr, "could not connect to the demo stream\n");
        return 1;
    }
    // Recording is allowed before the wait, so the live picture shows recording. 2.5 s at about 10
    // frames a second is roughly 25 frames.
    session.setRecordAllowed(true);
    settle(2500);
    bool ok = saveWindow(window, output + "/vyremote-live.png");

    // Example entries are filled in so that the dialog's history list has something to show.
    session.settings().history = { "192.168.1.20:81", "station.example.lan:8081", "HARBOUR-OFFICE" };
    viewer_ui::ConnectDialog dialog(session.settings(), &window);
    dialog.show();
    settle(400);
    // ok stays true only if both pictures were saved, and that decides the exit code.
    ok &= saveWindow(dialog, output + "/vyremote-connect.png");
    dialog.close();

    session.shutdown();
    QDir(data).removeRecursively();
    return ok ? 0 : 1;
}
