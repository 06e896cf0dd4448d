#include "platform/atomic_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace vantry::platform {
namespace {

using test::TempFolder;

struct WriteCase {
    const char* name;
    bool namedTemporary;
    WriteDurability durability;
    mode_t mode;
};

// Whatever the temporary name and durability, the file ends up whole with its mode, and
// nothing else is left in the folder.
TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingBeside)
{
    const WriteCase cases[] = {
        { "hidden temporary, synced", false, WriteDurability::SyncedToDisk, 0600 },
        { "hidden temporary, cache only", false, WriteDurability::CacheOnly, 0644 },
        { "named temporary, synced", true, WriteDurability::SyncedToDisk, 0644 },
        { "named temporary, cache only", true, WriteDurability::CacheOnly, 0600 },
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir.file("rdb.ndx");
        test::writeFile(path, "an older and much longer content than the new one");
        AtomicWriteOptions options;
        options.mode = c.mode;
        options.durability = c.durability;
        if (c.namedTemporary)
            options.temporaryPath = path + "1";
        std::string error;
        ASSERT_TRUE(writeWholeFile(path, std::string_view("new"), options, &error)) << error;
        EXPECT_EQ(test::readFile(path), "new");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string> { "rdb.ndx" });
    }
}

// A link left at a format's fixed temporary name (by a crash, or planted) is replaced, never
// written through: the file it points at keeps its content.
TEST(AtomicFile, NamedTemporaryNeverWritesThroughALink)
{
    TempFolder dir;
    const std::string victim = dir.file("victim");
    test::writeFile(victim, "keep me");
    const std::string path = dir.file("rdb.ndx");
    std::filesystem::create_symlink(victim, path + "1");

    AtomicWriteOptions options;
    options.temporaryPath = path + "1";
    ASSERT_TRUE(writeWholeFile(path, std::string_view("index"), options));
    EXPECT_EQ(test::readFile(victim), "keep me");
    EXPECT_EQ(test::readFile(path), "index");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + "1")));
}

// A disk that fills half way leaves the old file as it was and no temporary behind, with
// either kind of temporary name.
TEST(AtomicFile, FailedWriteKeepsTheOldFile)
{
    for (const bool named : { false, true }) {
        SCOPED_TRACE(named ? "named temporary" : "hidden temporary");
        TempFolder dir;
        const std::string path = dir.file("rdb.ndx");
        test::writeFile(path, "old");
        const int result = test::runWithFileSizeLimit(64, [&] {
            AtomicWriteOptions options;
            if (named)
                options.temporaryPath = path + "1";
            std::string error;
            const bool written = writeWholeFile(path, std::string(200, 'x'), options, &error);
            return written ? 1 : (error.rfind("cannot write " + path + ":", 0) == 0 ? 0 : 2);
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(test::readFile(path), "old");
        EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string> { "rdb.ndx" });
    }
}

} // namespace
} // namespace vantry::platform
