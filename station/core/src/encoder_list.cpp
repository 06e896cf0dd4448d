/*
 * Returns the long names of the installed GStreamer encoder factories of the requested kind, once
 * each and sorted without regard to case; the list is empty when GStreamer has not been
 * initialized.
 */
#include "station/core/encoder_list.h"

#include "gst_ref.h"

#include <gst/gst.h>

#include <algorithm>
#include <strings.h>

namespace vantry::station {

std::vector<std::string> availableEncoders(EncoderKind kind)
{
    std::vector<std::string> names;
    if (!gst_is_initialized())
        return names;
    const GstElementFactoryListType type =
        kind == EncoderKind::Video ? GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER : GST_ELEMENT_FACTORY_TYPE_AUDIO_ENCODER;
    // GST_RANK_NONE as the minimum rank keeps every factory, whatever its rank.
    const GstFeatureList factories(gst_element_factory_list_get_elements(type, GST_RANK_NONE));
    for (GList* item = factories.get(); item; item = item->next) {
        const char* name = gst_element_factory_get_metadata(GST_ELEMENT_FACTORY(item->data), GST_ELEMENT_METADATA_LONGNAME);
        // Factories that share a long name give one entry, so the list holds distinct names rather
        // than distinct factories.
        if (name && std::find(names.begin(), names.end(), name) == names.end())
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

} // namespace vantry::station
