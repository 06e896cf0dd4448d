// The encoders the compression options offer: only those whose output a record file carries,
// our own included, sorted as a person reads a list; and how a stored name finds its encoder.
#include "station/core/recording/encoder_list.h"
#include "station/core/recording/record_codecs.h"

#include "plugins/plugin_loader.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <strings.h>

namespace vantry::station {
namespace {

// SetUp registers the plugin folder next to the test binaries, so encoders built with the tests
// can be found by factory name as well as the system's own.
class EncoderList : public ::testing::Test {
protected:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        plugins::registerPluginDir(VANTRY_TEST_BIN_DIR "/gstreamer-1.0");
    }
    // Probes for an optional encoder and drops the reference that gst_element_factory_find
    // returns. Cases that need an encoder the host lacks are skipped instead of failed.
    static bool installed(const char* factory)
    {
        GstElementFactory* f = gst_element_factory_find(factory);
        if (f)
            gst_object_unref(f);
        return f != nullptr;
    }
};

bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Every name in both lists must be unique: the set of the list has as many members as the list.
// The order must ignore case, since strcasecmp compares "GSM 6.10" and "PCM" as if both were lower
// case.
TEST_F(EncoderList, OffersEachRecordableEncoderOnceInReadingOrder)
{
    const auto video = availableEncoders(EncoderKind::Video);
    const auto audio = availableEncoders(EncoderKind::Audio);
    EXPECT_TRUE(contains(video, "VX Video Encoder"));
    EXPECT_FALSE(contains(audio, "VX Video Encoder"));
    for (const char* builtIn : { "GSM 6.10", "PCM" })
        EXPECT_TRUE(contains(audio, builtIn)) << builtIn;
    for (const auto* list : { &video, &audio }) {
        EXPECT_EQ(std::set<std::string>(list->begin(), list->end()).size(), list->size()) << "no repeats";
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const std::string& a, const std::string& b) {
            return ::strcasecmp(a.c_str(), b.c_str()) < 0;
        }));
    }
    // Encoders whose output the record file cannot carry are not offered.
    for (const char* factory : { "theoraenc", "vp8enc", "jpegenc", "pngenc" }) {
        // The lists hold long names, so each excluded factory is turned into its metadata long
        // name before the check. Factories that are not installed are not checked.
        if (GstElementFactory* f = gst_element_factory_find(factory)) {
            const std::string longName = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME);
            gst_object_unref(f);
            EXPECT_FALSE(contains(video, longName)) << factory;
        }
    }
    for (const char* factory : { "vorbisenc", "flacenc", "opusenc", "wavpackenc" }) {
        if (GstElementFactory* f = gst_element_factory_find(factory)) {
            const std::string longName = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME);
            gst_object_unref(f);
            EXPECT_FALSE(contains(audio, longName)) << factory;
        }
    }
}

// A stored name may be an encoder's long name, its factory name in any case, or empty. An empty
// name picks the default: vxenc for video and GSM 6.10 for audio.
TEST_F(EncoderList, StoredNamesFindTheirEncoder)
{
    struct Case {
        const char* stored;
        const char* factory; // nullptr: not found
        bool h264;
    } video[] = {
        { "VX Video Encoder", "vxenc", false }, { "", "vxenc", false },          { "vxenc", "vxenc", false },
        { "x264enc", "x264enc", true },         { "X264ENC", "x264enc", true },  { "x264 H.264 Encoder", "x264enc", true },
        { "No Such Encoder", nullptr, false },  { "theoraenc", nullptr, false }, // installed, but not for a record file
    };
    for (const Case& c : video) {
        // Cases that expect no encoder always run. The theoraenc case therefore passes whether or
        // not theoraenc is installed.
        if (c.factory && !installed(c.factory))
            continue;
        const auto found = findVideoCompressor(c.stored);
        // ASSERT ends the test at the first case that finds something it should not, or misses
        // something it should find.
        ASSERT_EQ(found.has_value(), c.factory != nullptr) << c.stored;
        if (found) {
            EXPECT_EQ(found->factory, c.factory) << c.stored;
            EXPECT_EQ(found->coding == VideoCoding::H264, c.h264) << c.stored;
        }
    }
    // Whether an optional encoder should be found is fixed by installed() when the table is built.
    // The codec value is checked only when a lookup succeeds, so it is ignored in the vorbisenc
    // row.
    struct AudioCase {
        const char* stored;
        bool found;
        common::RecordAudioCodec codec;
    } audio[] = {
        { "GSM 6.10", true, common::RecordAudioCodec::Gsm610 },
        { "", true, common::RecordAudioCodec::Gsm610 },
        { "pcm", true, common::RecordAudioCodec::Pcm },
        { "alawenc", installed("alawenc"), common::RecordAudioCodec::ALaw },
        { "mulawenc", installed("mulawenc"), common::RecordAudioCodec::MuLaw },
        { "lamemp3enc", installed("lamemp3enc"), common::RecordAudioCodec::Mp3 },
        { "L.A.M.E. mp3 encoder", installed("lamemp3enc"), common::RecordAudioCodec::Mp3 },
        { "vorbisenc", false, common::RecordAudioCodec::Gsm610 },
    };
    for (const AudioCase& c : audio) {
        const auto found = findAudioCompressor(c.stored);
        ASSERT_EQ(found.has_value(), c.found) << c.stored;
        if (found) {
            EXPECT_EQ(found->codec, c.codec) << c.stored;
        }
    }
}

