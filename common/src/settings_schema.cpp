/*
 * Describes every key of the station's and the remote viewer's INI settings files in two constant
 * tables, and moves values between an IniDocument and the settings structs by walking those
 * tables. Each SettingKey records its owner struct, its section (a printf pattern for per-camera
 * sections), its key name, its default or a rule that computes one from a SettingsContext, its
 * read/write access, its clamp rule, its save phase and a pointer to the member it fills, held in
 * the SettingField variant. readSettings and writeSettings pick the keys whose owner matches the
 * struct being handled, which OwnerOf supplies, and dispatch on the member's type to the number,
 * text or list readers and writers. loadSettingsFile and saveSettingsFile wrap them with file
 * access, and the macro at the end instantiates all four for each settings struct. Table order is
 * the order keys are written in.
 */
#include "common/settings_schema.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <vector>

#include "common/camera_word.h"
#include "common/mask_data.h"

namespace vantry::common {

namespace {

using O = SettingOwner;
using S = StationSettings;
using C = ChannelSettings;
using Cap = CaptureSettings;
using M = MotionSettings;
using F = SnapFontSettings;
using L = LogSettings;
using G = GaterayAddressSettings;
using P = PlayerSettings;
using Off = OffsiteSettings;
using V = ViewerProfile;

// Builds a number key that is read and written by default with no clamp; the member pointer goes
// into the SettingField variant, and the text default and default rule keep their
// default-constructed values.
constexpr SettingKey num(O owner, const char* section, const char* key, int32_t def, SettingField field,
                         uint8_t access = kReadWrite, ClampRule clamp = ClampRule::None)
{
    SettingKey k;
    k.owner = owner;
    k.section = section;
    k.key = key;
    // The type decides which reader and writer handle the key, and whether defaultText renders
    // numberDefault or textDefault.
    k.type = SettingType::Number;
    k.numberDefault = def;
    k.access = access;
    k.clamp = clamp;
    k.field = field;
    return k;
}

// Builds a text key; rule selects a computed default in defaultText, and emptyMeansDefault makes
// readTextSetting replace a stored empty string with that default instead of returning it.
constexpr SettingKey text(O owner, const char* section, const char* key, const char* def, SettingField field,
                          uint8_t access = kReadWrite, DefaultRule rule = DefaultRule::Fixed, bool emptyMeansDefault = false)
{
    SettingKey k;
    k.owner = owner;
    k.section = section;
    k.key = key;
    k.type = SettingType::Text;
    k.textDefault = def;
    k.defaultRule = rule;
    k.emptyMeansDefault = emptyMeansDefault;
    k.access = access;
    k.field = field;
    return k;
}

constexpr SettingKey forNewStation(SettingKey k, int32_t value, NewStationScope scope = NewStationScope::NoFile)
{
    k.hasNewStationValue = true;
    k.newStationValue = value;
    k.newStationScope = scope;
    return k;
}

// writeSettings writes only the keys whose phase equals the one it is given, so a late key is
// skipped by the normal pass and written only by a call with SavePhase::AfterCameras.
constexpr SettingKey late(SettingKey k)
{
    k.phase = SavePhase::AfterCameras;
    return k;
}

// Keeps the key's section, name and member but switches reading to unmaskPassword and writing to
// maskPassword.
constexpr SettingKey scrambled(SettingKey k)
{
    k.type = SettingType::ScrambledPassword;
    return k;
}

// A number key clamped to 0 or 1 on read, so any stored non-zero value becomes 1.
constexpr SettingKey flag(O owner, const char* section, const char* key, int32_t def, SettingField field,
                          uint8_t access = kReadWrite)
{
    return num(owner, section, key, def, field, access, ClampRule::Flag);
}

// Bounds pins a value to the range, while Choice replaces an out-of-range value with the default:
// nTimeout 500 reads as 300, and nRecordType 2 reads as 0.
constexpr SettingKey bounded(O owner, const char* section, const char* key, int32_t def, SettingField field, int32_t low,
                             int32_t high, ClampRule rule = ClampRule::Bounds)
{
    SettingKey k = num(owner, section, key, def, field, kReadWrite, rule);
    k.low = low;
    k.high = high;
    return k;
}

// The key name is a printf pattern numbered from 1 ("History%d"), countKey holds how many entries
// are stored, and the high field doubles as the largest count that is read or written.
constexpr SettingKey textList(O owner, const char* section, const char* key, const char* countKey, int32_t most,
                              SettingField field)
{
    SettingKey k;
    k.owner = owner;
    k.section = section;
    k.key = key;
    k.type = SettingType::TextList;
    k.countKey = countKey;
    k.high = most;
    k.field = field;
    return k;
}

// Order matters: it is the order keys are written in.
const std::array kSchema = std::to_array<SettingKey>({
    // Section Preference
    num(O::Station, "Preference", "fHasMask", 0, &S::loginRequired),
    scrambled(text(O::Station, "Preference", "MaskData", "", &S::loginPassword)),
    // Written with the flag's value; no program reads these two back.
    num(O::Station, "Preference", "bEnablePWCheck", 0, &S::loginRequired, kWrite),
    num(O::Station, "Preference", "sPW", 0, &S::loginRequired, kWrite),
    text(O::Station, "Preference", "sSiteName", "", &S::siteName, kReadWrite, DefaultRule::ComputerName, true),
    num(O::Station, "Preference", "fRestartComputer", 0, &S::restartComputer),
    num(O::Station, "Preference", "nRestartComputerTime", 3, &S::restartHour),
    num(O::Station, "Preference", "fAutoStart", 0, &S::autoStart),
    // Linux only: how the daily restart restarts the computer; tests set a script.
    text(O::Station, "Preference", "sRestartCommand", "systemctl reboot", &S::restartCommand, kReadWrite, DefaultRule::Fixed,
         true),
    num(O::Station, "Preference", "m_fAlwaysOnTop", 0, &S::alwaysOnTop),
    num(O::Station, "Preference", "fAlwaysOnTop", 0, &S::alwaysOnTop, kWrite),
    num(O::Station, "Preference", "m_nPauseDetectionLength", 10000, &S::pauseDetectionLengthMs),
    num(O::Station, "Preference", "m_nLoopDisplayLength", 3000, &S::loopDisplayLengthMs),
    num(O::Station, "Preference", "m_fAutoFrameRateAdjustment", 1, &S::autoFrameRateAdjustment),
    late(num(O::Station, "Preference", "m_fCaption", 1, &S::caption)),
    late(num(O::Station, "Preference", "m_fKeepVideoPropertions", 1, &S::keepVideoProportions)),
    num(O::Station, "Preference", "fUsePlainVideoRenderer", 1, &S::usePlainVideoRenderer, kRead),
    // Written at every start through WritePreference, never by a save.
    text(O::Station, "Preference", "MainWndClassName04", "VYWatch", {}, kNotAccessed),
    num(O::Player, "Preference", "fAutoPlay", 1, &P::autoPlay, kRead),

    // Section EmailServer
    text(O::Station, "EmailServer", "Server", "", &S::smtpServer),
    text(O::Station, "EmailServer", "UserName", "", &S::smtpUserName),
    text(O::Station, "EmailServer", "PW", "", &S::smtpPassword),
    text(O::Station, "EmailServer", "From", "", &S::smtpSender),
    // Linux only: TLS with a server whose certificate signs itself, and a password over a
    // connection without encryption to a server outside the local network.
    num(O::Station, "EmailServer", "fAcceptSelfSignedCertificate", 0, &S::smtpAcceptSelfSigned),
    num(O::Station, "EmailServer", "fAllowPlainPassword", 0, &S::smtpAllowPlainPassword),

    // Section VideoServer
    num(O::Station, "VideoServer", "fEnable", 0, &S::videoServerEnabled),
    num(O::Station, "VideoServer", "nTCPPort", 81, &S::videoServerPort),
    num(O::Station, "VideoServer", "nConnectionLimit", 16, &S::connectionLimit, kReadWrite, ClampRule::ConnectionLimit),
    num(O::Station, "VideoServer", "dwChannel", -1, &S::servedCameraMask),
    num(O::Station, "VideoServer", "fEnablePWCheck", 0, &S::videoServerPasswordCheck),
    text(O::Station, "VideoServer", "sPW", "", &S::videoServerPassword),
    num(O::Station, "VideoServer", "fConnectByID", 0, &S::connectByID),
    text(O::Station, "VideoServer", "sConnnectID", "", &S::connectID),
    // Linux only: narrows the stream server to one address of the computer.
    text(O::Station, "VideoServer", "sBindAddress", "", &S::videoServerBindAddress),

    // Section WebServer
    num(O::Station, "WebServer", "fEnable", 0, &S::webServerEnabled),
    num(O::Station, "WebServer", "nTCPPort", 80, &S::webServerPort),
    num(O::Station, "WebServer", "nWidth", 320, &S::webPictureWidth),
    num(O::Station, "WebServer", "nHeight", 240, &S::webPictureHeight),
    text(O::Station, "WebServer", "sRoot", "", &S::webRoot, kRead),
    // Linux only: HTTPS (on for a new station, off for one upgraded from before it), its port
    // and certificate (empty: made by the station), the watch-only password, the address to
    // listen on (empty: all) and further host names the station answers to.
    forNewStation(num(O::Station, "WebServer", "fHttps", 0, &S::webHttps), 1, NewStationScope::NoSection),
    num(O::Station, "WebServer", "nHttpsPort", 8443, &S::webHttpsPort),
    text(O::Station, "WebServer", "sCertFile", "", &S::webCertFile),
    text(O::Station, "WebServer", "sKeyFile", "", &S::webKeyFile),
    text(O::Station, "WebServer", "sViewerPassword", "", &S::webViewerPassword),
    text(O::Station, "WebServer", "sBindAddress", "", &S::webBindAddress),
    text(O::Station, "WebServer", "sHostNames", "", &S::webHostNames),

    // Section Notification
    num(O::Station, "Notification", "IPChangefIPChange", 0, &S::notifyIPChange),
    text(O::Station, "Notification", "m_sIPChangeTo", "", &S::ipChangeRecipient),
    // Linux only: health alarms (camera lost, storage, helpers, mail) by mail to sHealthTo.
    num(O::Station, "Notification", "fHealthMail", 0, &S::healthMail),
    text(O::Station, "Notification", "sHealthTo", "", &S::healthRecipient),

    // Section MQTT (Linux only). The password is kept like the mail server's, in this file
    // readable by its owner only. An empty topic follows the site name ("vantry/" + the name
    // reduced to lower-case letters, digits and '-'), so that renaming the site moves it.
    num(O::Station, "MQTT", "fEnable", 0, &S::mqttEnabled),
    text(O::Station, "MQTT", "sHost", "", &S::mqttHost),
    num(O::Station, "MQTT", "nPort", 1883, &S::mqttPort),
    text(O::Station, "MQTT", "sUser", "", &S::mqttUser),
    text(O::Station, "MQTT", "sPassword", "", &S::mqttPassword),
    num(O::Station, "MQTT", "fTls", 0, &S::mqttTls),
    text(O::Station, "MQTT", "sCaFile", "", &S::mqttCaFile),
    text(O::Station, "MQTT", "sTopic", "", &S::mqttTopic),
    num(O::Station, "MQTT", "fDiscovery", 1, &S::mqttDiscovery),
    text(O::Station, "MQTT", "sDiscoveryPrefix", "homeassistant", &S::mqttDiscoveryPrefix, kReadWrite, DefaultRule::Fixed, true),
    num(O::Station, "MQTT", "fAllowAnonymousCommands", 0, &S::mqttAllowAnonymousCommands),

    // Section Gateray, the station's switch: mapping ports on the router opens the station to
    // the Internet, which only the user may choose; off, no discovery is sent either.
    num(O::Station, "Gateray", "fEnable", 0, &S::gaterayEnabled),

    // Linux only: live video for standard players (rtsp://HOST:nPort/camN) and browsers
    // (WebRTC). Without a remote-viewing or watch-only password only this computer may watch.
    num(O::Station, "RtspServer", "fEnable", 1, &S::rtspServerEnabled),
    num(O::Station, "RtspServer", "nPort", 8554, &S::rtspServerPort),
    // Browsers' live video over WebRTC on the web page (off: the page shows MJPEG). A STUN
    // server ("host:port") lets WebRTC viewers outside the local network find a way in.
    num(O::Station, "WebRtc", "fEnable", 1, &S::webRtcEnabled),
    text(O::Station, "WebRtc", "sStunServer", "", &S::webRtcStunServer),

    // Section Offsite: copies to S3-compatible object storage, off until the user sets it up.
    num(O::Offsite, "Offsite", "fEnable", 0, &Off::enabled),
    text(O::Offsite, "Offsite", "sEndpoint", "", &Off::endpoint),
    text(O::Offsite, "Offsite", "sRegion", "us-east-1", &Off::region, kReadWrite, DefaultRule::Fixed, true),
    text(O::Offsite, "Offsite", "sBucket", "", &Off::bucket),
    text(O::Offsite, "Offsite", "sPrefix", "", &Off::prefix, kReadWrite, DefaultRule::SitePrefix, true),
    text(O::Offsite, "Offsite", "sAccessKey", "", &Off::accessKey),
    text(O::Offsite, "Offsite", "sSecretKey", "", &Off::secretKey),
    num(O::Offsite, "Offsite", "fPathStyle", 1, &Off::pathStyle),
    num(O::Offsite, "Offsite", "nWhat", 0, &Off::what),
    num(O::Offsite, "Offsite", "nMaxKBps", 0, &Off::maxKBps),
    num(O::Offsite, "Offsite", "nKeepDays", 0, &Off::keepDays),
    text(O::Offsite, "Offsite", "sCAFile", "", &Off::caFile),

    // Section Log
    num(O::Log, "Log", "nMaxOfLogs", 100, &L::maxOfLogs, kReadWrite, ClampRule::LogCapacity),
    num(O::Log, "Log", "fCountInMotionEvents", 0, &L::countMotionEvents),
    num(O::Log, "Log", "fCountInRemoteConnections", 0, &L::countRemoteConnections),

    // Section Snap
    num(O::SnapFont, "Snap", "color", 0, &F::color),
    num(O::SnapFont, "Snap", "lfHeight", 16, &F::height),
    num(O::SnapFont, "Snap", "lfWidth", 0, &F::width),
    num(O::SnapFont, "Snap", "lfEscapement", 0, &F::escapement),
    num(O::SnapFont, "Snap", "lfOrientation", 0, &F::orientation),
    num(O::SnapFont, "Snap", "lfWeight", 0, &F::weight),
    num(O::SnapFont, "Snap", "lfItalic", 0, &F::italic),
    num(O::SnapFont, "Snap", "lfUnderline", 0, &F::underline),
    num(O::SnapFont, "Snap", "lfStrikeOut", 0, &F::strikeOut),
    num(O::SnapFont, "Snap", "lfCharSet", 0, &F::charSet),
    num(O::SnapFont, "Snap", "lfOutPrecision", 0, &F::outPrecision),
    num(O::SnapFont, "Snap", "lfClipPrecision", 0, &F::clipPrecision),
    num(O::SnapFont, "Snap", "lfQuality", 0, &F::quality),
    num(O::SnapFont, "Snap", "lfPitchAndFamily", 0, &F::pitchAndFamily),
    text(O::SnapFont, "Snap", "lfFaceName", "Times New Roman", &F::faceName),

    // Section Gateray
    text(O::Gateray, "Gateray", "sExternalIPAddress", "0.0.0.0", &G::externalAddress),
    text(O::Gateray, "Gateray", "sInternalIPAddress", "", &G::internalAddress),
    text(O::Gateray, "Gateray", "sGatewayURL", "", &G::gatewayUrl),
    text(O::Gateray, "Gateray", "sLookupURL", "", &G::lookupUrl),
    text(O::Gateray, "Gateray", "sRegistrationURL", "", &G::registrationUrl),

    // Per camera
    num(O::Channel, "Preference_ch%02d", "bRecordAudio", 1, &C::recordAudio),
    num(O::Channel, "Preference_ch%02d", "nRecordingType", 0, &C::recordingType),
    text(O::Channel, "Preference_ch%02d", "sCameraName", "", &C::cameraName, kReadWrite, DefaultRule::CameraName, true),

    num(O::Channel, "AudioFormat_ch%02d", "Channels", 1, &C::audioChannels),
    num(O::Channel, "AudioFormat_ch%02d", "BytesPerSample", 2, &C::audioBytesPerSample),
    num(O::Channel, "AudioFormat_ch%02d", "Frequency", 11025, &C::audioSamplingRate),

    num(O::Channel, "VideoSize_ch%02d", "biWidth", 352, &C::frameWidth),
    num(O::Channel, "VideoSize_ch%02d", "biHeight", 288, &C::frameHeight),
    num(O::Channel, "VideoSize_ch%02d", "biCompression", 808596553, &C::frameCompression), // "I420"

    num(O::Channel, "State_ch%02d", "fEnableRecording", 0, &C::recordingEnabled),
    num(O::Channel, "State_ch%02d", "fEnableMotionDetection", 0, &C::motionDetectionEnabled),
    num(O::Channel, "State_ch%02d", "fEnableEventNotification", 0, &C::eventNotificationEnabled),
    num(O::Channel, "State_ch%02d", "fDisplayLiveVideo", 1, &C::displayLiveVideo),
    num(O::Channel, "State_ch%02d", "fPlayLiveSound", 0, &C::playLiveSound),
    num(O::Channel, "State_ch%02d", "fEnableManualTrigger", 0, &C::manualTriggerEnabled),
    num(O::Channel, "State_ch%02d", "nManualTriggerLength", 5, &C::manualTriggerLengthSeconds),

    num(O::Channel, "Schedule_ch%02d", "dwSchedule_SUN", 0, &C::scheduleSunday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_MON", 0, &C::scheduleMonday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_TUE", 0, &C::scheduleTuesday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_WED", 0, &C::scheduleWednesday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_THU", 0, &C::scheduleThursday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_FRI", 0, &C::scheduleFriday),
    num(O::Channel, "Schedule_ch%02d", "dwSchedule_SAT", 0, &C::scheduleSaturday),

    num(O::Channel, "Notification_ch%02d", "fAlarm", 0, &C::alarmEnabled),
    text(O::Channel, "Notification_ch%02d", "sAlarmFile", "", &C::alarmFile, kReadWrite, DefaultRule::AlarmFile, true),
    num(O::Channel, "Notification_ch%02d", "fAlarmLoop", 0, &C::alarmLoop),
    num(O::Channel, "Notification_ch%02d", "fEmail", 0, &C::emailEnabled),
    num(O::Channel, "Notification_ch%02d", "EmailnSize", 0, &C::emailPictureSize),
    num(O::Channel, "Notification_ch%02d", "EmailToCount", 1, &C::emailRecipientCount),
    text(O::Channel, "Notification_ch%02d", "EmailTo", "", &C::emailRecipients),
    text(O::Channel, "Notification_ch%02d", "EmailSubject", "Default", &C::emailSubject),
    num(O::Channel, "Notification_ch%02d", "EmailPicNum", 0, &C::emailPictureCount),
    num(O::Channel, "Notification_ch%02d", "fFtp", 0, &C::ftpEnabled),
    num(O::Channel, "Notification_ch%02d", "FtpPicNum", 1, &C::ftpPictureCount),
    text(O::Channel, "Notification_ch%02d", "FtpPW", "", &C::ftpPassword),
    text(O::Channel, "Notification_ch%02d", "FtpFtp", "", &C::ftpAddress),
    text(O::Channel, "Notification_ch%02d", "FtplUserName", "", &C::ftpUserName),
    num(O::Channel, "Notification_ch%02d", "FtpSize", 0, &C::ftpPictureSize),
    // Linux only: passive FTP (the server opens the data connection).
    num(O::Channel, "Notification_ch%02d", "fFtpPassive", 0, &C::ftpPassive),
    num(O::Channel, "Notification_ch%02d", "fExecProgram", 0, &C::runProgramEnabled),
    text(O::Channel, "Notification_ch%02d", "sProgram", "", &C::programPath),
    num(O::Channel, "Notification_ch%02d", "fShowVantoWatch", 0, &C::bringStationToFront),

    // An empty storage path would send recordings to whatever folder the program started in.
    text(O::Channel, "Storage_ch%02d", "sStoragePath", "", &C::storagePath, kReadWrite, DefaultRule::StoragePath, true),
    num(O::Channel, "Storage_ch%02d", "fRecycle", 1, &C::recycleEnabled),
    num(O::Channel, "Storage_ch%02d", "nFileLength", 5, &C::fileLengthMinutes),
    num(O::Channel, "Storage_ch%02d", "nMinFreeSpace", 1024, &C::minFreeSpaceMB),
    num(O::Channel, "Storage_ch%02d", "fMaxStorageSpace", 0, &C::maxStorageEnabled),
    num(O::Channel, "Storage_ch%02d", "nMaxStorageSpace", 20480, &C::maxStorageMB),

    num(O::Channel, "PTZ_ch%02d", "m_fEnablePTZControl", 0, &C::ptzControlEnabled),
    num(O::Channel, "PTZ_ch%02d", "nComPort", 1, &C::serialPort),
    num(O::Channel, "PTZ_ch%02d", "nProtocolID", 1, &C::ptzProtocolId),
    text(O::Channel, "PTZ_ch%02d", "sPreset1", "", &C::presetName1),
    text(O::Channel, "PTZ_ch%02d", "sPreset2", "", &C::presetName2),
    text(O::Channel, "PTZ_ch%02d", "sPreset3", "", &C::presetName3),
    text(O::Channel, "PTZ_ch%02d", "sPreset4", "", &C::presetName4),

    text(O::Capture, "ZtCAP%02d", "VideoDevice", "", &Cap::videoDevice),
    text(O::Capture, "ZtCAP%02d", "AudioDevice", "", &Cap::audioDevice),
    text(O::Capture, "ZtCAP%02d", "sTransport", "tcp", &Cap::transport),
    text(O::Capture, "ZtCAP%02d", "sSubstreamURL", "", &Cap::substreamUrl),
    text(O::Capture, "ZtCAP%02d", "VCodec", kDefaultVideoCodec, &Cap::videoCodec, kReadWrite, DefaultRule::Fixed, true),
    text(O::Capture, "ZtCAP%02d", "ACodec", kDefaultAudioCodec, &Cap::audioCodec, kReadWrite, DefaultRule::Fixed, true),
    num(O::Capture, "ZtCAP%02d", "nVQuality", 80, &Cap::videoQuality, kReadWrite, ClampRule::VideoQuality),
    num(O::Capture, "ZtCAP%02d", "CaptureAudio", 1, &Cap::captureAudio),
    num(O::Capture, "ZtCAP%02d", "CaptureCC", 0, &Cap::captureCC),
    num(O::Capture, "ZtCAP%02d", "UseFrameRateControl", 0, &Cap::useFrameRateControl),
    num(O::Capture, "ZtCAP%02d", "FrameRate", 30, &Cap::frameRate, kReadWrite, ClampRule::FrameRate),
    num(O::Capture, "ZtCAP%02d", "MaxFrameRate", 30, &Cap::maxFrameRate, kReadWrite, ClampRule::FrameRate),
    num(O::Capture, "ZtCAP%02d", "UseTimeLimit", 0, &Cap::useTimeLimit),
    num(O::Capture, "ZtCAP%02d", "TimeLimit", 0, &Cap::timeLimit),
    // Written as constants for the capture graph's sake, never read back.
    num(O::Capture, "ZtCAP%02d", "WantPreview", 1, {}, kWrite),
    num(O::Capture, "ZtCAP%02d", "MasterStream", 1, {}, kWrite),

    num(O::Motion, "Motion%02d", "uMotionVolumeThreshold", 0, &M::motionVolumeThreshold),
    num(O::Motion, "Motion%02d", "byMotionValueThreshold", 80, &M::motionValueThreshold),
    num(O::Motion, "Motion%02d", "fIgnoreShortMotion", 0, &M::ignoreShortMotion),
    num(O::Motion, "Motion%02d", "nShortMotionLength", 1, &M::shortMotionLengthSeconds),
    num(O::Motion, "Motion%02d", "fDisplayGrid", 1, &M::displayGrid),
    num(O::Motion, "Motion%02d", "fTransparentMask", 1, &M::transparentMask),
    num(O::Motion, "Motion%02d", "nGridSize", 40, &M::gridSize),
    num(O::Motion, "Motion%02d", "MaskFileSize", 0, &M::maskFileSize),
    text(O::Motion, "Motion%02d", "MaskFileName", "", &M::maskFileName),
    forNewStation(num(O::Motion, "Motion%02d", "fIgnoreLightChange", 0, &M::ignoreLightChange), 1),
    forNewStation(num(O::Motion, "Motion%02d", "nMinObjectPercent", 0, &M::minObjectPercent), 1),
    forNewStation(num(O::Motion, "Motion%02d", "nMinEventFrames", 1, &M::minEventFrames), 2),
    forNewStation(num(O::Motion, "Motion%02d", "fTamper", 0, &M::tamper), 1),
});

// The remote viewer's own file. Order matters as above.
const std::array kViewerSchema = std::to_array<SettingKey>({
    // Section Preference
    flag(O::Viewer, "Preference", "fByIPAddress", 1, &V::byIpAddress),
    text(O::Viewer, "Preference", "sIP", "127.0.0.1", &V::ip),
    bounded(O::Viewer, "Preference", "nPort", 81, &V::port, 0, 65535),
    text(O::Viewer, "Preference", "sID", "", &V::connectionId),
    bounded(O::Viewer, "Preference", "nChannelNo", 0, &V::cameraIndex, 0, kStationCameraCount - 1),
    bounded(O::Viewer, "Preference", "nTimeout", 3, &V::timeoutSeconds, 1, 300),
    flag(O::Viewer, "Preference", "fDisplayEventOnly", 0, &V::displayEventOnly),
    bounded(O::Viewer, "Preference", "nRecordType", 0, &V::recordType, 0, 1, ClampRule::Choice),
    flag(O::Viewer, "Preference", "bAlarm", 0, &V::alarm),
    text(O::Viewer, "Preference", "sAlarmFile", "", &V::alarmFile, kReadWrite, DefaultRule::AlarmFile, true),
    flag(O::Viewer, "Preference", "fShowUp", 0, &V::showUp),
    flag(O::Viewer, "Preference", "fHasMask", 0, &V::hasMask),
    [] {
        // With emptyPasswordPlain set, an empty lock password is written as an empty string
        // instead of being masked.
        SettingKey k = scrambled(text(O::Viewer, "Preference", "MaskData", "", &V::lockPassword));
        k.emptyPasswordPlain = true;
        return k;
    }(),
    // Written with the lock flag for older readers; never the password itself.
    num(O::Viewer, "Preference", "bEnablePWCheck", 0, &V::hasMask, kWrite),
    num(O::Viewer, "Preference", "sPW", 0, &V::hasMask, kWrite),
    [] {
        // emptyWrittenOnlyWhenPresent: an empty lookup address is written only if the file already
        // has the key, so saving does not add an empty entry to a file that never had one.
        SettingKey k = text(O::Viewer, "Preference", "sLookupURL", "", &V::lookupUrl);
        k.emptyWrittenOnlyWhenPresent = true;
        return k;
    }(),

    // Section Storage_ch01: the viewer records one camera at a time.
    text(O::Viewer, "Storage_ch01", "sStoragePath", "", &V::storagePath, kReadWrite, DefaultRule::ViewerStoragePath, true),
    flag(O::Viewer, "Storage_ch01", "fRecycle", 1, &V::recycle),
    bounded(O::Viewer, "Storage_ch01", "nFileLength", 5, &V::fileLengthMinutes, 5, 60),
    bounded(O::Viewer, "Storage_ch01", "nMinFreeSpace", 1024, &V::minFreeSpaceMb, 300, 256000),

    // Section Advance: the stream the viewer asks for.
    bounded(O::Viewer, "Advance", "m_nVQuality", 7, &V::quality, 1, 12),
    num(O::Viewer, "Advance", "m_nFrameRate", 5, &V::frameRate, kReadWrite, ClampRule::ViewerFrameRate),
    flag(O::Viewer, "Advance", "m_nVideoSize", 0, &V::halfSize),

    // Section History
    textList(O::Viewer, "History", "History%d", "NumOfHistory", kViewerHistoryMax, &V::history),
});

// Maps each settings struct to the owner tag its keys carry, so several structs can share kSchema
// while readSettings and writeSettings pick only their own keys. Only the primary template is
// declared, so using a struct without a specialization fails to compile.
template <class Record> struct OwnerOf;
template <> struct OwnerOf<StationSettings> {
    static constexpr O value = O::Station;
};
template <> struct OwnerOf<ChannelSettings> {
    static constexpr O value = O::Channel;
};
template <> struct OwnerOf<CaptureSettings> {
    static constexpr O value = O::Capture;
};
template <> struct OwnerOf<MotionSettings> {
    static constexpr O value = O::Motion;
};
template <> struct OwnerOf<SnapFontSettings> {
    static constexpr O value = O::SnapFont;
};
template <> struct OwnerOf<LogSettings> {
    static constexpr O value = O::Log;
};
template <> struct OwnerOf<GaterayAddressSettings> {
    static constexpr O value = O::Gateray;
};
template <> struct OwnerOf<PlayerSettings> {
    static constexpr O value = O::Player;
};
template <> struct OwnerOf<OffsiteSettings> {
    static constexpr O value = O::Offsite;
};
template <> struct OwnerOf<ViewerProfile> {
    static constexpr O value = O::Viewer;
};

// The table a record's keys are in.
template <class Record> std::span<const SettingKey> tableOf()
{
    // ViewerProfile keys live in kViewerSchema; every other struct is looked up in kSchema.
    if constexpr (std::is_same_v<Record, ViewerProfile>)
        return kViewerSchema;
    else
        return kSchema;
}

// The member a key fills, when it is a member of that type (nullptr otherwise, also for types
// no key of the schema has).
template <class Member, class Variant> struct IsAlternative;
// True when Member is one of the variant's alternatives, checked with a fold over them.
template <class Member, class... Alternatives>
struct IsAlternative<Member, std::variant<Alternatives...>> : std::bool_constant<(std::is_same_v<Member, Alternatives> || ...)> {
};

// std::get_if does not compile for a type the variant cannot hold, for instance a string-list
// member of StationSettings that no key declares; the IsAlternative test turns that case into
// nullptr so readSettings and writeSettings can try every member type for every struct.
template <class Member> const Member* memberOf(const SettingField& field)
{
    if constexpr (IsAlternative<Member, SettingField>::value)
        return std::get_if<Member>(&field);
    else
        return nullptr;
}

// The key name serves as the printf format: "History%d" with index 3 gives "History3". Names
// longer than 63 characters are cut by the buffer.
std::string numberedKey(const SettingKey& key, int index)
{
    char name[64];
    std::snprintf(name, sizeof name, key.key, index);
    return name;
}

// Reads the stored count, pins it into 0..high (a negative count reads no entries), then reads the
// keys 1..count. Empty entries are skipped, so the list can come back shorter than the count, and
// the next write renumbers it without gaps.
std::vector<std::string> readTextList(const platform::IniDocument& document, const SettingKey& key)
{
    const int32_t stored = document.readInt(key.section, key.countKey, 0);
    const int32_t count = stored < 0 ? 0 : (stored > key.high ? key.high : stored);
    std::vector<std::string> entries;
    for (int32_t i = 1; i <= count; ++i) {
        std::string entry = document.readString(key.section, numberedKey(key, i), "");
        if (!entry.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

void writeTextList(platform::IniDocument& document, const SettingKey& key, const std::vector<std::string>& entries)
{
    // The count written is the smaller of the list size and the maximum; entries past the maximum
    // are not written.
    const auto count =
        static_cast<int32_t>(entries.size() < static_cast<size_t>(key.high) ? entries.size() : static_cast<size_t>(key.high));
    document.writeInt(key.section, key.countKey, count);
    // Entries beyond the count go, so that a shorter list never leaves old ones behind.
    for (int32_t i = 1; i <= key.high; ++i) {
        if (i <= count)
            document.writeString(key.section, numberedKey(key, i), entries[static_cast<size_t>(i - 1)]);
        else
            document.removeKey(key.section, numberedKey(key, i));
    }
}

// Compares ASCII letters without regard to case; other bytes must match exactly, and strings of
// different length never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A caller-supplied clock in the context takes precedence; without one, the wall clock in seconds
// is used. The result is what maskPassword receives when a scrambled password is written.
uint32_t clockSeconds(const SettingsContext& context)
{
    if (context.nowSeconds)
        return context.nowSeconds();
    return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

// Lower-cases ASCII letters, keeps letters, digits and '-', drops everything else, and joins the
// kept runs with one '-'. "Main Office #2" traces to "main-office-2": the space and the "#" each
// start a gap, and each gap adds one '-' before the next kept character. Leading and repeated '-'
// are dropped and trailing ones trimmed, so "--A--" gives "a". A name that leaves nothing,
// including an empty one, gives "vantry".
std::string offsitePrefixOf(std::string_view siteName)
{
    std::string prefix;
    bool gap = false;
    for (const char c : siteName) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-';
        if (!kept) {
            gap = true;
            continue;
        }
        // A gap inserts a dash only between two kept characters, never at the start and never next
        // to a dash that is already there.
        if (gap && !prefix.empty() && prefix.back() != '-' && lower != '-')
            prefix.push_back('-');
        gap = false;
        // Drops a '-' at the start of the prefix or right after another '-', so runs of dashes
        // collapse to one.
        if (lower == '-' && (prefix.empty() || prefix.back() == '-'))
            continue;
        prefix.push_back(lower);
    }
    // A name ending in dropped characters or dashes would otherwise leave a trailing '-'.
    while (!prefix.empty() && prefix.back() == '-')
        prefix.pop_back();
    return prefix.empty() ? std::string("vantry") : prefix;
}

std::span<const SettingKey> settingsSchema()
{
    return kSchema;
}

std::span<const SettingKey> viewerSettingsSchema()
{
    return kViewerSchema;
}

// Returns the entry of kViewerFrameRates closest to fps. Differences are taken in 64 bits so an
// extreme fps cannot overflow, and the strict comparison lets the rate listed first win a tie.
int32_t nearestViewerFrameRate(int32_t fps)
{
    int32_t best = kViewerFrameRates[0];
    for (const int32_t rate : kViewerFrameRates) {
        if (std::abs(static_cast<int64_t>(rate) - fps) < std::abs(static_cast<int64_t>(best) - fps))
            best = rate;
    }
    return best;
}

// Searches only the station table, comparing section and key without regard to case, and returns
// the first match; viewer keys are never found here.
const SettingKey* findSettingKey(std::string_view section, std::string_view key)
{
    for (const SettingKey& entry : kSchema)
        if (equalsIgnoringCase(entry.section, section) && equalsIgnoringCase(entry.key, key))
            return &entry;
    return nullptr;
}

// Several keys share one member: m_fAlwaysOnTop and fAlwaysOnTop both target alwaysOnTop, and
// fHasMask, bEnablePWCheck and sPW all target loginRequired. Only keys that pass isRead count, the
// station table is searched before the viewer's, and the first such key is returned. An empty
// field returns nullptr at once.
const SettingKey* settingKeyFor(const SettingField& field)
{
    if (std::holds_alternative<std::monostate>(field))
        return nullptr;
    for (const auto& table : { settingsSchema(), viewerSettingsSchema() })
        for (const SettingKey& entry : table)
            if (entry.field == field && entry.isRead())
                return &entry;
    return nullptr;
}

// A per-camera section is a printf pattern filled with the camera number: "Storage_ch%02d" with 3
// gives "Storage_ch03". Other sections are returned as written, ignoring cameraNumber.
std::string sectionName(const SettingKey& key, int cameraNumber)
{
    if (!key.isPerCamera())
        return key.section;
    char name[64];
    std::snprintf(name, sizeof name, key.section, cameraNumber);
    return name;
}

// Computes the default text from the key's rule and the context. For example, StoragePath for
// camera 3 with dataFolder "/data" gives "/data/records/camera03", CameraName gives "Camera 3",
// and SitePrefix turns the computer's name into a prefix through offsitePrefixOf.
std::string defaultText(const SettingKey& key, int cameraNumber, const SettingsContext& context)
{
    char buffer[64];
    switch (key.defaultRule) {
    case DefaultRule::ComputerName:
        return context.computerName;
    case DefaultRule::CameraName:
        std::snprintf(buffer, sizeof buffer, "Camera %d", cameraNumber);
        return buffer;
    case DefaultRule::AlarmFile:
        return context.dataFolder + "/sound/alarm.wav";
    case DefaultRule::StoragePath:
        std::snprintf(buffer, sizeof buffer, "/records/camera%02d", cameraNumber);
        return context.dataFolder + buffer;
    case DefaultRule::SitePrefix:
        return offsitePrefixOf(context.computerName);
    case DefaultRule::ViewerStoragePath:
        return context.dataFolder + "/records";
    case DefaultRule::Fixed:
        break;
    }
    // The Fixed rule falls back to the table's literal default, rendered in decimal for number
    // keys.
    return key.type == SettingType::Number ? std::to_string(key.numberDefault) : std::string(key.textDefault);
}

// Clamps that need no per-key limits. Worked cases: ConnectionLimit turns -1 into 16 (it is
// 4294967295 unsigned) and 0 into 16, while 5 stays 5; FrameRate turns 0 into 1 and 45 into 30;
// VideoQuality turns 0 into 80 and 150 into 100; LogCapacity turns 0 into 100 and 5000 into 1000.
// Bounds, Choice and None pass the value through here, because they depend on the key.
int32_t applyClamp(ClampRule rule, int32_t value)
{
    switch (rule) {
    case ClampRule::ConnectionLimit:
        // Compared unsigned, so a negative value counts as too large.
        return (static_cast<uint32_t>(value) > 16u || value == 0) ? 16 : value;
    case ClampRule::FrameRate:
        return value <= 0 ? 1 : (value > 30 ? 30 : value);
    case ClampRule::VideoQuality:
        return value <= 0 ? 80 : (value > 100 ? 100 : value);
    case ClampRule::LogCapacity:
        return value <= 0 ? 100 : (value > 1000 ? 1000 : value);
    case ClampRule::Flag:
        return value != 0 ? 1 : 0;
    case ClampRule::ViewerFrameRate:
        return nearestViewerFrameRate(value);
    case ClampRule::Bounds:
    case ClampRule::Choice:
    case ClampRule::None:
        break;
    }
    return value;
}

// Handles the rules that use the key's own low, high or default and hands every other rule to the
// overload above.
int32_t applyClamp(const SettingKey& key, int32_t value)
{
    switch (key.clamp) {
    case ClampRule::Bounds:
        return value < key.low ? key.low : (value > key.high ? key.high : value);
    case ClampRule::Choice:
        return value < key.low || value > key.high ? key.numberDefault : value;
    default:
        return applyClamp(key.clamp, value);
    }
}

// The fallback passed to readInt is the table default, or the new-station value when that applies.
// The clamp runs on whatever comes back, so an out-of-range value stored in the file is corrected
// on read.
int32_t readNumberSetting(const platform::IniDocument& document, const SettingKey& key, int cameraNumber, bool newStation)
{
    const std::string section = sectionName(key, cameraNumber);
    int32_t fallback = key.numberDefault;
    if (key.hasNewStationValue
        && (newStation || (key.newStationScope == NewStationScope::NoSection && !document.hasSection(section))))
        fallback = key.newStationValue;
    return applyClamp(key, document.readInt(section, key.key, fallback));
}

// A scrambled password ignores any default: a missing key or a value that unmaskPassword rejects
// both read as an empty string.
std::string readTextSetting(const platform::IniDocument& document, const SettingKey& key, int cameraNumber,
                            const SettingsContext& context)
{
    const std::string section = sectionName(key, cameraNumber);
    if (key.type == SettingType::ScrambledPassword) {
        const auto password = unmaskPassword(document.readString(section, key.key, ""));
        return password.value_or(std::string());
    }
    std::string fallback = defaultText(key, cameraNumber, context);
    if (key.defaultRule == DefaultRule::SitePrefix) {
        // The prefix follows the site name of the same file, which itself defaults to the
        // computer's name.
        if (const SettingKey* site = findSettingKey("Preference", "sSiteName"))
            fallback = offsitePrefixOf(readTextSetting(document, *site, 0, context));
    }
    // The fallback covers a missing key; a key stored empty is replaced by the fallback only with
    // emptyMeansDefault. So an empty sRegion reads as "us-east-1", while an empty sEndpoint stays
    // empty.
    std::string value = document.readString(section, key.key, fallback);
    if (value.empty() && key.emptyMeansDefault)
        value = fallback;
    return value;
}

// Fills each member of record whose key belongs to Record's owner and may be read, dispatching on
// the member's type. Keys without a member of this struct, such as WantPreview, are skipped.
// cameraNumber fills per-camera section names and is ignored for station-wide keys.
template <class Record>
void readSettings(const platform::IniDocument& document, Record& record, int cameraNumber, const SettingsContext& context)
{
    for (const SettingKey& key : tableOf<Record>()) {
        if (key.owner != OwnerOf<Record>::value || !key.isRead())
            continue;
        if (const auto* number = memberOf<int32_t Record::*>(key.field))
            record.*(*number) = readNumberSetting(document, key, cameraNumber, context.newStation);
        else if (const auto* textField = memberOf<std::string Record::*>(key.field))
            record.*(*textField) = readTextSetting(document, key, cameraNumber, context);
        else if (const auto* list = memberOf<std::vector<std::string> Record::*>(key.field))
            record.*(*list) = readTextList(document, key);
    }
}

// Writes the keys of Record's owner that may be written and belong to this phase, in table order.
// A number key with no member, such as the capture constants, writes its table default. A text key
// with no member writes nothing.
template <class Record>
void writeSettings(platform::IniDocument& document, const Record& record, int cameraNumber, const SettingsContext& context,
                   SavePhase phase)
{
    for (const SettingKey& key : tableOf<Record>()) {
        if (key.owner != OwnerOf<Record>::value || !key.isWritten() || key.phase != phase)
            continue;
        const std::string section = sectionName(key, cameraNumber);
        if (const auto* number = memberOf<int32_t Record::*>(key.field)) {
            document.writeInt(section, key.key, record.*(*number));
        } else if (const auto* textField = memberOf<std::string Record::*>(key.field)) {
            const std::string& value = record.*(*textField);
            // Leaves a file without the key untouched rather than adding an empty entry.
            if (value.empty() && key.emptyWrittenOnlyWhenPresent && !document.hasKey(section, key.key))
                continue;
            // Scrambled passwords are masked with the current seconds from clockSeconds, except an
            // empty one on a key marked emptyPasswordPlain, which is written as plain empty text
            // like any other string.
            if (key.type == SettingType::ScrambledPassword && !(value.empty() && key.emptyPasswordPlain))
                document.writeString(section, key.key, maskPassword(value, clockSeconds(context)));
            else
                document.writeString(section, key.key, value);
        } else if (const auto* list = memberOf<std::vector<std::string> Record::*>(key.field)) {
            // Rewrites the count key and every numbered slot up to the maximum.
            writeTextList(document, key, record.*(*list));
        } else if (key.type == SettingType::Number) {
            document.writeInt(section, key.key, key.numberDefault);
        }
    }
}

// readSettings runs whether or not the file loaded, so the record is always filled from whatever
// the document holds, with table defaults for absent keys. The return value reports only whether
// the load succeeded, with errorText passed through to loadFile.
template <class Record>
bool loadSettingsFile(const std::string& path, Record& record, int cameraNumber, const SettingsContext& context,
                      std::string* errorText)
{
    platform::IniDocument document;
    const bool readable = document.loadFile(path, errorText);
    readSettings(document, record, cameraNumber, context);
    return readable;
}

// platform::updateProfile receives the path, kPrivateFileMode and a callback that writes the
// record's keys into the document it supplies; its result and errorText are returned unchanged.
template <class Record>
bool saveSettingsFile(const std::string& path, const Record& record, int cameraNumber, const SettingsContext& context,
                      std::string* errorText)
{
    return platform::updateProfile(
        path, platform::kPrivateFileMode,
        [&](platform::IniDocument& document) { writeSettings(document, record, cameraNumber, context); }, errorText);
}

// The templates are defined only in this file, so every struct used from elsewhere needs an
// explicit instantiation here as well as an OwnerOf specialization above.
#define VANTRY_SETTINGS_RECORD(Record)                                                                                           \
    template void readSettings<Record>(const platform::IniDocument&, Record&, int, const SettingsContext&);                      \
    template void writeSettings<Record>(platform::IniDocument&, const Record&, int, const SettingsContext&, SavePhase);          \
    template bool loadSettingsFile<Record>(const std::string&, Record&, int, const SettingsContext&, std::string*);              \
    template bool saveSettingsFile<Record>(const std::string&, const Record&, int, const SettingsContext&, std::string*);
VANTRY_SETTINGS_RECORD(StationSettings)
VANTRY_SETTINGS_RECORD(ChannelSettings)
VANTRY_SETTINGS_RECORD(CaptureSettings)
VANTRY_SETTINGS_RECORD(MotionSettings)
VANTRY_SETTINGS_RECORD(SnapFontSettings)
VANTRY_SETTINGS_RECORD(LogSettings)
VANTRY_SETTINGS_RECORD(GaterayAddressSettings)
VANTRY_SETTINGS_RECORD(PlayerSettings)
VANTRY_SETTINGS_RECORD(OffsiteSettings)
VANTRY_SETTINGS_RECORD(ViewerProfile)
#undef VANTRY_SETTINGS_RECORD

} // namespace vantry::common
