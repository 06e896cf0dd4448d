// `vxcodec encode`: its arguments and inputs are checked, failures exit 1 with a message.
#include "encoder_test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantry::codec {
namespace {

namespace fs = std::filesystem;

// The exit code stays -1 unless the child process exited normally.
struct Result {
    int exitCode = -1;
    std::string output;
};

// Runs the vxcodec binary with "encode" and the given arguments through the shell. The binary path
// is single-quoted, and stderr is merged into the captured output with 2>&1. The exit code is
// taken from pclose's wait status. It is -1 if popen fails or the child ended by a signal.
Result run(const std::string& arguments)
{
    const std::string command = std::string("'") + VANTRY_TEST_BIN_DIR + "/vxcodec' encode " + arguments + " 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 512> chunk {};
    // fgets reads at most 511 characters plus a terminator, so appending each chunk also rebuilds
    // lines longer than the buffer.
    while (fgets(chunk.data(), chunk.size(), pipe))
        result.output += chunk.data();
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class EncodeCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so afterwards the pattern holds the created
        // directory's name.
        char pattern[] = "/tmp/vx_encode_command_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // two.yuv holds two complete 64x48 I420 frames of 4608 bytes each, then 3 stray bytes.
        std::ofstream out(dir_ / "two.yuv", std::ios::binary);
        for (int i = 0; i < 2; ++i) {
            auto p = testing::movingScene(64, 48, i);
            out.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
        }
        out.write("xyz", 3); // an incomplete third frame
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Single-quotes the path so the shell passes it as one argument.
    std::string path(const char* name) const { return "'" + (dir_ / name).string() + "'"; }
    fs::path dir_;
};

// Each bad argument set must exit with 1, and its output must contain the given message text. The
// checks include: no --size, a missing output path, a width of 60, a 4096-wide size, qp 0 and 32,
// search 3, gop -1, and input or output paths that cannot be opened.
TEST_F(EncodeCommand, RefusesBadArgumentsWithAMessage)
{
    struct Case {
        std::string arguments;
        const char* message;
    };
    const std::string files = path("two.yuv") + " " + path("out.h263");
    for (const Case& c :
         { Case { files, "--size is required" }, Case { "--size 64x48 " + path("two.yuv"), "expected IN.yuv and OUT.h263" },
           Case { "--size 60x48 " + files, "multiples of 16" }, Case { "--size 64 " + files, "--size needs WxH" },
           Case { "--size 4096x48 " + files, "at most 2048x2032" }, Case { "--size 64x48 --qp 0 " + files, "--qp" },
           Case { "--size 64x48 --qp 32 " + files, "--qp" }, Case { "--size 64x48 --search 3 " + files, "--search" },
           Case { "--size 64x48 --gop -1 " + files, "--gop" }, Case { "--size 64x48 --frames x " + files, "--frames" },
           Case { "--size 64x48 --bogus " + files, "unknown option --bogus" },
           Case { "--size 64x48 " + path("missing.yuv") + " " + path("out.h263"), "cannot open" },
           Case { "--size 64x48 " + path("two.yuv") + " '/nonexistent-dir/out.h263'", "cannot create" } }) {
        const Result r = run(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << c.arguments;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

TEST_F(EncodeCommand, EncodesCompleteFramesAndReportsATruncatedOne)
{
    // Two complete frames are encoded; the incomplete third one is reported as an error.
    Result r = run("--size 64x48 --recon " + path("recon.yuv") + " " + path("two.yuv") + " " + path("out.h263"));
    // Without --frames the tool reaches the 3 stray bytes and exits 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("ends inside frame 2"), std::string::npos) << r.output;
    // Even so, the reconstruction of both complete frames was written: 2 * 64 * 48 * 3 / 2 = 9216
    // bytes.
    EXPECT_EQ(fs::file_size(dir_ / "recon.yuv"), 2u * 64 * 48 * 3 / 2);

    // With --frames 2 the tool stops before the truncated frame and succeeds.
    r = run("--size 64x48 --frames 2 --qp 3 --gop 2 --search 2 --recon " + path("recon.yuv") + " " + path("two.yuv") + " "
            + path("out.h263"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GT(fs::file_size(dir_ / "out.h263"), 0u);
    EXPECT_EQ(fs::file_size(dir_ / "recon.yuv"), 2u * 64 * 48 * 3 / 2);

    // Constructing and closing a temporary ofstream creates the empty input file.
    std::ofstream(dir_ / "empty.yuv").close();
    r = run("--size 64x48 " + path("empty.yuv") + " " + path("out.h263"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("no complete 64x48 frame"), std::string::npos) << r.output;
}

} // namespace
} // namespace vantry::codec
