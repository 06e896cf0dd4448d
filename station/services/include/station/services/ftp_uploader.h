// The FTP uploader of one camera: on every event it takes a few pictures one second apart,
// stores each as a JPEG snapshot in the camera's upload folder and sends it to the FTP server
// in image mode, deleting the local file afterwards. One upload runs at a time per camera; an
// event that comes while one runs is counted and adds nothing.
#pragma once

#include "station/services/zt_mail.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vantry::station::services {

// The FTP address as the user gives it: "ftp://host[:port]/path" or "host[:port]/path".
struct FtpTarget {
    std::string host;
    int port = 21;
    std::string path; // "/" when none
    bool valid = false;
};
FtpTarget parseFtpAddress(std::string_view address);

struct FtpSettings {
    std::string address;  // FtpFtp
    std::string userName; // empty: anonymous
    std::string password;
    int pictureCount = 1; // 1-5
    int sizeCode = 0;
    // Passive mode: the server opens the data port (what most home routers need). Off: active.
    bool passive = false;
};

class FtpUploader {
public:
    struct Config {
        std::string dataFolder;
        int camera = 0;
        CameraFrameSource frames;
        std::function<void(const std::string&)> textLog;
        std::chrono::milliseconds pictureInterval { 1000 };
        std::chrono::seconds connectTimeout { 10 };
        std::chrono::seconds responseTimeout { 30 };
    };

    FtpUploader(Config config, FtpSettings settings);
    ~FtpUploader();
    FtpUploader(const FtpUploader&) = delete;
    FtpUploader& operator=(const FtpUploader&) = delete;

    // An event of the camera: starts an upload unless one runs. True when one was started.
    bool onEvent();
    // Ends a running upload at its next step and waits for it.
    void stop();

    bool isUploading() const { return running_; }
    uint64_t uploadedCount() const { return uploaded_; }
    uint64_t eventsDuringUpload() const { return skipped_; }
    std::string uploadFolder() const { return uploadFolder_; }

private:
    void upload();
    void log(const std::string& text) const;

    Config config_;
    FtpSettings settings_;
    std::string uploadFolder_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_ { false };
    std::atomic<bool> stop_ { false };
    std::atomic<uint64_t> uploaded_ { 0 };
    std::atomic<uint64_t> skipped_ { 0 };
};

} // namespace vantry::station::services
