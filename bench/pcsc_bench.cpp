// What the PC/SC reader platform adds to each raw exchange, through a real pcscd, the virtual
// reader driver and a virtual card (transparent exchange) with a simulated lock behind it. The
// same sequence of raw frames (start, address query, word writes and reads) runs three ways:
//   BM_PlainTransmit  SCardTransmit called directly with ready-made commands: the service, the
//                     driver, the virtual card and the lock, nothing of the kit
//   BM_ReaderSend     PcscTag::sendMiFareCommand, waiting for each completion: the reader's
//                     thread hand-over, the command and answer objects and the data objects
//   BM_AdapterBridge  the adapter's tag bridge on an io_context with the adapter's send function:
//                     what every engine exchange goes through
// Counters, per exchange: `exchange` wall-clock time, `cpu_us` the CPU time of this process
// (benchmark thread, reader thread, virtual card; pcscd is another process), `kit_cpu_us` the
// same without the virtual card's thread. The kit's overhead
// is the difference between a kit row and the plain row. Needs root (a private pcscd world).
//
// The Scripted rows run the same three ways against a service played in process that answers
// every command at once: no daemon, no socket, no lock, so what is left is the kit's own work
// (plain: one call through the service table). They run without root too.
#include <winscard.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reader_bench.h"
#include "tavrix/readers/pcsc/pcsc_api.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pcsc/pcsc_world.h"
#include "tests/support/pcsc/virtual_card.h"

