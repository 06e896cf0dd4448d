// vxcodec encode: raw I420 frames in, a raw stream of coded pictures out.
#include "encode_command.h"

#include "codec/frame_planes.h"
#include "codec/vx_encoder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vantry::codec::VxEncoderParams;
using vantry::codec::VxFramePlanes;

// Printed to standard output for --help, and to standard error after the error line when the
// arguments are rejected.
constexpr const char* kUsage =
    "usage: vxcodec encode --size WxH [--qp N] [--gop N] [--search 0|1|2] [--frames N] [--recon RECON.yuv] IN.yuv "
    "OUT.h263\n"
    "  IN.yuv      raw I420 frames of the given size\n"
    "  --qp N      quantiser 1..31 (default 8)\n"
    "  --gop N     key-frame interval; 0 and 1 make every picture an I-picture (default 30)\n"
    "  --search M  motion search: 0 zero vector (default), 1 diamond, 2 full\n"
    "  --frames N  encode at most N frames\n"
    "  --recon F   also write the encoder's reconstruction of every picture as raw I420\n";

// Filled by parseOptions and read by runEncodeCommand. The defaults here are the ones the usage
// text names, and a width of 0 means --size was never given, because parseSize accepts nothing
// below 1.
struct EncodeOptions {
    int width = 0;
    int height = 0;
    int quantiser = 8;
    int keyFrameInterval = 30;
    int searchMode = 0;
    // A negative limit means read to the end of the input. --frames 0 is accepted, but then the
    // loop reads nothing and the run ends with the "holds no complete frame" error.
    long long frameLimit = -1; // all frames
    std::string reconPath;
    std::string inputPath;
    std::string outputPath;
    bool showHelp = false;
};

// Accepts only a whole base-10 string. It fails on a null or empty text, on trailing characters
// ("12x" stops at 'x'), on strtoll overflow, and on any value outside [low, high]. On failure
// value is left untouched.
bool parseInteger(const char* text, long long low, long long high, long long& value)
{
    if (!text || !*text)
        return false;
    // strtoll sets errno only on overflow, so a stale value from an earlier call has to be cleared
    // first.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Splits at the first lowercase 'x', so "352x288" gives 352 and 288 while "352X288" fails. Each
// side must be 1 to 100000, and width and height are written only when both sides parse. The text
// must not be null; the caller checks it.
bool parseSize(const char* text, int& width, int& height)
{
    const char* x = std::strchr(text, 'x');
    if (!x)
        return false;
    const std::string w(text, x);
    long long wv = 0, hv = 0;
    if (!parseInteger(w.c_str(), 1, 100000, wv) || !parseInteger(x + 1, 1, 100000, hv))
        return false;
    width = static_cast<int>(wv);
    height = static_cast<int>(hv);
    return true;
}

// Returns an error text, empty when the arguments are good.
std::string parseOptions(int argc, char** argv, EncodeOptions& options)
{
    std::vector<std::string> positional;
    // argv[0] is the command's own name.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument by advancing i, so the loop does not see it again. At the end of
        // argv it returns null, which parseInteger rejects. An option name in value position, as
        // in "--qp --gop", is taken as the value and fails to parse.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long long number = 0;
        // Returns at once, so later arguments are never checked and the two file names are not
        // required.
        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
            return {};
        } else if (arg == "--size") {
            const char* v = value();
            if (!v || !parseSize(v, options.width, options.height))
                return "--size needs WxH, for example 352x288";
        } else if (arg == "--qp") {
            if (!parseInteger(value(), 1, 31, number))
                return "--qp needs a quantiser from 1 to 31";
            options.quantiser = static_cast<int>(number);
        } else if (arg == "--gop") {
            if (!parseInteger(value(), 0, INT_MAX, number))
                return "--gop needs a key-frame interval of 0 or more";
            options.keyFrameInterval = static_cast<int>(number);
        } else if (arg == "--search") {
            if (!parseInteger(value(), 0, 2, number))
                return "--search needs 0 (zero vector), 1 (diamond) or 2 (full)";
            options.searchMode = static_cast<int>(number);
        } else if (arg == "--frames") {
            if (!parseInteger(value(), 0, LLONG_MAX, number))
                return "--frames needs a number of frames";
            options.frameLimit = number;
        } else if (arg == "--recon") {
            const char* v = value();
            if (!v)
                return "--recon needs a file name";
            options.reconPath = v;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option " + arg;
        } else {
            positional.push_back(arg);
        }
    }
    // Options and file names may be mixed in any order, but exactly two names must remain: input
    // first, then output.
    if (positional.size() != 2)
        return "expected IN.yuv and OUT.h263";
    if (options.width == 0)
        return "--size is required";
    // Each side must divide by 16 and stay within the codec's limits. For example, 352x288 passes
    // and 350x288 fails.
    if (options.width % 16 != 0 || options.height % 16 != 0 || options.width > vantry::codec::kMaxPictureWidth
        || options.height > vantry::codec::kMaxPictureHeight)
        return "the size must be multiples of 16, at most 2048x2032";
    options.inputPath = positional[0];
    options.outputPath = positional[1];
    return {};
}

