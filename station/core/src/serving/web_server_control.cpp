/*
 * Runs the station's built-in web service: it starts and stops the server, writes each camera's
 * picture file and status.json into the web folder, and answers live picture, footage and command
 * requests. Requests arrive on the server's connection threads. Commands and record-index saves
 * are posted through relay_ to the station's thread, and the connection waits for them with a
 * deadline. Picture threads write Cam01.jpg to Cam04.jpg until stop_ is set, and a timer rewrites
 * status.json only when its text changes. closing_, abandonWaits_, stop_, liveAllowed_ and the
 * per-camera slots in cameras_ are shared between these threads. startUp comes first;
 * stationClosing, which the destructor also calls, ends everything.
 */
#include "station/core/serving/web_server_control.h"

#include "common/camera_word.h"
#include "common/event_log.h"
#include "common/record_files.h"
#include "footage/footage_events.h"
#include "common/folder_prep.h"
#include "common/json_text.h"
#include "common/log_texts.h"
#include "platform/folders.h"
#include "platform/ini_profile.h"
#include "platform/system_info.h"
#include "station/core/capture/camera_channel.h"
#include "station/core/hub/hub_access.h"
#include "station/core/hub/hub_messages.h"
#include "common/jpeg_encoder.h"
#include "weblyn/host_names.h"
#include "weblyn/tls_identity.h"

#include "serving/web_pages.h"

#include <QObject>
#include <QTimer>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

namespace vantry::station {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A remote command waits this long for the station's thread before it is given up.
constexpr auto kCommandWait = std::chrono::seconds(10);
// The polling step for waits on the station's thread and for the picture loop's sleep, so a stop
// or close is noticed within about 50 ms.
constexpr auto kWaitStep = std::chrono::milliseconds(50);
// Live viewers of one camera share one encoded picture this young.
constexpr auto kLiveReuse = std::chrono::milliseconds(90);
// The page's state is looked at this often while the service runs (and at once after a
// change the station reports); status.json is written only when it changed.
constexpr int kStatusIntervalMs = 1000;
// The station's own certificate: ten years, made again a month before it ends.
constexpr int kCertificateDays = 3650;
// 30 days, or 2,592,000 seconds. A self-made certificate that expires within this margin is made
// again at the next start.
constexpr int64_t kCertificateRenewSeconds = 30LL * 86400;
// 1 << 20 is 1,048,576 bytes. readSmallFile stops once the text grows past this.
constexpr size_t kMaxPemBytes = 1 << 20;
// A stop asked for over the web is carried out once the answer is on its way.
constexpr int kDeferredStopMs = 300;

// camera & 3 keeps the number in 0..3, so camera 0 gives "Cam01.jpg", camera 3 gives "Cam04.jpg",
// and camera 5 wraps to "Cam02.jpg".
std::string pictureName(int camera)
{
    char name[32];
    std::snprintf(name, sizeof name, "Cam%02d.jpg", (camera & 3) + 1);
    return name;
}

// A whole small file, or nothing with the reason.
std::optional<std::string> readSmallFile(const std::string& path, std::string& error)
{
    // The error text uses errno from the failed open.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    // read fails on the last short chunk at end of file, and gcount() > 0 still appends those
    // bytes. The loop ends when a read returns nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // The check runs after each 8 KiB append, so at most one chunk past the limit is read
        // before the call gives up.
        if (text.size() > kMaxPemBytes) {
            error = path + " is too large for a certificate or key";
            return std::nullopt;
        }
    }
    return text;
}

// The computer's addresses for its certificate (link-local IPv6 addresses need a zone that
// no URL carries, so they are left out).
std::vector<std::string> interfaceAddresses()
{
    // The loopback addresses are always present, even when getifaddrs fails and nothing else is
    // added.
    std::vector<std::string> addresses { "127.0.0.1", "::1" };
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        // Zeroed so that an entry of any other address family leaves an empty text, which the
        // empty check below skips.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr))
                continue;
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
        const std::string address = text;
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return addresses;
}

// How and where the service listens, as one text: a change needs a new start.
std::string listeningKey(const common::StationSettings& settings)
{
    // Example: HTTPS on, port 8443, no certificate or key files and no bind address give
    // "1|8443|||". The plain port is not part of the key; configure compares port_ on its own.
    return std::to_string(settings.webHttps) + "|" + std::to_string(settings.webHttpsPort) + "|" + settings.webCertFile + "|"
        + settings.webKeyFile + "|" + settings.webBindAddress;
}

