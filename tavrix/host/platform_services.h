#pragma once

#include <string>

// platformGetCurrentTimestamp() (milliseconds since 1970-01-01 UTC, the one clock the lock
// protocol reads) and timestampFromSeconds() live with the protocol, where tests can fix time.
#include "tavrix/protocol/platform_clock.h"

namespace tavrix {

// The name of the platform the kit runs on ("Linux" here).
std::string platformGetName();

}  // namespace tavrix
