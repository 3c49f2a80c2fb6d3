// Unlocks a simulated lock command by command with the installed C++ kit, and checks that the
// C library links beside it.
#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <tavrix.h>
#include "tavrix/protocol/device_manager.h"
#include "tavrix/sim/simulated_lock.h"

namespace {

using namespace tavrix;

// Runs the whole exchange: open the device and read its info, then derive the key with enc from
// toFixed16 of the password and that info. Next, select as a normal user, poll the charge level,
// send UNLOCK and poll its progress. Any failed step ends the coroutine with false.
asio::awaitable<bool> unlock(NFCTag& tag, const std::string& password) {
  const Outcome<Device> opened = co_await DeviceManager::init(tag);
  if (!opened.isOk())
    co_return false;
  const Device d = *opened.value();
  const Outcome<DeviceInfo> info = co_await DeviceManager::getInfo(tag, d);
  if (!info.isOk())
    co_return false;
  const Bytes key = DeviceManager::enc(DeviceManager::toFixed16(password), *info.value());
  if (co_await DeviceManager::select(tag, d, UserType::NORMAL) != Result::OK)
    co_return false;
  // Polls with no pause or limit: it ends only when the level is complete or a request fails.
  for (;;) {
    const Outcome<ChargeLevel> level = co_await DeviceManager::getChargeLevel(tag, d, key);
    if (!level.isOk())
      co_return false;
    if (level.value()->complete())
      break;
  }
  if (co_await DeviceManager::control(tag, d, key, Ctrl::UNLOCK) != Result::OK)
    co_return false;
  for (;;) {
    const Outcome<ControlProgress> p = co_await DeviceManager::getControlProgress(tag, d, key);
    if (!p.isOk())
      co_return false;
    if (p.value()->complete())
      co_return true;
  }
}

}  // namespace

int main() {
  sim::SimulatedLock lock;
  asio::io_context ctx;
  bool done = false;
  // done becomes true only if the coroutine threw nothing and returned true; ctx.run returns once
  // it has finished.
  asio::co_spawn(ctx, unlock(lock, lock.config().password),
                 [&](std::exception_ptr e, bool ok) { done = !e && ok; });
  ctx.run();
  const bool unlocked = done && !lock.state().locked;
  // Calls into the C library, so the check fails to link or reports BROKEN if the C symbols
  // disagree.
  const bool cLinked = TAVRIXCtrl_fromValue(2) == TAVRIXCtrl_UNLOCK;
  std::printf("C++ consumer: lock %s, C library %s\n", unlocked ? "unlocked" : "NOT unlocked",
              cLinked ? "linked" : "BROKEN");
  return unlocked && cLinked ? 0 : 1;
}
