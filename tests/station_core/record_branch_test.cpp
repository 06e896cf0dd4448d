// The recording side of a capture graph with the compressor a camera is set to: an H.264
// branch fed by a real source writes a record that starts with a key frame, and a compressor
// that cannot be used, or that fails while recording, gives way to the defaults with a notice.
#include "station/core/recording/record_branch.h"

#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/avi_writer.h"
#include "plugins/plugin_loader.h"
#include "test_support/temp_folder.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantry::station {
namespace {

// True when GStreamer's registry holds a factory by that name. The lookup returns a new reference,
// so it is released at once and only its presence is kept. Tests use this to skip, not fail, when
// an encoder plugin is missing.
bool installed(const char* factory)
{
    GstElementFactory* f = gst_element_factory_find(factory);
    if (f)
        gst_object_unref(f);
    return f != nullptr;
}

// 352x288 I420 is the size and format the H.264 test's source caps produce, so a branch made for
// this format links to that source.
FrameFormat cif()
{
    FrameFormat format;
    format.subtype = PixelFormat::I420;
    format.width = 352;
    format.height = 288;
    return format;
}

// The element of a branch made by the given factory (a new reference), or nullptr.
GstElement* findByFactory(GstElement* bin, const char* factory)
{
    // The recursing iterator also visits elements inside nested bins, so an encoder wrapped in a
    // sub-bin of the branch is still found.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    GstElement* found = nullptr;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        // This compares the factory's feature name (such as "x264enc"), not the long name that
        // videoCompressorInUse reports.
        if (f && std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == factory)
            found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// A branch that was never added to a pipeline is still floating. Sinking it makes the reference an
// owned one, so the single unref frees it. Null is let through, so a failed createVideoBranch
// costs nothing here.
void dispose(GstElement* floatingBin)
{
    if (floatingBin)
        gst_object_unref(gst_object_ref_sink(floatingBin));
}

class RecordBranchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test calls gst_init; GStreamer accepts repeated calls.
        gst_init(nullptr, nullptr);
        // Registers the plugin folder under the test build directory before any branch is built.
        plugins::registerPluginDir(VANTRY_TEST_BIN_DIR "/gstreamer-1.0");
        // Notices are kept in arrival order, so tests can check how many were raised and which
        // compressor each one names.
        branch_.setNoticeHandler([this](const std::string& text) { notices_.push_back(text); });
        // This is the same 15 pictures a second that the H.264 test's source declares.
        branch_.setFallbackFrameRate(15);
    }
    RecordBranch branch_ { 0, SystemClock::instance() };
    std::vector<std::string> notices_;
};

TEST_F(RecordBranchTest, H264BranchWritesARecordThatStartsWithAKeyFrame)
{
    if (!installed("x264enc"))
        GTEST_SKIP() << "x264enc is not installed";
    test::TempFolder folder;
    const std::string path = folder / "h264.avi";
    branch_.setCompressors("x264 H.264 Encoder", "GSM 6.10");
    branch_.setQuality(80);
    ASSERT_EQ(branch_.openFile(path), 0);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_parse_bin_from_description(
        "videotestsrc num-buffers=45 pattern=ball ! video/x-raw,format=I420,width=352,height=288,framerate=15/1", TRUE, nullptr);
    GstElement* video = branch_.createVideoBranch(cif());
    ASSERT_NE(video, nullptr);
    // The compressor in use is known as soon as the branch is built, before any data flows.
    EXPECT_EQ(branch_.videoCompressorInUse(), "x264 H.264 Encoder");
    gst_bin_add_many(GST_BIN(pipeline), source, video, nullptr);
    ASSERT_TRUE(gst_element_link(source, video));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits up to 60 seconds for whichever comes first, end of stream or an error. A timeout
    // returns nullptr, which the next assertion turns into a failure.
    GstMessage* end =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    // Streaming threads are stopped before the pipeline is freed and the writer is taken back.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    auto writer = branch_.takeFile();
    ASSERT_TRUE(writer);
    // 45 pictures in and 45 written means the encoder held none back at end of stream.
    EXPECT_EQ(writer->videoFrames(), 45u) << "zero latency: every picture is in the file";
    ASSERT_EQ(writer->finish(1700000000, 1700000003), 0);
    common::AviFileInfo info;
    ASSERT_EQ(common::ReadAviFile(path, info), 0);
    const auto* stream = info.videoStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(common::parseBitmapInfoHeader(stream->format.data()).compression, common::fourcc::kH264);
    EXPECT_EQ(stream->header.handler, common::fourcc::kH264);
    // Key frames at the recorder's interval (two seconds), each with its parameter sets: the
    // index flags and the pictures themselves agree.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // AVI chunks are padded to an even length, so idx1 begins at moviEnd rounded up. For example,
    // a moviEnd of 1001 puts idx1 at 1002.
    const size_t idx = info.moviEnd + (info.moviEnd & 1);
    ASSERT_EQ(platform::getLe32(&bytes[idx]), common::fourcc::kIdx1);
    // Each idx1 entry is 16 bytes: id, flags, offset and size. The chunk size divided by 16 is
    // therefore the entry count, one per picture.
    ASSERT_EQ(platform::getLe32(&bytes[idx + 4]) / 16, 45u);
    for (size_t i = 0; i < 45; ++i) {
        const uint8_t* e = &bytes[idx + 8 + i * 16];
        const bool flagged = (platform::getLe32(e + 4) & common::kIndexFlagKeyFrame) != 0;
        // Index offsets count from the 'movi' fourcc at moviListPos + 8. The further 8 bytes skip
        // the chunk's own id and size to reach the picture data.
        const uint8_t* payload = &bytes[info.moviListPos + 8 + platform::getLe32(e + 8) + 8];
        // At 15 pictures a second, a two-second interval is 30 pictures, so only entries 0 and 30
        // may carry the key flag.
        EXPECT_EQ(flagged, i % 30 == 0) << i;
        // Each picture's bytes are inspected apart from its flag, so an index that disagrees with
        // the pictures is caught.
        EXPECT_EQ(common::IsH264KeyFrame(payload, platform::getLe32(e + 12)), flagged) << i;
    }
    EXPECT_TRUE(notices_.empty());
}

