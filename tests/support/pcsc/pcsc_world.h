#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrix::testing {

// A private PC/SC world for tests: this process moves into its own mount and network namespaces
// (root only), with a tmpfs on /run/pcscd and its own loopback, so that its pcscd and its virtual
// readers meet nobody else's. Returns an empty text on success, else why it cannot be done. Call
// before the process starts threads; later calls do nothing.
std::string enterPrivatePcscWorld();

// The pcscd of a test, run in the foreground from a reader.conf.d directory of its own, by its
// process id, stopped (and waited for) when destroyed.
class Pcscd {
 public:
  static constexpr std::uint16_t kFirstPort = 35963;

  // `readers`: how many virtual reader pairs to configure (0: none); pair i listens on
  // kFirstPort + 2 * i ("Virtual PCD 0i 00") and the next port ("Virtual PCD 0i 01").
  explicit Pcscd(int readers = 1);
  ~Pcscd();
  Pcscd(const Pcscd&) = delete;
  Pcscd& operator=(const Pcscd&) = delete;

  // Starts the daemon and waits (up to 5 s) for its socket. Empty on success.
  std::string start();
  void stop();
  pid_t pid() const { return pid_; }
  const std::string& log() const { return logPath_; }

 private:
  void writeConfig() const;
  std::string dir_;
  std::string logPath_;
  int readers_;
  pid_t pid_ = -1;
};

// The shared library of the virtual reader driver.
std::string vpcdDriverPath();

}  // namespace tavrix::testing