// Names separated by commas or blanks.
std::vector<std::string> splitNames(const std::string& text)
{
    // Commas, blanks, tabs and semicolons all separate names. The blank appended to the text
    // flushes the last name, and empty pieces are dropped, so "a, b;;c" gives a, b and c.
    std::vector<std::string> names;
    std::string name;
    for (const char c : text + " ") {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

} // namespace

// The timers are made here but not started. The status timer starts in startService, and the
// connection check starts only when picture threads run.
WebServerControl::WebServerControl(HubAccess& hub, CameraPictureSource pictures, WebServerOptions options)
    : hub_(hub)
    , pictures_(std::move(pictures))
    , options_(options)
    , server_(options.limits)
    , context_(std::make_unique<QObject>())
{
    // Refusals come from the connections' threads; the text log takes lines from anywhere
    // through the hub's thread. The sender stays safe to use after this control is gone.
    server_.setLogFunction(
        [this, toHub = relay_.sender()](const std::string& line) { toHub.post([this, line] { hub_.diagnostic(line); }); });
    // Called on connection threads; livePicture does its own locking.
    server_.setLivePictureSource([this](int camera, std::vector<uint8_t>& jpeg) { return livePicture(camera, jpeg); });
    // Runs on a connection thread. Anything other than WatchOnly access is treated as full access,
    // and the wrong-password flag is filled by remoteCommand.
    server_.setCallBackFunction([this](const weblyn::CommandCall& call) {
        weblyn::CommandAnswer answer;
        const RemoteAccess access = call.access == weblyn::Access::WatchOnly ? RemoteAccess::WatchOnly : RemoteAccess::Full;
        answer.result = remoteCommand(call.channel, call.command, call.argument, answer.reply, access, &answer.wrongPassword);
        return answer;
    });
    checkTimer_ = std::make_unique<QTimer>();
    checkTimer_->setInterval(static_cast<int>(options_.connectionCheck.count()));
    // Both timer callbacks are bound to context_, so they run on the thread that owns context_ and
    // stop with it.
    QObject::connect(checkTimer_.get(), &QTimer::timeout, context_.get(), [this] { checkConnections(); });
    statusTimer_ = std::make_unique<QTimer>();
    statusTimer_->setInterval(kStatusIntervalMs);
    QObject::connect(statusTimer_.get(), &QTimer::timeout, context_.get(), [this] { writeStatus(); });
}

// stationClosing runs its body only once, so this call does nothing if the hub already closed the
// station.
WebServerControl::~WebServerControl()
{
    stationClosing();
}

std::string WebServerControl::webFolder() const
{
    // An empty web root falls back to the data folder. With a root of "/srv/cam" the folder is
    // "/srv/cam/Web".
    const std::string root = root_.empty() ? hub_.folders().dataFolder : root_;
    return root + "/Web";
}

// Copies the listening settings into members, which configure later compares against. The folder
// and missing pages are prepared even when serving is switched off.
void WebServerControl::startUp()
{
    const common::StationSettings& settings = hub_.settings();
    root_ = settings.webRoot;
    port_ = settings.webServerPort > 0 ? settings.webServerPort : kDefaultPort;
    width_ = settings.webPictureWidth;
    height_ = settings.webPictureHeight;
    cameraMask_ = settings.servedCameraMask;
    listening_ = listeningKey(settings);
    std::string error;
    if (!common::prepareFolder(webFolder(), &error))
        hub_.diagnostic("The web folder cannot be prepared: " + error);
    std::vector<std::string> errors;
    detail::writeMissingWebPages(webFolder(), &errors);
    for (const std::string& text : errors)
        hub_.diagnostic("Web page: " + text);
    // Serving is switched off: the pages are ready, but nothing listens.
    if (settings.webServerEnabled == 0)
        return;
    if (startService())
        return;
    // Port 82 helps a taken port 80, not a certificate that cannot be used.
    if (port_ == kDefaultPort && !certificateFailed_) {
        port_ = kFallbackPort;
        if (startService()) {
            hub_.diagnostic("The web server uses TCP port 82 in place of 80.");
            // The fallback port is saved, so later starts use it directly.
            hub_.changeSettings([](common::StationSettings& s) { s.webServerPort = kFallbackPort; });
            hub_.saveSettings();
            return;
        }
        // Restored so that showCannotStart names the port that was asked for.
        port_ = kDefaultPort;
    }
    showCannotStart();
}

std::string WebServerControl::accessPassword() const
{
    const common::StationSettings& settings = hub_.settings();
    // Empty when the password check is switched off.
    return settings.videoServerPasswordCheck != 0 ? settings.videoServerPassword : std::string();
}

std::string WebServerControl::viewerPassword() const
{
    // The same text as the remote password would give its holder every right: it is no
    // watch-only password then.
    const common::StationSettings& settings = hub_.settings();
    // Example: remote password "abc" and viewer password "abc" give "", so there is no watch-only
    // login. A viewer password of "x" stays "x".
    return settings.webViewerPassword != accessPassword() ? settings.webViewerPassword : std::string();
}

std::vector<std::string> WebServerControl::hostNames() const
{
    // The order is configured names, then the certificate's names, then the extra names.
    // Duplicates are kept, and writeStatus compares this list with lastHostNames_ as a whole.
    std::vector<std::string> names = splitNames(hub_.settings().webHostNames);
    names.insert(names.end(), certificateNames_.begin(), certificateNames_.end());
    if (options_.extraHostNames) {
        const auto extra = options_.extraHostNames();
        names.insert(names.end(), extra.begin(), extra.end());
    }
    return names;
}

// Fills tls from either the user's certificate files or the station's own pair in the data folder,
// making that pair when it is missing, unusable or near its end. It sets fingerprint_ and
// certificateNames_ only on success and leaves the reason in error otherwise.
bool WebServerControl::prepareTls(weblyn::TlsSettings& tls, std::string& error)
{
    const common::StationSettings& settings = hub_.settings();
    std::optional<weblyn::TlsIdentity> identity;
    if (!settings.webCertFile.empty() || !settings.webKeyFile.empty()) {
        // The user's own certificate: used as it is or not at all, never quietly replaced.
        if (settings.webCertFile.empty() || settings.webKeyFile.empty()) {
            error = "sCertFile and sKeyFile of [WebServer] must both name a file";
            return false;
        }
        const auto certificate = readSmallFile(settings.webCertFile, error);
        if (!certificate)
            return false;
        const auto key = readSmallFile(settings.webKeyFile, error);
        if (!key)
            return false;
        std::string why;
        identity = weblyn::readIdentity(*certificate, *key, &why);
        if (!identity) {
            error = why + " (" + settings.webCertFile + ", " + settings.webKeyFile + ")";
            return false;
        }
        // An expired user certificate is still served; only a warning is logged.
        if (identity->expires < static_cast<int64_t>(std::time(nullptr)))
            hub_.diagnostic("The web server's certificate " + settings.webCertFile + " has expired; browsers will warn.");
    } else {
        const std::string certificatePath = hub_.folders().dataFolder + "/web-cert.pem";
        const std::string keyPath = hub_.folders().dataFolder + "/web-key.pem";
        // Read errors of the station's own files are not reported: a missing pair simply leads to
        // a new one.
        std::string ignored;
        const auto certificate = readSmallFile(certificatePath, ignored);
        const auto key = readSmallFile(keyPath, ignored);
        if (certificate && key) {
            std::string why;
            identity = weblyn::readIdentity(*certificate, *key, &why);
            if (!identity)
                hub_.diagnostic("The web server's own certificate cannot be used (" + why + "); it makes a new one.");
            else if (identity->expires < static_cast<int64_t>(std::time(nullptr)) + kCertificateRenewSeconds)
                identity.reset();
        }
        if (!identity) {
            // The station's names and addresses, so that a browser that trusts it by its
            // fingerprint also finds its name in it.
            std::vector<std::string> dnsNames;
            // The computer name and its ".local" form are included only when the name is not
            // itself an address. Addresses go into the certificate through interfaceAddresses
            // instead.
            const std::string computer = platform::computerName();
            if (!computer.empty() && !weblyn::isAddressLiteral(computer)) {
                dnsNames.push_back(computer);
                dnsNames.push_back(computer + ".local");
            }
            dnsNames.push_back("localhost");
            for (const std::string& name : splitNames(settings.webHostNames))
                if (!weblyn::isAddressLiteral(name))
                    dnsNames.push_back(name);
            std::string why;
            identity = weblyn::makeSelfSignedIdentity(dnsNames, interfaceAddresses(), kCertificateDays, &why);
            if (!identity) {
                error = "cannot make a certificate: " + why;
                return false;
            }
            // Readable by this user only: the key is what makes the station the station.
            if (!platform::writeWholeFile(keyPath, identity->keyPem, 0600, &why)
                || !platform::writeWholeFile(certificatePath, identity->certificatePem, 0600, &why)) {
                error = "cannot keep the certificate: " + why;
                return false;
            }
            hub_.diagnostic("The web server made its own certificate " + certificatePath + " (SHA-256 fingerprint "
                            + identity->fingerprint + ").");
        }
    }
    // Reached with identity set in every branch, since each failure above returns.
    fingerprint_ = identity->fingerprint;
    certificateNames_ = identity->names;
    tls.enabled = true;
    // 8443 when no HTTPS port is configured.
    tls.port = settings.webHttpsPort > 0 ? settings.webHttpsPort : 8443;
    tls.certificatePem = identity->certificatePem;
    tls.keyPem = identity->keyPem;
    return true;
}

// Returns 1 when serving (or already serving) and 0 on failure. The server must be running before
// its passwords, bind address, TLS, footage routes, host names and cameras are set. Only then does
// enableService begin listening on port_.
int WebServerControl::startService()
{
    if (serving_)
        return 1;
    // Reset so that startUp and showCannotStart see only this attempt's certificate result.
    certificateFailed_ = false;
    if (!server_.isRunning() && !server_.start())
        return 0;
    const common::StationSettings& settings = hub_.settings();
    server_.setAccessPassword(accessPassword());
    server_.setViewerPassword(viewerPassword());
    server_.setBindAddress(settings.webBindAddress);
    weblyn::TlsSettings tls;
    if (settings.webHttps != 0) {
        std::string error;
        if (!prepareTls(tls, error)) {
            certificateFailed_ = true;
            hub_.diagnostic("The web server cannot start HTTPS: " + error);
            return 0;
        }
    } else {
        // Without HTTPS no fingerprint or certificate names remain from an earlier start.
        fingerprint_.clear();
        certificateNames_.clear();
    }
    server_.setTls(tls);
    prepareFootage();
    lastHostNames_ = hostNames();
    server_.setHostNames(lastHostNames_);
    updateServedCameras();
    if (!server_.enableService(1, webFolder(), kStartPage, port_)) {
        hub_.diagnostic("The web server cannot start: " + server_.lastError());
        return 0;
    }
    // The server's notice becomes a restart message on the hub's queue.
    server_.setNotifyWindow([this] { hub_.post(common::msg::kRestartWebServer, 0, 0); });
    serving_ = true;
    if (tls.enabled)
        hub_.diagnostic("The web server serves " + webFolder() + " over HTTPS on TCP port " + std::to_string(tls.port)
                        + " (TCP port " + std::to_string(port_) + " redirects there; certificate SHA-256 fingerprint "
                        + fingerprint_ + ").");
    else
        hub_.diagnostic("The web server serves " + webFolder() + " on TCP port " + std::to_string(port_) + ".");
    // Cleared so the first writeStatus writes status.json even if its text equals the last one
    // written.
    lastStatus_.clear();
    writeStatus();
    statusTimer_->start();
    if (options_.servingChanged)
        options_.servingChanged(settings.webServerEnabled != 0, webPublicPort(settings));
    return 1;
}

// abandonWaits_ is true only while the server shuts down. Picture threads are joined after the
// server stops, and servingChanged reports the enabled setting rather than the running state.
void WebServerControl::stopService()
{
    if (serving_)
        hub_.diagnostic("The web server stops.");
    // Stopping waits for every connection's thread; one waiting for this thread to run its
    // command must give up instead.
    abandonWaits_ = true;
    // Waits for connection threads; a thread stuck in remoteCommand or saveIndexesFromConnection
    // sees abandonWaits_ and returns, so this call cannot wait on the very thread that is making
    // it.
    server_.enableService(0, {}, {}, 0);
    abandonWaits_ = false;
    serving_ = false;
    stopPictureThreads();
    statusTimer_->stop();
    // A pause for a device change keeps the mapping: serving is still switched on.
    if (options_.servingChanged)
        options_.servingChanged(hub_.settings().webServerEnabled != 0, webPublicPort(hub_.settings()));
}

// The text depends on the cause. A certificate failure wins over a port problem, and with HTTPS
// both the public port and port_ are named.
void WebServerControl::showCannotStart()
{
    const common::StationSettings& settings = hub_.settings();
    std::string entry = "The web server cannot listen on TCP port " + std::to_string(port_) + ".";
    if (certificateFailed_)
        entry = "The web server cannot start HTTPS: its certificate cannot be used.";
    else if (settings.webHttps != 0)
        entry = "The web server cannot listen on TCP port " + std::to_string(webPublicPort(settings)) + " or "
            + std::to_string(port_) + ".";
    hub_.addLogEntry(common::LogEntryType::Operation, common::kSystemCamera, entry);
    hub_.showMessageText(text_id::kWebServerCannotStart, hubMessageText(text_id::kWebServerCannotStart));
}

bool WebServerControl::configure()
{
    const common::StationSettings& settings = hub_.settings();
    bool changed = false;
    // Copies a setting into its member and notes whether anything differed.
    const auto adopt = [&changed](auto& mine, const auto& value) {
        if (mine != value) {
            mine = value;
            changed = true;
        }
    };
    adopt(root_, settings.webRoot);
    adopt(port_, settings.webServerPort > 0 ? settings.webServerPort : kDefaultPort);
    // Width and height are compared through locals and then stored back.
    int width = width_;
    int height = height_;
    adopt(width, settings.webPictureWidth);
    adopt(height, settings.webPictureHeight);
    width_ = width;
    height_ = height;
    adopt(cameraMask_, settings.servedCameraMask);
    // How and where the service listens: a change needs a new start.
    adopt(listening_, listeningKey(settings));
    // A changed remote password goes to the running server at once, with no restart. The viewer
    // password and host names are pushed every time.
    if (accessPassword() != password_) {
        password_ = accessPassword();
        server_.setAccessPassword(password_);
    }
    server_.setViewerPassword(viewerPassword());
    lastHostNames_ = hostNames();
    server_.setHostNames(lastHostNames_);
    // A camera's record folder may have moved: the recordings follow it.
    if (footage_)
        footage_->service().setCameras(footageSettings().cameras);
    // Only a change in folder, port, picture size, served cameras or the listening key restarts
    // the service. While not serving, the new values are kept for the next start.
    if (!changed || !serving_) {
        updateServedCameras();
        return true;
    }
    stopService();
    std::string error;
    if (!common::prepareFolder(webFolder(), &error))
        hub_.diagnostic("The web folder cannot be prepared: " + error);
    // Page write errors are not reported on this path.
    detail::writeMissingWebPages(webFolder(), nullptr);
    if (startService())
        return true;
    showCannotStart();
    return false;
}

footage::FootageSettings WebServerControl::footageSettings() const
{
    const common::StationSettings& settings = hub_.settings();
    const std::string dataFolder = hub_.folders().dataFolder;
    footage::FootageSettings footage;
    // Camera numbers in the footage settings are 1-based (index + 1). A camera without its own
    // storage path uses the default folder for its 0-based index.
    for (size_t camera = 0; camera < settings.channels.size(); ++camera) {
        const std::string& folder = settings.channels[camera].storagePath;
        footage.cameras.push_back(
            { static_cast<int>(camera) + 1,
              folder.empty() ? common::DefaultStorageFolder(dataFolder, static_cast<int>(camera)) : folder });
    }
    footage.cacheFolder = dataFolder + "/FootageCache";
    // Left empty when the program folder is unknown; prepareFootage then falls back to
    // platform::programFolder().
    if (!hub_.folders().programFolder.empty())
        footage.producerProgram = hub_.folders().programFolder + "/vyfootage";
    footage.log = [this, toHub = relay_.sender()](const std::string& line) {
        toHub.post([this, line] { hub_.diagnostic(line); });
    };
    // A manual trigger's span is kept like a motion period; the station's log tells them apart.
    footage.manualTriggers = [settingsPath = hub_.settingsPath(), dataFolder](int camera) {
        common::EventLog log;
        if (!log.open(settingsPath, dataFolder))
            return std::vector<int32_t> {};
        const auto entries = log.readAll();
        if (!entries)
            return std::vector<int32_t> {};
        auto triggers = footage::ManualTriggers(*entries);
        const auto it = triggers.find(camera);
        return it == triggers.end() ? std::vector<int32_t> {} : std::move(it->second);
    };
    return footage;
}

// The footage routes are made once; later calls only hand over the current camera folders.
void WebServerControl::prepareFootage()
{
    footage::FootageSettings settings = footageSettings();
    if (footage_) {
        footage_->service().setCameras(settings.cameras);
        return;
    }
    const std::string producer =
        settings.producerProgram.empty() ? platform::programFolder() + "/vyfootage" : settings.producerProgram;
    footage_ = std::make_unique<FootageRoutes>(
        std::move(settings),
        [this, producer, settingsPath = hub_.settingsPath(),
         dataFolder = hub_.folders().dataFolder](const FootageDeletion& deletion) {
            // Runs on a connection thread. The record indexes are saved on the station's thread
            // first; if that cannot happen in time, the browser gets 503.
            if (!saveIndexesFromConnection())
                return DeletionOutcome { 503, "the station is busy; try again" };
            DeletionOutcome outcome = FootageRoutes::deleteWithProducer(producer, settingsPath, dataFolder, deletion);
            // Only a completed deletion is reported, and the report is posted to the hub's thread.
            if (outcome.status == 200)
                relay_.post([this, deletion] {
                    const std::string what = deletion.day
                        ? "the records of " + footage::DayText(deletion.time)
                        : "the record " + footage::FormatRecordId({ deletion.camera, deletion.time });
                    hub_.diagnostic("Web server: deleted " + what + " of camera " + std::to_string(deletion.camera)
                                    + " at a browser's request.");
                });
            return outcome;
        });
    if (!footage_->service().cacheReady())
        hub_.diagnostic("The footage cache folder " + hub_.folders().dataFolder
                        + "/FootageCache cannot be used; recordings are listed but not played in browsers.");
    // The routes are used through a raw pointer, which stays valid while footage_ holds them.
    server_.setFootageFunction([routes = footage_.get()](const weblyn::FootageCall& call) { return routes->answer(call); });
}

// Frees footage cache space for a record folder only when the cache lives on the same device (same
// st_dev), since freeing space on another disk gives that folder nothing. Returns the bytes
// released, or 0.
uint64_t WebServerControl::releaseFootageCache(const std::string& folder, uint64_t bytes)
{
    if (!footage_)
        return 0;
    struct stat records {};
    struct stat cache {};
    const std::string cacheFolder = hub_.folders().dataFolder + "/FootageCache";
    if (::stat(folder.c_str(), &records) != 0 || ::stat(cacheFolder.c_str(), &cache) != 0 || records.st_dev != cache.st_dev)
        return 0;
    return footage_->service().releaseCache(bytes);
}

bool WebServerControl::saveIndexesFromConnection()
{
    // Without a saver there is nothing to wait for.
    if (!options_.saveRecordIndexes)
        return true;
    // Shared with the posted task, so the promise outlives this call when the wait gives up first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    if (!relay_.post([this, done] {
            options_.saveRecordIndexes();
            done->set_value();
        }))
        return false;
    const auto deadline = SteadyClock::now() + kCommandWait;
    // Polls every 50 ms for at most 10 seconds, giving up early when the station closes or the
    // server is stopping.
    while (future.wait_for(kWaitStep) != std::future_status::ready)
        if (closing_ || abandonWaits_ || SteadyClock::now() > deadline)
            return false;
    return true;
}

