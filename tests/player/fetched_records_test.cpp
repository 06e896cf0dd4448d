// The fetched off-site copies are a cache: what goes by age, what goes for room and in which
// order, and what never goes (the copy playing, the one just fetched, what is not the player's).
#include "player/offsite_records.h"

#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vantry::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::time_t kNow = 1'797'000'000;
constexpr std::time_t kDay = 24 * 3600;

class FetchedRecords : public ::testing::Test {
protected:
    test::TempFolder folder_;
    std::string fetched_ = folder_ / "Fetched";

    // A fetched copy of `size` bytes, fetched `age` seconds before kNow.
    std::string copy(const std::string& relative, std::size_t size, std::time_t age)
    {
        const fs::path path = fs::path(fetched_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'v');
        const timespec times[2] = { { kNow - age, 0 }, { kNow - age, 0 } };
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path.string();
    }
    static int count(const std::vector<std::string>& lines, const std::string& part)
    {
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

TEST_F(FetchedRecords, OldCopiesGoButNotTheOnePlaying)
{
    const std::string old = copy("camera01/2026-12-01/zt0900000905001.avi", 100, 8 * kDay);
    const std::string playing = copy("camera01/2026-12-02/zt1000001005001.avi", 100, 9 * kDay);
    const std::string young = copy("camera02/2026-12-10/zt1100001105001.avi", 100, 6 * kDay);
    const std::string lastWeek = copy("camera03/2026-12-07/zt1200001205001.avi", 100, 7 * kDay); // just the limit
    const std::string unfinishedOld = copy("camera02/2026-12-10/zt1300001305001.avi.part", 100, 2 * 3600);
    const std::string unfinishedNow = copy("camera02/2026-12-10/zt1400001405001.avi.part", 100, 60);
    // Not the player's: a link to a file elsewhere is neither followed nor deleted.
    const std::string outside = folder_ / "precious.avi";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, fs::path(fetched_) / "camera01" / "link.avi");

    const auto lines = CleanFetchedRecords(fetched_, kNow, { playing });
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(playing)) << "the copy being played stays";
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(lastWeek));
    EXPECT_FALSE(fs::exists(unfinishedOld));
    EXPECT_TRUE(fs::exists(unfinishedNow)) << "a fetch may still be writing it";
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(fs::path(fetched_) / "camera01" / "link.avi"));
    EXPECT_FALSE(fs::exists(fs::path(old).parent_path())) << "the emptied day folder goes";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Deleted the fetched off-site copy " + unfinishedOld + ": a fetch that did not finish.");
    EXPECT_EQ(lines[1], "Deleted the fetched off-site copy " + old + ": fetched more than 7 days ago.");

    // Once it no longer plays, it goes too.
    EXPECT_EQ(count(CleanFetchedRecords(fetched_, kNow, {}), "fetched more than 7 days ago"), 1);
    EXPECT_FALSE(fs::exists(playing));
}

TEST_F(FetchedRecords, BeyondTheirRoomTheOldestGoFirst)
{
    FetchedLimits limits;
    limits.maxBytes = 1000;
    const std::string oldest = copy("camera01/2026-12-10/a.avi", 400, 5 * 3600);
    const std::string playing = copy("camera01/2026-12-10/b.avi", 400, 4 * 3600);
    const std::string middle = copy("camera01/2026-12-10/c.avi", 400, 3 * 3600);
    const std::string newer = copy("camera01/2026-12-10/d.avi", 100, 2 * 3600);
    const std::string justFetched = copy("camera01/2026-12-10/e.avi", 300, 0);

    // 1600 bytes: the oldest and the next that may go do; the copies in use count but stay.
    const auto lines = CleanFetchedRecords(fetched_, kNow, { playing, justFetched }, limits);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(playing));
    EXPECT_FALSE(fs::exists(middle));
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(justFetched));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Deleted the fetched off-site copy " + oldest + ": the fetched copies held more than 1 MiB.");

    // A single copy larger than the room is kept while it is in use.
    const auto again = CleanFetchedRecords(fetched_, kNow, { playing, newer, justFetched }, FetchedLimits { 168h, 10 });
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(FetchedLimitText({}), "7 days, 10 GiB");
}

TEST_F(FetchedRecords, NoFolderIsNothingToDo)
{
    EXPECT_TRUE(CleanFetchedRecords(folder_ / "none", kNow, {}).empty());
    EXPECT_TRUE(CleanFetchedRecords("", kNow, {}).empty());
}

} // namespace
} // namespace vantry::player
