#include "station/services/zt_mail.h"

#include "station/services/mime_composer.h"

#include "common/folder_prep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantry::station::services {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJobPrefix = "job-";
constexpr const char* kJobSuffix = ".mail";

// Job files hold one "key=value" a line; values keep their line breaks escaped.
std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

bool isPlainFileName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

std::string receiverNameOf(const std::string& mailbox)
{
    const size_t at = mailbox.find('@');
    return at == std::string::npos ? mailbox : mailbox.substr(0, at);
}

std::optional<std::pair<int, int>> snapshotSizeOf(int sizeCode)
{
    switch (sizeCode) {
    case 1: return std::pair { 320, 240 };
    case 2: return std::pair { 160, 120 };
    case 3: return std::pair { 80, 60 };
    default: return std::nullopt;
    }
}

CZtMail::CZtMail(Config config)
    : config_(std::move(config))
    , smtpOptions_(config_.smtp)
{
    mailFolder_ = config_.dataFolder + "/Mail/";
    std::string error;
    if (!common::prepareFolder(mailFolder_, &error))
        log("Cannot prepare the mail folder: " + error);
    loadQueue();
    worker_ = std::thread([this] { workerLoop(); });
}

CZtMail::~CZtMail()
{
    Stop();
}

void CZtMail::log(const std::string& text) const
{
    if (config_.textLog)
        config_.textLog(text);
}

void CZtMail::SetServer(const std::string& server, const std::string& userName, const std::string& password)
{
    {
        std::lock_guard lock(mutex_);
        server_ = server;
        userName_ = userName;
        password_ = password;
        // New settings deserve a try at once.
        failedTries_ = 0;
        nextTry_ = Clock::now();
    }
    wake_.notify_all();
}

void CZtMail::SetSmtpOptions(const SmtpOptions& options)
{
    std::lock_guard lock(mutex_);
    smtpOptions_ = options;
}

size_t CZtMail::queuedCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

int64_t CZtMail::oldestWaitingSeconds() const
{
    std::lock_guard lock(mutex_);
    int64_t oldest = 0;
    const int64_t now = nowSeconds();
    for (const MailJob& job : queue_)
        oldest = std::max(oldest, now - job.queuedAtSeconds);
    return oldest;
}

bool CZtMail::QueueMailJob(MailJob job)
{
    if (stop_)
        return false;
    if (!job.enabled || job.receiverMailbox.empty() || job.senderMailbox.empty()) {
        log("Mail not sent: no sender or receiver address");
        return false;
    }
    job.pictureCount = std::clamp(job.pictureCount, 0, kMaxMailPictures);
    job.pictureNames.clear();
    if (job.camera >= 0 && job.camera <= 3) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "CH%02d/", job.camera + 1);
        job.pictureFolder = mailFolder_ + folder;
        std::string error;
        if (!common::prepareFolder(job.pictureFolder, &error))
            log("Cannot prepare the mail picture folder: " + error);
    }
    if (job.camera >= 0 && job.camera <= 3 && job.pictureCount > 0 && config_.frames) {
        std::lock_guard lock(threadsMutex_);
        // Threads that have finished are joined here, so that the list stays short.
        std::erase_if(snapshotThreads_, [](SnapshotThread& t) {
            if (!t.done->load())
                return false;
            t.thread.join();
            return true;
        });
        ++runningSnapshots_;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, done, job = std::move(job)]() mutable {
            takePictures(std::move(job));
            --runningSnapshots_;
            *done = true;
        });
        snapshotThreads_.push_back({ std::move(thread), std::move(done) });
        return true;
    }
    job.pictureCount = 0;
    addToQueue(std::move(job));
    return true;
}

void CZtMail::takePictures(MailJob job)
{
    for (int picture = 0; picture < job.pictureCount && !stop_; ++picture) {
        std::optional<SnapshotFrame> frame = config_.frames(job.camera);
        if (!frame)
            continue;
        if (const auto size = snapshotSizeOf(job.sizeCode)) {
            if (auto scaled = scaleFrame(*frame, size->first, size->second))
                frame = std::move(scaled);
        }
        std::string error;
        if (const auto name = writeJpegSnapshot(*frame, job.pictureFolder, job.camera, {}, &error))
            job.pictureNames.push_back(*name);
        else
            log("Cannot take a picture for the mail: " + error);
        sleepUnlessStopped(config_.pictureInterval);
    }
    job.pictureCount = static_cast<int>(job.pictureNames.size());
    addToQueue(std::move(job));
}

bool CZtMail::sleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