void WebServerControl::updateServedCameras()
{
    for (int camera = 0; camera < 4; ++camera) {
        CameraChannel* channel = hub_.channel(camera);
        // Bit n of the mask is camera n. A mask of 5 (binary 101) allows cameras 0 and 2, and only
        // if each has a video device.
        liveAllowed_[static_cast<size_t>(camera)] = (cameraMask_ & (1 << camera)) != 0 && channel && channel->hasVideoDevice();
    }
}

// A finished thread still counts until it is joined, so pictures cannot start again before
// stopPictureThreads has joined every thread.
bool WebServerControl::picturesRunning() const
{
    for (const Camera& camera : cameras_)
        if (camera.running.load() || camera.thread.joinable())
            return true;
    return false;
}

void WebServerControl::startPictureThreads()
{
    // Nothing starts while threads remain or the station is closing.
    if (picturesRunning() || closing_)
        return;
    updateServedCameras();
    stop_ = false;
    const std::string folder = webFolder();
    const std::string logo = folder + "/" + kLogo;
    int started = 0;
    for (int camera = 0; camera < 4; ++camera) {
        Camera& slot = cameras_[static_cast<size_t>(camera)];
        // A thread is started only when the camera is allowed and a picture source was given.
        if (liveAllowed_[static_cast<size_t>(camera)] && pictures_) {
            slot.running = true;
            slot.thread = std::thread([this, camera] { pictureLoop(camera); });
            ++started;
            continue;
        }
        // Cameras that are not served, or have no video, show the placeholder.
        std::lock_guard lock(slot.pictureLock);
        FILE* in = std::fopen(logo.c_str(), "rb");
        if (!in)
            continue;
        std::vector<uint8_t> bytes;
        uint8_t buffer[8192];
        size_t n = 0;
        // Stops after 8u << 20 bytes (8,388,608). The check comes before the append, so at most
        // one more 8 KiB chunk is added. A missing logo leaves the camera's file as it was.
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0 && bytes.size() < (8u << 20))
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(in);
        std::string error;
        if (!detail::writeFileAtomically(folder + "/" + pictureName(camera), bytes.data(), bytes.size(), &error))
            hub_.diagnostic("Web picture: " + error);
    }
    // The connection check only matters while threads are encoding pictures.
    if (started > 0)
        checkTimer_->start();
    writeStatus();
}