// Deleter for File, so every early return in runEncodeCommand closes whatever files are already
// open.
struct FileCloser {
    void operator()(std::FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reports success only when every byte was written. A short write returns false.
bool writeAll(std::FILE* f, const uint8_t* data, size_t size)
{
    return std::fwrite(data, 1, size, f) == size;
}

// Writes only width bytes from each row, so any stride padding is dropped and the file holds
// packed I420. For 352x288 that is 101376 Y bytes followed by 25344 U bytes and 25344 V bytes.
bool writeReconstruction(std::FILE* f, const VxFramePlanes& planes, int width, int height)
{
    for (int y = 0; y < height; ++y)
        if (!writeAll(f, planes.y + static_cast<size_t>(y) * planes.stride, width))
            return false;
    // The chroma planes are read with half the luma stride and half the width and height.
    const int chromaStride = planes.stride / 2;
    for (const uint8_t* plane : { planes.u, planes.v })
        for (int y = 0; y < height / 2; ++y)
            if (!writeAll(f, plane + static_cast<size_t>(y) * chromaStride, width / 2))
                return false;
    return true;
}

// Declared only after vx_encoder_open succeeds, so every later return closes the encoder and a
// failed open is never closed.
struct EncoderGuard {
    VxEncoderParams* params;
    ~EncoderGuard() { vantry::codec::vx_encoder_close(params); }
};

} // namespace

int runEncodeCommand(int argc, char** argv)
{
    EncodeOptions options;
    const std::string error = parseOptions(argc, argv, options);
    // Help wins only when parsing produced no error. parseOptions returns at --help before any
    // error can be set.
    if (error.empty() && options.showHelp) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "vxcodec encode: %s\n%s", error.c_str(), kUsage);
        return 1;
    }

    // The input is opened before the output, so a missing input file does not leave an empty
    // output file behind.
    File input(std::fopen(options.inputPath.c_str(), "rb"));
    if (!input) {
        std::fprintf(stderr, "vxcodec encode: cannot open %s: %s\n", options.inputPath.c_str(), std::strerror(errno));
        return 1;
    }
    File output(std::fopen(options.outputPath.c_str(), "wb"));
    if (!output) {
        std::fprintf(stderr, "vxcodec encode: cannot create %s: %s\n", options.outputPath.c_str(), std::strerror(errno));
        return 1;
    }
    File recon;
    if (!options.reconPath.empty()) {
        recon.reset(std::fopen(options.reconPath.c_str(), "wb"));
        if (!recon) {
            std::fprintf(stderr, "vxcodec encode: cannot create %s: %s\n", options.reconPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    // The same params object is passed to every encoder call that follows and carries the
    // encoder's state between pictures.
    VxEncoderParams params {};
    params.width = options.width;
    params.height = options.height;
    params.quantiser = options.quantiser;
    params.keyFrameInterval = options.keyFrameInterval;
    params.searchMode = options.searchMode;
    if (vantry::codec::vx_encoder_open(&params) != 0) {
        std::fprintf(stderr, "vxcodec encode: cannot open the encoder for %dx%d\n", options.width, options.height);
        return 1;
    }
    EncoderGuard guard { &params };
    // The full reconstruction is requested only when a --recon file will consume it.
    if (recon)
        vantry::codec::vx_encoder_set_full_reconstruction(&params, true);

    // Packed I420 sizes. For 352x288, lumaBytes is 101376 and frameBytes is 152064.
    const size_t lumaBytes = static_cast<size_t>(options.width) * options.height;
    const size_t frameBytes = lumaBytes * 3 / 2;
    std::vector<uint8_t> frame(frameBytes);
    // Room for the largest picture the format allows, so that the chosen quantiser holds.
    std::vector<uint8_t> coded(lumaBytes * 5);

    long long count = 0;
    while (options.frameLimit < 0 || count < options.frameLimit) {
        const size_t got = std::fread(frame.data(), 1, frameBytes, input.get());
        // A read of 0 bytes means either a clean end on a frame boundary or a read error; ferror
        // after the loop tells them apart.
        if (got == 0)
            break;
        // A trailing partial frame is an error rather than being silently dropped.
        if (got < frameBytes) {
            std::fprintf(stderr, "vxcodec encode: %s ends inside frame %lld (%zu of %zu bytes)\n", options.inputPath.c_str(),
                         count, got, frameBytes);
            return 1;
        }
        VxFramePlanes planes;
        planes.y = frame.data();
        planes.u = frame.data() + lumaBytes;
        // The frame is packed, so U follows Y and V follows U after a quarter of lumaBytes, and
        // the stride is just the width.
        planes.v = planes.u + lumaBytes / 4;
        planes.stride = options.width;
        const int length = vantry::codec::vx_encode(&params, &planes, coded.data(), coded.size());
        if (length <= 0) {
            std::fprintf(stderr, "vxcodec encode: frame %lld could not be encoded\n", count);
            return 1;
        }
        if (!writeAll(output.get(), coded.data(), static_cast<size_t>(length))) {
            std::fprintf(stderr, "vxcodec encode: cannot write %s: %s\n", options.outputPath.c_str(), std::strerror(errno));
            return 1;
        }
        if (recon) {
            // Read after vx_encode, so it holds the picture just coded.
            const VxFramePlanes* r = vantry::codec::vx_encoder_reconstruction(&params);
            if (!r || !writeReconstruction(recon.get(), *r, options.width, options.height)) {
                std::fprintf(stderr, "vxcodec encode: cannot write %s\n", options.reconPath.c_str());
                return 1;
            }
        }
        ++count;
    }
    // fread returns short both at end of file and on error, so only ferror shows a failed read.
    if (std::ferror(input.get())) {
        std::fprintf(stderr, "vxcodec encode: cannot read %s: %s\n", options.inputPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (count == 0) {
        std::fprintf(stderr, "vxcodec encode: %s holds no complete %dx%d frame\n", options.inputPath.c_str(), options.width,
                     options.height);
        return 1;
    }
    // Flushes before success is reported, so buffered write failures in either output show up
    // here.
    if (std::fflush(output.get()) != 0 || (recon && std::fflush(recon.get()) != 0)) {
        std::fprintf(stderr, "vxcodec encode: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "vxcodec encode: %lld pictures written to %s\n", count, options.outputPath.c_str());
    return 0;
}
