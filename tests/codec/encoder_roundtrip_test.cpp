// The encoder's reconstruction is what a decoder builds, byte for byte, for every picture of
// long sequences in every search mode, with several key-frame intervals and quantisers.
#include "codec/cpu_features.h"
#include "codec/decoder.h"
#include "codec/vx_encoder.h"
#include "encoder_state.h"
#include "encoder_test_support.h"

#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <vector>

namespace vantry::codec {
namespace {

using testing::I420Picture;
using testing::movingScene;

// First differing plane and position, or empty when the pictures are equal.
std::string comparePlanes(const VxFramePlanes& a, const VxFramePlanes& b, int width, int height)
{
    // Each entry holds a plane's name, its two base pointers, its visible size and each picture's
    // own stride. Chroma sizes and strides are half the luma ones, so a 176x144 picture with
    // stride 176 compares 88x72 chroma samples at stride 88.
    const struct {
        const char* name;
        const uint8_t* pa;
        const uint8_t* pb;
        int w, h, sa, sb;
    } planes[] = { { "Y", a.y, b.y, width, height, a.stride, b.stride },
                   { "U", a.u, b.u, width / 2, height / 2, a.stride / 2, b.stride / 2 },
                   { "V", a.v, b.v, width / 2, height / 2, a.stride / 2, b.stride / 2 } };
    // Planes are walked Y, U, V in row order, so the reported position is the first mismatch in
    // that order and later mismatches are not examined.
    for (const auto& p : planes) {
        for (int y = 0; y < p.h; ++y) {
            for (int x = 0; x < p.w; ++x) {
                if (p.pa[size_t(y) * p.sa + x] != p.pb[size_t(y) * p.sb + x])
                    return std::string(p.name) + " at " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    // An empty string means every visible sample matched; callers test it with empty().
    return {};
}

// One parameterised run: size, search mode, key-frame interval and quantiser go straight into the
// encoder parameters, pictures is how many to encode, and inputStride sets the generated picture's
// stride.
struct RoundTripCase {
    int width, height;
    int mode, interval, qp;
    int pictures;
    int inputStride; // 0: the width
};

// Builds the instance name from the fields, e.g. 176x144_mode1_gop7_qp13, appending _stride384
// only when a stride is set; no two cases in the list share all printed fields, so the names stay
// unique.
std::string caseName(const ::testing::TestParamInfo<RoundTripCase>& info)
{
    const RoundTripCase& c = info.param;
    return std::to_string(c.width) + "x" + std::to_string(c.height) + "_mode" + std::to_string(c.mode) + "_gop"
        + std::to_string(c.interval) + "_qp" + std::to_string(c.qp)
        + (c.inputStride ? "_stride" + std::to_string(c.inputStride) : "");
}

class EncoderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Encodes the case's pictures one at a time and decodes each at once. After every picture it
// checks that the decoder consumed the whole coded length, agreed on the key flag, reported no
// damaged macroblocks and produced the encoder's reconstruction sample for sample.
TEST_P(EncoderRoundTrip, DecoderOutputEqualsReconstruction)
{
    const RoundTripCase& c = GetParam();
    VxEncoderParams enc {};
    enc.width = c.width;
    enc.height = c.height;
    enc.quantiser = c.qp;
    enc.keyFrameInterval = c.interval;
    enc.searchMode = c.mode;
    ASSERT_EQ(vx_encoder_open(&enc), 0);
    // Full reconstruction is switched on so that a reconstruction exists for every picture,
    // including those no later P-picture refers to; the comparison below needs one each time.
    vx_encoder_set_full_reconstruction(&enc, true);
    VxDecoderHandle dec {};
    ASSERT_EQ(vx_decoder_open(&dec), 0);

    // One raw I420 picture's worth of output space, 176*144*3/2 = 38016 bytes in the common case.
    std::vector<uint8_t> coded(size_t(c.width) * c.height * 3 / 2);
    int interPictures = 0;
    for (int i = 0; i < c.pictures; ++i) {
        // Noise amplitude 4 and seed 11, with the case's input stride; 0 gives a stride equal to
        // the width.
        I420Picture picture = movingScene(c.width, c.height, i, 4, 11, c.inputStride);
        VxFramePlanes in = picture.planes();
        const int length = vx_encode(&enc, &in, coded.data(), coded.size());
        ASSERT_GT(length, 0) << "picture " << i;
        // keyFlag is read after vx_encode has coded this picture; each zero counts one inter
        // picture.
        interPictures += enc.keyFlag == 0;
        VxFramePlanes* out = nullptr;
        // Returning the full length shows the decoder read exactly the bytes the encoder wrote for
        // this picture.
        ASSERT_EQ(vx_decode(&dec, &out, coded.data(), length), length) << "picture " << i;
        ASSERT_EQ(dec.keyFlag, enc.keyFlag) << "picture " << i;
        ASSERT_EQ(vx_decoder_damaged_macroblocks(&dec), 0) << "picture " << i;
        const VxFramePlanes* recon = vx_encoder_reconstruction(&enc);
        ASSERT_NE(recon, nullptr);
        const std::string diff = comparePlanes(*out, *recon, c.width, c.height);
        ASSERT_TRUE(diff.empty()) << "picture " << i << ": first difference in " << diff;
    }
    // Only intervals above one are required to yield an inter picture, so that the inter path and
    // not just key pictures was compared.
    if (c.interval > 1) {
        EXPECT_GT(interPictures, 0);
    }
    vx_decoder_close(&dec);
    vx_encoder_close(&enc);
}

// 3 search modes x 3 intervals x 4 quantisers give 36 runs at 176x144 of 45 pictures each; the
// three extra shapes make 39 cases.
std::vector<RoundTripCase> roundTripCases()
{
    std::vector<RoundTripCase> cases;
    for (int mode : { 0, 1, 2 }) {
        for (int interval : { 0, 7, 30 }) {
            for (int qp : { 1, 4, 13, 31 })
                cases.push_back({ 176, 144, mode, interval, qp, 45, 0 });
        }
    }
    // Non-square custom size, odd and even quantisers, and an input stride wider than the picture.
    cases.push_back({ 96, 208, 2, 60, 6, 60, 0 });
    // 352 samples wide with a 384-sample input stride, so chroma rows have stride 192 and each row
    // carries 32 luma or 16 chroma padding samples.
    cases.push_back({ 352, 288, 1, 30, 5, 12, 384 });
    cases.push_back({ 64, 64, 2, 100, 2, 80, 0 });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sequences, EncoderRoundTrip, ::testing::ValuesIn(roundTripCases()), caseName);

// Skipping the reconstruction of pictures that no P-picture refers to changes no output byte.
TEST(EncoderReconstruction, SkippingUnusedReconstructionsLeavesTheStreamUnchanged)
{
    // For modes 0 and 2 the same 23 pictures are encoded twice, streams[0] with full
    // reconstruction off and streams[1] with it on, and the concatenated outputs must be
    // identical.
    for (int mode : { 0, 2 }) {
        std::vector<uint8_t> streams[2];
        for (int full = 0; full < 2; ++full) {
            VxEncoderParams enc {};
            enc.width = 128;
            enc.height = 96;
            enc.quantiser = 6;
            enc.keyFrameInterval = 5;
            enc.searchMode = mode;
            ASSERT_EQ(vx_encoder_open(&enc), 0);
            vx_encoder_set_full_reconstruction(&enc, full == 1);
            // 128*96*2 = 24576 bytes, twice a raw picture.
            std::vector<uint8_t> coded(128 * 96 * 2);
            for (int i = 0; i < 23; ++i) {
                I420Picture picture = movingScene(128, 96, i);
                VxFramePlanes in = picture.planes();
                const int length = vx_encode(&enc, &in, coded.data(), coded.size());
                ASSERT_GT(length, 0);
                streams[full].insert(streams[full].end(), coded.begin(), coded.begin() + length);
            }
            vx_encoder_close(&enc);
        }
        EXPECT_EQ(streams[0], streams[1]) << "mode " << mode;
    }
}

// The caller may change the quantiser, the search mode and even the input stride between
// pictures; each picture still decodes to exactly the encoder's reconstruction.
TEST(EncoderRoundTripChanges, ParametersChangingEveryPicture)
{
    // One encoder and one decoder live through all 40 pictures while fields of enc are rewritten
    // before each vx_encode, so each change takes effect on the next call.
    VxEncoderParams enc {};
    enc.width = 160;
    enc.height = 112;
    enc.quantiser = 5;
    enc.keyFrameInterval = 50;
    ASSERT_EQ(vx_encoder_open(&enc), 0);
    VxDecoderHandle dec {};
    ASSERT_EQ(vx_decoder_open(&dec), 0);
    std::vector<uint8_t> coded(160 * 112 * 2);
    for (int i = 0; i < 40; ++i) {
        // 7 and 31 share no factor, so the first 31 pictures use each quantiser 1..31 once:
        // picture 0 gets 1, picture 1 gets 8, picture 5 gets 5.
        enc.quantiser = 1 + (i * 7) % 31;
        enc.searchMode = i % 3;
        // Pictures 3, 7, 11, ... come with a 192-sample stride instead of 160, so the stride
        // changes in both directions between neighbouring pictures.
        I420Picture picture = movingScene(160, 112, i, 4, 3, i % 4 == 3 ? 192 : 0);
        VxFramePlanes in = picture.planes();
        const int length = vx_encode(&enc, &in, coded.data(), coded.size());
        ASSERT_GT(length, 0);
        VxFramePlanes* out = nullptr;
        ASSERT_EQ(vx_decode(&dec, &out, coded.data(), length), length);
        // Pictures before an I-picture are not reconstructed; this interval has none.
        const std::string diff = comparePlanes(*out, *vx_encoder_reconstruction(&enc), 160, 112);
        ASSERT_TRUE(diff.empty()) << "picture " << i << ": " << diff;
    }
    vx_decoder_close(&dec);
    vx_encoder_close(&enc);
}

// Every rung of the kernel ladder, the plain forms included, gives pictures that decode to
// exactly the encoder's reconstruction; the transform forms differ only in a few levels.
TEST(EncoderRoundTripKernels, EveryKernelFormRoundTrips)
{
    // Plain form, SSE2, and SSE2 with AVX2; mask 0 is first and always passes the check below, so
    // bytesOfPlain is set before any other level is compared with it.
    const uint32_t masks[] = { 0, kCpuSse2, kCpuSse2 | kCpuAvx2 };
    size_t bytesOfPlain = 0;
    for (uint32_t mask : masks) {
        // A level is skipped unless the processor reports every feature bit in its mask.
        if ((mask & cpuFeatureMask()) != mask)
            continue;
        const enc::EncoderKernels kernels = enc::encoderKernelsFor(mask);
        for (int mode : { 0, 1, 2 }) {
            VxEncoderParams enc {};
            enc.width = 128;
            enc.height = 96;
            enc.quantiser = 3;
            enc.keyFrameInterval = 12;
            enc.searchMode = mode;
            ASSERT_EQ(vx_encoder_open(&enc), 0);
            // The chosen kernels replace the open encoder's set before the first picture; kernels
            // is declared outside the mode loop, so it outlives every encoder pointing at it.
            enc.state->kernels = &kernels;
            vx_encoder_set_full_reconstruction(&enc, true);
            VxDecoderHandle dec {};
            ASSERT_EQ(vx_decoder_open(&dec), 0);
            std::vector<uint8_t> coded(128 * 96 * 2);
            size_t bytes = 0;
            for (int i = 0; i < 20; ++i) {
                I420Picture picture = movingScene(128, 96, i, 5, 2);
                VxFramePlanes in = picture.planes();
                const int length = vx_encode(&enc, &in, coded.data(), coded.size());
                ASSERT_GT(length, 0);
                bytes += size_t(length);
                VxFramePlanes* out = nullptr;
                ASSERT_EQ(vx_decode(&dec, &out, coded.data(), length), length);
                const std::string diff = comparePlanes(*out, *vx_encoder_reconstruction(&enc), 128, 96);
                ASSERT_TRUE(diff.empty()) << "mask " << mask << " mode " << mode << " picture " << i << ": " << diff;
            }
            // Mode 2's total for the plain form is the reference; other levels must land within 2%
            // of it, e.g. within 200 bytes of a 10000-byte plain total.
            if (mask == 0 && mode == 2)
                bytesOfPlain = bytes;
            if (mask != 0 && mode == 2) {
                EXPECT_NEAR(double(bytes), double(bytesOfPlain), 0.02 * double(bytesOfPlain)) << "mask " << mask;
            }
            vx_decoder_close(&dec);
            vx_encoder_close(&enc);
        }
    }
}

// Encoders opened, used and closed on several threads at once (sharing the process-wide code
// table) write exactly what a lone encoder writes.
TEST(EncoderThreads, ConcurrentEncodersMatchALoneEncoder)
{
    // Each round opens a fresh encoder and encodes the same ten pictures. stream is cleared at the
    // start of every round, so only the last round's bytes remain; a failed open returns with it
    // empty, and a negative length appends nothing.
    auto encodeAll = [](int rounds, std::vector<uint8_t>& stream) {
        for (int round = 0; round < rounds; ++round) {
            stream.clear();
            VxEncoderParams enc {};
            enc.width = 96;
            enc.height = 64;
            enc.quantiser = 4;
            enc.keyFrameInterval = 6;
            enc.searchMode = 2;
            if (vx_encoder_open(&enc) != 0)
                return;
            std::vector<uint8_t> coded(96 * 64 * 2);
            for (int i = 0; i < 10; ++i) {
                I420Picture picture = movingScene(96, 64, i);
                VxFramePlanes in = picture.planes();
                const int length = vx_encode(&enc, &in, coded.data(), coded.size());
                stream.insert(stream.end(), coded.begin(), coded.begin() + std::max(length, 0));
            }
            vx_encoder_close(&enc);
        }
    };
    std::vector<uint8_t> expected;
    encodeAll(1, expected);
    // A failing thread would also leave an empty stream, so an empty reference would let failures
    // compare equal.
    ASSERT_FALSE(expected.empty());
    std::vector<std::vector<uint8_t>> streams(4);
    std::vector<std::thread> threads;
    // Four threads run eight rounds each, opening and closing encoders at the same time; std::ref
    // gives each thread its own vector to fill.
    for (auto& stream : streams)
        threads.emplace_back(encodeAll, 8, std::ref(stream));
    for (auto& t : threads)
        t.join();
    // Each thread's final round must equal the single-threaded result byte for byte.
    for (const auto& stream : streams)
        EXPECT_EQ(stream, expected);
}

} // namespace
} // namespace vantry::codec
