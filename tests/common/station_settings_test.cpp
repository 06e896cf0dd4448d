/*
 * Tests StationSettings and the settings schema behind it. It covers how each stored key is read
 * with its default and limits, and how load, save, loadServerLimits, writePreference and
 * isCameraServed treat files that are missing, hostile, unreadable or not text. It also checks
 * that saves keep foreign sections and mask passwords. Every test works in its own TempFolder and
 * passes a SettingsContext with a fixed computer name and clock, so default site names, data paths
 * and masked passwords are predictable. The schema is also checked as a table: each key is
 * declared once regardless of case, per-camera sections are marked by %02d, and every read key is
 * bound to a field.
 */
#include "common/station_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "platform/system_info.h"
#include "common/mask_data.h"
#include "common/settings_schema.h"
#include "platform/ini_profile.h"
#include "test_support.h"

namespace vantry::common {
namespace {

using platform::IniDocument;
using test::TempFolder;

SettingsContext contextFor(const TempFolder& dir, uint32_t now = 1700000000u)
{
    SettingsContext context;
    context.dataFolder = dir.path();
    context.computerName = "watchbox";
    // The clock is fixed because the masked password depends on the save time; the round-trip test
    // rebuilds the stored MaskData with the same 1700000000. Default paths are built under
    // dataFolder.
    context.nowSeconds = [now] { return now; };
    return context;
}

// One stored value of one key and what a reader of that key must get.
struct StoredCase {
    const char* section;
    const char* key;
    const char* stored; // nullptr: key missing
    // nullptr here means the default depends on the data folder, and the test loop fills it in.
    const char* expected;
};

std::string readThroughSchema(const std::string& path, const StoredCase& row, const SettingsContext& context)
{
    // Reads one key the way the station does: it finds the key in the schema, parses the file
    // afresh and reads it for camera 2, which fills the %02d of per-camera sections. Numbers are
    // turned into text so that one expected column serves both types. A key missing from the
    // schema yields "<no such key>", which fails the comparison.
    const SettingKey* key = findSettingKey(row.section, row.key);
    if (!key)
        return "<no such key>";
    IniDocument doc;
    doc.loadFile(path);
    const int camera = 2;
    if (key->type == SettingType::Number)
        return std::to_string(readNumberSetting(doc, *key, camera));
    return readTextSetting(doc, *key, camera, context);
}

TEST(StationSettings, StoredValuesWithTheirDefaultsAndLimits)
{
    TempFolder dir;
    const SettingsContext context = contextFor(dir);
    const std::string data = dir.path();
    // Out-of-range values are handled per key: nConnectionLimit gives 16 for 40, -3 and 0, while
    // nMaxOfLogs turns 0 into its default 100 but caps 999999999 at 1000. Numbers take their
    // leading digits, so "12abc" is 12 and "abc" is 0. An empty text takes the default for VCodec,
    // ACodec, sCameraName and sSiteName but stays empty for VideoDevice.
    const StoredCase rows[] = {
        { "VideoServer", "nConnectionLimit", "40", "16" },
        { "VideoServer", "nConnectionLimit", "-3", "16" },
        { "VideoServer", "nConnectionLimit", "0", "16" },
        { "VideoServer", "nConnectionLimit", "7", "7" },
        { "VideoServer", "nConnectionLimit", nullptr, "16" },
        { "ZtCAP%02d", "FrameRate", "0", "1" },
        { "ZtCAP%02d", "FrameRate", "-4", "1" },
        { "ZtCAP%02d", "MaxFrameRate", "99", "30" },
        { "ZtCAP%02d", "MaxFrameRate", "12", "12" },
        { "ZtCAP%02d", "nVQuality", "0", "80" },
        { "ZtCAP%02d", "nVQuality", "55", "55" },
        { "ZtCAP%02d", "VCodec", "", "VX Video Encoder" },
        { "ZtCAP%02d", "ACodec", "", "GSM 6.10" },
        { "ZtCAP%02d", "VideoDevice", "", "" },
        { "Preference_ch%02d", "sCameraName", "", "Camera 2" },
        { "Preference_ch%02d", "sCameraName", nullptr, "Camera 2" },
        { "Preference_ch%02d", "sCameraName", "Gate", "Gate" },
        { "Preference", "sSiteName", "", "watchbox" },
        { "Notification_ch%02d", "sAlarmFile", "", nullptr },
        { "Storage_ch%02d", "sStoragePath", nullptr, nullptr },
        { "Storage_ch%02d", "nFileLength", "12abc", "12" },
        { "Storage_ch%02d", "nFileLength", "abc", "0" },
        { "VideoServer", "dwChannel", nullptr, "-1" },
        { "VideoSize_ch%02d", "biCompression", nullptr, "808596553" },
        { "Log", "nMaxOfLogs", "0", "100" },
        { "Log", "nMaxOfLogs", "999999999", "1000" },
        { "Snap", "lfFaceName", nullptr, "Times New Roman" },
        { "Gateray", "sExternalIPAddress", nullptr, "0.0.0.0" },
        { "RtspServer", "fEnable", nullptr, "1" },
        { "RtspServer", "fEnable", "0", "0" },
        { "RtspServer", "nPort", nullptr, "8554" },
        { "WebRtc", "fEnable", nullptr, "1" },
        { "WebRtc", "sStunServer", nullptr, "" },
    };
    for (const StoredCase& row : rows) {
        const std::string path = dir.file("vantry.ini");
        // The file is removed for each row so that an earlier row's value cannot leak into this
        // one; a nullptr stored value leaves the key missing.
        std::filesystem::remove(path);
        char section[64];
        // The section text is used as the format with camera 2, so "ZtCAP%02d" becomes "ZtCAP02";
        // sections without %02d ignore the argument.
        std::snprintf(section, sizeof section, row.section, 2);
        if (row.stored)
            test::writeFile(path, std::string("[") + section + "]\n" + row.key + "=" + row.stored + "\n");
        std::string expected = row.expected ? row.expected : "";
        // Path defaults depend on the temp folder, so they are built here: the shared alarm sound
        // and the camera's own records folder.
        if (std::string(row.key) == "sAlarmFile")
            expected = data + "/sound/alarm.wav";
        if (std::string(row.key) == "sStoragePath")
            expected = data + "/records/camera02";
        EXPECT_EQ(readThroughSchema(path, row, context), expected)
            << row.section << "/" << row.key << "=" << (row.stored ? row.stored : "<missing>");
    }
}

TEST(StationSettings, DefaultsBeforeAndAfterLoading)
{
    // A constructed object is not loaded and holds plain member defaults, which differ from the
    // schema defaults that load applies (caption 0 becomes 1, and channel frames of 320 x 240
    // become 352 x 288).
    StationSettings fresh;
    EXPECT_FALSE(fresh.isLoaded());
    EXPECT_EQ(fresh.videoServerPort, 81);
    EXPECT_EQ(fresh.connectionLimit, 16);
    EXPECT_EQ(fresh.servedCameraMask, -1);
    EXPECT_EQ(fresh.caption, 0);
    EXPECT_EQ(fresh.channels[0].frameWidth, 320);
    EXPECT_EQ(fresh.channels[0].frameHeight, 240);
    EXPECT_EQ(fresh.channels[0].displayLiveVideo, 0);

    TempFolder dir;
    StationSettings loaded;
    ASSERT_TRUE(loaded.load(dir.file("vantry.ini"), contextFor(dir))) << "a missing file is all defaults";
    EXPECT_TRUE(loaded.isLoaded());
    EXPECT_EQ(loaded.caption, 1);
    EXPECT_EQ(loaded.autoFrameRateAdjustment, 1);
    EXPECT_EQ(loaded.restartHour, 3);
    EXPECT_EQ(loaded.webServerPort, 80);
    EXPECT_EQ(loaded.siteName, "watchbox");
    EXPECT_EQ(loaded.channels[3].frameWidth, 352);
    EXPECT_EQ(loaded.channels[3].frameHeight, 288);
    EXPECT_EQ(loaded.channels[3].displayLiveVideo, 1);
    EXPECT_EQ(loaded.channels[3].audioSamplingRate, 11025);
    EXPECT_EQ(loaded.channels[3].ptzProtocolId, 1);
}

TEST(StationSettings, HttpsIsOnForANewStationAndUnchangedForAnUpgradedOne)
{
    struct Case {
        const char* what;
        const char* file; // nullptr: no file yet
        int https;
    };
    // Whether a [WebServer] section exists decides the default. No file, or a file without that
    // section, means a new station with HTTPS on. A [WebServer] section without fHttps means an
    // upgrade with HTTPS off. An explicit fHttps is kept as written.
    const Case cases[] = {
        { "a new station", nullptr, 1 },
        { "a file from before the web server section", "[Preference]\nsSiteName=Shop\n", 1 },
        { "an upgraded station", "[WebServer]\nfEnable=1\nnTCPPort=80\n", 0 },
        { "switched off by its user", "[WebServer]\nfHttps=0\n", 0 },
        { "switched on by its user", "[WebServer]\nfHttps=1\n", 1 },
    };
    for (const Case& c : cases) {
        TempFolder dir;
        if (c.file)
            std::ofstream(dir.file("vantry.ini")) << c.file;
        StationSettings settings;
        ASSERT_TRUE(settings.load(dir.file("vantry.ini"), contextFor(dir))) << c.what;
        EXPECT_EQ(settings.webHttps, c.https) << c.what;
        // The HTTPS port default is 8443 in every case.
        EXPECT_EQ(settings.webHttpsPort, 8443) << c.what;
        // What was read is what is kept: the next start reads the same.
        ASSERT_TRUE(settings.save()) << c.what;
        StationSettings again;
        ASSERT_TRUE(again.load(dir.file("vantry.ini"), contextFor(dir))) << c.what;
        EXPECT_EQ(again.webHttps, c.https) << c.what;
    }
}

TEST(StationSettings, OnlyPreferenceSectionGivesNamedCamerasUnderRecords)
{
    TempFolder dir;
    // fHasMask is the stored key behind loginRequired. Every camera gets its numbered default
    // name, a records folder from camera01 to camera04, and the shared alarm sound.
    test::writeFile(dir.file("vantry.ini"), "[Preference]\nsSiteName=Shop\nfHasMask=1\n");
    StationSettings settings;
    ASSERT_TRUE(settings.load(dir.file("vantry.ini"), contextFor(dir)));
    EXPECT_EQ(settings.siteName, "Shop");
    EXPECT_EQ(settings.loginRequired, 1);
    for (int i = 0; i < 4; ++i) {
        const ChannelSettings& channel = settings.channels[static_cast<std::size_t>(i)];
        EXPECT_EQ(channel.cameraName, "Camera " + std::to_string(i + 1));
        EXPECT_EQ(channel.storagePath, dir.path() + "/records/camera0" + std::to_string(i + 1));
        EXPECT_EQ(channel.alarmFile, dir.path() + "/sound/alarm.wav");
    }
}

TEST(StationSettings, HostileFilesLoadDefaultsWithoutCrashing)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    // The fixed seed 42 makes the 64 KiB of random bytes the same on every run.
    std::mt19937 rng(42);
    std::string garbage(64 * 1024, '\0');
    for (char& c : garbage)
        c = static_cast<char>(rng());
    // Besides random bytes, these cover a 1 MiB site name followed by a 1 MiB line of '[', lines
    // outside any section, and broken section headers with empty keys and bare CRs.
    const std::string files[] = {
        garbage,
        "[Preference]\nsSiteName=" + std::string(1 << 20, 'x') + "\n" + std::string(1 << 20, '[') + "\n",
        "no sections at all\nkey=value\n\0\0\0\n",
        "[Preference\nfHasMask=1\n[]\n=\n[VideoServer]]\nnConnectionLimit=\r\r\n",
    };
    for (const std::string& content : files) {
        test::writeFile(path, content);
        StationSettings settings;
        // Load must succeed, cut the site name to kProfileStringMax and keep the connection limit
        // within 1 to 16.
        EXPECT_TRUE(settings.load(path, contextFor(dir)));
        EXPECT_EQ(settings.channels[1].cameraName, "Camera 2");
        EXPECT_EQ(settings.channels[1].frameWidth, 352);
        EXPECT_LE(settings.siteName.size(), platform::kProfileStringMax);
        EXPECT_GE(settings.connectionLimit, 1);
        EXPECT_LE(settings.connectionLimit, 16);
    }
}

// The (section, key) sequence Save must produce: schema order, cameras between the two phases.
std::vector<std::pair<std::string, std::string>> expectedSaveOrder()
{
    std::vector<std::pair<std::string, std::string>> order;
    // Collects, in schema order, the written keys of one owner and phase, with their section names
    // resolved for the given camera.
    auto add = [&](SettingOwner owner, SavePhase phase, int camera) {
        for (const SettingKey& key : settingsSchema())
            if (key.owner == owner && key.isWritten() && key.phase == phase)
                order.emplace_back(sectionName(key, camera), key.key);
    };
    // First come the station keys of the normal phase, then the channel keys of cameras 1 to 4,
    // then the station keys saved after the cameras.
    add(SettingOwner::Station, SavePhase::Normal, 0);
    for (int camera = 1; camera <= 4; ++camera)
        add(SettingOwner::Channel, SavePhase::Normal, camera);
    add(SettingOwner::Station, SavePhase::AfterCameras, 0);
    return order;
}

TEST(StationSettings, SaveWritesEveryWrittenKeyInTableOrder)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    StationSettings settings;
    ASSERT_TRUE(settings.load(path, contextFor(dir)));
    ASSERT_TRUE(settings.save());

