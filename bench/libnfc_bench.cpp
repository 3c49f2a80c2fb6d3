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

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/tag_bridge.h"
#include "tavrix/readers/libnfc/libnfc_reader.h"
#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pn532/pn532_emulator.h"

namespace {

using namespace tavrix;

std::vector<Bytes> sequence(std::uint32_t start) {
  const auto addr = [](std::uint32_t a) {
    return Bytes{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                 static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
  };
  std::vector<Bytes> out{{0x47, 0x11}, {0x60, 0x00, 0x00, 0x00, 0x00}};
  for (std::uint32_t i = 1; i <= 3; ++i) {
    Bytes write{0x70};
    const Bytes a = addr(start + i);
    write.insert(write.end(), a.begin(), a.end());
    write.insert(write.end(), {0x12, 0x34, 0x56, static_cast<std::uint8_t>(i)});
    Bytes read{0x80};
    read.insert(read.end(), a.begin(), a.end());
    out.push_back(write);
    out.push_back(read);
  }
  return out;
}

struct Bench {
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
  testing::Pn532Emulator emu;
  std::vector<Bytes> frames = sequence(lock->config().startAddress);
  Bench() { emu.placeTag(lock); }
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Process CPU time from construction to setCounters.
struct CpuClock {
  double start = processCpuSeconds();
};

void setCounters(benchmark::State& state, std::size_t perIteration, const CpuClock& cpu) {
  const double exchanges = static_cast<double>(perIteration * state.iterations());
  state.counters["exchange"] = benchmark::Counter(
      static_cast<double>(perIteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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

// Opens a scan on the reader and connects the lock.
struct Connected {
  struct Delegate : TagReaderSessionDelegate {
    std::promise<std::shared_ptr<DetectedTag>> detected;
    void tagReaderSessionDidBecomeActive(TagReaderSession&) override {}
    void tagReaderSessionDidInvalidateWithError(TagReaderSession&,
                                                std::optional<ReaderError>) override {}
    void tagReaderSessionDidDetectTags(TagReaderSession&,
                                       std::vector<std::shared_ptr<DetectedTag>> tags) override {
      detected.set_value(tags.front());
    }
  };

  explicit Connected(const std::string& connstring)
      : reader([&] {
          nfc::LibnfcOptions o;
          o.connstring = connstring;
          o.scanTimeLimit = std::chrono::hours(1);
          return o;
        }()) {
    auto delegate = std::make_shared<Delegate>();
    auto found = delegate->detected.get_future();
    session = reader.createSession(PollingOption::ISO14443, delegate).session;
    if (!session) {
      throw std::runtime_error("no scan");
    }
    session->beginSession();
    tag = found.get();
    std::promise<bool> connected;
    session->connectToTag(tag,
                          [&](const std::optional<ReaderError>& e) { connected.set_value(!e); });
    if (!connected.get_future().get()) {
      throw std::runtime_error("no connection");
    }
  }
  ~Connected() { session->invalidateSession(); }

  nfc::LibnfcReader reader;
  std::shared_ptr<TagReaderSession> session;
  std::shared_ptr<DetectedTag> tag;
};

void BM_ReaderSend(benchmark::State& state) {
  Bench b;
  Connected c(b.emu.connstring());
  const CpuClock cpu;
  for (auto _ : state) {
    for (const Bytes& f : b.frames) {
      std::promise<bool> done;
      c.tag->sendMiFareCommand(PlatformData::dataWithBytes(f.data(), f.size()),
                               [&](const DataRef& answer, const std::optional<ReaderError>& error) {
                                 done.set_value(answer && !error);
                               });
      if (!done.get_future().get()) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  setCounters(state, b.frames.size(), cpu);
}

void BM_AdapterBridge(benchmark::State& state) {
  Bench b;
  Connected c(b.emu.connstring());
  // The adapter's send steps: a data object for the command, one platform send, the answer
  // converted back (an error would end the scan; none happens here).
  auto send = std::make_shared<const host_detail::SendFunction>(
      [tag = c.tag](const Bytes& command, host_detail::ReplyFunction reply) {
        tag->sendMiFareCommand(IOSNFCHelper::byteArrayToNSData(command),
                               [reply = std::move(reply)](const DataRef& answer,
                                                          const std::optional<ReaderError>& error) {
                                 reply(error ? Bytes{} : IOSNFCHelper::nsDataToByteArray(answer));
                               });
      });
  host_detail::TagBridge bridge([send] { return send; });
  asio::io_context io;
  const CpuClock cpu;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          for (const Bytes& f : b.frames) {
            if ((co_await bridge.transceive(f)).empty()) {
              state.SkipWithError("exchange failed");
              co_return;
            }
          }
        }
      },
      asio::detached);
  io.run();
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
