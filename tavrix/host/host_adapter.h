#pragma once

// The machinery behind IOSNFCHelper, in a header of its own so the adapter's tests can reach
// what a host cannot see (the labels, a bare tag bridge). Hosts use IOSNFCHelper.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/thread_pool.hpp>

#include "tavrix/host/ios_nfc_callbacks.h"
#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/host/tag_bridge.h"
#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/charge_level.h"
#include "tavrix/values/control_progress.h"
#include "tavrix/values/device_info.h"
#include "tavrix/values/enums.h"
#include "tavrix/values/result.h"
#include "tavrix/workflow/nfc_helper.h"

namespace tavrix::host_detail {

// The way into the adapter from the platform's thread. Once closed, no delegate call or
// completion gets in any more, and closing waits for those inside to leave: after that nothing
// the platform still holds reaches the adapter.
class PlatformAdmission {
 public:
  class Pass {
   public:
    explicit Pass(PlatformAdmission& admission);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    PlatformAdmission& admission_;
    bool admitted_;
  };

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  std::size_t inside_ = 0;
  std::atomic<bool> closed_{false};
};

// The whole adapter. Created and shut down by IOSNFCHelper (or a test); shutDown() must be called
// before it is destroyed.
//
// Decisions of the kit's own, where a plain port would leave a fault:
// - Runs and re-arm waits execute on a pool the adapter owns (or the host's executor), each with a
//   cancellation signal, so that shutDown() can stop them and wait. Every run shares one strand:
//   a contact that comes while the run before it is still ending starts once that run is over,
//   instead of finding it under way and being dropped. Re-arm waits each have a strand of their
//   own.
//   The platform's delegate and completions reach the adapter only through the admission, and the
//   tasks hold it by address: nothing outlives the adapter that could still touch it.
// - `ready` is atomic; the scan, the send function and the two labels sit under one small mutex
//   that is never held while the host or the platform is called.
// - startScan() reports NO_READER when the platform cannot make a scan, and is ready again at once.
// - Exceptions from host callbacks and from the platform are swallowed on every path the adapter
//   runs itself (delegate calls, completions, result handlers, re-arm): they never end a run.
class HostAdapter {
 public:
  HostAdapter(std::shared_ptr<IOSNFCCallbacks> callback, std::shared_ptr<ReaderPlatform> platform,
              IOSNFCHelperOptions options);
  ~HostAdapter();
  HostAdapter(const HostAdapter&) = delete;
  HostAdapter& operator=(const HostAdapter&) = delete;

  ScanStart startScan();
  void endScan();
  void endScan(const std::string& errorMessage);
  void cancel();
  void lock(const std::string& password);
  void unlock(const std::string& password);
  void setKey(const std::string& password, const std::string& sKey);
  void customDataOperation(CustomDataConfig config, const DataRef& customData);

  // The engine's side.
  void onDiscovered(const DeviceInfo& info, std::optional<std::uint32_t> rssi);
  void onFinished();
  std::shared_ptr<NFCTag> makeTagBridge();

  // Ends the scan, closes the admission, cancels every run and re-arm wait and waits for them. No
  // host callback starts after it has begun. Idempotent; not from one of the adapter's own
  // threads, and a host's own executor must go on running until it returns.
  void shutDown();
  // The first step of shutDown(): no host callback starts after it has returned. Waits for no run.
  void closeToHost();
  // Whether the calling thread is inside one of this adapter's host callbacks.
  bool insideCallback() const;

  std::string controlLabel() const;
  std::string customDataLabel() const;

 private:
  class Engine;
  class EngineCallbacks;
  class Delegate;
  struct Work;

  // Platform side (called through the admission).
  void connected(const std::shared_ptr<DetectedTag>& tag, const std::optional<ReaderError>& error);
  void scanEnded();

  // Host calls, sheet texts and ends of the scan made from a run or a platform thread: an
  // exception from the host or the platform never reaches the run or the platform.
  template <class Call>
  void callHost(Call&& call) noexcept;
  void showInSheet(const std::string& message) noexcept;
  void endScanQuietly() noexcept;
  void endScanQuietly(const std::string& errorMessage) noexcept;

  void control(const std::string& password, Ctrl ctrl);
  void chargeResult(Result r, const std::optional<ChargeLevel>& c);
  void controlResult(std::string_view label, Ctrl ctrl, Result r,
                     const std::optional<ControlProgress>& p);
  void keyResult(const std::string& password, Result r);
  void customDataResult(std::string_view label, CustomDataConfig config, const DataRef& customData,
                        Result r, const std::optional<Words>& w);

  std::shared_ptr<TagReaderSession> session() const;
  std::shared_ptr<const SendFunction> transceiver() const;
  SendFunction sendFunctionFor(std::shared_ptr<DetectedTag> tag);

  // Background work on `strand` (a new one when empty), cancellable by shutDown(). Refused
  // (nothing happens) once shutDown() has begun.
  void launch(const std::function<asio::awaitable<void>()>& make,
              asio::any_io_executor strand = {});
  asio::awaitable<void> rearm();

  const std::shared_ptr<IOSNFCCallbacks> callback_;
  const std::shared_ptr<ReaderPlatform> platform_;
  std::unique_ptr<asio::thread_pool> ownPool_;
  asio::any_io_executor executor_;
  asio::any_io_executor runStrand_;  // every run's
  PauseFunction rearmPause_;
  const std::shared_ptr<PlatformAdmission> admission_;

  // The fields the host thread, the platform thread and the runs share.
  std::atomic<bool> ready_{true};
  mutable std::mutex mutex_;
  std::shared_ptr<TagReaderSession> readerSession_;
  std::shared_ptr<const SendFunction> transceiver_;
  std::string controlLabel_;
  std::string customDataLabel_;

  std::mutex workMutex_;
  std::condition_variable workDone_;
  std::vector<std::shared_ptr<Work>> works_;
  bool shutDown_ = false;

  std::shared_ptr<EngineCallbacks> nfcCallbacks_;
  std::unique_ptr<Engine> nfcHelper_;
  std::shared_ptr<Delegate> delegateProtocol_;
};

}  // namespace tavrix::host_detail