TEST_F(RecordBranchTest, AnUnusableCompressorGivesWayToTheDefaultsWithItsReason)
{
    // No factory matches these names, so neither compressor can be built.
    branch_.setCompressors("Nonexistent Video", "Nonexistent Audio");
    // The compressor is chosen when a branch is created, so building and discarding the branches
    // is enough to trigger the fallback.
    dispose(branch_.createVideoBranch(cif()));
    dispose(branch_.createAudioBranch(1, 2, 8000));
    EXPECT_EQ(branch_.videoCompressorInUse(), "VX Video Encoder");
    EXPECT_EQ(branch_.audioCompressorInUse(), "GSM 6.10");
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_NE(notices_[0].find("\"Nonexistent Video\" cannot be used"), std::string::npos) << notices_[0];
    EXPECT_NE(notices_[1].find("\"Nonexistent Audio\" cannot be used"), std::string::npos) << notices_[1];

    // The defaults themselves record silently.
    notices_.clear();
    branch_.setCompressors("", "");
    dispose(branch_.createVideoBranch(cif()));
    dispose(branch_.createAudioBranch(1, 2, 8000));
    EXPECT_TRUE(notices_.empty());
}

TEST_F(RecordBranchTest, ACompressorThatFailsWhileRecordingIsReplacedUntilTheChoiceChanges)
{
    if (!installed("x264enc") || !installed("alawenc"))
        GTEST_SKIP() << "x264enc or alawenc is not installed";
    branch_.setCompressors("x264enc", "alawenc");
    // An error of an element outside the branch is not the compressor's.
    GstElement* stranger = gst_element_factory_make("identity", nullptr);
    gst_object_ref_sink(stranger);
    dispose(branch_.createVideoBranch(cif()));
    // A failure reported for an element that belongs to no branch must not mark either compressor:
    // the next two branches still use x264 and A Law.
    branch_.streamingFailed(GST_OBJECT(stranger));
    gst_object_unref(stranger);

    GstElement* video = branch_.createVideoBranch(cif());
    GstElement* audio = branch_.createAudioBranch(1, 2, 8000);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(branch_.videoCompressorInUse(), "x264 H.264 Encoder");
    EXPECT_EQ(branch_.audioCompressorInUse(), "A Law audio encoder");
    GstElement* x264 = findByFactory(video, "x264enc");
    GstElement* alaw = findByFactory(audio, "alawenc");
    ASSERT_TRUE(x264 && alaw);
    // The failures are reported from the encoder elements found inside the live branches.
    branch_.streamingFailed(GST_OBJECT(x264));
    branch_.streamingFailed(GST_OBJECT(alaw));
    gst_object_unref(x264);
    gst_object_unref(alaw);
    dispose(video);
    dispose(audio);
    // Failure raises no notice by itself; the replacement and its notice come when the next
    // branches are built.
    EXPECT_TRUE(notices_.empty());

    dispose(branch_.createVideoBranch(cif()));
    dispose(branch_.createAudioBranch(1, 2, 8000));
    EXPECT_EQ(branch_.videoCompressorInUse(), "VX Video Encoder");
    EXPECT_EQ(branch_.audioCompressorInUse(), "GSM 6.10");
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_NE(notices_[0].find("failed while recording"), std::string::npos) << notices_[0];
    EXPECT_NE(notices_[1].find("failed while recording"), std::string::npos) << notices_[1];

    // A new choice is tried afresh.
    notices_.clear();
    // Even x264, which failed under its factory name, is tried again when named by its long name,
    // because the choice has changed.
    branch_.setCompressors("x264 H.264 Encoder", "mulawenc");
    dispose(branch_.createVideoBranch(cif()));
    dispose(branch_.createAudioBranch(1, 2, 8000));
    EXPECT_EQ(branch_.videoCompressorInUse(), "x264 H.264 Encoder");
    EXPECT_EQ(branch_.audioCompressorInUse(), "Mu Law audio encoder");
    EXPECT_TRUE(notices_.empty());
}

} // namespace
} // namespace vantry::station
