#pragma once

// What the reader platform benchmarks share: the sequence of raw frames they send, process CPU
// time, a scan that has connected the lock, and the two ways the kit sends the frames (the
// reader's tag alone, and the adapter's tag bridge over it).

#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/host/tag_bridge.h"

namespace tavrix::bench {

// Start, address query, then three word writes each read back, from the lock's `start` address.
inline std::vector<Bytes> frameSequence(std::uint32_t start) {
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

inline double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The wall-clock time of one exchange, as the counter `exchange`.
inline void setExchangeCounter(benchmark::State& state, std::size_t perIteration) {
  state.counters["exchange"] = benchmark::Counter(
      static_cast<double>(perIteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A scan on `reader` that has detected the lock and connected to it; ended when destroyed.
struct ConnectedScan {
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

  explicit ConnectedScan(ReaderPlatform& reader) {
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
  ~ConnectedScan() { session->invalidateSession(); }
  ConnectedScan(const ConnectedScan&) = delete;
  ConnectedScan& operator=(const ConnectedScan&) = delete;

  std::shared_ptr<TagReaderSession> session;
  std::shared_ptr<DetectedTag> tag;
};

// Every iteration sends `frames` through the tag's sendMiFareCommand, waiting for each completion.
inline void sendThroughTag(benchmark::State& state, DetectedTag& tag,
                           const std::vector<Bytes>& frames) {
  for (auto _ : state) {
    for (const Bytes& f : frames) {
      std::promise<bool> done;
      tag.sendMiFareCommand(PlatformData::dataWithBytes(f.data(), f.size()),
                            [&](const DataRef& answer, const std::optional<ReaderError>& error) {
                              done.set_value(answer && !error);
                            });
      if (!done.get_future().get()) {
        state.SkipWithError("exchange failed");
        return;
      }
    }
  }
}

// Every iteration sends `frames` through the adapter's tag bridge on an io_context, with the
// adapter's send steps: a data object for the command, one platform send, the answer converted
// back (an error would end the scan; none happens here).
inline void sendThroughBridge(benchmark::State& state, const std::shared_ptr<DetectedTag>& tag,
                              const std::vector<Bytes>& frames) {
  auto send = std::make_shared<const host_detail::SendFunction>(
      [tag](const Bytes& command, host_detail::ReplyFunction reply) {
        tag->sendMiFareCommand(IOSNFCHelper::byteArrayToNSData(command),
                               [reply = std::move(reply)](const DataRef& answer,
                                                          const std::optional<ReaderError>& error) {
                                 reply(error ? Bytes{} : IOSNFCHelper::nsDataToByteArray(answer));
                               });
      });
  host_detail::TagBridge bridge([send] { return send; });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          for (const Bytes& f : frames) {
            if ((co_await bridge.transceive(f)).empty()) {
              state.SkipWithError("exchange failed");
              co_return;
            }
          }
        }
      },
      asio::detached);
  io.run();
}

}  // namespace tavrix::bench
