// What the libnfc reader platform adds to each raw exchange, against the emulated PN532 with a
// simulated lock in its field. The same sequence of raw frames (start, address query, word
// writes and reads) runs three ways:
//   BM_PlainLibnfc   libnfc called directly on the benchmark's thread: the line, the emulator
//                    and the lock, nothing of the kit
//   BM_ReaderSend    LibnfcTag::sendMiFareCommand, waiting for each completion: the reader's
//                    thread hand-over and the data objects
//   BM_AdapterBridge the adapter's tag bridge on an io_context, with the adapter's send
//                    function (data object, platform send, answer back through the executor):
//                    what every engine exchange goes through
// Counters, per exchange: `exchange` wall-clock time, `cpu` the CPU time of the whole process
// (benchmark thread, reader thread, emulator), which a busy machine disturbs far less. The kit's
// overhead is the difference between a kit row and the plain row.
#include <nfc/nfc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/reader_bench.h"
#include "tavrix/readers/libnfc/libnfc_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pn532/pn532_emulator.h"

namespace {

using namespace tavrix;
using bench::processCpuSeconds;

struct Bench {
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
  testing::Pn532Emulator emu;
  std::vector<Bytes> frames = bench::frameSequence(lock->config().startAddress);
  Bench() { emu.placeTag(lock); }
};

// Process CPU time from construction to setCounters.
struct CpuClock {
  double start = processCpuSeconds();
};

void setCounters(benchmark::State& state, std::size_t perIteration, const CpuClock& cpu) {
  const double exchanges = static_cast<double>(perIteration * state.iterations());
  bench::setExchangeCounter(state, perIteration);
  if (exchanges > 0) {
    state.counters["cpu_us"] = (processCpuSeconds() - cpu.start) * 1e6 / exchanges;
  }
}

void BM_PlainLibnfc(benchmark::State& state) {
  Bench b;
  nfc_context* ctx = nullptr;
  nfc_init(&ctx);
  nfc_device* dev = ctx ? nfc_open(ctx, b.emu.connstring().c_str()) : nullptr;
  nfc_target nt{};
  if (dev == nullptr || nfc_initiator_init(dev) < 0 ||
      nfc_device_set_property_bool(dev, NP_INFINITE_SELECT, false) < 0 ||
      nfc_device_set_property_bool(dev, NP_AUTO_ISO14443_4, false) < 0 ||
      nfc_device_set_property_bool(dev, NP_EASY_FRAMING, false) < 0 ||
      nfc_initiator_select_passive_target(dev, {NMT_ISO14443A, NBR_106}, nullptr, 0, &nt) <= 0) {
    state.SkipWithError("libnfc could not reach the emulated reader");
  } else {
    std::uint8_t rx[264];
    const CpuClock cpu;
    for (auto _ : state) {
      for (const Bytes& f : b.frames) {
        if (nfc_initiator_transceive_bytes(dev, f.data(), f.size(), rx, sizeof rx, 250) <= 0) {
          state.SkipWithError("exchange failed");
          break;
        }
      }
    }
    setCounters(state, b.frames.size(), cpu);
  }
  if (dev != nullptr) {
    nfc_close(dev);
  }
  if (ctx != nullptr) {
    nfc_exit(ctx);
  }
}

// A reader on the emulated PN532 with the lock connected.
struct Connected {
  explicit Connected(const std::string& connstring)
      : reader([&] {
          nfc::LibnfcOptions o;
          o.connstring = connstring;
          o.scanTimeLimit = std::chrono::hours(1);
          return o;
        }()) {}

  nfc::LibnfcReader reader;
  bench::ConnectedScan scan{reader};
};

void BM_ReaderSend(benchmark::State& state) {
  Bench b;
  Connected c(b.emu.connstring());
  const CpuClock cpu;
  bench::sendThroughTag(state, *c.scan.tag, b.frames);
  setCounters(state, b.frames.size(), cpu);
}

void BM_AdapterBridge(benchmark::State& state) {
  Bench b;
  Connected c(b.emu.connstring());
  const CpuClock cpu;
  bench::sendThroughBridge(state, c.scan.tag, b.frames);
  setCounters(state, b.frames.size(), cpu);
}

BENCHMARK(BM_PlainLibnfc)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdapterBridge)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // libnfc reads its environment: no USB scan, which a pty reader does not need.
  ::setenv("LIBNFC_AUTO_SCAN", "false", 1);
  ::setenv("LIBNFC_INTRUSIVE_SCAN", "false", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
