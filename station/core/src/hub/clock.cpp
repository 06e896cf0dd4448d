/*
 * Gives wall-clock time as whole seconds since the epoch, through one shared immutable SystemClock
 * instance.
 */
#include "station/core/hub/clock.h"

#include <chrono>

namespace vantry::station {

int64_t SystemClock::nowSeconds() const
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance()
{
    static const SystemClock clock;
    return clock;
}

} // namespace vantry::station