// Higher quality means a lower quantizer: 1 gives 35, 80 gives 25 and 100 gives 19. The loop
// checks that no step from q-1 to q raises it.
TEST_F(EncoderList, QualityMapsOntoTheQuantizerInOrder)
{
    EXPECT_EQ(h264QuantizerForQuality(1), 35);
    EXPECT_EQ(h264QuantizerForQuality(80), 25);
    EXPECT_EQ(h264QuantizerForQuality(100), 19);
    EXPECT_EQ(h264QuantizerForQuality(0), h264QuantizerForQuality(80)) << "a stored 0 means the default 80";
    EXPECT_EQ(h264QuantizerForQuality(250), 19) << "above 100 counts as 100";
    for (int q = 2; q <= 100; ++q)
        EXPECT_LE(h264QuantizerForQuality(q), h264QuantizerForQuality(q - 1)) << q;
    if (!installed("x264enc"))
        return;
    // The encoder gets the mapped quantizer and the recording set-up.
    const auto x264 = findVideoCompressor("x264enc");
    ASSERT_TRUE(x264);
    // gst_object_ref_sink takes over the floating reference, so the single unref at the end frees
    // the element.
    auto* encoder = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("x264enc", nullptr)));
    // The arguments are quality 80, 15 frames a second and a 640x480 frame. The expected key
    // interval and bitrate are derived from these numbers below.
    configureVideoEncoder(encoder, *x264, 80, 15, 640, 480);
    // Each start value differs from the value the test expects, so a property that
    // configureVideoEncoder leaves unset would show up as a failure.
    guint quantizer = 0, bframes = 9, keyInterval = 0, bitrate = 0;
    gboolean byteStream = FALSE;
    g_object_get(encoder, "quantizer", &quantizer, "bframes", &bframes, "key-int-max", &keyInterval, "byte-stream", &byteStream,
                 "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, static_cast<guint>(h264CeilingKbps(640, 480, 15)));
    // The ceiling: 1.5 bits per pixel between 2 and 50 Mbit/s.
    EXPECT_EQ(h264CeilingKbps(640, 480, 15), 6912);
    // 176 x 144 x 5 x 1.5 is about 190 kbit/s, which is raised to the floor of 2048.
    EXPECT_EQ(h264CeilingKbps(176, 144, 5), 2048);
    // 3840 x 2160 x 30 x 1.5 is about 373,248 kbit/s, which is cut to the ceiling of 50000.
    EXPECT_EQ(h264CeilingKbps(3840, 2160, 30), 50000);
    EXPECT_EQ(h264CeilingKbps(-5, 0, 0), 2048) << "nonsense sizes stay in range";
    EXPECT_EQ(quantizer, static_cast<guint>(h264QuantizerForQuality(80)));
    EXPECT_EQ(bframes, 0u);
    // The key-frame interval is counted in frames: the frame rate of 15 times
    // kH264KeyFrameSeconds.
    EXPECT_EQ(keyInterval, 15u * kH264KeyFrameSeconds);
    EXPECT_TRUE(byteStream);
    gst_object_unref(encoder);
}

} // namespace
} // namespace vantry::station
