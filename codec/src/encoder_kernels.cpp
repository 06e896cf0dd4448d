/*
 * Builds the encoder's quantiser tables and its kernel table of per-block arithmetic. The plain
 * forms compute the forward transform in double precision from a cosine table built on first use,
 * and the quantisers, SADs, activity and block helpers in integers. encoderKernelsFor fills a
 * table with these forms and then lets SSE2 and AVX2 installers override entries the processor
 * mask allows, and encoderKernels keeps one such table for the process. buildQuantTables must fill
 * a QuantTables before either quantise kernel reads it.
 */
#include "encoder_kernels.h"

#include "codec/cpu_features.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace vantry::codec::enc {

void buildQuantTables(QuantTables& tables, int quantiser)
{
    // Quantiser 1 gets the tables of 2; quantiser 5 gives dead zone 2 and reciprocal 6553, while
    // the stored quantiser stays as passed.
    const int q = std::max(quantiser, 2);
    for (int i = 0; i < 64; ++i) {
        tables.deadZone[i] = static_cast<int16_t>(q / 2);
        tables.reciprocal[i] = static_cast<uint16_t>(65536 / (2 * q));
    }
    tables.quantiser = quantiser;
}

int quantiseIntraDc(int dc)
{
    // (8192 * (dc + 4)) >> 16 is (dc + 4) >> 3: DC 1000 gives 125. The top of 254 keeps 255 out of
    // the stream, which the decoder reads as 128.
    const int level = (8192 * (dc + 4)) >> 16;
    return std::clamp(level, 1, 254);
}

namespace {

// cosineTable[u][j] = c(u) * cos((2j + 1) u pi / 16); filled once, read-only afterwards.
struct CosineTable {
    double value[8][8];
    CosineTable()
    {
        for (int u = 0; u < 8; ++u) {
            // Orthonormal scaling: sqrt(1/8) for the DC row, 1/2 for the others.
            const double scale = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
            for (int j = 0; j < 8; ++j)
                value[u][j] = scale * std::cos((2 * j + 1) * u * std::numbers::pi / 16.0);
        }
    }
};

const CosineTable& cosineTable()
{
    // Built once on first call; the language makes the static's initialisation thread-safe.
    static const CosineTable table;
    return table;
}

} // namespace

namespace plain {

void forwardDct(const int16_t* in, int16_t* out)
{
    const auto& c = cosineTable().value;
    double rows[64];
    // Row pass kept in doubles, so no rounding happens between the passes.
    for (int r = 0; r < 8; ++r) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0.0;
            for (int j = 0; j < 8; ++j)
                sum += in[r * 8 + j] * c[u][j];
            rows[r * 8 + u] = sum;
        }
    }
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            double sum = 0.0;
            for (int i = 0; i < 8; ++i)
                sum += rows[i * 8 + u] * c[v][i];
            // Rounds to nearest with exact halves going down: 2.5 gives 2 and -2.5 gives -3.
            out[v * 8 + u] = static_cast<int16_t>(std::floor(sum + 0.499999));
        }
    }
}

void forwardDct2(const int16_t* in0, const int16_t* in1, int16_t* out0, int16_t* out1)
{
    forwardDct(in0, out0);
    forwardDct(in1, out1);
}

uint64_t quantiseIntra(const int16_t* coef, int16_t* levels, const QuantTables& tables)
{
    uint64_t mask = 0;
    // Position 0 is skipped: levels[0] keeps what the caller put there and bit 0 of the mask stays
    // clear.
    for (int i = 1; i < 64; ++i) {
        const int c = coef[i];
        // Truncating multiply by the reciprocal, capped at 127: with quantiser 5 (R 6553) a
        // coefficient of 100 gives 9.
        const int magnitude = std::min(127, (std::abs(c) * tables.reciprocal[i]) >> 16);
        levels[i] = static_cast<int16_t>(c < 0 ? -magnitude : magnitude);
        mask |= uint64_t { magnitude != 0 } << i;
    }
    return mask;
}

