// SSE2 forms of the encoder kernels. Everything here is bit-exact with the plain forms except
// the forward transform, which works in fixed point and may differ from the double-precision
// plain form by a unit in a few coefficients; that only moves a level now and then and never
// touches decodability, because the reconstruction does not depend on it.
#include "encoder_kernels.h"
#include "forward_dct_basis.h"
#include "idct_x86_common.h"

#include <emmintrin.h>

namespace vantry::codec::enc {
namespace {

// Loads eight bytes into the low half of the register and zeroes the upper half; the address needs
// no alignment.
inline __m128i load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// _mm_sad_epu8 leaves one sum in the low bits of each 64-bit half, so adding the low 32 bits of
// the two halves gives the total.
inline int horizontalSad(__m128i s)
{
    return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

// Computes a 16x16 SAD with an early exit. After rows 0..7, a partial sum already above best is
// returned as it stands. That value is still above best, so the caller can only treat it as a
// rejection. For example, with best = 1000 and a first half of 1200, the function returns 1200
// without reading rows 8..15. A partial sum equal to best goes on to the full sum.
int sad16(const uint8_t* cur, int curStride, const uint8_t* ref, int refStride, int best)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(cur), load16(ref)));
    const int half = horizontalSad(acc);
    if (half > best)
        return half;
    // cur, ref and acc carry on from the first loop, so the result covers all 16 rows.
    for (int y = 0; y < 8; ++y, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(cur), load16(ref)));
    return horizontalSad(acc);
}

// Exact (a + b + c + d + 2) >> 2 for 16 samples.
inline __m128i average4(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    // Samples are widened to 16 bits because a sum of four can reach 1020. Chaining two
    // _mm_avg_epu8 would round twice.
    __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                               _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
    // The result is at most 255, so the unsigned pack never saturates.
    return _mm_packus_epi16(lo, hi);
}

// Half-sample reference row at phase (hx, hy). _mm_avg_epu8 gives the exact (a + b + 1) >> 1. Any
// phase with hx reads 17 bytes of the row, and any phase with hy also reads the row below.
inline __m128i interpolate16(const uint8_t* ref, int refStride, int hx, int hy)
{
    if (hx && hy)
        return average4(load16(ref), load16(ref + 1), load16(ref + refStride), load16(ref + refStride + 1));
    if (hx)
        return _mm_avg_epu8(load16(ref), load16(ref + 1));
    if (hy)
        return _mm_avg_epu8(load16(ref), load16(ref + refStride));
    return load16(ref);
}

// Same early exit as sad16, taken against the interpolated reference.
int sad16Half(const uint8_t* cur, int curStride, const uint8_t* ref, int refStride, int hx, int hy, int best)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(cur), interpolate16(ref, refStride, hx, hy)));
    const int half = horizontalSad(acc);
    if (half > best)
        return half;
    for (int y = 0; y < 8; ++y, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(cur), interpolate16(ref, refStride, hx, hy)));
    return horizontalSad(acc);
}

// Each psadbw covers two 8-byte rows packed into one register, so four steps cover the block.
// There is no early exit here.
int sad8(const uint8_t* cur, int curStride, const uint8_t* pred, int predStride)
{
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2, cur += 2 * curStride, pred += 2 * predStride) {
        const __m128i c = _mm_unpacklo_epi64(load8(cur), load8(cur + curStride));
        const __m128i p = _mm_unpacklo_epi64(load8(pred), load8(pred + predStride));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(c, p));
    }
    return horizontalSad(acc);
}

// Returns the sum of absolute deviations from the truncated mean over a 16x16 block. The first
// pass takes the SAD against zero, which is the sample sum. Example: all samples 10 except one 26
// give sum 2576 and mean 10, so activity is 16.
int activity16(const uint8_t* src, int stride)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int y = 0; y < 16; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(src + y * stride), zero));
    const __m128i mean = _mm_set1_epi8(static_cast<char>(horizontalSad(acc) / 256));
    acc = zero;
    for (int y = 0; y < 16; ++y)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(load16(src + y * stride), mean));
    return horizontalSad(acc);
}

// Widens the 8x8 bytes to int16 in row-major order, eight values per row.
void loadBlock(const uint8_t* src, int stride, int16_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y, src += stride)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), _mm_unpacklo_epi8(load8(src), zero));
}

// Each output is src - pred in int16, within -255..255.
void differenceBlock(const uint8_t* src, int stride, const uint8_t* pred, int predStride, int16_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y, src += stride, pred += predStride) {
        const __m128i s = _mm_unpacklo_epi8(load8(src), zero);
        const __m128i p = _mm_unpacklo_epi8(load8(pred), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * y), _mm_sub_epi16(s, p));
    }
}

