// vxhevc: names a record's H.265 video for what it is. The AVI demultiplexer does not know
// the HEVC four-character code a network camera's record carries and hands its pictures over
// as "unknown"; this element passes them on unchanged as an H.265 byte stream, so that the
// usual parser and decoder take them (in playbin as in a pipeline of our own).
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VX_HEVC (gst_vx_hevc_get_type())
G_DECLARE_FINAL_TYPE(GstVxHevc, gst_vx_hevc, GST, VX_HEVC, GstBaseTransform)

GST_ELEMENT_REGISTER_DECLARE(vxhevc);

G_END_DECLS