    IniDocument doc;
    ASSERT_TRUE(doc.loadFile(path));
    // In a fresh file the sections appear in first-write order and keys in write order, so the
    // file read back in order must be the write sequence (the two late Preference keys close
    // the Preference section).
    std::vector<std::pair<std::string, std::string>> written;
    for (const std::string& section : doc.sectionNames())
        for (const std::string& key : doc.keyNames(section))
            written.emplace_back(section, key);
    auto expected = expectedSaveOrder();
    // Preference is the first section in the file, so the late Preference keys are placed with it.
    // stable_partition moves every Preference entry to the front and keeps write order within both
    // groups.
    std::stable_partition(expected.begin(), expected.end(), [](const auto& entry) { return entry.first == "Preference"; });
    EXPECT_EQ(written, expected);
    // Requiring at least 100 keys makes sure the order check covers a full save and not a
    // near-empty one.
    ASSERT_GE(written.size(), 100u);
    EXPECT_EQ(doc.keyNames("Preference").back(), "m_fKeepVideoPropertions");
    EXPECT_FALSE(doc.hasKey("Preference", "fUsePlainVideoRenderer")) << "read-only key";
    EXPECT_FALSE(doc.hasKey("WebServer", "sRoot")) << "read-only key";
    EXPECT_FALSE(doc.hasSection("ZtCAP01")) << "owned by the capture graph";

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds passwords";
}

