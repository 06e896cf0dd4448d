#include "common/jpeg_encoder.h"

#include "common/snapshot.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <jerror.h>
#include <jpeglib.h>

namespace vantry::common {

namespace {

void setError(std::string* errorText, std::string text)
{
    if (errorText)
        *errorText = std::move(text);
}

// Rows handed to the encoder at once for packed input; raw 4:2:0 input goes one band of
// sixteen luma rows (eight chroma rows) at a time, the height of one row of 16x16 blocks.
constexpr int kBand = 16;
constexpr int kChromaBand = kBand / 2;

// A first guess at the size of a JPEG, grown by doubling when the picture needs more.
size_t firstGuess(int width, int height)
{
    return static_cast<size_t>(width) * static_cast<size_t>(height) / 4 + 4096;
}

int clampQuality(int quality)
{
    return std::clamp(quality, 1, 100);
}

uint8_t clampByte(int value)
{
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Studio-range levels to the full range that JPEG files carry: level' = (level - offset) *
// (1 + gain / 65536) + base, clamped to a byte. Luma 16..235 and chroma 16..240 become 0..255.
struct Widening {
    int offset, gain, base;
};
constexpr Widening kLumaWidening { 16, 10774, 0 };     // 255 / 219
constexpr Widening kChromaWidening { 128, 9070, 128 }; // 255 / 224

// One row through the widening; the vector and the plain forms give the same bytes.
void widenRow(const uint8_t* from, uint8_t* to, size_t count, Widening w)
{
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_set1_epi16(static_cast<short>(w.offset));
    const __m128i gain = _mm_set1_epi16(static_cast<short>(w.gain));
    const __m128i base = _mm_set1_epi16(static_cast<short>(w.base));
    for (; x + 16 <= count; x += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
        __m128i low = _mm_sub_epi16(_mm_unpacklo_epi8(in, zero), offset);
        __m128i high = _mm_sub_epi16(_mm_unpackhi_epi8(in, zero), offset);
        low = _mm_add_epi16(_mm_add_epi16(low, _mm_mulhi_epi16(low, gain)), base);
        high = _mm_add_epi16(_mm_add_epi16(high, _mm_mulhi_epi16(high, gain)), base);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), _mm_packus_epi16(low, high));
    }
#endif
    for (; x < count; ++x) {
        const int d = from[x] - w.offset;
        to[x] = clampByte(d + ((d * w.gain) >> 16) + w.base);
    }
}

} // namespace

struct JpegEncoder::State {
    // libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
    // the encoding function, whose frame holds only plain data.
    struct ErrorManager {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };

    jpeg_compress_struct compress {};
    ErrorManager error {};
    jpeg_destination_mgr destination {};
    std::vector<uint8_t>* out = nullptr;

    // Working rows for raw input that cannot be read in place: a width not a multiple of the
    // 16-pixel block row (the encoder reads whole blocks, so the edge is repeated into the
    // padding as it would be for packed input) or studio-range levels, which are widened to the
    // full range on the way. Kept from one picture to the next.
    std::vector<uint8_t> lumaRows;
    std::vector<uint8_t> blueRows;
    std::vector<uint8_t> redRows;
    JSAMPROW lumaBand[kBand] {};
    JSAMPROW blueBand[kChromaBand] {};
    JSAMPROW redBand[kChromaBand] {};
    JSAMPROW packedBand[kBand] {};

    State()
    {
        compress.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = &State::onError;
        // Warnings are not worth a line on the console of a running station.
        error.manager.output_message = [](j_common_ptr) {};
        jpeg_create_compress(&compress);
        destination.init_destination = &State::startOutput;
        destination.empty_output_buffer = &State::growOutput;
        destination.term_destination = &State::endOutput;
        compress.dest = &destination;
        compress.client_data = this;
    }
    ~State() { jpeg_destroy_compress(&compress); }

    static State& of(j_compress_ptr info) { return *static_cast<State*>(info->client_data); }

    static void onError(j_common_ptr info)
    {
        auto* manager = reinterpret_cast<ErrorManager*>(info->err);
        (*info->err->format_message)(info, manager->message);
        std::longjmp(manager->jump, 1);
    }

