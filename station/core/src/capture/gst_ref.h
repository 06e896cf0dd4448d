// The station core's names for the shared GStreamer reference owner.
#pragma once

#include "plugins/gst_ref.h"

namespace vantry::station {

using plugins::GstCapsRef;
using plugins::GstFeatureList;
using plugins::GstMessageRef;
using plugins::GstObjectRef;
using plugins::GstRef;
using plugins::GstSampleRef;

} // namespace vantry::station
