// The notification code (mail, FTP, alarm and the cameras' pictures) runs in the headless
// station: neither it nor anything it links may bring in a widget or GUI library.
#include "station/notify/camera_pictures.h"
#include "station/notify/frame_image.h"
#include "station/notify/notification_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vantry::station::notify {
namespace {

TEST(NotifyLinks, NeitherTheBuildNorTheRunningCodeHasAWidgetLibrary)
{
    // What the build links the library with, transitively.
    const std::string links = VANTRY_NOTIFY_LINKS;
    EXPECT_NE(links.find("vantry_station_core"), std::string::npos) << links;
    EXPECT_NE(links.find("vantry_station_services"), std::string::npos) << links;
    for (const char* forbidden : { "Qt6::Widgets", "Qt6::Gui", "vantry_station_ui" })
        EXPECT_EQ(links.find(forbidden), std::string::npos) << forbidden << " in " << links;

    // And what this program, linked with the library alone, has loaded. The address of a
    // function of each part keeps them in the link.
    volatile const void* used[] = { reinterpret_cast<const void*>(&cameraPicturesOf),
                                    reinterpret_cast<const void*>(
                                        static_cast<bool (*)(const FrameFormat&, const uint8_t*, size_t, common::Picture&)>(
                                            &frameToPicture)) };
    ASSERT_NE(used[0], nullptr);
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    const std::string loaded = text.str();
    ASSERT_NE(loaded.find("libQt6Core"), std::string::npos) << "the check reads the loaded libraries";
    EXPECT_EQ(loaded.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(loaded.find("libQt6Gui"), std::string::npos);
}

} // namespace
} // namespace vantry::station::notify