    // The output goes straight into the caller's vector, whose capacity is reused.
    static void startOutput(j_compress_ptr info)
    {
        State& state = of(info);
        std::vector<uint8_t>& out = *state.out;
        bool grown = true;
        try {
            out.resize(
                std::max(out.capacity(), firstGuess(static_cast<int>(info->image_width), static_cast<int>(info->image_height))));
        } catch (const std::bad_alloc&) {
            grown = false;
        }
        if (!grown)
            ERREXIT(info, JERR_OUT_OF_MEMORY);
        info->dest->next_output_byte = out.data();
        info->dest->free_in_buffer = out.size();
    }

    static boolean growOutput(j_compress_ptr info)
    {
        std::vector<uint8_t>& out = *of(info).out;
        const size_t used = out.size();
        bool grown = true;
        try {
            out.resize(used * 2);
        } catch (const std::bad_alloc&) {
            grown = false;
        }
        if (!grown)
            ERREXIT(info, JERR_OUT_OF_MEMORY);
        info->dest->next_output_byte = out.data() + used;
        info->dest->free_in_buffer = out.size() - used;
        return TRUE;
    }

    static void endOutput(j_compress_ptr info)
    {
        std::vector<uint8_t>& out = *of(info).out;
        out.resize(out.size() - info->dest->free_in_buffer);
    }

    // One band of rows of a plane for the encoder: rows past the bottom repeat the last one,
    // as the encoder itself pads packed input. In place where the plane can be read as it is,
    // else through the working rows with the edge repeated to paddedWidth.
    static void band(const uint8_t* plane, size_t stride, size_t width, size_t rows, size_t first, size_t count, bool inPlace,
                     const Widening* widening, uint8_t* work, size_t paddedWidth, JSAMPROW* pointers)
    {
        for (size_t i = 0; i < count; ++i) {
            const size_t row = std::min(first + i, rows - 1);
            const uint8_t* from = plane + row * stride;
            if (inPlace) {
                pointers[i] = const_cast<JSAMPROW>(from);
                continue;
            }
            uint8_t* to = work + i * paddedWidth;
            if (first + i > rows - 1 && i > 0) {
                // A copy of the working row above, already converted.
                std::memcpy(to, to - paddedWidth, paddedWidth);
            } else {
                if (widening)
                    widenRow(from, to, width, *widening);
                else
                    std::memcpy(to, from, width);
                std::memset(to + width, to[width - 1], paddedWidth - width);
            }
            pointers[i] = to;
        }
    }

    bool encodeRaw(const I420View& frame, int quality)
    {
        const auto width = static_cast<size_t>(frame.width);
        const auto height = static_cast<size_t>(frame.height);
        const size_t chromaWidth = (width + 1) / 2;
        const size_t chromaHeight = (height + 1) / 2;
        const size_t paddedWidth = (width + 15) / 16 * 16;
        const size_t paddedChroma = paddedWidth / 2;
        const bool widen = frame.range == YuvRange::Studio;
        const bool inPlace = !widen && paddedWidth == width;
        const Widening* luma = widen ? &kLumaWidening : nullptr;
        const Widening* chroma = widen ? &kChromaWidening : nullptr;
        if (!inPlace) {
            lumaRows.resize(paddedWidth * kBand);
            blueRows.resize(paddedChroma * kChromaBand);
            redRows.resize(paddedChroma * kChromaBand);
        }
        JSAMPARRAY planes[3] = { lumaBand, blueBand, redBand };

        if (setjmp(error.jump)) {
            jpeg_abort_compress(&compress);
            return false;
        }
        compress.image_width = static_cast<JDIMENSION>(width);
        compress.image_height = static_cast<JDIMENSION>(height);
        compress.input_components = 3;
        compress.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&compress);
        jpeg_set_quality(&compress, quality, TRUE);
        compress.raw_data_in = TRUE;
        compress.comp_info[0].h_samp_factor = 2;
        compress.comp_info[0].v_samp_factor = 2;
        compress.comp_info[1].h_samp_factor = 1;
        compress.comp_info[1].v_samp_factor = 1;
        compress.comp_info[2].h_samp_factor = 1;
        compress.comp_info[2].v_samp_factor = 1;
        jpeg_start_compress(&compress, TRUE);
        while (compress.next_scanline < compress.image_height) {
            const size_t top = compress.next_scanline;
            band(frame.y.data(), frame.yStride, width, height, top, kBand, inPlace, luma, lumaRows.data(), paddedWidth, lumaBand);
            band(frame.u.data(), frame.uStride, chromaWidth, chromaHeight, top / 2, kChromaBand, inPlace, chroma, blueRows.data(),
                 paddedChroma, blueBand);
            band(frame.v.data(), frame.vStride, chromaWidth, chromaHeight, top / 2, kChromaBand, inPlace, chroma, redRows.data(),
                 paddedChroma, redBand);
            jpeg_write_raw_data(&compress, planes, kBand);
        }
        jpeg_finish_compress(&compress);
        return true;
    }

    bool encodePacked(const PackedView& pixels, int components, J_COLOR_SPACE space, int quality)
    {
        if (setjmp(error.jump)) {
            jpeg_abort_compress(&compress);
            return false;
        }
        compress.image_width = static_cast<JDIMENSION>(pixels.width);
        compress.image_height = static_cast<JDIMENSION>(pixels.height);
        compress.input_components = components;
        compress.in_color_space = space;
        jpeg_set_defaults(&compress);
        jpeg_set_quality(&compress, quality, TRUE);
        jpeg_start_compress(&compress, TRUE);
        while (compress.next_scanline < compress.image_height) {
            const JDIMENSION count = std::min<JDIMENSION>(kBand, compress.image_height - compress.next_scanline);
            for (JDIMENSION i = 0; i < count; ++i)
                packedBand[i] =
                    const_cast<JSAMPROW>(pixels.pixels.data() + static_cast<size_t>(compress.next_scanline + i) * pixels.stride);
            jpeg_write_scanlines(&compress, packedBand, count);
        }
        jpeg_finish_compress(&compress);
        return true;
    }
};

