/*
 * Out-of-line unref through which every CapsRef releases its caps.
 */
#include "caps_ref.h"

namespace vantry::liveout {

void releaseCaps(GstCaps* caps)
{
    gst_caps_unref(caps);
}

} // namespace vantry::liveout
