// Where a recording of a camera's own coded pictures may be cut. A file must start with a key
// frame and its parameter sets, or nothing in it plays until the next one; so a file change
// asked for at some moment happens at the first key frame from that moment on, and the old
// file keeps everything before it (no picture is lost between the two files). A change of the
// picture size closes the file at once: one file has one size.
#pragma once

#include <cstdint>
#include <optional>

namespace vantry::netcam {

struct SegmentPicture {
    int64_t ptsNs = 0;
    bool keyFrame = false;
    bool hasParameterSets = false;
    int width = 0;
    int height = 0;
};

enum class SegmentStep {
    Drop,   // no file open and no file can start here: leave the picture out
    Append, // the picture goes into the open file
    Start,  // close the open file (if any); a new file starts with this picture
    Close,  // close the open file; the picture is left out (the next file waits for a key frame)
};

const char* segmentStepName(SegmentStep step);

class KeyFrameSegmenter {
public:
    // Asks for a new file from `changeNs` on (a time on the pictures' clock): the first key
    // frame at or after it starts one. A later request replaces an earlier one not yet done.
    void requestChange(int64_t changeNs) { changeAt_ = changeNs; }
    bool changePending() const { return changeAt_.has_value(); }
    bool segmentOpen() const { return open_; }

    SegmentStep push(const SegmentPicture& picture);

    // The stream broke off (the camera was lost): the open file ends, and the next one starts
    // at the first key frame that comes. True when a file was open.
    bool streamEnded();

private:
    bool canStart(const SegmentPicture& picture) const { return picture.keyFrame && picture.hasParameterSets; }

    bool open_ = false;
    int width_ = 0;
    int height_ = 0;
    std::optional<int64_t> changeAt_;
};

} // namespace vantry::netcam