TEST(StationSettings, SaveWithoutLoadWritesNothing)
{
    TempFolder dir;
    StationSettings settings;
    // Before load, save and writePreference both refuse, and the folder stays empty.
    EXPECT_FALSE(settings.save(dir.file("vantry.ini")));
    EXPECT_FALSE(settings.writePreference("MainWndClassName04", "VYWatch"));
    EXPECT_TRUE(test::folderEntries(dir.path()).empty());
}

TEST(StationSettings, SaveRoundTripKeepsOtherKeysAndHidesPasswords)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    test::writeFile(path, "[Custom]\nmine=1\n[ZtCAP01]\nVideoDevice=/dev/video0\n");
    StationSettings settings;
    ASSERT_TRUE(settings.load(path, contextFor(dir)));
    settings.loginRequired = 1;
    settings.loginPassword = "exactly16chars!!";
    settings.videoServerPassword = "viewers";
    settings.channels[2].cameraName = "Back door";
    // Schedule word 0x00FF00 sets bits 8 to 15, so for index 1 hours 8 to 15 are scheduled and
    // hour 7 is not. Hour 24 is out of range and reads false.
    settings.channels[2].setScheduleWord(1, 0x00FF00u);
    // Another owner writes its section after the load; the save must not undo it.
    ASSERT_TRUE(platform::writeProfileString(path, "ZtCAP02", "VideoDevice", "/dev/video1", platform::kPrivateFileMode));
    // The save merges into the file as it is now, so ZtCAP02, written after load, survives
    // alongside the unknown Custom section and ZtCAP01.
    ASSERT_TRUE(settings.save());

    IniDocument doc;
    ASSERT_TRUE(doc.loadFile(path));
    EXPECT_EQ(doc.readString("Custom", "mine", ""), "1");
    EXPECT_EQ(doc.readString("ZtCAP01", "VideoDevice", ""), "/dev/video0");
    EXPECT_EQ(doc.readString("ZtCAP02", "VideoDevice", ""), "/dev/video1");
    EXPECT_EQ(doc.readString("Preference", "sPW", ""), "1") << "a digit, never the password";
    EXPECT_EQ(doc.readString("Preference", "bEnablePWCheck", ""), "1");
    // MaskData holds the login password masked with the context's fixed time, which makes the
    // expected text reproducible.
    EXPECT_EQ(doc.readString("Preference", "MaskData", ""), maskPassword("exactly16chars!!", 1700000000u));

    StationSettings again;
    ASSERT_TRUE(again.load(path, contextFor(dir)));
    EXPECT_EQ(again.loginPassword, "exactly16chars!!");
    EXPECT_EQ(again.videoServerPassword, "viewers");
    EXPECT_EQ(again.channels[2].cameraName, "Back door");
    EXPECT_TRUE(again.channels[2].isHourScheduled(1, 8));
    EXPECT_FALSE(again.channels[2].isHourScheduled(1, 7));
    EXPECT_FALSE(again.channels[2].isHourScheduled(1, 24));

    // Preference sPW follows loginRequired as a digit.
    settings.loginRequired = 0;
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(platform::getProfileString(path, "Preference", "sPW", ""), "0");
}