inline __m128i absolute16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// magnitude = min(127, (max(|c| - D, 0) * R) >> 16), the sign of c restored; the non-zero
// levels come back as a mask, 16 bits per step from the packed comparison.
template <bool kDeadZone> uint64_t quantise(const int16_t* coef, int16_t* levels, const QuantTables& tables)
{
    const __m128i limit = _mm_set1_epi16(127);
    const __m128i zero = _mm_setzero_si128();
    // levels[0] is read before the loop overwrites it. For the intra form it is put back at the
    // end, so a DC level the caller stored there survives.
    const int16_t keep = levels[0];
    uint64_t mask = 0;
    for (int i = 0; i < 64; i += 16) {
        __m128i magnitude[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i + 8 * h));
            // sign is all ones for negative c and zero otherwise; (m ^ sign) - sign negates m
            // exactly when sign is all ones.
            const __m128i sign = _mm_srai_epi16(c, 15);
            __m128i m = absolute16(c);
            if constexpr (kDeadZone)
                m = _mm_subs_epu16(m, _mm_load_si128(reinterpret_cast<const __m128i*>(tables.deadZone + i + 8 * h)));
            // Gives the unsigned (m * R) >> 16. With m = 100 and R = 8192, 819200 >> 16 gives 12.
            m = _mm_mulhi_epu16(m, _mm_load_si128(reinterpret_cast<const __m128i*>(tables.reciprocal + i + 8 * h)));
            // For |c| up to 32767 the product shifted right is below 32768, so the signed minimum
            // compares it correctly.
            m = _mm_min_epi16(m, limit);
            magnitude[h] = m;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i + 8 * h), _mm_sub_epi16(_mm_xor_si128(m, sign), sign));
        }
        // Magnitudes of 0..127 pack to bytes unchanged, and movemask gives one bit per
        // coefficient. The bits are inverted to mark non-zero levels and masked to 16 because ~
        // also sets the upper int bits. Bit i + k stands for coefficient i + k.
        const __m128i isZero = _mm_cmpeq_epi8(_mm_packs_epi16(magnitude[0], magnitude[1]), zero);
        mask |= uint64_t(~_mm_movemask_epi8(isZero) & 0xFFFF) << i;
    }
    // For the intra form, DC is not quantised here: the caller's level is restored and its bit
    // cleared.
    if (!kDeadZone) {
        levels[0] = keep;
        mask &= ~uint64_t { 1 };
    }
    return mask;
}

uint64_t quantiseIntra(const int16_t* coef, int16_t* levels, const QuantTables& tables)
{
    return quantise<false>(coef, levels, tables);
}
uint64_t quantiseInter(const int16_t* coef, int16_t* levels, const QuantTables& tables)
{
    return quantise<true>(coef, levels, tables);
}

// Basis pairs laid out for eight int16 lanes per register.
constexpr ForwardDctPairs<8> kBasis;

// One 1-D transform down the columns of r from the symmetric sums and differences, result
// scaled by 2^(14 - kShift).
template <int kShift> inline void transformColumns(__m128i r[8])
{
    // Butterfly on the inputs: sums r[j] + r[7 - j] feed even frequencies, differences feed odd
    // ones.
    const __m128i s01 = _mm_add_epi16(r[0], r[7]), s10 = _mm_add_epi16(r[1], r[6]);
    const __m128i s23 = _mm_add_epi16(r[2], r[5]), s32 = _mm_add_epi16(r[3], r[4]);
    const __m128i d01 = _mm_sub_epi16(r[0], r[7]), d10 = _mm_sub_epi16(r[1], r[6]);
    const __m128i d23 = _mm_sub_epi16(r[2], r[5]), d32 = _mm_sub_epi16(r[3], r[4]);
    // Interleaving puts (x0, x1) or (x2, x3) of one lane into each 32-bit slot, so pmaddwd with a
    // basis pair yields x0*b0 + x1*b1. Index 0/2 covers lanes 0..3 and index 1/3 covers lanes
    // 4..7.
    const __m128i even[4] = { _mm_unpacklo_epi16(s01, s10), _mm_unpackhi_epi16(s01, s10), _mm_unpacklo_epi16(s23, s32),
                              _mm_unpackhi_epi16(s23, s32) };
    const __m128i odd[4] = { _mm_unpacklo_epi16(d01, d10), _mm_unpackhi_epi16(d01, d10), _mm_unpacklo_epi16(d23, d32),
                             _mm_unpackhi_epi16(d23, d32) };
    // Adding half a step before the arithmetic shift rounds to nearest.
    const __m128i round = _mm_set1_epi32(1 << (kShift - 1));
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) {
        const __m128i* in = (u & 1) ? odd : even;
        const __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kBasis.pair[u][0]));
        const __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kBasis.pair[u][1]));
        __m128i lo = _mm_add_epi32(round, _mm_add_epi32(_mm_madd_epi16(in[0], c0), _mm_madd_epi16(in[2], c1)));
        __m128i hi = _mm_add_epi32(round, _mm_add_epi32(_mm_madd_epi16(in[1], c0), _mm_madd_epi16(in[3], c1)));
        // The saturating pack brings the 32-bit sums back to int16.
        r[u] = _mm_packs_epi32(_mm_srai_epi32(lo, kShift), _mm_srai_epi32(hi, kShift));
    }
}

// The first transpose puts column j in r[j], so transformColumns works along each row. The second
// transpose lets it then work down the columns, which leaves the output in row-major order. The
// row shift of 10 keeps 4 fraction bits of the 14-bit basis, and the column shift of 18 removes 14
// + 4 bits.
void forwardDct(const int16_t* in, int16_t* out)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i));
    detail::transpose8x8(r);
    transformColumns<10>(r); // rows, kept with 4 fraction bits so that the sums fit 16 bits
    detail::transpose8x8(r);
    transformColumns<18>(r); // columns, back to integer scale
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), r[i]);
}

} // namespace

// Overwrites the encoder entries with these forms; forwardDct2 just runs the single-block
// transform twice.
void installSse2(EncoderKernels& k)
{
    k.forwardDct = forwardDct;
    k.forwardDct2 = [](const int16_t* in0, const int16_t* in1, int16_t* out0, int16_t* out1) {
        forwardDct(in0, out0);
        forwardDct(in1, out1);
    };
    k.quantiseIntra = quantiseIntra;
    k.quantiseInter = quantiseInter;
    k.sad16 = sad16;
    k.sad16Half = sad16Half;
    k.sad8 = sad8;
    k.activity16 = activity16;
    k.loadBlock = loadBlock;
    k.differenceBlock = differenceBlock;
}

} // namespace vantry::codec::enc
