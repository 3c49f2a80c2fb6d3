#pragma once

// The reader platforms and the simulated lock the Objective-C binding makes for its hosts, behind
// functions that never throw (see objc_bridge.h): the simulator and the readers stay in C++
// translation units.

#include <cstdint>
#include <memory>
#include <string>

#include "tavrix/host/reader_platform.h"

namespace tavrix {
class NFCTag;
}

namespace tavrix::objc {

// A simulated reader with an empty field; its own thread delivers its reports.
std::shared_ptr<ReaderPlatform> makeSimulatedReader();
// Puts `tag` into the field of `reader` (nullptr: empties it); false when `reader` is not a
// simulated reader.
bool putIntoField(ReaderPlatform& reader, std::shared_ptr<NFCTag> tag);

// A simulated lock with the simulator's default configuration; nullptr when it cannot be made.
std::shared_ptr<NFCTag> makeSimulatedLock();
// What a host needs of it: the identity it reports, its user password, whether it is locked.
struct SimulatedLockFacts {
  std::uint64_t id = 0;
  std::string password;
  bool locked = false;
};
SimulatedLockFacts factsOf(const NFCTag& lock);

// Whether the binding was built with the libnfc reader.
bool haveLibnfc();
// The libnfc reader on the device named by `connstring` (empty: libnfc's default device), opened
// at its first scan; nullptr when the binding was built without libnfc.
std::shared_ptr<ReaderPlatform> makeLibnfcReader(const std::string& connstring);

// Whether the binding was built with the PC/SC reader.
bool havePcsc();
// The PC/SC reader whose name contains `name` (case-insensitive; empty: the first reader the
// service lists), looked up at every scan; nullptr when the binding was built without it.
std::shared_ptr<ReaderPlatform> makePcscReader(const std::string& name);

}  // namespace tavrix::objc