TEST(StationSettings, LoadServerLimitsHandsPasswordOnlyWhenChecked)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    StationSettings never;
    // Without a load there is no file to reread, so the call fails.
    EXPECT_FALSE(never.loadServerLimits());

    test::writeFile(path, "[VideoServer]\nfEnablePWCheck=1\nsPW=letmein\nnConnectionLimit=4\n");
    StationSettings settings;
    ASSERT_TRUE(settings.load(path, contextFor(dir)));
    // The limit is raised on disk after load; loadServerLimits rereads it and must still bring it
    // back to 16.
    platform::writeProfileString(path, "VideoServer", "nConnectionLimit", "4000");
    std::vector<std::string> handed;
    // The callback receives the VideoServer sPW only while fEnablePWCheck is 1; once it is 0,
    // nothing is handed over.
    ASSERT_TRUE(settings.loadServerLimits([&](const std::string& pw) { handed.push_back(pw); }));
    EXPECT_EQ(handed, std::vector<std::string> { "letmein" });
    EXPECT_EQ(settings.connectionLimit, 16);

    platform::writeProfileString(path, "VideoServer", "fEnablePWCheck", "0");
    handed.clear();
    ASSERT_TRUE(settings.loadServerLimits([&](const std::string& pw) { handed.push_back(pw); }));
    EXPECT_TRUE(handed.empty());
}

