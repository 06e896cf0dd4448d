// A held GstCaps reference for class members: gst_caps_unref is an inline function of the
// headers, and a member type must not depend on a function each file has its own copy of.
#pragma once

#include <gst/gst.h>

#include "plugins/gst_ref.h"

namespace vantry::liveout {

void releaseCaps(GstCaps* caps);
using CapsRef = plugins::GstRef<GstCaps, releaseCaps>;

} // namespace vantry::liveout
