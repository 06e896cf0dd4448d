/*
 * Initialises GStreamer once and maps between the station's PixelFormat values and GStreamer video
 * formats. frameFormatOf uses that mapping to turn negotiated video info into a FrameFormat.
 */
#include "capture/gst_support.h"

#include "capture/gst_ref.h"

namespace vantry::station {

bool ensureGStreamer()
{
    // The function-local static runs gst_init_check only once, with thread-safe initialisation.
    // Every later call returns the same result, including a failure.
    static const bool ok = gst_init_check(nullptr, nullptr, nullptr);
    return ok;
}

bool hasElement(const char* factoryName)
{
    // GstObjectRef releases the factory reference; only whether the factory exists is tested.
    return GstObjectRef<GstElementFactory>(gst_element_factory_find(factoryName)).get() != nullptr;
}

GstVideoFormat gstFormatOf(PixelFormat subtype)
{
    switch (subtype) {
    // Two subtypes share I420 and two share YVU9, so the reverse mapping cannot restore both. I420
    // comes back as Iyuv and YVU9 as Yvu9.
    case PixelFormat::I420:
    case PixelFormat::Iyuv:
        return GST_VIDEO_FORMAT_I420;
    case PixelFormat::Yv12:
        return GST_VIDEO_FORMAT_YV12;
    case PixelFormat::Yvu9:
    case PixelFormat::If09:
        return GST_VIDEO_FORMAT_YVU9;
    case PixelFormat::Yuy2:
        return GST_VIDEO_FORMAT_YUY2;
    case PixelFormat::Yvyu:
        return GST_VIDEO_FORMAT_YVYU;
    case PixelFormat::Uyvy:
        return GST_VIDEO_FORMAT_UYVY;
    // The RGB subtypes pair with the BGR-ordered GStreamer formats, and subtypeOfGst maps these
    // back one to one.
    case PixelFormat::Rgb24:
        return GST_VIDEO_FORMAT_BGR;
    case PixelFormat::Rgb32:
        return GST_VIDEO_FORMAT_BGRx;
    case PixelFormat::Argb32:
        return GST_VIDEO_FORMAT_BGRA;
    case PixelFormat::Rgb555:
        return GST_VIDEO_FORMAT_RGB15;
    case PixelFormat::Rgb565:
        return GST_VIDEO_FORMAT_RGB16;
    case PixelFormat::Unknown:
        break;
    }
    return GST_VIDEO_FORMAT_UNKNOWN;
}

PixelFormat subtypeOfGst(GstVideoFormat format)
{
    switch (format) {
    case GST_VIDEO_FORMAT_I420:
        return PixelFormat::Iyuv;
    case GST_VIDEO_FORMAT_YV12:
        return PixelFormat::Yv12;
    case GST_VIDEO_FORMAT_YVU9:
        return PixelFormat::Yvu9;
    case GST_VIDEO_FORMAT_YUY2:
        return PixelFormat::Yuy2;
    case GST_VIDEO_FORMAT_YVYU:
        return PixelFormat::Yvyu;
    case GST_VIDEO_FORMAT_UYVY:
        return PixelFormat::Uyvy;
    case GST_VIDEO_FORMAT_BGR:
        return PixelFormat::Rgb24;
    case GST_VIDEO_FORMAT_BGRx:
        return PixelFormat::Rgb32;
    case GST_VIDEO_FORMAT_BGRA:
        return PixelFormat::Argb32;
    case GST_VIDEO_FORMAT_RGB15:
        return PixelFormat::Rgb555;
    case GST_VIDEO_FORMAT_RGB16:
        return PixelFormat::Rgb565;
    default:
        return PixelFormat::Unknown;
    }
}

FrameFormat frameFormatOf(const GstVideoInfo& info)
{
    const PixelFormat subtype = subtypeOfGst(GST_VIDEO_INFO_FORMAT(&info));
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    // For example, a 640x480 BGRx frame becomes Rgb32 with height -480, while an I420 frame
    // becomes Iyuv with height 480.
    FrameFormat format = makeFrameFormat(subtype, width, isRgb(subtype) ? -height : height);
    // imageSize comes from GStreamer's own size, which includes any row padding, and is set only
    // when the format is valid.
    if (format.isValid())
        format.imageSize = static_cast<uint32_t>(GST_VIDEO_INFO_SIZE(&info));
    return format;
}

} // namespace vantry::station