void WebServerControl::stopPictureThreads()
{
    // Each loop sees stop_ within one 50 ms step, so a join waits for the current picture write
    // plus at most one step.
    stop_ = true;
    for (Camera& camera : cameras_)
        if (camera.thread.joinable())
            camera.thread.join();
    checkTimer_->stop();
}

void WebServerControl::checkConnections()
{
    weblyn::WebServerStatistics statistics;
    // With no connections, or no statistics, encoding stops; picturesWanted starts it again.
    if (!server_.getConnectionStatus(&statistics) || statistics.connections == 0)
        stopPictureThreads();
}

bool WebServerControl::sizedJpeg(int camera, std::vector<uint8_t>& jpeg) const
{
    if (!pictures_)
        return false;
    // One encoder per picture thread and per live connection, kept for the next picture.
    thread_local common::JpegEncoder encoder;
    std::time_t taken = 0;
    // The time the picture was taken is not used here.
    return pictures_(camera, width_, height_, encoder, jpeg, taken);
}

bool WebServerControl::writePicture(int camera)
{
    // Reused between calls on the same thread, so its capacity is kept.
    thread_local std::vector<uint8_t> jpeg;
    if (!sizedJpeg(camera, jpeg))
        return false;
    Camera& slot = cameras_[static_cast<size_t>(camera)];
    std::lock_guard lock(slot.pictureLock);
    std::string error;
    return detail::writeFileAtomically(webFolder() + "/" + pictureName(camera), jpeg.data(), jpeg.size(), &error);
}

