// A real mosquitto broker for one test, on a free loopback port, with a password file and, when
// asked, a TLS listener whose certificate a certificate authority of the test's own signed; and
// a listening client (libmosquitto) that records what the broker delivers.
#pragma once

#include "test_support/child_process.h"
#include "test_support/free_port.h"
#include "test_support/temp_folder.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantry::test::mqtt {

// Starts a real mosquitto broker for a test and lets the test watch and feed it. TestCertificates
// runs openssl to make certificate files in a test folder. TestBroker writes a password file and a
// config into its folder, launches the broker as a child process and polls its ports until they
// accept connections. Listener connects through libmosquitto on its own network thread, subscribes
// after each connect and stores every delivered message under a mutex, while publishWithTool sends
// through the command-line client. The broker's password file and both kinds of client share kUser
// and kPassword.
inline constexpr const char* kUser = "station";
inline constexpr const char* kPassword = "s3cret pass";

inline bool portAcceptsConnections(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Certificates made with the openssl command: a CA, a server certificate it signed for
// localhost and 127.0.0.1, and a second CA that signed nothing of the broker's.
struct TestCertificates {
    std::string caFile;
    std::string otherCaFile;
    std::string certFile;
    std::string keyFile;
    bool made = false;

    explicit TestCertificates(const TempFolder& folder)
    {
        caFile = folder / "ca.crt";
        otherCaFile = folder / "other-ca.crt";
        certFile = folder / "server.crt";
        keyFile = folder / "server.key";
        const std::string dir = shellQuote(folder.path());
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(folder / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        // The folder is shell-quoted because this runs through a shell. Each step runs only if the
        // one before exited with 0, so made is true only when all four openssl commands succeeded.
        const std::string script = "cd " + dir + " && openssl req -x509" + ec
            + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Vantry Test CA' 2>/dev/null"
              " && openssl req -x509"
            + ec
            + " -keyout other-ca.key -out other-ca.crt -days 2 -subj '/CN=Somebody Else' 2>/dev/null"
              " && openssl req"
            + ec
            + " -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null"
              " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
              " -days 2 -extfile san.ext 2>/dev/null";
        made = runCommand(script) == 0;
    }
};

class TestBroker {
public:
    struct Options {
        bool anonymous = false;   // allow_anonymous
        bool persistence = false; // keep sessions and retained messages over a restart
        const TestCertificates* tls = nullptr;
    };

    // The ports are drawn before the config is written because the config names them; tlsPort_
    // stays 0 without certificates. The result of start() is ignored here, so callers check
    // running().
    TestBroker(const TempFolder& folder, Options options)
        : folder_(folder.path())
        , options_(options)
    {
        port_ = freePort();
        if (options.tls)
            tlsPort_ = freePort();
        const std::string passwords = folder_ + "/passwords";
        // The -c flag creates the file anew, so kUser is its only entry; the tool's exit status is
        // not checked.
        runCommand("mosquitto_passwd -b -c " + shellQuote(passwords) + " " + kUser + " " + shellQuote(kPassword)
                   + " >/dev/null 2>&1");
        std::ofstream config(folder_ + "/mosquitto.conf");
        // Run as the test's own user: files in the test's private folder stay readable.
        config << "user root\n"
               << "log_dest file " << folder_ << "/broker.log\n"
               << "log_type all\n"
               << "password_file " << passwords << "\n"
               << "allow_anonymous " << (options.anonymous ? "true" : "false") << "\n"
               << "persistence " << (options.persistence ? "true" : "false") << "\n"
               << "persistence_location " << folder_ << "/\n"
               << "listener " << port_ << " 127.0.0.1\n";
        // The certificate lines follow the second listener line, so they apply to that listener
        // and leave the plain one without TLS.
        if (options.tls)
            config << "listener " << tlsPort_ << " 127.0.0.1\n"
                   << "cafile " << options.tls->caFile << "\n"
                   << "certfile " << options.tls->certFile << "\n"
                   << "keyfile " << options.tls->keyFile << "\n";
        // Closed before start() so the broker reads the whole file.
        config.close();
        start();
    }

    ~TestBroker() { stop(); }

    // May be called again after stop() to restart with the same config and ports; with persistence
    // the broker reloads its saved state from the folder. Returns true once the plain port, and
    // the TLS port when set, accept connections. Returns false when the process exits first or
    // after 15 s of polling every 20 ms.
    bool start()
    {
        process_ =
            std::make_unique<ChildProcess>(std::vector<std::string> { "/usr/sbin/mosquitto", "-c", folder_ + "/mosquitto.conf" });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (portAcceptsConnections(port_) && (!options_.tls || portAcceptsConnections(tlsPort_)))
                return true;
            if (!process_->running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGTERM: a clean end, which saves the persistent state.
    void stop()
    {
        if (process_)
            process_->stop(SIGTERM, std::chrono::seconds(10));
        // Reset even when the process did not stop in time, so a later start() makes a new
        // ChildProcess.
        process_.reset();
    }

    // True only when a process exists, has started and its plain port answers at this moment.
    bool running() const { return process_ && process_->started() && portAcceptsConnections(port_); }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string log() const
    {
        std::ifstream in(folder_ + "/broker.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string folder_;
    Options options_;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A client that subscribes and records every message, reconnecting by itself when the broker
// goes away. With a persistent session the broker keeps what arrives while it is away.
class Listener {
public:
    struct Options {
        std::vector<std::string> patterns { "#" };
        bool persistentSession = false;
        std::string clientId;
    };

    // Without a given client id, the process id and a static counter make each id unique. A fixed
    // id lets a later Listener resume a persistent session, since clean_session is passed as the
    // inverse of persistentSession.
    Listener(uint16_t port, std::vector<std::string> patterns, bool persistentSession = false, std::string clientId = {})
        : options_ { std::move(patterns), persistentSession, std::move(clientId) }
    {
        mosquitto_lib_init();
        static int counter = 0;
        const std::string id = options_.clientId.empty()
            ? "test-listener-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)
            : options_.clientId;
        handle_ = mosquitto_new(id.c_str(), !options_.persistentSession, this);
        mosquitto_username_pw_set(handle_, kUser, kPassword);
        // Reconnects wait 1 s every time, with no growing backoff.
        mosquitto_reconnect_delay_set(handle_, 1, 1, false);
        // Subscribing from the connect callback subscribes again after every reconnect; a refused
        // connect (nonzero code) subscribes nothing.
        mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int code) {
            if (code != 0)
                return;
            auto* listener = static_cast<Listener*>(self);
            for (const std::string& pattern : listener->options_.patterns)
                mosquitto_subscribe(m, nullptr, pattern.c_str(), 1);
        });
        // Counts every subscribe acknowledgement, including those after a reconnect, so the count
        // can exceed the number of patterns.
        mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
            auto* listener = static_cast<Listener*>(self);
            std::lock_guard lock(listener->mutex_);
            ++listener->subscriptions_;
        });
        // Runs on the thread started by mosquitto_loop_start, hence the lock. The payload is
        // copied by its length, so empty or binary payloads keep every byte.
        mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* message) {
            auto* listener = static_cast<Listener*>(self);
            std::lock_guard lock(listener->mutex_);
            listener->received_.push_back(
                { message->topic,
                  std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
                  message->retain });
        });
        // The keepalive is 30 s and the result is not checked; the loop thread started next
        // carries all network traffic.
        mosquitto_connect(handle_, "127.0.0.1", port, 30);
        mosquitto_loop_start(handle_);
    }

    // Disconnects first so the loop thread can finish; the non-forced loop_stop waits for it
    // before the handle is destroyed.
    ~Listener()
    {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }

    // True once every pattern is subscribed.
    bool ready() const
    {
        std::lock_guard lock(mutex_);
        return subscriptions_ >= static_cast<int>(options_.patterns.size());
    }

    std::vector<Received> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Filters a copy taken by received(), so the lock is not held while comparing; topics must
    // match exactly, with no wildcards.
    std::vector<Received> on(const std::string& topic) const
    {
        std::vector<Received> matching;
        for (const Received& message : received())
            if (message.topic == topic)
                matching.push_back(message);
        return matching;
    }

    // The last payload seen on a topic, or "<none>".
    std::string last(const std::string& topic) const
    {
        const std::vector<Received> matching = on(topic);
        return matching.empty() ? "<none>" : matching.back().payload;
    }

private:
    Options options_;
    mosquitto* handle_ = nullptr;
    mutable std::mutex mutex_;
    int subscriptions_ = 0;
    std::vector<Received> received_;
};

// mosquitto_pub, a separate client, sends one message (QoS 1).
inline int publishWithTool(uint16_t port, const std::string& topic, const std::string& payload, bool retain = false,
                           const std::string& user = kUser, const std::string& password = kPassword)
{
    // Topic and payload are shell-quoted because the command runs through a shell. The tool's exit
    // status is what this returns.
    std::string command =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t " + shellQuote(topic) + " -m " + shellQuote(payload);
    // An empty user sends no credentials at all, so the broker treats the client as anonymous.
    if (!user.empty())
        command += " -u " + shellQuote(user) + " -P " + shellQuote(password);
    if (retain)
        command += " -r";
    return runCommand(command + " 2>/dev/null");
}

} // namespace vantry::test::mqtt
