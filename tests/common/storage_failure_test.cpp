// The data folder on storage that refuses writes: a read-only file system and a full disk.
// Every writer must answer with a clear error, leave what was on disk as it was, and go on.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "common/event_log.h"
#include "common/folder_prep.h"
#include "common/station_settings.h"
#include "common/text_log.h"
#include "test_support.h"

namespace vantry::common {
namespace {

using test::NamedCheck;
using test::TempFolder;

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// Runs the checks in a child on a private tmpfs at the folder; fails the test with the name of
// the first failing check, or skips when the system does not allow the mount.
void expectOnTmpfs(const std::string& folder, const std::string& options, const std::function<std::vector<NamedCheck>()>& make)
{
    // make() is called here in the parent only to collect the check names, so a failure index from
    // the child can be turned into a name; the child builds its own list, whose closures share the
    // same pointed-to objects.
    std::vector<std::string> names;
    for (const NamedCheck& check : make())
        names.emplace_back(check.name);
    const int result = test::runOnTmpfs(folder, options, [&] { return test::firstFailing(make()); });
    if (result == test::kCannotSetUp)
        GTEST_SKIP() << "needs root and mount namespaces";
    ASSERT_GE(result, 0) << "child died";
    // The child reports 0 when every check passes and the 1-based index of the first failing check
    // otherwise, so the index is shifted down by one to pick the name; a negative result is
    // treated as a child that died.
    EXPECT_EQ(result, 0) << "failed check: " << (result > 0 ? names[static_cast<std::size_t>(result - 1)] : "");
}

TEST(StorageFailure, ReadOnlyDataFolder)
{
    TempFolder dir;
    const std::string data = dir.path();
    // The settings file sits inside the folder that becomes the tmpfs, so every write under test
    // lands on the mounted storage.
    const std::string ini = data + "/vantry.ini";
    // Shared by the checks, which run in order inside the child.
    auto settings = std::make_shared<StationSettings>();
    auto log = std::make_shared<EventLog>();
    auto textLog = std::make_shared<TextLog>();
    // Snapshot of the settings file and the log file taken just before the remount; the last check
    // compares against it.
    auto before = std::make_shared<std::string>();
    auto lines = std::make_shared<std::vector<std::string>>();
    // The first four checks must succeed while the tmpfs is writable, since they create the
    // folders, settings file, log and text log that the later checks try to change.
    expectOnTmpfs(data, "size=1m", [=] {
        return std::vector<NamedCheck> {
            { "prepare while writable", [=] { return prepareFolder(data) && prepareFolder(data + "/records"); } },
            { "settings load", [=] { return settings->load(ini) && settings->save(); } },
            { "log open", [=] { return log->open(ini, data) && log->addEntry(LogEntryType::Operation, -1, "a") == 1; } },
            { "text log open", [=] { return textLog->open(data + "/vantry.log") && textLog->write("ok"); } },
            { "remount read-only",
              [=] {
                  *before = test::readFile(ini) + test::readFile(data + "/Log.Dat");
                  // The sinks are attached only after the writable phase, so lines collects just
                  // the diagnostics raised by the refused writes, which the later check expects to
                  // number at least four.
                  log->setDiagnosticSink([=](std::string_view t) { lines->emplace_back(t); });
                  settings->setDiagnosticSink([=](std::string_view t) { lines->emplace_back(t); });
                  return test::remountReadOnly(data);
              } },
            { "settings save refused",
              [=] { return !settings->save() && contains(settings->lastError(), "Read-only file system"); } },
            { "preference refused", [=] { return !settings->writePreference("MainWndClassName04", "VYWatch"); } },
            { "log add refused",
              [=] {
                  // The same call returned 1 while writable; here it yields 0, and the entry
                  // written earlier stays readable, so the count check that follows expects 1.
                  return log->addEntry(LogEntryType::Operation, -1, "b") == 0
                      && contains(log->lastError(), "Read-only file system");
              } },
            { "log still readable", [=] { return log->countEntries() == 1; } },
            { "log resize refused", [=] { return !log->resize(100, 200) && log->capacity() == 100; } },
            { "log settings refused", [=] { return !log->saveSettings(ini); } },
            { "text log refused", [=] { return !textLog->write("lost") && !textLog->lastError().empty(); } },
            { "folder refused",
              [=] {
                  // records was created while writable, so prepareFolder reports that it cannot
                  // write there; mail was never created, so making it fails with the system error
                  // text instead.
                  std::string error;
                  return !prepareFolder(data + "/records", &error) && contains(error, "cannot write in folder")
                      && !prepareFolder(data + "/mail", &error) && contains(error, "Read-only file system");
              } },
            { "errors reached the text log sink", [=] { return lines->size() >= 4; } },
            { "files unchanged", [=] { return test::readFile(ini) + test::readFile(data + "/Log.Dat") == *before; } },
        };
    });
}

TEST(StorageFailure, FullDisk)
{
    TempFolder dir;
    const std::string data = dir.path();
    const std::string ini = data + "/vantry.ini";
    auto settings = std::make_shared<StationSettings>();
    auto log = std::make_shared<EventLog>();
    auto before = std::make_shared<std::string>();
    // The tmpfs is kept small so that the filler loop below can use up all of it.
    expectOnTmpfs(data, "size=256k", [=] {
        return std::vector<NamedCheck> {
            { "settings saved", [=] { return settings->load(ini) && settings->save(); } },
            { "log created", [=] { return log->open(ini, data) && log->addEntry(LogEntryType::Operation, -1, "a") == 1; } },
            { "fill the disk",
              [=] {
                  *before = test::readFile(ini);
                  // Writes 4096-byte chunks until one is written short, then statvfs confirms that
                  // no block is left, so every later write that needs space must fail with "No
                  // space left on device".
                  std::string chunk(4096, 'x');
                  FILE* filler = std::fopen((data + "/filler").c_str(), "wb");
                  if (!filler)
                      return false;
                  while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size()) {}
                  std::fclose(filler);
                  struct statvfs info {};
                  return ::statvfs(data.c_str(), &info) == 0 && info.f_bavail == 0;
              } },
            { "settings save refused",
              [=] {
                  // A 200-character camera name makes the settings content grow, so the save needs
                  // space the full disk no longer has.
                  settings->channels[0].cameraName = std::string(200, 'n');
                  return !settings->save() && contains(settings->lastError(), "No space left on device");
              } },
            { "log resize refused", [=] { return !log->resize(100, 1000) && log->capacity() == 100; } },
            { "log entries still go into the existing ring",
              [=] { return log->addEntry(LogEntryType::Operation, -1, "b") == 1 && log->countEntries() == 2; } },
            { "settings file intact", [=] { return !before->empty() && test::readFile(ini) == *before; } },
            { "no temporary files",
              [=] {
                  // The three names are the two files written while space was free plus the
                  // filler; a file left behind by the failed save would raise the count.
                  const auto names = test::folderEntries(data);
                  return names.size() == 3; // vantry.ini, Log.Dat, filler
              } },
        };
    });
}

} // namespace
} // namespace vantry::common