TEST(StationSettings, IsCameraServed)
{
    StationSettings settings;
    struct Row {
        int32_t mask;
        int camera;
        bool served;
    };
    // Camera n is served when bit n of the mask is set, for cameras 0 to 15 only. -1 serves all
    // sixteen, 0b0101 serves cameras 0 and 2, and INT32_MIN sets only bit 31, so camera 15 is not
    // served.
    const Row rows[] = {
        { -1, 0, true },      { -1, 15, true },    { -1, 16, false },    { -1, -1, false }, { 0b0101, 0, true },
        { 0b0101, 1, false }, { 0b0101, 2, true }, { 0b0101, 3, false }, { 0, 0, false },   { INT32_MIN, 15, false },
    };
    for (const Row& row : rows) {
        settings.servedCameraMask = row.mask;
        EXPECT_EQ(settings.isCameraServed(row.camera), row.served) << row.mask << " camera " << row.camera;
    }
}

TEST(StationSettings, WritePreferenceAndSiteNameFromSystem)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    StationSettings settings;
    // Without a context, the site name comes from the system's computer name, and the data folder
    // is the settings file's own folder.
    ASSERT_TRUE(settings.load(path));
    EXPECT_EQ(settings.siteName, platform::computerName());
    EXPECT_EQ(settings.channels[0].storagePath, dir.path() + "/records/camera01");
    ASSERT_TRUE(settings.writePreference("MainWndClassName04", "VYWatch"));
    // Reading it back through lower-case names shows that section and key lookups ignore case.
    EXPECT_EQ(platform::getProfileString(path, "preference", "mainwndclassname04", ""), "VYWatch");
}

