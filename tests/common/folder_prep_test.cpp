/*
 * Checks prepareFolder, which creates a folder path level by level and reports why it cannot
 * through an optional error string, and canCreateFilesIn, which probes whether files can be made
 * in a folder. Cases cover a deep new path, an existing folder, a file in the way, an empty path
 * and a folder without write permission.
 */
#include "common/folder_prep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"

namespace vantry::common {
namespace {

using test::TempFolder;

TEST(FolderPrep, CreatesEveryLevelPrivately)
{
    TempFolder dir;
    // The path ends in a slash. Only the deepest level's mode is checked, and it must be exactly
    // 0700.
    const std::string deep = dir.path() + "/vantry/records/camera01/";
    std::string error;
    ASSERT_TRUE(prepareFolder(deep, &error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(deep.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(prepareFolder(deep)) << "an existing folder is fine";
    EXPECT_TRUE(canCreateFilesIn(deep));
    EXPECT_TRUE(test::folderEntries(deep).empty()) << "no probe file left behind";
}

TEST(FolderPrep, ReportsWhyAFolderCannotBeUsed)
{
    TempFolder dir;
    test::writeFile(dir.file("plain"), "x");
    struct Row {
        std::string path;
        const char* reason;
    };
    // A file where a folder should be, a path below that file, and an empty path must all fail
    // with "cannot create folder" in the reason.
    const Row rows[] = {
        { dir.file("plain"), "cannot create folder" },
        { dir.file("plain") + "/below/deeper", "cannot create folder" },
        { "", "cannot create folder" },
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(prepareFolder(row.path, &error)) << row.path;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
    EXPECT_FALSE(canCreateFilesIn(dir.file("plain")));
}

TEST(FolderPrep, ReadOnlyFolderIsAFailure)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    TempFolder dir;
    const std::string locked = dir.file("locked");
    // Mode 0500 lets the folder be listed and entered but not written to, so it exists and
    // prepareFolder must still report it as not writable.
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    std::string error;
    EXPECT_FALSE(prepareFolder(locked, &error));
    EXPECT_NE(error.find("cannot write in folder"), std::string::npos) << error;
    ::chmod(locked.c_str(), 0700);
}

} // namespace
} // namespace vantry::common