// Writes one picture, then sleeps until the refresh interval is over in steps of at most 50 ms.
// For example, a 1-second interval checks stop_ about 20 times.
void WebServerControl::pictureLoop(int camera)
{
    Camera& slot = cameras_[static_cast<size_t>(camera)];
    while (!stop_.load()) {
        writePicture(camera);
        const auto due = SteadyClock::now() + options_.refreshInterval;
        while (!stop_.load() && SteadyClock::now() < due)
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(due - SteadyClock::now(), kWaitStep));
    }
    // Cleared after the loop so picturesRunning reports the end; the thread object stays joinable
    // until stopPictureThreads joins it.
    slot.running = false;
}

bool WebServerControl::livePicture(int camera, std::vector<uint8_t>& jpeg)
{
    // Only cameras 0 to 3, and only while allowed and the station is open.
    if (camera < 0 || camera > 3 || closing_ || !liveAllowed_[static_cast<size_t>(camera)].load())
        return false;
    Camera& slot = cameras_[static_cast<size_t>(camera)];
    std::lock_guard lock(slot.liveLock);
    const auto now = SteadyClock::now();
    // Example: two viewers asking 30 ms apart get the same encoded bytes. A request 90 ms or more
    // after the last encoding makes a new picture.
    if (slot.liveJpeg.empty() || now - slot.liveTime >= kLiveReuse) {
        // A failed try keeps the last picture. The buffers trade places, so both keep their
        // capacity from one picture to the next.
        thread_local std::vector<uint8_t> fresh;
        if (sizedJpeg(camera, fresh)) {
            slot.liveJpeg.swap(fresh);
            slot.liveTime = now;
        }
    }
    if (slot.liveJpeg.empty())
        return false;
    // Copied out while liveLock is held, so a concurrent swap cannot change the bytes being
    // copied.
    jpeg = slot.liveJpeg;
    return true;
}

