#pragma once

// For host programs: the fan-out behind performSelector...onThreads.

#include <cstdint>

#include "fxplug/Runtime.h"

namespace Fx {

// Sends selector to target on `threads` new threads at once, each with a dictionary of
// "FxThreadNumber" and "FxThreadObject", and returns when all have returned. An
// exception that leaves a call is not the host's to handle: it ends the process, as an
// uncaught exception on a host thread does.
void performSelectorOnThreads(Selector selector, NSObject *target, NSObjectPtr object, std::uint32_t threads);

} // namespace Fx
