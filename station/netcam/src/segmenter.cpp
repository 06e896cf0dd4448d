#include "netcam/segmenter.h"

namespace vantry::netcam {

const char* segmentStepName(SegmentStep step)
{
    switch (step) {
    case SegmentStep::Drop:
        return "Drop";
    case SegmentStep::Append:
        return "Append";
    case SegmentStep::Start:
        return "Start";
    case SegmentStep::Close:
        return "Close";
    }
    return "?";
}

SegmentStep KeyFrameSegmenter::push(const SegmentPicture& picture)
{
    const bool sizeChanged = open_ && (picture.width != width_ || picture.height != height_);
    const bool changeDue = changeAt_ && picture.ptsNs >= *changeAt_;

    if (canStart(picture) && (!open_ || sizeChanged || changeDue)) {
        open_ = true;
        width_ = picture.width;
        height_ = picture.height;
        // A change asked for before this key frame is done by it; one asked for later waits.
        if (changeDue)
            changeAt_.reset();
        return SegmentStep::Start;
    }
    if (sizeChanged) {
        // Pictures of the new size cannot go into the old file, and without a key frame
        // they cannot start a new one.
        open_ = false;
        return SegmentStep::Close;
    }
    return open_ ? SegmentStep::Append : SegmentStep::Drop;
}

bool KeyFrameSegmenter::streamEnded()
{
    const bool wasOpen = open_;
    open_ = false;
    return wasOpen;
}

} // namespace vantry::netcam