TEST(StationSettings, FailedSavesReportAndKeepTheFile)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    test::writeFile(path, "[Preference]\nsSiteName=Shop\n");
    const std::string original = test::readFile(path);

    // A full disk: the new file cannot be written whole.
    const int result = test::runWithFileSizeLimit(1024, [&] {
        StationSettings settings;
        std::vector<std::string> lines;
        settings.setDiagnosticSink([&](std::string_view text) { lines.emplace_back(text); });
        if (!settings.load(path, contextFor(dir)))
            return 10;
        if (settings.save())
            return 11;
        if (settings.lastError().find("File too large") == std::string::npos)
            return 12;
        return lines.size() == 1 && lines[0] == settings.lastError() ? 0 : 13;
    });
    EXPECT_EQ(result, 0);
    // The failed save leaves the original bytes and no temporary file beside them.
    EXPECT_EQ(test::readFile(path), original);
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string> { "vantry.ini" });

    // A data folder that cannot exist: its parent is a regular file.
    StationSettings settings;
    std::vector<std::string> lines;
    settings.setDiagnosticSink([&](std::string_view text) { lines.emplace_back(text); });
    // The data folder path runs through a regular file, so load and save both fail with "Not a
    // directory", and the sink receives two lines in all.
    EXPECT_TRUE(settings.load(path + "/sub/vantry.ini", contextFor(dir)) == false);
    EXPECT_FALSE(settings.save());
    EXPECT_NE(settings.lastError().find("Not a directory"), std::string::npos) << settings.lastError();
    EXPECT_EQ(lines.size(), 2u);
}

TEST(StationSettings, UnreadableFileIsNotOverwrittenByDefaults)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    std::filesystem::create_directory(path); // stands for any file that cannot be read
    StationSettings settings;
    // Load reports failure yet still counts as loaded with defaults; save then refuses, so the
    // directory in the way is left as it is.
    EXPECT_FALSE(settings.load(path, contextFor(dir)));
    EXPECT_TRUE(settings.isLoaded());
    EXPECT_EQ(settings.channels[0].cameraName, "Camera 1");
    EXPECT_FALSE(settings.save());
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A settings file overwritten with something that is not text: the station starts on defaults,
// and the file stays for the user under a name that never replaces an earlier copy.
TEST(StationSettings, FileThatIsNotTextIsKeptAsideAndDefaultsUsed)
{
    TempFolder dir;
    const std::string path = dir.file("vantry.ini");
    // The first file is valid text followed by control bytes, a NUL and 0xFF; the second starts
    // with four NULs. Each is kept aside, the first as .bad and the second as .bad1 because .bad
    // is taken.
    const std::string first = std::string("[Preference]\nsSiteName=Shop\n") + std::string("\x01\x02\0\xff\x10junk", 9) + "\n";
    const std::string second = std::string("\0\0\0\0[Storage_ch01]\nnMinFreeSpace=5\n", 36);
    for (const auto& [content, aside] : { std::pair { first, path + ".bad" }, std::pair { second, path + ".bad1" } }) {
        test::writeFile(path, content);
        std::vector<std::string> lines;
        StationSettings settings;
        settings.setDiagnosticSink([&](std::string_view text) { lines.emplace_back(text); });
        EXPECT_TRUE(settings.load(path, contextFor(dir)));
        EXPECT_EQ(settings.siteName, "watchbox") << "defaults, not keys read out of garbage";
        EXPECT_EQ(settings.channels[0].minFreeSpaceMB, 1024);
        EXPECT_EQ(test::readFile(aside), content) << "kept byte for byte";
        ASSERT_EQ(lines.size(), 1u);
        // Exactly one diagnostic line names the copy that was set aside.
        EXPECT_NE(lines[0].find("kept as " + aside), std::string::npos) << lines[0];
        ASSERT_TRUE(settings.save());
        const std::string rewritten = test::readFile(path);
        // The next save writes clean text from the defaults, with no junk and no NUL.
        EXPECT_EQ(rewritten.find("junk"), std::string::npos);
        EXPECT_EQ(rewritten.find('\0'), std::string::npos);
    }
    EXPECT_EQ(test::readFile(path + ".bad"), first) << "the first copy survives the second";
    // Text with tabs, CR LF line ends and characters beyond ASCII is an ordinary file.
    test::writeFile(path, "[Preference]\r\nsSiteName=Caf\xc3\xa9\tNord\r\n");
    StationSettings settings;
    EXPECT_TRUE(settings.load(path, contextFor(dir)));
    // The tab stays inside the value.
    EXPECT_EQ(settings.siteName, "Caf\xc3\xa9\tNord");
    EXPECT_FALSE(std::filesystem::exists(path + ".bad2"));
}

