// The C exports of the simulated lock and the simulated reader. They live outside the kit's
// binding, which never includes the simulator, and are bundled into libtavrix.so.
#include <filesystem>
#include <string>

#include "bindings/c/binding_internal.h"
#include "tavrix/readers/simulated/simulated_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tavrix/sim/state_file.h"

// Host handle for a simulated lock. Because the lock is held by shared_ptr, tag handles made by
// TAVRIXSimulatedLock_asNFCTag keep sharing it after this handle is freed.
struct TAVRIXSimulatedLock {
  std::shared_ptr<tavrix::sim::SimulatedLock> lock;
};

// Host handle for a simulated reader. Platform handles made by
// TAVRIXSimulatedReader_asReaderPlatform share the same reader through this shared_ptr.
struct TAVRIXSimulatedReader {
  std::shared_ptr<tavrix::sim::SimulatedReader> reader;
};

using namespace tavrix;
using namespace tavrix::binding;

namespace {

// A state file the lock cannot use is the host's input, not the kit's failure.
template <class F>
int withStateFile(F f) {
  // Only sim::StateFileError is caught here, and it becomes TAVRIX_ERROR_IO carrying its message.
  // Any other exception passes on to guarded.
  return guarded([&] {
    try {
      return f();
    } catch (const sim::StateFileError& e) {
      return fail(TAVRIX_ERROR_IO, e.what());
    }
  });
}

// The null check shared by the reader exports below. A null handle gives a null-argument result
// before f runs; otherwise f receives the reader that the handle holds.
template <class F>
int withReader(const TAVRIXSimulatedReader* r, F f) {
  return guarded([&] {
    if (r == nullptr) {
      return nullArgument("reader");
    }
    return f(*r->reader);
  });
}

// Maps the C detection constant to the simulator's enum. Any other value throws
// std::invalid_argument, and the throw happens before setNextDetection is called, so the reader is
// left untouched.
sim::SimulatedReader::Detection detectionOf(int d) {
  switch (d) {
    case TAVRIXDetection_NORMAL:
      return sim::SimulatedReader::Detection::NORMAL;
    case TAVRIXDetection_TWO_TAGS:
      return sim::SimulatedReader::Detection::TWO_TAGS;
    case TAVRIXDetection_EMPTY:
      return sim::SimulatedReader::Detection::EMPTY;
    case TAVRIXDetection_NON_TAG:
      return sim::SimulatedReader::Detection::NON_TAG;
    case TAVRIXDetection_NON_MIFARE:
      return sim::SimulatedReader::Detection::NON_MIFARE;
    default:
      throw std::invalid_argument("detection is no Detection constant: " + std::to_string(d));
  }
}

// Maps how a scan ended back to the C constant. OWNER breaks out of the switch, so it reaches the
// final return, as does any value outside the three cases.
TAVRIXEndedBy endedByOf(sim::SimulatedReader::EndedBy by) {
  switch (by) {
    case sim::SimulatedReader::EndedBy::USER:
      return TAVRIXEndedBy_USER;
    case sim::SimulatedReader::EndedBy::TIME_LIMIT:
      return TAVRIXEndedBy_TIME_LIMIT;
    case sim::SimulatedReader::EndedBy::OWNER:
      break;
  }
  return TAVRIXEndedBy_OWNER;
}

}  // namespace

extern "C" {

// A null out is ignored without notice, because this function has no status to return.
void TAVRIXLockConfig_default(TAVRIXLockConfig* out) {
  if (out == nullptr) {
    return;
  }
  // The defaults are those of LockConfig; its strings are copied into storage that never goes.
  static const sim::LockConfig defaults;
  *out = TAVRIXLockConfig{defaults.id,
                          defaults.isNew,
                          defaults.password.c_str(),
                          defaults.supervisorSecret.c_str(),
                          defaults.firmwareVersion,
                          defaults.rssi,
                          defaults.startAddress,
                          defaults.chargeTarget,
                          defaults.chargeStep,
                          defaults.motorStep,
                          defaults.locked,
                          defaults.randomSeed};
}

// With a null config every field keeps its LockConfig default. Otherwise every field is taken from
// config, and the two strings pass through textArg.
int TAVRIXSimulatedLock_new(const TAVRIXLockConfig* config, TAVRIXSimulatedLock** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    sim::LockConfig c;
    if (config != nullptr) {
      c.id = config->id;
      c.isNew = config->isNew;
      c.password = textArg(config->password);
      c.supervisorSecret = textArg(config->supervisorSecret);
      c.firmwareVersion = config->firmwareVersion;
      c.rssi = config->rssi;
      c.startAddress = config->startAddress;
      c.chargeTarget = config->chargeTarget;
      c.chargeStep = config->chargeStep;
      c.motorStep = config->motorStep;
      c.locked = config->locked;
      c.randomSeed = config->randomSeed;
    }
    *out = new TAVRIXSimulatedLock{std::make_shared<sim::SimulatedLock>(std::move(c))};
    return TAVRIX_OK;
  });
}

