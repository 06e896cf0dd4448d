// The encoders the compression options offer: what GStreamer has installed, our own included,
// sorted as a person reads a list.
#include "station/core/encoder_list.h"

#include "plugins/plugin_loader.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <strings.h>

namespace vantry::station {
namespace {

TEST(EncoderList, ListsEachInstalledEncoderOnceInReadingOrder)
{
    gst_init(nullptr, nullptr);
    plugins::registerPluginDir(VANTRY_TEST_BIN_DIR "/gstreamer-1.0");
    const auto video = availableEncoders(EncoderKind::Video);
    const auto audio = availableEncoders(EncoderKind::Audio);
    EXPECT_NE(std::find(video.begin(), video.end(), "VX Video Encoder"), video.end());
    EXPECT_EQ(std::find(audio.begin(), audio.end(), "VX Video Encoder"), audio.end());
    for (const auto* list : { &video, &audio }) {
        EXPECT_EQ(std::set<std::string>(list->begin(), list->end()).size(), list->size()) << "no repeats";
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const std::string& a, const std::string& b) {
            return ::strcasecmp(a.c_str(), b.c_str()) < 0;
        }));
    }
}

} // namespace
} // namespace vantry::station
