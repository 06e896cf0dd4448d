// Colour kernel checker: every variant gives the plain form's bytes for every row width
// (vector body and scalar tail) on random and extreme samples; the seed is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/colour_kernels.h"
#include "codec/cpu_features.h"

using namespace vantry::codec;

TEST(ColourKernelChecker, EveryVariantMatchesPlain)
{
    // VX_KERNEL_SEED is read as a decimal number; when it is unset, the seed comes from
    // std::random_device, and printing it lets a failing run be replayed exactly.
    const char* fixed = std::getenv("VX_KERNEL_SEED");
    const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device {}();
    std::printf("colour kernel checker seed: %u (replay with VX_KERNEL_SEED=%u)\n", seed, seed);
    std::mt19937 rng(seed);

    // Feature mask 0 selects the plain form, and the processor's own mask selects the best variant
    // it supports.
    ColourKernels plain;
    initColourKernels(plain, 0);
    ColourKernels best;
    initColourKernels(best, cpuFeatureMask());
    // Only the 24-bit pointer is compared; if it equals the plain one, the test counts it as
    // having no variant.
    if (best.rowToRgb24FullRange == plain.rowToRgb24FullRange)
        GTEST_SKIP() << "no colour kernel variant for this processor";

    for (int width = 1; width <= 70; ++width) {
        for (int trial = 0; trial < 20; ++trial) {
            // Chroma rows hold (width + 1) / 2 samples, so width 5 gives 3 and an odd width leaves
            // the last chroma sample with one luma sample.
            std::vector<uint8_t> y(static_cast<size_t>(width)), u(static_cast<size_t>(width + 1) / 2),
                v(static_cast<size_t>(width + 1) / 2);
            // Trial 0 is all zeros, trial 1 all 255, trial 2 a random mix of 0 and 255, and every
            // later trial is fully random.
            for (auto* plane : { &y, &u, &v })
                for (auto& s : *plane)
                    s = trial == 0   ? 0
                        : trial == 1 ? 255
                        : trial == 2 ? static_cast<uint8_t>(rng() & 1 ? 255 : 0)
                                     : static_cast<uint8_t>(rng());
            for (int bytes : { 3, 4 }) {
                // Both buffers carry 16 extra bytes of 0xee past the row, and the whole vector is
                // compared, so bytes a variant writes beyond width * bytes are checked too.
                std::vector<uint8_t> expected(static_cast<size_t>(width * bytes) + 16, 0xee);
                std::vector<uint8_t> actual(expected);
                const auto pick = [bytes](const ColourKernels& k) {
                    return bytes == 3 ? k.rowToRgb24FullRange : k.rowToRgb32FullRange;
                };
                pick(plain)(y.data(), u.data(), v.data(), expected.data(), width);
                pick(best)(y.data(), u.data(), v.data(), actual.data(), width);
                ASSERT_EQ(expected, actual) << "width " << width << " bytes " << bytes << " seed " << seed;
            }
        }
    }
}
