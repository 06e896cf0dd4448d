// Decoder and colour-conversion throughput, one thread. The decode benchmarks read the
// raw streams that compare_ffmpeg.sh makes (VX_BENCH_STREAM_DIR/cif.h263 and 4cif.h263);
// without them they make their own with ffmpeg in a temporary folder, or are skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/colour_converter.h"
#include "codec/cpu_features.h"
#include "codec/decoder.h"
#include "codec/kernels.h"
#include "codec/raw_stream.h"

namespace fs = std::filesystem;
using namespace vantry::codec;

namespace {

// bytes holds the whole stream file, and each PictureSpan is an offset and length into it, so the
// spans stay valid only while bytes is not changed.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<PictureSpan> pictures;
};

fs::path streamDir()
{
    // The environment variable takes precedence; otherwise a fixed folder under the system
    // temporary directory is used, and it persists between runs.
    if (const char* dir = std::getenv("VX_BENCH_STREAM_DIR"))
        return dir;
    return fs::temp_directory_path() / "vantry-decode-bench";
}

// The same command as compare_ffmpeg.sh, so that both time the same pictures.
bool makeStream(const fs::path& path, const std::string& size, int frames)
{
    std::error_code ec;
    // Passing an error_code stops a failure from throwing; a folder that cannot be made then shows
    // up as the ffmpeg command failing.
    fs::create_directories(path.parent_path(), ec);
    // A moving picture with sensor-like noise, so that P-pictures carry coded blocks.
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size
        + ":rate=25 -vf noise=alls=12:allf=t -frames:v " + std::to_string(frames) + " -c:v h263 -q:v 5 '" + path.string() + "'";
    // Success means only that the command exited with status 0.
    return std::system(command.c_str()) == 0;
}

const Stream* loadStream(const std::string& name, const std::string& size, int frames)
{
    // The cache lives for the whole process, so each stream is read and split once however many
    // benchmark runs ask for it; std::map keeps the returned pointers valid when later entries are
    // added.
    static std::map<std::string, Stream> cache;
    auto found = cache.find(name);
    if (found != cache.end())
        return found->second.pictures.empty() ? nullptr : &found->second;
    // The entry is inserted before anything can fail, which is what records a failure for later
    // calls.
    Stream& s = cache[name];
    const fs::path path = streamDir() / (name + ".h263");
    // A file that already exists is used as it is, whatever size and frame count are passed.
    if (!fs::exists(path) && !makeStream(path, size, frames))
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.pictures = splitRawStream(s.bytes.data(), s.bytes.size());
    // A file that splits into no pictures is reported the same way as one that is missing.
    return s.pictures.empty() ? nullptr : &s;
}