JpegEncoder::JpegEncoder()
    : state_(std::make_unique<State>())
{
}

JpegEncoder::~JpegEncoder() = default;

bool JpegEncoder::encode(const I420View& frame, int quality, std::vector<uint8_t>& jpeg, std::string* errorText)
{
    jpeg.clear();
    if (!checkI420(frame, errorText))
        return false;
    state_->out = &jpeg;
    if (!state_->encodeRaw(frame, clampQuality(quality))) {
        jpeg.clear();
        setError(errorText, std::string("JPEG encoder: ") + state_->error.message);
        return false;
    }
    return true;
}

bool JpegEncoder::encode(const PackedView& pixels, int quality, std::vector<uint8_t>& jpeg, std::string* errorText)
{
    jpeg.clear();
    if (pixels.width <= 0 || pixels.height <= 0 || pixels.width > kMaxSnapshotSide || pixels.height > kMaxSnapshotSide) {
        setError(errorText,
                 "picture size " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height) + " out of range");
        return false;
    }
    int components = 3;
    J_COLOR_SPACE space = JCS_EXT_BGR;
    switch (pixels.layout) {
    case PackedLayout::Bgr24:
        break;
    case PackedLayout::Rgb24:
        space = JCS_EXT_RGB;
        break;
    case PackedLayout::Bgrx32:
        components = 4;
        space = JCS_EXT_BGRX;
        break;
    }
    const size_t rowBytes = static_cast<size_t>(pixels.width) * static_cast<size_t>(components);
    const auto rows = static_cast<size_t>(pixels.height);
    if (!pixels.pixels.data() || pixels.stride < rowBytes || rowBytes > pixels.pixels.size()
        || (rows > 1 && pixels.stride > (pixels.pixels.size() - rowBytes) / (rows - 1))) {
        setError(errorText,
                 "pixels of " + std::to_string(pixels.pixels.size()) + " bytes, rows " + std::to_string(pixels.stride)
                     + " apart, do not hold a " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height)
                     + " picture");
        return false;
    }
    state_->out = &jpeg;
    if (!state_->encodePacked(pixels, components, space, clampQuality(quality))) {
        jpeg.clear();
        setError(errorText, std::string("JPEG encoder: ") + state_->error.message);
        return false;
    }
    return true;
}

bool JpegEncoder::encode(const Picture& picture, int quality, std::vector<uint8_t>& jpeg, std::string* errorText)
{
    return encode(PackedView { picture.width, picture.height, picture.pixels, picture.stride, PackedLayout::Bgr24 }, quality,
                  jpeg, errorText);
}

} // namespace vantry::common
