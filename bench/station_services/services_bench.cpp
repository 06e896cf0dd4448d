// The picture and mail work of one event: JPEG encoding of a 640x480 frame (in memory and as
// the snapshot file through its temporary bitmap), quarter-size scaling, and composing a mail
// with five 640x480 JPEG pictures.
#include "common/jpeg_writer.h"
#include "station/services/mime_composer.h"
#include "common/snapshot.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

using namespace vantry::station::services;
namespace common = vantry::common;
namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A camera-like picture: smooth shading with sensor noise, so the encoder has real work.
std::vector<uint8_t> cameraPicture()
{
    // A fixed seed gives the same picture on every run, so the encoded sizes and times compare
    // between runs.
    std::mt19937 rng(7);
    std::vector<uint8_t> bgr(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Pixels are stored B, G, R with a row stride of kWidth * 3 = 1920 bytes, the stride
            // passed to the encoder and to makeFrame24.
            uint8_t* p = &bgr[(static_cast<size_t>(y) * kWidth + x) * 3];
            // Noise is 0..15 over a gradient: blue follows x, green follows y and red follows x +
            // y. For example, at x = 639 blue is 639 * 200 / 640 = 199 plus noise, at most 214, so
            // the & 0xff never wraps; red peaks at 1118 * 100 / 1120 = 99 plus noise.
            const int noise = static_cast<int>(rng() % 16);
            p[0] = static_cast<uint8_t>((x * 200 / kWidth + noise) & 0xff);
            p[1] = static_cast<uint8_t>((y * 200 / kHeight + noise) & 0xff);
            p[2] = static_cast<uint8_t>(((x + y) * 100 / (kWidth + kHeight) + noise) & 0xff);
        }
    }
    return bgr;
}

fs::path scratchFolder(const char* name)
{
    // The process id in the name keeps two benchmark processes running at once out of each other's
    // folders.
    const fs::path folder = fs::temp_directory_path() / ("vantry-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(folder);
    return folder;
}

void EncodeJpeg640x480(benchmark::State& state)
{
    const std::vector<uint8_t> bgr = cameraPicture();
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        // The output vector is reused, and the jpeg_bytes counter reports the size from the last
        // iteration.
        common::encodeJpegBgr(bgr.data(), kWidth, kHeight, kWidth * 3, common::kJpegQuality, jpeg);
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(EncodeJpeg640x480)->Unit(benchmark::kMillisecond);

void WriteJpegSnapshot640x480(benchmark::State& state)
{
    const std::vector<uint8_t> bgr = cameraPicture();
    const common::SnapshotFrame frame = common::makeFrame24(kWidth, kHeight, bgr.data(), kWidth * 3, 1228806309);
    const fs::path folder = scratchFolder("snapshot");
    for (auto _ : state)
        benchmark::DoNotOptimize(common::writeJpegSnapshot(frame, folder.string(), 0));
    fs::remove_all(folder);
}
BENCHMARK(WriteJpegSnapshot640x480)->Unit(benchmark::kMillisecond);

void ScaleFrame640x480To160x120(benchmark::State& state)
{
    const std::vector<uint8_t> bgr = cameraPicture();
    const common::SnapshotFrame frame = common::makeFrame24(kWidth, kHeight, bgr.data(), kWidth * 3, 0);
    // 160x120 is a quarter of each side of the 640x480 frame.
    for (auto _ : state)
        benchmark::DoNotOptimize(common::scaleFrame(frame, 160, 120));
}
BENCHMARK(ScaleFrame640x480To160x120)->Unit(benchmark::kMicrosecond);

void ComposeMailWithFivePictures(benchmark::State& state)
{
    const fs::path folder = scratchFolder("mail");
    std::vector<uint8_t> bgr = cameraPicture();
    std::vector<std::string> pictures;
    for (int i = 0; i < 5; ++i) {
        // Byte i is flipped in turn and the earlier flips stay, so the five pictures written here
        // all differ. They are written before the loop, so only composing is timed.
        bgr[static_cast<size_t>(i)] ^= 0xff; // five different pictures
        const common::SnapshotFrame frame = common::makeFrame24(kWidth, kHeight, bgr.data(), kWidth * 3, 1228806309 + i);
        // The dereferenced result is joined to the scratch folder to give the full path that
        // addAttachment receives.
        pictures.push_back((folder / *common::writeJpegSnapshot(frame, folder.string(), 0)).string());
    }
    size_t mailBytes = 0;
    for (auto _ : state) {
        // The whole message is built afresh each iteration, so adding the parts and attachments is
        // timed along with composeMail.
        MailMessage mail;
        mail.setSender({ "Vantry", "station@example.com" });
        mail.setPrimaryRecipient("owner@example.com");
        mail.addTo({ "", "owner@example.com" });
        mail.setSubject("Motion on Camera 1");
        mail.addBodyPart("Motion detected on Camera 1.\r\n", "text/plain", "iso-8859-1");
        for (const std::string& picture : pictures)
            mail.addAttachment(picture);
        const std::string text = composeMail(mail, 1);
        // Only the size from the last iteration reaches the mail_bytes counter.
        mailBytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["mail_bytes"] = static_cast<double>(mailBytes);
    fs::remove_all(folder);
}
BENCHMARK(ComposeMailWithFivePictures)->Unit(benchmark::kMillisecond);

} // namespace