void decodeStream(benchmark::State& state, const std::string& name, const std::string& size, int frames)
{
    const Stream* stream = loadStream(name, size, frames);
    if (!stream) {
        state.SkipWithError("no stream: needs ffmpeg or VX_BENCH_STREAM_DIR");
        return;
    }
    VxDecoderHandle handle;
    // One decoder serves every iteration, so each pass after the first decodes the same stream
    // again on a decoder that has already run.
    vx_decoder_open(&handle);
    int64_t pictures = 0;
    // Each iteration decodes the whole stream in order; for cif that is 300 pictures, added to the
    // count all at once after the pass.
    for (auto _ : state) {
        for (const PictureSpan& p : stream->pictures) {
            VxFramePlanes* planes = nullptr;
            const int used = vx_decode(&handle, &planes, stream->bytes.data() + p.offset, static_cast<int32_t>(p.length));
            benchmark::DoNotOptimize(used);
            benchmark::DoNotOptimize(planes);
        }
        pictures += static_cast<int64_t>(stream->pictures.size());
    }
    vx_decoder_close(&handle);
    // kIsRate divides the total by the elapsed time; for example, 3000 pictures over 2 s reports
    // 1500 pictures/s.
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_DecodeCif(benchmark::State& state)
{
    // The names must match the file names compare_ffmpeg.sh writes; size and frame count are used
    // only when the stream has to be made here.
    decodeStream(state, "cif", "352x288", 300);
}
void BM_Decode4Cif(benchmark::State& state)
{
    decodeStream(state, "4cif", "704x576", 150);
}
BENCHMARK(BM_DecodeCif)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Decode4Cif)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The inverse transform alone, per kernel variant (0 plain, 1 SSE2, 2 AVX2).
void BM_Idct(benchmark::State& state)
{
    // Argument 0 selects no extensions, 1 selects up to SSE2 and 2 selects every feature the
    // processor reports, so argument 2 can never fail the check below.
    const uint32_t masks[] = { 0, kCpuMmx | kCpuIntegerSse | kCpuSse2, cpuFeatureMask() };
    const uint32_t mask = masks[state.range(0)];
    if ((cpuFeatureMask() & mask) != mask) {
        state.SkipWithError("processor lacks the instruction set");
        return;
    }
    CodecKernels kernels;
    initCodecKernels(kernels, mask);
    // A fixed seed means every variant and every run transforms the same coefficients.
    std::mt19937 rng(3);
    // 64 blocks of 64 coefficients; rng() % 512 - 256 gives values from -256 to 255.
    alignas(32) int16_t blocks[64][64];
    for (auto& block : blocks)
        for (auto& c : block)
            c = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
    alignas(32) int16_t work[64];
    size_t n = 0;
    for (auto _ : state) {
        // The transform works in place, so a fresh block is copied in each time, and that copy is
        // part of the timed work; n & 63 cycles through the 64 blocks.
        std::memcpy(work, blocks[n++ & 63], sizeof work);
        kernels.idct(work);
        benchmark::DoNotOptimize(work);
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Idct)->Arg(0)->Arg(1)->Arg(2);

constexpr int kWidth = 704;
constexpr int kHeight = 576;

struct Picture420 {
    // The 4:2:0 planes: luma is 704x576, and each chroma plane is a quarter of that (101376 bytes,
    // 352x288).
    std::vector<uint8_t> y = std::vector<uint8_t>(kWidth * kHeight);
    std::vector<uint8_t> u = std::vector<uint8_t>(kWidth * kHeight / 4);
    std::vector<uint8_t> v = std::vector<uint8_t>(kWidth * kHeight / 4);
    Picture420()
    {
        std::mt19937 rng(5);
        for (auto* plane : { &y, &u, &v })
            for (auto& s : *plane)
                s = static_cast<uint8_t>(rng());
    }
    // Only kWidth is given as the stride.
    VxFramePlanes planes() { return { y.data(), u.data(), v.data(), kWidth }; }
};

void setMegapixels(benchmark::State& state)
{
    // Each iteration converts 704 x 576 = 405504 samples, so 1000 iterations a second reports
    // about 405.5 MP/s.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

void BM_I420ToRgb24(benchmark::State& state)
{
    const auto matrix = static_cast<ColourMatrix>(state.range(0));
    Picture420 picture;
    ColourConverter converter;
    // 3 bytes per pixel, so each row is 2112 bytes and the buffer holds 1216512 bytes.
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * 3 * kHeight);
    for (auto _ : state) {
        converter.i420ToRgb24(picture.planes(), kWidth, kHeight, rgb.data(), kWidth * 3, RowOrder::BottomUp, matrix);
        benchmark::DoNotOptimize(rgb.data());
    }
    setMegapixels(state);
}
BENCHMARK(BM_I420ToRgb24)->Arg(static_cast<int>(ColourMatrix::FullRange))->Arg(static_cast<int>(ColourMatrix::Studio));

void BM_Rgb24ToI420(benchmark::State& state)
{
    const auto matrix = static_cast<ColourMatrix>(state.range(0));
    Picture420 picture;
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * 3 * kHeight);
    std::mt19937 rng(9);
    for (auto& b : rgb)
        b = static_cast<uint8_t>(rng());
    for (auto _ : state) {
        // The conversion writes into the picture's planes, so their random fill is overwritten on
        // the first iteration.
        ColourConverter::rgb24ToI420(rgb.data(), kWidth * 3, kWidth, kHeight, RowOrder::BottomUp, picture.planes(), matrix);
        benchmark::DoNotOptimize(picture.y.data());
    }
    setMegapixels(state);
}
BENCHMARK(BM_Rgb24ToI420)->Arg(static_cast<int>(ColourMatrix::FullRange))->Arg(static_cast<int>(ColourMatrix::Studio));

} // namespace

BENCHMARK_MAIN();