namespace {

using namespace tavrix;
using bench::processCpuSeconds;

// The lock on the virtual reader of the benchmark's own pcscd.
struct World {
  testing::Pcscd daemon;
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
  testing::VirtualCard card{lock, testing::VirtualCard::Kind::TRANSPARENT,
                            testing::Pcscd::kFirstPort};
  World() {
    if (!daemon.start().empty() || !card.insert()) {
      throw std::runtime_error("no pcscd world");
    }
  }
};

World* world = nullptr;

struct Bench {
  std::vector<Bytes> frames =
      bench::frameSequence(world != nullptr ? world->lock->config().startAddress
                                            : sim::SimulatedLock().config().startAddress);
};

// The virtual card's share of the process's CPU time (none in the scripted rows).
double cardCpuSeconds() {
  return world != nullptr ? world->card.cpuSeconds() : 0.0;
}

// Process CPU time, and the virtual card's, from construction to setCounters.
struct CpuClock {
  double start = processCpuSeconds();
  double cardStart = cardCpuSeconds();
};

void setCounters(benchmark::State& state, std::size_t perIteration, const CpuClock& cpu) {
  const double exchanges = static_cast<double>(perIteration * state.iterations());
  bench::setExchangeCounter(state, perIteration);
  if (exchanges > 0) {
    const double process = processCpuSeconds() - cpu.start;
    state.counters["cpu_us"] = process * 1e6 / exchanges;
    // Without the virtual card's thread: the benchmark's and the reader's threads (and whatever
    // network work the kernel charged to them).
    state.counters["kit_cpu_us"] = (process - (cardCpuSeconds() - cpu.cardStart)) * 1e6 / exchanges;
  }
}

void BM_PlainTransmit(benchmark::State& state) {
  if (world == nullptr) {
    state.SkipWithError("no private pcscd world");
    return;
  }
  Bench b;
  std::vector<Bytes> commands;
  for (const Bytes& f : b.frames) {
    commands.push_back(pcsc::transparentCommand(f, std::chrono::milliseconds(250)));
  }
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  BYTE rx[512];
  DWORD length = sizeof rx;
  const BYTE start[] = {0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00};
  // pcscd sees the card a moment after the virtual card connected.
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  for (int attempt = 0; rv == SCARD_S_SUCCESS && attempt < 50; ++attempt) {
    rv = SCardConnect(ctx, "Virtual PCD 00 00", SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rv != SCARD_E_NO_SMARTCARD) {
      break;
    }
    rv = SCARD_S_SUCCESS;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rv != SCARD_S_SUCCESS || SCardTransmit(card, SCARD_PCI_T1, start, sizeof start, nullptr, rx,
                                             &length) != SCARD_S_SUCCESS) {
    state.SkipWithError("the virtual reader could not be reached");
    return;
  }
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const CpuClock cpu;
  for (auto _ : state) {
    for (const Bytes& c : commands) {
      length = sizeof rx;
      if (SCardTransmit(card, pci, c.data(), static_cast<DWORD>(c.size()), nullptr, rx, &length) !=
              SCARD_S_SUCCESS ||
          length < 2) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  setCounters(state, b.frames.size(), cpu);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
}

// A reader on "Virtual PCD 00 00" of `api` (the system's service when null) with the lock
// connected.
struct Connected {
  explicit Connected(std::shared_ptr<const pcsc::PcscApi> api)
      : reader([&] {
          pcsc::PcscOptions o;
          o.reader = "Virtual PCD 00 00";
          o.scanTimeLimit = std::chrono::hours(1);
          o.api = std::move(api);
          return o;
        }()) {}

  pcsc::PcscReader reader;
  bench::ConnectedScan scan{reader};
};

// A service with "Virtual PCD 00 00" and a storage tag on it that answers each transparent
// exchange with two bytes at once.
std::shared_ptr<const pcsc::PcscApi> scriptedService() {
  static constexpr char kNames[] = "Virtual PCD 00 00\0";
  static const Bytes kAtr{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                          0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};
  static const Bytes kSession{0xC0, 0x03, 0x00, 0x90, 0x00, 0x90, 0x00};
  static const Bytes kAnswer{0xC0, 0x03, 0x00, 0x90, 0x00, 0x92, 0x01, 0x00, 0x96,
                             0x02, 0x00, 0x00, 0x97, 0x02, 0x0A, 0x0B, 0x90, 0x00};
  auto api = std::make_shared<pcsc::PcscApi>();
  api->establishContext = [](DWORD, SCARDCONTEXT* c) {
    *c = 1;
    return SCARD_S_SUCCESS;
  };
  api->releaseContext = [](SCARDCONTEXT) { return SCARD_S_SUCCESS; };
  api->listReaders = [](SCARDCONTEXT, char* names, DWORD* length) {
    if (names != nullptr) {
      std::memcpy(names, kNames, std::min<std::size_t>(*length, sizeof kNames));
    }
    *length = sizeof kNames;
    return SCARD_S_SUCCESS;
  };
  api->getStatusChange = [](SCARDCONTEXT, DWORD, SCARD_READERSTATE* states, DWORD n) {
    for (DWORD i = 0; i < n; ++i) {
      states[i].dwEventState = states[i].dwCurrentState;
    }
    states[0].dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT;
    states[0].cbAtr = static_cast<DWORD>(kAtr.size());
    std::memcpy(states[0].rgbAtr, kAtr.data(), kAtr.size());
    return SCARD_S_SUCCESS;
  };
  api->cancel = [](SCARDCONTEXT) { return SCARD_S_SUCCESS; };
  api->connect = [](SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* h, DWORD* p) {
    *h = 1;
    *p = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  };
  api->disconnect = [](SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; };
  api->transmit = [](SCARDHANDLE, DWORD, const BYTE* command, DWORD, BYTE* answer, DWORD* length) {
    const Bytes& a = command[3] == 0x00 ? kSession : kAnswer;
    std::memcpy(answer, a.data(), std::min<std::size_t>(*length, a.size()));
    *length = static_cast<DWORD>(a.size());
    return SCARD_S_SUCCESS;
  };
  return api;
}

void BM_ScriptedPlainTransmit(benchmark::State& state) {
  Bench b;
  const auto api = scriptedService();
  std::vector<Bytes> commands;
  for (const Bytes& f : b.frames) {
    commands.push_back(pcsc::transparentCommand(f, std::chrono::milliseconds(250)));
  }
  BYTE rx[512];
  const CpuClock cpu;
  for (auto _ : state) {
    for (const Bytes& c : commands) {
      DWORD length = sizeof rx;
      if (api->transmit(1, SCARD_PROTOCOL_T1, c.data(), static_cast<DWORD>(c.size()), rx,
                        &length) != SCARD_S_SUCCESS) {
        state.SkipWithError("exchange failed");
        break;
      }
      benchmark::DoNotOptimize(rx);
    }
  }
  setCounters(state, b.frames.size(), cpu);
}

void readerSend(benchmark::State& state, std::shared_ptr<const pcsc::PcscApi> api) {
  Bench b;
  Connected c(std::move(api));
  const CpuClock cpu;
  bench::sendThroughTag(state, *c.scan.tag, b.frames);
  setCounters(state, b.frames.size(), cpu);
}

void BM_ReaderSend(benchmark::State& state) {
  if (world == nullptr) {
    state.SkipWithError("no private pcscd world");
    return;
  }
  readerSend(state, nullptr);
}
void BM_ScriptedReaderSend(benchmark::State& state) {
  readerSend(state, scriptedService());
}

void adapterBridge(benchmark::State& state, std::shared_ptr<const pcsc::PcscApi> api) {
  Bench b;
  Connected c(std::move(api));
  const CpuClock cpu;
  bench::sendThroughBridge(state, c.scan.tag, b.frames);
  setCounters(state, b.frames.size(), cpu);
}

void BM_AdapterBridge(benchmark::State& state) {
  if (world == nullptr) {
    state.SkipWithError("no private pcscd world");
    return;
  }
  adapterBridge(state, nullptr);
}
void BM_ScriptedAdapterBridge(benchmark::State& state) {
  adapterBridge(state, scriptedService());
}

BENCHMARK(BM_ScriptedPlainTransmit)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptedReaderSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptedAdapterBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTransmit)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdapterBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Without a private pcscd world only the scripted rows run.
  std::unique_ptr<World> w;
  if (const std::string why = testing::enterPrivatePcscWorld(); !why.empty()) {
    std::fprintf(stderr, "pcsc_bench: pcscd cannot run here: %s\n", why.c_str());
  } else {
    w = std::make_unique<World>();
    world = w.get();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world = nullptr;
  return 0;
}
