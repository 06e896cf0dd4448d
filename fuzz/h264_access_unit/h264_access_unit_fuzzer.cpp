// A network camera's access units reach the live-video room as they came. Splitting them
// must stay inside the buffer, every unit found must lie within it and be non-empty, and a
// unit must never end in the zero bytes that belong to the next start code.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "liveout/h264_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::liveout;
    const std::span<const uint8_t> unit(data, size);
    for (const auto& nal : splitNalUnits(unit)) {
        if (nal.empty() || nal.data() < data || nal.data() + nal.size() > data + size || nal.back() == 0)
            std::abort();
    }
    const AccessUnitFacts facts = inspectAccessUnit(unit);
    const auto prefix = parameterSetPrefix(facts.sps, facts.pps);
    if (!prefix.empty() && prefix.size() != facts.sps.size() + facts.pps.size() + 8)
        std::abort();
    const auto profile = profileLevelIdOf(facts.sps);
    if (!profile.empty() && profile.size() != 6)
        std::abort();
    return 0;
}
