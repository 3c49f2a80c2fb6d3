#include "tavrix/host/platform_services.h"

namespace tavrix {

// The platform the kit was built for, so a host is never told it runs somewhere else.
std::string platformGetName() {
#if defined(__linux__)
  return "Linux";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Unknown";
#endif
}

}  // namespace tavrix
