/*
 * Runs the vyrecords command-line tool as a child process on a temporary storage folder and checks
 * its exit codes and printed text. The steps depend on their order: list fails before any index
 * exists, rebuild then repairs and indexes a crashed segment, and list and info read the result. A
 * byte copy of the crashed file is kept aside for the repair command, which is run twice to show
 * that a second run finds nothing to do. The last checks expect exit code 1 for a non-AVI file, an
 * unknown command and a missing folder.
 */
#include "common/record_files.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

using namespace vantry::common;
using namespace vantry::test;

namespace {

// TZ=UTC0 makes the child print times in UTC, as the test does, and the binary is located through
// the VANTRY_TEST_BIN_DIR macro. The result is RunCommand's exit status, with output captured when
// a pointer is given.
int Tool(const std::string& arguments, std::string* output = nullptr)
{
    return RunCommand("TZ=UTC0 " + Quote(std::string(VANTRY_TEST_BIN_DIR) + "/vyrecords") + " " + arguments, output);
}

} // namespace

TEST(Vyrecords, RebuildListInfoRepair)
{
    ScopedTimeZone zone("UTC0");
    TempFolder storage;
    std::string out;
    EXPECT_EQ(Tool("list " + Quote(storage.path())), 1); // no index yet

    const int32_t start = MakeLocalTime(2025, 2, 3, 4, 5, 6);
    StationFileSpec spec;
    // Six synthetic frames, with audio, in a file left unfinished as after a crash.
    spec.frames = SyntheticFrames(6, 80);
    spec.start = start;
    spec.end = start + 6;
    spec.withAudio = true;
    spec.syncIntervalMs = 0;
    spec.finish = false;
    const std::string crashed = NewSegmentPath(storage.path(), start);
    ASSERT_EQ(WriteStationFile(crashed, spec), 0);
    const std::string copy = storage / "copy.avi";
    // The copy sits at the storage root; the summary below indexes only one record, so rebuild
    // does not pick it up, and it stays unfinished for the repair checks.
    WriteBytes(copy, ReadBytes(crashed));

    ASSERT_EQ(Tool("rebuild " + Quote(storage.path()), &out), 0);
    // The byte total in the summary equals the size of the one repaired file, read back by its
    // final name.
    EXPECT_EQ(out,
              "1 records indexed (1 repaired, 0 deleted, 0 skipped), "
                  + std::to_string(ReadBytes(storage / "2025-02-03/zt0405060405110.avi").size()) + " bytes\n");
    out.clear();
    ASSERT_EQ(Tool("list " + Quote(storage.path()), &out), 0);
    // The listed end is 04:05:11, start + 5, though the spec's end is start + 6.
    EXPECT_NE(out.find("2025-02-03 04:05:06  2025-02-03 04:05:11  normal"), std::string::npos) << out;
    EXPECT_NE(out.find(storage / "2025-02-03/zt0405060405110.avi"), std::string::npos) << out;

    out.clear();
    ASSERT_EQ(Tool("info " + Quote(storage / "2025-02-03/zt0405060405110.avi"), &out), 0);
    // Six frames, matching SyntheticFrames(6, ...), survive the repair.
    EXPECT_NE(out.find("frames: 6"), std::string::npos) << out;
    EXPECT_NE(out.find("format VX01"), std::string::npos) << out;
    EXPECT_NE(out.find("format tag 0x0031"), std::string::npos) << out;
    EXPECT_NE(out.find("record: 2025-02-03 04:05:06 - 2025-02-03 04:05:11"), std::string::npos) << out;

    out.clear();
    ASSERT_EQ(Tool("info " + Quote(copy), &out), 0);
    // Rebuild repaired only the original, so the copy still reads as unfinished.
    EXPECT_NE(out.find("unfinished"), std::string::npos) << out;
    out.clear();
    ASSERT_EQ(Tool("repair " + Quote(copy), &out), 0);
    EXPECT_NE(out.find("repaired: 6 frames"), std::string::npos) << out;
    out.clear();
    // A second repair of an already repaired file changes nothing and still exits 0.
    ASSERT_EQ(Tool("repair " + Quote(copy), &out), 0);
    EXPECT_NE(out.find("nothing to repair"), std::string::npos) << out;

    const std::string text = storage / "notes.avi";
    // 40 bytes of text under an .avi name; repair and info must both refuse it with exit code 1.
    WriteBytes(text, Bytes(40, 'x'));
    EXPECT_EQ(Tool("repair " + Quote(text)), 1);
    EXPECT_EQ(Tool("info " + Quote(text)), 1);
    EXPECT_EQ(Tool("bogus " + Quote(text)), 1);
    EXPECT_EQ(Tool("rebuild " + Quote(storage / "missing")), 1);
}
