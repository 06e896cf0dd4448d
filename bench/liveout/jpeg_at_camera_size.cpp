/*
 * Measures what the clip would cost as JPEG: the first pictures of an H.264 clip are decoded
 * through a GStreamer pipeline that ends in an appsink, each decoded I420 picture is coded again
 * by the station's JPEG encoder at its quality setting, and the mean JPEG size is returned. All
 * input is pushed and end of stream is signalled before any sample is pulled, and pulling stops
 * once the sink returns no sample.
 */
#include "jpeg_at_camera_size.h"

#include "common/jpeg_encoder.h"
#include "common/jpeg_writer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <span>

namespace vantry::bench {

double meanJpegBytes(const std::vector<test::CodedUnit>& clip, int pictures)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,"
                                            "alignment=au ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! "
                                            "appsink name=sink sync=false",
                                            &error);
    // A pipeline that cannot be built is reported as 0 bytes, the same as no decoded picture.
    if (!pipeline) {
        g_clear_error(&error);
        return 0;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Never more pictures than the clip holds.
    const int count = std::min(pictures, static_cast<int>(clip.size()));
    for (int i = 0; i < count; ++i) {
        const auto& bytes = clip[static_cast<size_t>(i)].bytes;
        GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
        // The timestamps space pictures at 25 a second; since the sink has sync=false, they order
        // the pictures rather than pace them.
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * GST_SECOND / 25;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    // End of stream after the last buffer is what lets the pull loop end as soon as the decoder
    // has drained, instead of waiting for the timeout.
    gst_app_src_end_of_stream(GST_APP_SRC(source));

    common::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    double total = 0;
    int coded = 0;
    // This waits up to 10 s for each sample; no sample ends the loop.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
            && gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            const auto plane = [&](int n) {
                // Chroma planes have (height + 1) / 2 rows, so a height of 1081 gives 541.
                const size_t rows = n == 0 ? static_cast<size_t>(info.height) : static_cast<size_t>((info.height + 1) / 2);
                return std::span<const uint8_t>(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, n)),
                                                rows * static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, n)));
            };
            common::I420View view;
            view.width = info.width;
            view.height = info.height;
            view.y = plane(0);
            view.u = plane(1);
            view.v = plane(2);
            view.yStride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
            view.uStride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1));
            view.vStride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 2));
            // Only pictures the encoder codes count towards the mean.
            if (encoder.encode(view, common::kJpegQuality, jpeg)) {
                total += static_cast<double>(jpeg.size());
                ++coded;
            }
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return coded > 0 ? total / coded : 0;
}

} // namespace vantry::bench