TEST(StationSettings, ServiceRecordsReadAndWriteThroughTheSchema)
{
    TempFolder dir;
    IniDocument doc;
    // The document is parsed from text, with no file. An empty VCodec and a zero nVQuality take
    // their defaults, FrameRate 45 comes back as 30, nGridSize is read, and the absent threshold
    // gets its default of 80.
    doc.parse("[ZtCAP03]\nVCodec=\nnVQuality=0\nFrameRate=45\n[Motion03]\nnGridSize=20\n[Snap]\nlfHeight=24\n");
    const SettingsContext context = contextFor(dir);
    CaptureSettings capture;
    readSettings(doc, capture, 3, context);
    EXPECT_EQ(capture.videoCodec, "VX Video Encoder");
    EXPECT_EQ(capture.videoQuality, 80);
    EXPECT_EQ(capture.frameRate, 30);
    MotionSettings motion;
    readSettings(doc, motion, 3, context);
    EXPECT_EQ(motion.gridSize, 20);
    EXPECT_EQ(motion.motionValueThreshold, 80);
    SnapFontSettings font;
    readSettings(doc, font, 0, context);
    EXPECT_EQ(font.height, 24);
    EXPECT_EQ(font.faceName, "Times New Roman");

    IniDocument out;
    // Writing for camera 1 fills ZtCAP01: WantPreview and MasterStream are written as 1, and
    // VideoDevice is the first key.
    writeSettings(out, capture, 1, context);
    EXPECT_EQ(out.readInt("ZtCAP01", "WantPreview", 0), 1);
    EXPECT_EQ(out.readInt("ZtCAP01", "MasterStream", 0), 1);
    EXPECT_EQ(out.keyNames("ZtCAP01").front(), "VideoDevice");

    // The owners' one-call forms keep the station's keys in the same file.
    const std::string path = dir.file("vantry.ini");
    test::writeFile(path, "[Preference]\nsSiteName=Shop\n");
    motion.gridSize = 16;
    std::string error;
    // Saving the motion settings for camera 4 leaves Preference in place, and camera 1 still reads
    // the default grid size of 40.
    ASSERT_TRUE(saveSettingsFile(path, motion, 4, context, &error)) << error;
    MotionSettings loaded;
    ASSERT_TRUE(loadSettingsFile(path, loaded, 4, context));
    EXPECT_EQ(loaded.gridSize, 16);
    EXPECT_EQ(platform::getProfileString(path, "Preference", "sSiteName", ""), "Shop");
    MotionSettings other;
    ASSERT_TRUE(loadSettingsFile(path, other, 1, context));
    EXPECT_EQ(other.gridSize, 40);
}

TEST(SettingsSchema, EveryKeyIsDeclaredOnceAndBoundSensibly)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const SettingKey& key : settingsSchema()) {
        std::string section = key.section;
        std::string name = key.key;
        // Sections and keys are compared in lower case, so two entries that differ only in case
        // count as a repeat.
        for (char& c : section)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.emplace(section, name).second) << key.section << "/" << key.key;
        // A key is per camera exactly when its section name holds %02d.
        EXPECT_EQ(key.isPerCamera(), std::string(key.section).find("%02d") != std::string::npos) << key.key;
        // A key read into nothing would silently lose the user's value.
        if (key.isRead()) {
            EXPECT_FALSE(std::holds_alternative<std::monostate>(key.field)) << key.key;
        }
    }
    // Lookup ignores case in both section and key and returns the declared spelling; an unknown
    // key gives nullptr.
    EXPECT_EQ(findSettingKey("videoserver", "SCONNNECTID")->key, std::string("sConnnectID"));
    EXPECT_EQ(findSettingKey("Preference_ch%02d", "nosuchkey"), nullptr);
}

} // namespace
} // namespace vantry::common