// Deleting the handle drops only its own reference, so tag handles made from it still hold the
// lock. Deleting a null pointer does nothing.
void TAVRIXSimulatedLock_free(TAVRIXSimulatedLock* lock) {
  delete lock;
}

// The tag handle shares ownership of the lock, so the lock can be put into a simulated reader's
// field. The handle's second field is left null.
int TAVRIXSimulatedLock_asNFCTag(TAVRIXSimulatedLock* lock, TAVRIXNFCTag** out) {
  return guarded([&] {
    if (lock == nullptr) {
      return nullArgument("lock");
    }
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = new TAVRIXNFCTag{lock->lock, nullptr};
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedLock_isLocked(const TAVRIXSimulatedLock* lock, bool* out) {
  return guarded([&] {
    if (lock == nullptr || out == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "out");
    }
    *out = lock->lock->state().locked;
    return TAVRIX_OK;
  });
}

// Serialises state() with sim::stateToJson. *length receives whatever writeText returns for that
// text, buf and size.
int TAVRIXSimulatedLock_stateJson(const TAVRIXSimulatedLock* lock, char* buf, size_t size,
                                  size_t* length) {
  return guarded([&] {
    if (lock == nullptr || length == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "length");
    }
    *length = writeText(sim::stateToJson(lock->lock->state()), buf, size);
    return TAVRIX_OK;
  });
}

// The json is parsed before setState is called, so if parsing throws the lock's state is never
// changed. A StateFileError is reported as TAVRIX_ERROR_IO by withStateFile.
int TAVRIXSimulatedLock_setStateJson(TAVRIXSimulatedLock* lock, const char* json) {
  return withStateFile([&] {
    if (lock == nullptr || json == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "json");
    }
    lock->lock->setState(sim::stateFromJson(json));
    return TAVRIX_OK;
  });
}

// Writes the state through SimulatedLock::saveState. A StateFileError raised there is reported as
// TAVRIX_ERROR_IO.
int TAVRIXSimulatedLock_saveState(const TAVRIXSimulatedLock* lock, const char* path) {
  return withStateFile([&] {
    if (lock == nullptr || path == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "path");
    }
    lock->lock->saveState(std::filesystem::path(path));
    return TAVRIX_OK;
  });
}

