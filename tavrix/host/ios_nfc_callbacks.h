#pragma once

#include <cstdint>
#include <string>

#include "tavrix/host/reader_platform.h"
#include "tavrix/values/enums.h"

namespace tavrix {

// What a host application hears from IOSNFCHelper. Every call comes from the adapter's
// background threads, never from the host's own: hand UI work over to the host's thread.
// `res` is the name of a Result ("OK", "ERROR", "UNAUTHORIZED"), `ctrl` of a Ctrl ("LOCK",
// "UNLOCK"). An exception thrown from a callback is swallowed by the adapter.
class IOSNFCCallbacks {
 public:
  virtual ~IOSNFCCallbacks() = default;

  // The lock's identity as unsigned decimal text, its new flag, and the signal strength (0 when
  // it could not be read). Once per run.
  virtual void discovered(std::string id, bool isNew, std::int32_t rssi) = 0;
  // The run has ended; last of every run.
  virtual void finished() = 0;
  // Each charge reading (level 0 without a reading).
  virtual void charging(std::string res, std::int32_t level) = 0;
  // The control command (progress 0), then each motor reading.
  virtual void controlling(std::string res, std::int32_t progress, std::string ctrl) = 0;
  // The key change; `password` is the new password the host gave.
  virtual void setKey(std::string res, std::string password) = 0;
  // The custom-data exchange: for WRITE the host's own data object back, for READ the 56 bytes
  // read; nullptr on failure.
  virtual void customData(std::string res, CustomDataConfig config, DataRef data) = 0;
};

}  // namespace tavrix
