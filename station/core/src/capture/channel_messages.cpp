/*
 * Checks a channel's picture format and its device choices, returning message ids for the first
 * problem found, or 0 when there is none.
 */
#include "station/core/capture/channel_messages.h"

#include "station/core/capture/video_format.h"

namespace vantry::station {

// Width is tested before colour space, so a format that fails both reports kMsgBadVideoWidth.
int checkPictureFormat(int width, PixelFormat subtype)
{
    if (width < kMinCaptureWidth || width > kMaxCaptureWidth)
        return kMsgBadVideoWidth;
    if (!isSelectableSubtype(subtype))
        return kMsgBadColourSpace;
    return 0;
}

namespace {

// Returns the 1-based positions of the first equal pair, scanning by i and then by j. Empty names
// never match, so {"a","","a",""} gives 1 and 3.
bool findDuplicate(const std::array<std::string, 4>& names, int* first, int* second)
{
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty())
            continue;
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) {
                *first = static_cast<int>(i) + 1;
                *second = static_cast<int>(j) + 1;
                return true;
            }
        }
    }
    return false;
}

} // namespace

DeviceChoiceCheck checkDeviceChoices(const std::array<std::string, 4>& video, const std::array<std::string, 4>& audio)
{
    DeviceChoiceCheck check;
    // Video duplicates take precedence; audio is checked only when video has none, and otherwise
    // messageId keeps its default.
    if (findDuplicate(video, &check.firstCamera, &check.secondCamera))
        check.messageId = kMsgSameVideoDevice;
    else if (findDuplicate(audio, &check.firstCamera, &check.secondCamera))
        check.messageId = kMsgSameAudioDevice;
    return check;
}

} // namespace vantry::station