uint64_t quantiseInter(const int16_t* coef, int16_t* levels, const QuantTables& tables)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        const int c = coef[i];
        // Same cap and sign as quantiseIntra, but over all 64 positions, the DC included.
        const int magnitude = std::min(127, (std::abs(std::abs(c) - tables.deadZone[i]) * tables.reciprocal[i]) >> 16);
        levels[i] = static_cast<int16_t>(c < 0 ? -magnitude : magnitude);
        mask |= uint64_t { magnitude != 0 } << i;
    }
    return mask;
}

int sad16(const uint8_t* cur, int curStride, const uint8_t* ref, int refStride, int best)
{
    int sum = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x)
            sum += std::abs(cur[x] - ref[x]);
        // Checked after each row; stopping only when sum exceeds best lets an equal sum run to the
        // end.
        if (sum > best)
            return sum;
        cur += curStride;
        ref += refStride;
    }
    return sum;
}

int sad16Half(const uint8_t* cur, int curStride, const uint8_t* ref, int refStride, int hx, int hy, int best)
{
    int sum = 0;
    for (int y = 0; y < 16; ++y) {
        const uint8_t* a = ref;
        // c is the next row, so the half phases read one row below and one column right of the
        // block.
        const uint8_t* c = ref + refStride;
        for (int x = 0; x < 16; ++x) {
            int p;
            if (hx && hy)
                p = (a[x] + a[x + 1] + c[x] + c[x + 1] + 2) >> 2;
            else if (hx)
                p = (a[x] + a[x + 1] + 1) >> 1;
            else if (hy)
                p = (a[x] + c[x] + 1) >> 1;
            else
                p = a[x];
            sum += std::abs(cur[x] - p);
        }
        if (sum > best)
            return sum;
        cur += curStride;
        ref += refStride;
    }
    return sum;
}

int sad8(const uint8_t* cur, int curStride, const uint8_t* pred, int predStride)
{
    int sum = 0;
    for (int y = 0; y < 8; ++y, cur += curStride, pred += predStride)
        for (int x = 0; x < 8; ++x)
            sum += std::abs(cur[x] - pred[x]);
    return sum;
}

int activity16(const uint8_t* src, int stride)
{
    int total = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            total += src[y * stride + x];
    // Integer mean, then the sum of absolute deviations from it.
    const int mean = total / 256;
    int activity = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            activity += std::abs(src[y * stride + x] - mean);
    return activity;
}

void loadBlock(const uint8_t* src, int stride, int16_t* out)
{
    for (int y = 0; y < 8; ++y, src += stride)
        for (int x = 0; x < 8; ++x)
            out[y * 8 + x] = src[x];
}

void differenceBlock(const uint8_t* src, int stride, const uint8_t* pred, int predStride, int16_t* out)
{
    for (int y = 0; y < 8; ++y, src += stride, pred += predStride)
        for (int x = 0; x < 8; ++x)
            out[y * 8 + x] = static_cast<int16_t>(src[x] - pred[x]);
}

} // namespace plain

// Later installs overwrite earlier ones, so with both bits set the AVX2 entries win and the rest
// keep SSE2 or plain forms.
EncoderKernels encoderKernelsFor(uint32_t cpuMask)
{
    EncoderKernels k {};
    k.forwardDct = plain::forwardDct;
    k.forwardDct2 = plain::forwardDct2;
    k.quantiseIntra = plain::quantiseIntra;
    k.quantiseInter = plain::quantiseInter;
    k.sad16 = plain::sad16;
    k.sad16Half = plain::sad16Half;
    k.sad8 = plain::sad8;
    k.activity16 = plain::activity16;
    k.loadBlock = plain::loadBlock;
    k.differenceBlock = plain::differenceBlock;
#if defined(VX_HAVE_X86)
    if (cpuMask & kCpuSse2)
        installSse2(k);
    if (cpuMask & kCpuAvx2)
        installAvx2(k);
#else
    (void)cpuMask;
#endif
    return k;
}

const EncoderKernels& encoderKernels()
{
    // Probed and filled on first call; later calls return the same table.
    static const EncoderKernels kernels = encoderKernelsFor(cpuFeatureMask());
    return kernels;
}

} // namespace vantry::codec::enc
