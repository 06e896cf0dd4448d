/*
 * Copies decoded pictures into the frame store in one canonical layout, either from appsink
 * samples through deliver or from bare I420 planes through deliverI420. Both paths share the
 * cached caps and the canonical GstVideoInfo. deliver derives them from each sample's caps, while
 * deliverI420 drops the cached caps when it takes over, so the next graph sample parses its caps
 * again. The canonical layout is GStreamer's default one for the format and size, and format_ goes
 * to the store with every delivery.
 */
#include "capture/sample_copier.h"

#include "capture/gst_support.h"

#include <algorithm>
#include <cstring>

namespace vantry::station::detail {

SampleCopier::SampleCopier(FrameStore& store)
    : store_(store)
{
}

bool SampleCopier::updateCaps(GstCaps* caps)
{
    // The caps match the last ones, so the earlier verdict stands: samples whose caps failed once
    // are dropped without parsing them again.
    if (caps_ && gst_caps_is_equal(caps_, caps))
        return usable_;
    gst_caps_replace(&caps_, caps);
    // The copier stays unusable until parsing and the canonical layout both succeed, so a failure
    // here makes later samples with these caps fail at once.
    usable_ = false;
    if (!gst_video_info_from_caps(&info_, caps))
        return false;
    if (!setCanonical(GST_VIDEO_INFO_FORMAT(&info_), GST_VIDEO_INFO_WIDTH(&info_), GST_VIDEO_INFO_HEIGHT(&info_)))
        return false;
    const int fpsN = GST_VIDEO_INFO_FPS_N(&info_);
    const int fpsD = GST_VIDEO_INFO_FPS_D(&info_);
    // Frames per second are truncated to an integer, so 30000/1001 gives 29. A zero denominator or
    // a variable rate (numerator 0) gives 0.
    frameRate_.store(fpsD > 0 ? fpsN / fpsD : 0);
    usable_ = true;
    return true;
}

bool SampleCopier::setCanonical(GstVideoFormat format, int width, int height)
{
    // This sets default strides and offsets for the format and size. For I420 at width 641 the
    // rows become 644 and 324 bytes, which is the padding the store expects.
    gst_video_info_init(&canonical_);
    if (!gst_video_info_set_format(&canonical_, format, width, height))
        return false;
    format_ = frameFormatOf(canonical_);
    return format_.isValid();
}

bool SampleCopier::deliverI420(const uint8_t* const planes[3], const int strides[3], int width, int height)
{
    if (width <= 0 || height <= 0 || !planes[0] || !planes[1] || !planes[2])
        return false;
    // The layout is rebuilt when a graph's caps were in use last or the size has changed; later
    // pictures at the same size reuse it untouched.
    if (caps_ || !canonical_.finfo || GST_VIDEO_INFO_FORMAT(&canonical_) != GST_VIDEO_FORMAT_I420
        || GST_VIDEO_INFO_WIDTH(&canonical_) != width || GST_VIDEO_INFO_HEIGHT(&canonical_) != height) {
        // The next graph's caps are taken afresh; its rate is what was asked for.
        gst_caps_replace(&caps_, nullptr);
        usable_ = false;
        frameRate_.store(0);
        if (!setCanonical(GST_VIDEO_FORMAT_I420, width, height))
            return false;
    }
    // Each source row must hold at least one visible row of its plane, because the copy below
    // reads that many bytes from every row.
    for (int plane = 0; plane < 3; ++plane)
        if (strides[plane] < GST_VIDEO_INFO_COMP_WIDTH(&canonical_, plane))
            return false;
    // The decoder's planes go straight into the store, row by row: one copy of the picture.
    const GstVideoInfo& info = canonical_;
    store_.deliverFilled(GST_VIDEO_INFO_SIZE(&info), &format_, [&](uint8_t* out) {
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, plane);
            const size_t rowBytes = static_cast<size_t>(GST_VIDEO_INFO_COMP_WIDTH(&info, plane));
            const size_t outStride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane));
            const uint8_t* in = planes[plane];
            uint8_t* to = out + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
            for (int row = 0; row < rows; ++row)
                std::memcpy(to + static_cast<size_t>(row) * outStride,
                            in + static_cast<size_t>(row) * static_cast<size_t>(strides[plane]), rowBytes);
        }
    });
    return true;
}

bool SampleCopier::deliver(GstSample* sample)
{
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !updateCaps(caps))
        return false;
    const size_t size = GST_VIDEO_INFO_SIZE(&canonical_);

    // Without a video meta the buffer has GStreamer's default layout for info_, which matches
    // canonical_, so it goes to the store whole in one call.
    if (!gst_buffer_get_video_meta(buffer)) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return false;
        // A buffer shorter than the canonical size is dropped rather than delivered partly filled.
        const bool whole = map.size >= size;
        if (whole)
            store_.deliver(map.data, size, &format_);
        gst_buffer_unmap(buffer, &map);
        return whole;
    }

    GstVideoFrame frame;
    // The frame is mapped with info_ so that the meta's own strides and offsets apply to the input
    // planes.
    if (!gst_video_frame_map(&frame, &info_, buffer, GST_MAP_READ))
        return false;
    const GstVideoInfo& canonical = canonical_;
    store_.deliverFilled(size, &format_, [&](uint8_t* out) {
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
            const auto* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            const int inStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            const int outStride = GST_VIDEO_INFO_PLANE_STRIDE(&canonical, plane);
            // Planes and components line up for every format we accept (one packed plane, or
            // Y, U, V planes whose chroma planes share their height).
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
            uint8_t* to = out + GST_VIDEO_INFO_PLANE_OFFSET(&canonical, plane);
            // Copying the smaller stride keeps each row inside both the input row and the output
            // row.
            const size_t rowBytes = static_cast<size_t>(std::min(inStride, outStride));
            for (int row = 0; row < rows; ++row)
                std::memcpy(to + static_cast<size_t>(row) * static_cast<size_t>(outStride),
                            in + static_cast<size_t>(row) * static_cast<size_t>(inStride), rowBytes);
        }
    });
    gst_video_frame_unmap(&frame);
    return true;
}

} // namespace vantry::station::detail
