#pragma once

// A simulated lock (and a simulated reader that sees it) for the Objective-C tests. Plain C++
// behind an opaque handle: the Objective-C++ test never includes Asio or the simulator.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/host/reader_platform.h"
#include "tavrix/values/bytes.h"

namespace tavrix::objctest {

class SimWorld {
 public:
  // A lock with a two-entry access log, locked.
  SimWorld();
  ~SimWorld();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // One raw exchange with the lock, on the calling thread; an empty answer when it failed.
  Bytes transceive(const Bytes& command);

  std::uint64_t lockId() const;
  std::uint32_t rssi() const;
  std::string password() const;
  std::string supervisorSecret() const;
  bool locked() const;
  Bytes key() const;
  std::array<std::uint32_t, 14> customData() const;
  std::uint16_t totalMotorRuntime() const;
  std::uint64_t exchanges() const;

  // A simulated reader with the lock in its field.
  std::shared_ptr<ReaderPlatform> reader();
  // Every text the reader's scanning sheet showed, in order.
  std::vector<std::string> alertMessages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::objctest