// Reads channels 0 to 3 of the settings. The result looks like {"site": "...", "cameras":
// [{"number": 1, "served": true, "video": false, ...}, ...], "videoServer": false, "commands":
// true} followed by a newline.
std::string WebServerControl::statusJson() const
{
    const common::StationSettings& settings = hub_.settings();
    std::string json = "{\"site\": " + common::jsonString(settings.siteName) + ", \"cameras\": [";
    for (int camera = 0; camera < 4; ++camera) {
        const auto& channel = settings.channels[static_cast<size_t>(camera)];
        if (camera > 0)
            json += ", ";
        json += "{\"number\": " + std::to_string(camera + 1)
            + ", \"served\": " + ((cameraMask_ & (1 << camera)) != 0 ? "true" : "false")
            + ", \"video\": " + (liveAllowed_[static_cast<size_t>(camera)] ? "true" : "false")
            + ", \"substream\": " + (hub_.captureSettings(camera).substreamUrl.empty() ? "false" : "true")
            + ", \"recording\": " + (channel.recordingEnabled != 0 ? "true" : "false")
            + ", \"detecting\": " + (channel.motionDetectionEnabled != 0 ? "true" : "false") + "}";
    }
    // Commands need the station's login password; without one the page says so instead of
    // asking for a password that does not exist.
    json += std::string("], \"videoServer\": ") + (settings.videoServerEnabled != 0 ? "true" : "false")
        + ", \"commands\": " + (loginPassword().empty() ? "false" : "true") + "}\n";
    return json;
}

