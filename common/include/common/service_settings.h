// Settings records of vantry.ini owned by other parts of the programs: the capture graph
// (ZtCAPnn), the motion detector (Motionnn), the snapshot caption font (Snap), the operation log
// (Log), the port-forwarding link (Gateray), the record player's own key, and the remote
// viewer's own file. Each is read and written through the schema with readSettings /
// writeSettings (settings_schema.h). The initial values equal the keys' defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::common {

// The compressors a camera records with until the user picks others, by the names the
// compression options store.
inline constexpr const char* kDefaultVideoCodec = "VX Video Encoder";
inline constexpr const char* kDefaultAudioCodec = "GSM 6.10";

// Section "ZtCAP%02d" (per camera).
struct CaptureSettings {
    std::string videoDevice;       // device display name or a network camera's address, empty = none
    std::string audioDevice;       // "camera": a network camera's own sound
    std::string transport = "tcp"; // a network camera's RTSP transport: "tcp" or "udp"
    std::string substreamUrl;      // a network camera's low-resolution stream, empty = none
    std::string videoCodec = kDefaultVideoCodec;
    std::string audioCodec = kDefaultAudioCodec;
    int32_t videoQuality = 80; // 1..100
    int32_t captureAudio = 1;
    int32_t captureCC = 0;
    int32_t useFrameRateControl = 0;
    int32_t frameRate = 30;    // 1..30
    int32_t maxFrameRate = 30; // 1..30
    int32_t useTimeLimit = 0;
    int32_t timeLimit = 0;
};

// Section "Motion%02d" (per camera).
struct MotionSettings {
    int32_t motionVolumeThreshold = 0; // percent of changed pixels
    int32_t motionValueThreshold = 80; // luminance difference
    int32_t ignoreShortMotion = 0;
    int32_t shortMotionLengthSeconds = 1;
    int32_t displayGrid = 1;
    int32_t transparentMask = 1;
    int32_t gridSize = 40;
    int32_t maskFileSize = 0;
    std::string maskFileName;
    // Filters against false alarms and the tamper watch. A file written before they existed
    // lacks these keys: they read as off, so an upgraded station detects exactly as before.
    int32_t ignoreLightChange = 0;
    int32_t minObjectPercent = 0; // 0 = no object size filter
    int32_t minEventFrames = 1;
    int32_t tamper = 0;
};

// Section Snap: colour and font of the snapshot caption.
struct SnapFontSettings {
    int32_t color = 0;
    int32_t height = 16;
    int32_t width = 0;
    int32_t escapement = 0;
    int32_t orientation = 0;
    int32_t weight = 0;
    int32_t italic = 0;
    int32_t underline = 0;
    int32_t strikeOut = 0;
    int32_t charSet = 0;
    int32_t outPrecision = 0;
    int32_t clipPrecision = 0;
    int32_t quality = 0;
    int32_t pitchAndFamily = 0;
    std::string faceName = "Times New Roman";
};

// Section Log: the operation log's ring size and what it counts.
struct LogSettings {
    int32_t maxOfLogs = 100;
    int32_t countMotionEvents = 0;
    int32_t countRemoteConnections = 0;
};

// Section Gateray: the last known router and local addresses, and where the gateway and the
// address services are. Empty URLs: the gateway is discovered, the router address comes from
// the gateway itself and there is no connection ID.
struct GaterayAddressSettings {
    std::string externalAddress = "0.0.0.0";
    std::string internalAddress;
    std::string gatewayUrl;
    std::string lookupUrl;
    std::string registrationUrl;
};

// Section Offsite: copies of event records and pictures in S3-compatible object storage.
// The secret key is kept like the mail password: in the settings file, which only its owner
// may read.
struct OffsiteSettings {
    int32_t enabled = 0;
    std::string endpoint; // "https://s3.example.com", "http://nas.local:9000"
    std::string region = "us-east-1";
    std::string bucket;
    std::string prefix; // empty in the file: the site name reduced (offsitePrefixOf)
    std::string accessKey;
    std::string secretKey;
    int32_t pathStyle = 1; // 1: ENDPOINT/BUCKET/KEY; 0: BUCKET.HOST/KEY
    int32_t what = 0;      // 0: event records and event pictures; 1: every record too
    int32_t maxKBps = 0;   // 0: no limit
    int32_t keepDays = 0;  // 0: keep forever
    std::string caFile;    // an extra CA the user trusts (a NAS's own certificate)
};

// The default object prefix of a site: its name in lower case, reduced to letters, digits and
// '-' (runs of anything else become one '-', none at either end); "vantry" when nothing is left.
std::string offsitePrefixOf(std::string_view siteName);

// Section Preference, keys only the record player reads.
struct PlayerSettings {
    int32_t autoPlay = 1;
};

// The remote viewer keeps a vantry.ini of its own in its data folder (sections Preference,
// Storage_ch01, Advance, History and Snap), with a table of its own in the schema. Values
// outside what the viewer's dialogs offer are brought back into range on reading, so that a
// hand-edited file can never ask the link for an impossible stream.
inline constexpr int kViewerHistoryMax = 20;
inline constexpr int32_t kViewerFrameRates[] = { 15, 12, 10, 8, 5, 4, 3, 2, 1 };
// The frame rate nearest to a requested one among those the viewer offers.
int32_t nearestViewerFrameRate(int32_t fps);

struct ViewerProfile {
    // Preference
    int32_t byIpAddress = 1;
    std::string ip = "127.0.0.1";
    int32_t port = 81;
    std::string connectionId;
    int32_t cameraIndex = 0;
    int32_t timeoutSeconds = 3;
    int32_t displayEventOnly = 0;
    int32_t recordType = 0; // 0 round the clock, 1 events only
    int32_t alarm = 0;
    std::string alarmFile; // data folder + "/sound/alarm.wav" when empty
    int32_t showUp = 0;
    int32_t hasMask = 0;
    std::string lockPassword; // stored scrambled (MaskData)
    // Registration server's lookup address (an http URL ending in vy_ip_get.php); empty: no
    // lookup is tried.
    std::string lookupUrl;
    // Storage_ch01
    std::string storagePath; // data folder + "/records" when empty
    int32_t recycle = 1;
    int32_t fileLengthMinutes = 5;
    int32_t minFreeSpaceMb = 1024;
    // Advance
    int32_t quality = 7;
    int32_t frameRate = 5;
    int32_t halfSize = 0;
    // History: the connect history, oldest first
    std::vector<std::string> history;
};

} // namespace vantry::common