void CZtMail::addToQueue(MailJob job)
{
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueuedMails) {
            log("Mail dropped: " + std::to_string(kMaxQueuedMails) + " mails are waiting already (" + job.subject + ")");
            forget(job, true);
            return;
        }
        job.sequence = nextSequence_++;
        job.queuedAtSeconds = nowSeconds();
        storeJob(job);
        queue_.push_back(std::move(job));
        // A new mail tries at once, as the next event did for the mails left waiting.
        nextTry_ = Clock::now();
    }
    wake_.notify_all();
}

std::string CZtMail::jobPath(const MailJob& job) const
{
    char name[48];
    std::snprintf(name, sizeof name, "%s%012llu%s", kJobPrefix, static_cast<unsigned long long>(job.sequence), kJobSuffix);
    return mailFolder_ + name;
}

bool CZtMail::storeJob(const MailJob& job)
{
    std::ostringstream text;
    text << "senderName=" << escape(job.senderName) << "\n"
         << "senderMailbox=" << escape(job.senderMailbox) << "\n"
         << "receiverName=" << escape(job.receiverName) << "\n"
         << "receiverMailbox=" << escape(job.receiverMailbox) << "\n"
         << "subject=" << escape(job.subject) << "\n"
         << "body=" << escape(job.body) << "\n"
         << "pictureFolder=" << escape(job.pictureFolder) << "\n"
         << "sizeCode=" << job.sizeCode << "\n"
         << "camera=" << job.camera << "\n"
         << "queuedAt=" << job.queuedAtSeconds << "\n"
         << "overdueReported=" << (job.overdueReported ? 1 : 0) << "\n";
    for (const std::string& picture : job.pictureNames)
        text << "picture=" << escape(picture) << "\n";
    const std::string path = jobPath(job);
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out.flush()) {
            log("Cannot keep the waiting mail in " + path);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    ::chmod(temporary.c_str(), 0600);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        log("Cannot keep the waiting mail in " + path);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void CZtMail::loadQueue()
{
    DIR* folder = ::opendir(mailFolder_.c_str());
    if (!folder)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(kJobPrefix, 0) == 0 && name.size() > 9 && name.substr(name.size() - 5) == kJobSuffix)
            names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        MailJob job;
        job.sequence = std::strtoull(name.c_str() + 4, nullptr, 10);
        std::ifstream in(mailFolder_ + name, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            const std::string key = line.substr(0, equals);
            const std::string value = unescape(line.substr(equals + 1));
            if (key == "senderName") job.senderName = value;
            else if (key == "senderMailbox") job.senderMailbox = value;
            else if (key == "receiverName") job.receiverName = value;
            else if (key == "receiverMailbox") job.receiverMailbox = value;
            else if (key == "subject") job.subject = value;
            else if (key == "body") job.body = value;
            else if (key == "pictureFolder") job.pictureFolder = value;
            else if (key == "sizeCode") job.sizeCode = std::atoi(value.c_str());
            else if (key == "camera") job.camera = std::atoi(value.c_str());
            else if (key == "queuedAt") job.queuedAtSeconds = std::atoll(value.c_str());
            else if (key == "overdueReported") job.overdueReported = value == "1";
            else if (key == "picture" && isPlainFileName(value) && job.pictureNames.size() < kMaxMailPictures)
                job.pictureNames.push_back(value);
        }
        // Pictures only from the station's own picture folders.
        const bool folderOk = job.pictureFolder.empty() || job.pictureFolder.rfind(mailFolder_, 0) == 0;
        if (job.sequence == 0 || job.senderMailbox.empty() || job.receiverMailbox.empty() || !folderOk) {
            log("A waiting mail could not be read and is left out: " + mailFolder_ + name);
            ::rename((mailFolder_ + name).c_str(), (mailFolder_ + name + ".bad").c_str());
            continue;
        }
        if (!folderOk)
            job.pictureNames.clear();
        job.pictureCount = static_cast<int>(job.pictureNames.size());
        nextSequence_ = std::max(nextSequence_, job.sequence + 1);
        queue_.push_back(std::move(job));
    }
    // The oldest beyond the limit go, as they would have when queued.
    while (queue_.size() > kMaxQueuedMails) {
        log("Mail dropped: more than " + std::to_string(kMaxQueuedMails) + " mails were waiting (" + queue_.front().subject + ")");
        forget(queue_.front(), true);
        queue_.erase(queue_.begin());
    }
    if (!queue_.empty())
        log(std::to_string(queue_.size()) + " mails from before are waiting to be sent");
    nextTry_ = Clock::now();
}

void CZtMail::forget(const MailJob& job, bool deletePictures)
{
    if (deletePictures) {
        for (const std::string& picture : job.pictureNames)
            ::unlink((job.pictureFolder + picture).c_str());
    }
    if (job.sequence != 0)
        ::unlink(jobPath(job).c_str());
}

