// How a picture quality on VX01's scale reads as H.264 settings. The recorder uses it for a
// camera switched to H.264, and the player's export for a VX01 record turned into H.264, so
// that either keeps about the picture the camera was set up for.
#pragma once

namespace vantry::common {

// The H.264 quantizer that shows about the picture of a VX01 (H.263) quantiser (1..31; outside
// that range it counts as the nearest end).
int H264QuantizerForVxQuantiser(double vxQuantiser);

// A bit-rate ceiling (kbit/s) for constant-quality H.264 that leaves the quality alone and keeps
// the declared level to what the picture size needs, so that common decoders take the stream.
int H264CeilingKbps(int width, int height, int framesPerSecond);

} // namespace vantry::common
