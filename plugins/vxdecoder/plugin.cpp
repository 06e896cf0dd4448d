/*
 * Registers the plugin's two elements, vxdec then vxhevc; loading fails if either registration
 * fails.
 */
#include "gstvxdec.h"
#include "gstvxhevc.h"

static gboolean plugin_init(GstPlugin* plugin)
{
    return GST_ELEMENT_REGISTER(vxdec, plugin) && GST_ELEMENT_REGISTER(vxhevc, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vxdecoder, "VX01 video decoder and record H.265 naming", plugin_init,
                  VERSION, "Proprietary", GST_PACKAGE_NAME, GST_PACKAGE_ORIGIN)
