// What a GStreamer error means to the person who set up the camera.
#include "stream_pipeline.h"

#include <string>

namespace vantry::netcam::detail {

// Turns a GStreamer error into the Problem shown to the user by checking the error domain, then
// the code, then what the connection had already seen. For network URLs, an open error's debug
// text is searched for 401 or Unauthorized before 404 or Not Found, so text holding both counts as
// Refused. Read and seek errors mean BadData for files, and ConnectionLost once pictures played or
// video was found. A format error before any video is NoVideo, or UnsupportedCodec when an
// unreadable codec was offered. Anything unmatched is ConnectionLost after playing, else Failed.
Problem classifyError(UrlScheme scheme, GQuark domain, int code, const std::string& debug, bool sawVideo, bool unsupportedVideo,
                      bool played)
{
    if (domain == GST_RESOURCE_ERROR) {
        switch (code) {
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED:
            return Problem::Refused;
        case GST_RESOURCE_ERROR_NOT_FOUND:
            return Problem::NotFound;
        case GST_RESOURCE_ERROR_OPEN_READ:
        case GST_RESOURCE_ERROR_OPEN_WRITE:
        case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
            if (scheme == UrlScheme::File)
                return Problem::NotFound;
            // The HTTP source says "Not Found" and "Unauthorized" only in its debug text at times.
            if (debug.find("401") != std::string::npos || debug.find("Unauthorized") != std::string::npos)
                return Problem::Refused;
            if (debug.find("404") != std::string::npos || debug.find("Not Found") != std::string::npos)
                return Problem::NotFound;
            return played ? Problem::ConnectionLost : Problem::CannotReach;
        case GST_RESOURCE_ERROR_READ:
        case GST_RESOURCE_ERROR_WRITE:
        case GST_RESOURCE_ERROR_SEEK:
        case GST_RESOURCE_ERROR_CLOSE:
            if (scheme == UrlScheme::File)
                return Problem::BadData;
            return played || sawVideo ? Problem::ConnectionLost : Problem::CannotReach;
        default:
            return played ? Problem::ConnectionLost : Problem::Failed;
        }
    }
    if (domain == GST_STREAM_ERROR) {
        switch (code) {
        case GST_STREAM_ERROR_CODEC_NOT_FOUND:
        case GST_STREAM_ERROR_NOT_IMPLEMENTED:
            return Problem::UnsupportedCodec;
        case GST_STREAM_ERROR_TYPE_NOT_FOUND:
        case GST_STREAM_ERROR_WRONG_TYPE:
            return scheme == UrlScheme::File || sawVideo ? Problem::BadData : Problem::UnsupportedCodec;
        case GST_STREAM_ERROR_FORMAT:
            // The RTSP source's "no supported stream" comes as a format error.
            if (!sawVideo)
                return unsupportedVideo ? Problem::UnsupportedCodec : Problem::NoVideo;
            return Problem::BadData;
        case GST_STREAM_ERROR_DECODE:
        case GST_STREAM_ERROR_DEMUX:
        case GST_STREAM_ERROR_FAILED:
        default:
            return Problem::BadData;
        }
    }
    if (domain == GST_CORE_ERROR && code == GST_CORE_ERROR_MISSING_PLUGIN)
        return Problem::UnsupportedCodec;
    return played ? Problem::ConnectionLost : Problem::Failed;
}

} // namespace vantry::netcam::detail