void CZtMail::workerLoop()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto due = [this] { return stop_ || (!queue_.empty() && Clock::now() >= nextTry_); };
        if (queue_.empty())
            wake_.wait(lock, due);
        else
            wake_.wait_until(lock, nextTry_, due);
        if (stop_)
            break;
        if (queue_.empty() || Clock::now() < nextTry_)
            continue;

        // Report mails that have waited too long, once each.
        for (MailJob& job : queue_) {
            if (!job.overdueReported && nowSeconds() - job.queuedAtSeconds >= config_.overdueAfter.count()) {
                job.overdueReported = true;
                storeJob(job);
                if (config_.operationLog)
                    config_.operationLog("Mail not delivered for an hour: " + job.subject);
            }
        }

        const std::string server = server_;
        SmtpClient client(smtpOptions_);
        client.setCredentials(userName_, password_);
        client.setLog([this](const std::string& text) { log(text); });
        {
            std::lock_guard clientLock(clientMutex_);
            activeClient_ = &client;
        }
        lock.unlock();
        bool connected = !server.empty() && !stop_ && client.Connect(server);
        if (server.empty())
            log("Mail not sent yet: no outgoing mail server is set");
        lock.lock();

        bool tryLater = !connected;
        while (connected && !stop_ && !queue_.empty()) {
            // Newest first: the latest event is the one the user most wants to see.
            MailJob job = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            // The window's thread may queue meanwhile: the network is never waited for under
            // the queue lock.
            const int outcome = sendJob(client, job);
            lock.lock();
            if (outcome == 1) {
                // Back in its place among the waiting ones, still the newest of them.
                const auto at = std::find_if(queue_.begin(), queue_.end(),
                                             [&](const MailJob& other) { return other.sequence > job.sequence; });
                queue_.insert(at, std::move(job));
                tryLater = true;
                break;
            }
            if (!client.isOpen())
                connected = false;
        }
        lock.unlock();
        client.Close();
        {
            std::lock_guard clientLock(clientMutex_);
            activeClient_ = nullptr;
        }
        lock.lock();
        if (tryLater && !queue_.empty()) {
            const auto& delays = config_.retryDelays;
            const auto delay = delays.empty() ? std::chrono::milliseconds(std::chrono::minutes(15))
                                              : delays[std::min<size_t>(static_cast<size_t>(failedTries_), delays.size() - 1)];
            ++failedTries_;
            nextTry_ = Clock::now() + delay;
            log("Mail: " + std::to_string(queue_.size()) + " waiting; next try in "
                + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s");
        } else if (!queue_.empty() && !connected) {
            // The connection ended between mails: go on at once with a new one.
            nextTry_ = Clock::now();
        } else {
            failedTries_ = 0;
        }
    }
}

int CZtMail::sendJob(SmtpClient& client, MailJob& job)
{
    MailMessage message;
    const std::string senderName = config_.japaneseHeaders && !job.senderName.empty()
        ? japaneseEncodedWord(job.senderName, "UTF-8")
        : job.senderName;
    message.setSender({ senderName, job.senderMailbox });
    message.setPrimaryRecipient(job.receiverMailbox);
    message.addTo({ job.receiverName, job.receiverMailbox });
    message.setSubject(config_.japaneseHeaders ? japaneseEncodedWord(job.subject, "UTF-8") : job.subject);
    message.addBodyPart(job.body, "text/plain");
    for (const std::string& picture : job.pictureNames)
        message.addAttachment(job.pictureFolder + picture);
    const int result = client.Send(message);
    if (result == 0) {
        ++delivered_;
        forget(job, true);
        return 0;
    }
    if (result == kSmtpTransportFailure || (result >= 400 && result < 500)) {
        log("Mail not delivered yet (" + (result < 0 ? std::string("no connection") : client.lastReply())
            + "); it is tried again: " + job.subject);
        return 1;
    }
    log("Mail refused by the server: " + client.lastReply() + " (" + job.subject + ")");
    forget(job, true);
    return 2;
}

void CZtMail::Stop(std::chrono::milliseconds limit)
{
    stop_ = true;
    wake_.notify_all();
    // A worker inside a network wait is woken at once.
    {
        std::lock_guard clientLock(clientMutex_);
        if (activeClient_)
            activeClient_->Abort();
    }
    const auto deadline = Clock::now() + limit;
    while (runningSnapshots_ > 0 && Clock::now() < deadline) {
        wake_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(threadsMutex_);
    for (SnapshotThread& t : snapshotThreads_) {
        if (t.thread.joinable())
            t.thread.join();
    }
    snapshotThreads_.clear();
    if (worker_.joinable())
        worker_.join();
}

} // namespace vantry::station::services