void WebServerControl::writeStatus()
{
    // Cleared first, so a change reported during this write schedules another one.
    statusDue_ = false;
    if (!serving_)
        return;
    updateServedCameras();
    // The router's address may have changed since the start (the address watch learns it).
    if (options_.extraHostNames) {
        std::vector<std::string> names = hostNames();
        if (names != lastHostNames_) {
            server_.setHostNames(names);
            lastHostNames_ = std::move(names);
        }
    }
    std::string json = statusJson();
    // Unchanged text is not written again; that makes the one-second timer cheap.
    if (json == lastStatus_)
        return;
    std::string error;
    if (!detail::writeFileAtomically(webFolder() + "/status.json", json.data(), json.size(), &error)) {
        // lastStatus_ keeps its old text, so the next tick tries the write again.
        hub_.diagnostic("Web status: " + error);
        return;
    }
    lastStatus_ = std::move(json);
}

void WebServerControl::stationStateChanged()
{
    // Several lights change together (recording and detection of one command): one write.
    if (!serving_ || statusDue_)
        return;
    statusDue_ = true;
    // A zero-delay shot runs after the current event is handled, so several calls in one event
    // produce one write.
    QTimer::singleShot(0, context_.get(), [this] { writeStatus(); });
}

// Runs on a connection thread and returns the command's result, or -1 with kCannotExecute when the
// station is closing, the post fails or no answer comes within 10 seconds.
int WebServerControl::remoteCommand(int channel, const std::string& command, const std::string& argument, std::string& reply,
                                    RemoteAccess access, bool* wrongPassword)
{
    if (closing_) {
        reply = remote::kCannotExecute;
        return -1;
    }
    // The station's state belongs to its own thread: the command runs there, and this
    // connection waits for the answer (never past a closing station).
    struct Outcome {
        int result = -1;
        std::string reply;
        bool wrongPassword = false;
    };
    // Shared with the posted task, so a late answer after a timeout still has a promise to set.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    const bool handedOver = relay_.post([this, promise, channel, command, argument, access] {
        Outcome outcome;
        outcome.result = runRemoteCommand(*this, channel, command, argument, outcome.reply, access, &outcome.wrongPassword);
        promise->set_value(std::move(outcome));
    });
    if (!handedOver) {
        reply = remote::kCannotExecute;
        return -1;
    }
    const auto deadline = SteadyClock::now() + kCommandWait;
    while (future.wait_for(kWaitStep) != std::future_status::ready) {
        if (closing_ || abandonWaits_ || SteadyClock::now() > deadline) {
            reply = remote::kCannotExecute;
            return -1;
        }
    }
    // Reached only when the future is ready, so get does not block.
    Outcome outcome = future.get();
    reply = std::move(outcome.reply);
    // The caller may pass null when it does not need the flag.
    if (wrongPassword)
        *wrongPassword = outcome.wrongPassword;
    return outcome.result;
}

// ---------------------------------------------------------------------------------------
// What the hub asks

void WebServerControl::picturesWanted()
{
    if (closing_)
        return;
    // A service that should run but whose server went away is started again.
    if (hub_.settings().webServerEnabled != 0 && (!serving_ || !server_.isRunning())) {
        serving_ = false;
        startService();
    }
    if (serving_)
        startPictureThreads();
}

void WebServerControl::toggleServing()
{
    // The setting is flipped before the start is tried and reverted if the start fails; this path
    // does not save it.
    const bool on = hub_.settings().webServerEnabled == 0;
    hub_.changeSettings([on](common::StationSettings& s) { s.webServerEnabled = on ? 1 : 0; });
    if (on) {
        // Kept equal to the password startService gives the server, so a later configure does not
        // see a change.
        password_ = accessPassword();
        if (!startService()) {
            showCannotStart();
            hub_.changeSettings([](common::StationSettings& s) { s.webServerEnabled = 0; });
        }
    } else {
        stopService();
    }
}