// Works like setStateJson, but the state is read from the file at path through loadState.
int TAVRIXSimulatedLock_loadState(TAVRIXSimulatedLock* lock, const char* path) {
  return withStateFile([&] {
    if (lock == nullptr || path == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "path");
    }
    lock->lock->loadState(std::filesystem::path(path));
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedLock_exchangeCount(const TAVRIXSimulatedLock* lock, uint64_t* out) {
  return guarded([&] {
    if (lock == nullptr || out == nullptr) {
      return nullArgument(lock == nullptr ? "lock" : "out");
    }
    *out = lock->lock->exchangeCount();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedLock_setLatencyMs(TAVRIXSimulatedLock* lock, uint32_t ms) {
  return guarded([&] {
    if (lock == nullptr) {
      return nullArgument("lock");
    }
    // Read-modify-write of the fault set: only latency changes, and faults set earlier stay as
    // they were. For example, ms = 250 gives a 250 ms latency.
    sim::Faults f = lock->lock->faults();
    f.latency = std::chrono::milliseconds(ms);
    lock->lock->setFaults(std::move(f));
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedLock_setLeaveFieldAt(TAVRIXSimulatedLock* lock, uint64_t n) {
  return guarded([&] {
    if (lock == nullptr) {
      return nullArgument("lock");
    }
    sim::Faults f = lock->lock->faults();
    // Zero means no leave point. n = 0 clears leaveFieldAt, while n = 3 stores 3.
    f.leaveFieldAt = n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
    lock->lock->setFaults(std::move(f));
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_new(TAVRIXSimulatedReader** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = new TAVRIXSimulatedReader{std::make_shared<sim::SimulatedReader>()};
    return TAVRIX_OK;
  });
}

void TAVRIXSimulatedReader_free(TAVRIXSimulatedReader* reader) {
  // The last reference stops the reader's thread, which may be waiting for this very call.
  release(std::unique_ptr<TAVRIXSimulatedReader>(reader));
}

// The lambda ignores its reader argument and copies the handle's shared_ptr instead. The reader
// therefore lives on while either handle exists.
int TAVRIXSimulatedReader_asReaderPlatform(TAVRIXSimulatedReader* reader,
                                           TAVRIXReaderPlatform** out) {
  return withReader(reader, [&](sim::SimulatedReader&) {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = new TAVRIXReaderPlatform{reader->reader};
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_bringIntoField(TAVRIXSimulatedReader* reader, const TAVRIXNFCTag* tag) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    // A null tag is rejected before the reader is touched. Otherwise the reader receives the tag
    // object that the tag handle shares.
    if (tag == nullptr) {
      return nullArgument("tag");
    }
    r.bringIntoField(tag->tag);
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_takeAway(TAVRIXSimulatedReader* reader) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    r.takeAway();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_setNoReader(TAVRIXSimulatedReader* reader, const char* message) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    // A null message passes std::nullopt. Any non-null message, even an empty one, is passed as a
    // string.
    r.setNoReader(message ? std::optional<std::string>(message) : std::nullopt);
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_setNextDetection(TAVRIXSimulatedReader* reader,
                                           TAVRIXDetection detection) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    r.setNextDetection(detectionOf(detection));
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_failNextConnection(TAVRIXSimulatedReader* reader, int32_t code,
                                             const char* message) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    // code and message become a ReaderError, with message passed through textArg.
    r.failNextConnection(ReaderError{code, textArg(message)});
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_failSendAt(TAVRIXSimulatedReader* reader, uint64_t n, int32_t code,
                                     const char* message) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    // n is cast to std::size_t for failSendAt, and code and message become the ReaderError.
    r.failSendAt(static_cast<std::size_t>(n), ReaderError{code, textArg(message)});
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_userCloses(TAVRIXSimulatedReader* reader) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    r.userCloses();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_expireTimeLimit(TAVRIXSimulatedReader* reader) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    r.expireTimeLimit();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_drain(TAVRIXSimulatedReader* reader) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    r.drain();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_alertMessageCount(const TAVRIXSimulatedReader* reader, size_t* out) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = r.alertMessages().size();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_alertMessage(const TAVRIXSimulatedReader* reader, size_t i, char* buf,
                                       size_t size, size_t* length) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (length == nullptr) {
      return nullArgument("length");
    }
    // The list is copied into all, because auto never deduces a reference. The bounds check and
    // the read therefore see the same list.
    const auto all = r.alertMessages();
    // Indexes start at 0. With 2 messages only 0 and 1 are valid, and i = 2 gives
    // TAVRIX_ERROR_INVALID_ARGUMENT.
    if (i >= all.size()) {
      return fail(TAVRIX_ERROR_INVALID_ARGUMENT, "No sheet text number " + std::to_string(i));
    }
    *length = writeText(all[i], buf, size);
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_scanEndCount(const TAVRIXSimulatedReader* reader, size_t* out) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = r.scanEnds().size();
    return TAVRIX_OK;
  });
}

// The three outputs describe one scan end: who ended it, whether an error message exists, and that
// message's text.
int TAVRIXSimulatedReader_scanEnd(const TAVRIXSimulatedReader* reader, size_t i, TAVRIXEndedBy* by,
                                  bool* hasMessage, char* buf, size_t size, size_t* length) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (by == nullptr || hasMessage == nullptr || length == nullptr) {
      // Names the first null among by, hasMessage and length, checked in that order.
      return nullArgument(by == nullptr ? "by" : hasMessage == nullptr ? "hasMessage" : "length");
    }
    const auto all = r.scanEnds();
    if (i >= all.size()) {
      return fail(TAVRIX_ERROR_INVALID_ARGUMENT, "No end of scan number " + std::to_string(i));
    }
    *by = endedByOf(all[i].by);
    *hasMessage = all[i].errorMessage.has_value();
    *length = writeText(all[i].errorMessage.value_or(""), buf, size);
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_sessionsCreated(const TAVRIXSimulatedReader* reader, size_t* out) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = r.sessionsCreated();
    return TAVRIX_OK;
  });
}

int TAVRIXSimulatedReader_sends(const TAVRIXSimulatedReader* reader, size_t* out) {
  return withReader(reader, [&](sim::SimulatedReader& r) {
    if (out == nullptr) {
      return nullArgument("out");
    }
    *out = r.sends();
    return TAVRIX_OK;
  });
}

}  // extern "C"
