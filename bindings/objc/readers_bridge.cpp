/*
 * Puts the simulated reader, the simulated lock and the optional libnfc and PC/SC readers behind
 * functions that catch every exception and report failure as nullptr, false or default facts.
 * putIntoField and factsOf act only on the simulator's own types, found by dynamic_cast. The
 * libnfc and PC/SC makers exist in every build but return nullptr unless their macro was defined.
 */
#include "bindings/objc/readers_bridge.h"

#include "tavrix/readers/simulated/simulated_reader.h"
#include "tavrix/sim/simulated_lock.h"

#ifdef TAVRIX_OBJC_HAS_LIBNFC
#include "tavrix/readers/libnfc/libnfc_reader.h"
#endif
#ifdef TAVRIX_OBJC_HAS_PCSC
#include "tavrix/readers/pcsc/pcsc_reader.h"
#endif

namespace tavrix::objc {

std::shared_ptr<ReaderPlatform> makeSimulatedReader() {
  try {
    return std::make_shared<sim::SimulatedReader>();
  } catch (...) {
    return nullptr;
  }
}

bool putIntoField(ReaderPlatform& reader, std::shared_ptr<NFCTag> tag) {
  // Any other reader platform casts to nullptr, so a real reader is never touched and the call
  // reports false.
  auto* simulated = dynamic_cast<sim::SimulatedReader*>(&reader);
  if (simulated == nullptr) {
    return false;
  }
  try {
    if (tag) {
      simulated->bringIntoField(std::move(tag));
    } else {
      simulated->takeAway();
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<NFCTag> makeSimulatedLock() {
  try {
    return std::make_shared<sim::SimulatedLock>();
  } catch (...) {
    return nullptr;
  }
}

SimulatedLockFacts factsOf(const NFCTag& lock) {
  SimulatedLockFacts facts;
  // A tag that is not a simulated lock yields the default facts: id 0, empty password, unlocked.
  if (const auto* simulated = dynamic_cast<const sim::SimulatedLock*>(&lock)) {
    try {
      facts.id = simulated->config().id;
      facts.password = simulated->config().password;
      facts.locked = simulated->state().locked;
    } catch (...) {
      // A throw discards any partly filled facts, so the host gets all defaults rather than a mix.
      return {};
    }
  }
  return facts;
}

bool haveLibnfc() {
#ifdef TAVRIX_OBJC_HAS_LIBNFC
  return true;
#else
  return false;
#endif
}

std::shared_ptr<ReaderPlatform> makeLibnfcReader(const std::string& connstring) {
#ifdef TAVRIX_OBJC_HAS_LIBNFC
  try {
    nfc::LibnfcOptions options;
    options.connstring = connstring;
    return std::make_shared<nfc::LibnfcReader>(std::move(options));
  } catch (...) {
    return nullptr;
  }
#else
  (void)connstring;
  return nullptr;
#endif
}

bool havePcsc() {
#ifdef TAVRIX_OBJC_HAS_PCSC
  return true;
#else
  return false;
#endif
}

std::shared_ptr<ReaderPlatform> makePcscReader(const std::string& name) {
#ifdef TAVRIX_OBJC_HAS_PCSC
  try {
    pcsc::PcscOptions options;
    options.reader = name;
    return std::make_shared<pcsc::PcscReader>(std::move(options));
  } catch (...) {
    return nullptr;
  }
#else
  (void)name;
  return nullptr;
#endif
}

}  // namespace tavrix::objc
