/*
 * Implements SimWorld by keeping one simulated lock, built with a two-entry access log, and an
 * optional simulated reader in a hidden Impl. Raw exchanges run the lock's asynchronous transceive
 * to completion on the calling thread. The getters read the lock's config and state directly. The
 * reader is made on first request and holds the same lock, so exchanges through it and through
 * transceive reach one device.
 */
#include "sim_world.h"

#include "tavrix/sim/simulated_lock.h"
#include "tavrix/readers/simulated/simulated_reader.h"
#include "tests/support/run_sync.h"

namespace tavrix::objctest {

struct SimWorld::Impl {
  std::shared_ptr<sim::SimulatedLock> lock;
  std::shared_ptr<sim::SimulatedReader> reader;
};

namespace {

sim::LockConfig lockConfig() {
  sim::LockConfig config;
  config.log = {{1700000000, "ann", 1}, {1700000060, "bo", 2}};
  return config;
}

}  // namespace

SimWorld::SimWorld() : impl_(std::make_unique<Impl>()) {
  impl_->lock = std::make_shared<sim::SimulatedLock>(lockConfig());
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
SimWorld::~SimWorld() = default;

Bytes SimWorld::transceive(const Bytes& command) {
  try {
    return testing::runSync(impl_->lock->transceive(command));
  } catch (...) {
    return {};
  }
}

std::uint64_t SimWorld::lockId() const {
  return impl_->lock->config().id;
}
std::uint32_t SimWorld::rssi() const {
  return impl_->lock->config().rssi;
}
std::string SimWorld::password() const {
  return impl_->lock->config().password;
}
std::string SimWorld::supervisorSecret() const {
  return impl_->lock->config().supervisorSecret;
}
bool SimWorld::locked() const {
  return impl_->lock->state().locked;
}
Bytes SimWorld::key() const {
  return impl_->lock->state().key;
}
std::array<std::uint32_t, 14> SimWorld::customData() const {
  return impl_->lock->state().customData;
}
std::uint16_t SimWorld::totalMotorRuntime() const {
  return impl_->lock->state().motor.totalMotorRuntime;
}
std::uint64_t SimWorld::exchanges() const {
  return impl_->lock->exchangeCount();
}

std::shared_ptr<ReaderPlatform> SimWorld::reader() {
  // The reader is created only once, and later calls return that same reader with the lock already
  // in its field.
  if (!impl_->reader) {
    impl_->reader = std::make_shared<sim::SimulatedReader>();
    impl_->reader->bringIntoField(impl_->lock);
  }
  return impl_->reader;
}

std::vector<std::string> SimWorld::alertMessages() const {
  return impl_->reader ? impl_->reader->alertMessages() : std::vector<std::string>{};
}

}  // namespace tavrix::objctest
