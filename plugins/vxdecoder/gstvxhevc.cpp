#include "gstvxhevc.h"

#include <initializer_list>

GST_DEBUG_CATEGORY_STATIC(gst_vx_hevc_debug);
#define GST_CAT_DEFAULT gst_vx_hevc_debug

namespace {

// 'H' 'E' 'V' 'C' read as a little-endian 32-bit number, as avidemux gives it.
#define HEVC_FOURCC_INT "0x43564548"

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-avi-unknown, fourcc = (int) " HEVC_FOURCC_INT));

// The record keeps whole access units in byte-stream form, each key picture with its
// parameter sets in front.
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h265, stream-format = (string) byte-stream, alignment = (string) au"));

} // namespace

struct _GstVxHevc {
    GstBaseTransform parent;
};

G_DEFINE_TYPE(GstVxHevc, gst_vx_hevc, GST_TYPE_BASE_TRANSFORM)
// A parser's rank: decodebin and playbin put it after the demultiplexer for such streams.
GST_ELEMENT_REGISTER_DEFINE(vxhevc, "vxhevc", GST_RANK_PRIMARY, GST_TYPE_VX_HEVC)

namespace {

// The size and rate the demultiplexer read from the record's headers go along.
void copyFields(const GstStructure* from, GstStructure* to)
{
    for (const char* field : { "width", "height", "framerate", "pixel-aspect-ratio" })
        if (const GValue* value = gst_structure_get_value(from, field))
            gst_structure_set_value(to, field, value);
}

GstCaps* transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter)
{
    GstCaps* result = gst_caps_new_empty();
    if (direction == GST_PAD_SINK) {
        for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
            GstStructure* out = gst_structure_new("video/x-h265", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                                  G_TYPE_STRING, "au", nullptr);
            copyFields(gst_caps_get_structure(caps, i), out);
            gst_caps_append_structure(result, out);
        }
    } else {
        for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
            GstStructure* out = gst_structure_new("video/x-avi-unknown", "fourcc", G_TYPE_INT, 0x43564548, nullptr);
            copyFields(gst_caps_get_structure(caps, i), out);
            gst_caps_append_structure(result, out);
        }
    }
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = both;
    }
    return result;
}

} // namespace

static void gst_vx_hevc_class_init(GstVxHevcClass* klass)
{
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(gst_vx_hevc_debug, "vxhevc", 0, "record H.265 naming");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "VX record H.265", "Codec/Parser/Video",
                                          "Passes a record's HEVC pictures on as an H.265 byte stream", "Vantry");
    transform_class->transform_caps = transform_caps;
    transform_class->passthrough_on_same_caps = FALSE;
}

static void gst_vx_hevc_init(GstVxHevc* self)
{
    // The bytes are never touched: only the caps say something new.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
