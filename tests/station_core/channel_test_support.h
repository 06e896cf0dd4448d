#pragma once

#include "test_support/wait.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace vantry::station {

// One Qt application for the channel tests: queued deliveries need its event loop.
QCoreApplication& app();
using vantry::test::waitFor;

} // namespace vantry::station