void WebServerControl::optionsApplied(const common::StationSettings& before)
{
    const bool wanted = hub_.settings().webServerEnabled != 0;
    // Switched off: stop if running, nothing else.
    if (!wanted) {
        if (serving_)
            stopService();
        return;
    }
    if (!serving_) {
        // Adopts the new settings before the start, so the service starts with them.
        configure();
        if (!startService()) {
            showCannotStart();
            hub_.changeSettings([](common::StationSettings& s) { s.webServerEnabled = 0; });
        }
        return;
    }
    (void)before;
    configure();
}

void WebServerControl::pauseForDeviceChange()
{
    // Remembered so resume restarts only a service that was running.
    pausedServing_ = serving_;
    if (serving_)
        stopService();
}

void WebServerControl::resumeAfterDeviceChange()
{
    // A failed restart is shown; the pause flag is cleared either way.
    if (pausedServing_ && !closing_ && !startService())
        showCannotStart();
    pausedServing_ = false;
}

void WebServerControl::stationClosing()
{
    // closing_ is set before anything stops, so waiting commands, index saves and live pictures
    // give up instead of holding up the joins and the server stop.
    if (closing_.exchange(true))
        return;
    stopPictureThreads();
    statusTimer_->stop();
    server_.stop();
    serving_ = false;
}

// ---------------------------------------------------------------------------------------
// The remote commands' view of the station (hub's thread)

bool WebServerControl::isRunning() const
{
    return !hub_.isClosed() && !closing_;
}

const std::string& WebServerControl::loginPassword() const
{
    const common::StationSettings& settings = hub_.settings();
    // Returns a reference, so a member empty string stands in when no login is required.
    // statusJson then reports commands as false.
    return settings.loginRequired != 0 ? settings.loginPassword : noPassword_;
}

bool WebServerControl::isLoggedIn() const
{
    return hub_.isLoggedIn();
}

void WebServerControl::setLoggedIn(bool loggedIn)
{
    // Nothing is logged when the state does not change, so repeated calls add no entries.
    if (hub_.isLoggedIn() == loggedIn)
        return;
    hub_.setLoggedIn(loggedIn);
    hub_.addLogEntry(common::LogEntryType::Operation, common::kSystemCamera,
                     loggedIn ? common::logtext::kLogin : common::logtext::kLogout);
}

bool WebServerControl::isRecording(int camera) const
{
    return hub_.settings().channels[static_cast<size_t>(camera)].recordingEnabled != 0;
}

bool WebServerControl::startRecording(int camera)
{
    // The station's own "Video Recording": for event recording, detection follows.
    hub_.command(cmd::kVideoRecording, common::makeCameraWord(camera, 0));
    return isRecording(camera);
}

void WebServerControl::stopRecording(int camera)
{
    hub_.command(cmd::kVideoRecording, common::makeCameraWord(camera, 0));
}

bool WebServerControl::isDetecting(int camera) const
{
    return hub_.settings().channels[static_cast<size_t>(camera)].motionDetectionEnabled != 0;
}

void WebServerControl::toggleDetection(int camera)
{
    // Goes to the hub as a posted message rather than through command, so isDetecting called right
    // after may still report the old state.
    hub_.post(kMsgCommand, cmd::kApplyMotionDetection, static_cast<int32_t>(common::makeCameraWord(camera, 0)));
}

bool WebServerControl::isVideoServerOn() const
{
    return hub_.settings().videoServerEnabled != 0;
}

void WebServerControl::setVideoServer(bool on)
{
    // Sent only when the current state differs from the one asked for.
    if (isVideoServerOn() != on)
        hub_.command(cmd::kRemoteProgramServing);
}

bool WebServerControl::isWebServerOn() const
{
    // True only when serving is both switched on and actually running.
    return hub_.settings().webServerEnabled != 0 && serving_;
}

bool WebServerControl::startWebServer()
{
    // The setting is saved only when the start succeeds; otherwise it is reverted.
    hub_.changeSettings([](common::StationSettings& s) { s.webServerEnabled = 1; });
    if (startService()) {
        hub_.saveSettings();
        return true;
    }
    hub_.changeSettings([](common::StationSettings& s) { s.webServerEnabled = 0; });
    return false;
}

void WebServerControl::stopWebServer()
{
    // The setting is saved at once; the stop itself is deferred by 300 ms.
    hub_.changeSettings([](common::StationSettings& s) { s.webServerEnabled = 0; });
    hub_.saveSettings();
    // The connection that asked is still waiting for its answer: the service stops after it.
    QTimer::singleShot(kDeferredStopMs, context_.get(), [this] {
        // Checked again, so a start that happens within those 300 ms cancels the deferred stop.
        if (hub_.settings().webServerEnabled == 0)
            stopService();
    });
}

void WebServerControl::requestClose()
{
    // Exit is posted to the hub rather than run here.
    hub_.post(kMsgCommand, cmd::kExit, 0);
}

void WebServerControl::addConnectionEntry(int camera, const std::string& text)
{
    // Logged as a connection entry for the given camera.
    hub_.addLogEntry(common::LogEntryType::Connection, camera, text);
}

} // namespace vantry::station
