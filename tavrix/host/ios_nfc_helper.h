#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "tavrix/host/ios_nfc_callbacks.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/enums.h"
#include "tavrix/workflow/pause.h"

namespace tavrix {

// How startScan went. The operation is fire-and-forget; the status only tells a host that wants
// to know whether a scan was opened.
enum class ScanStatus {
  STARTED,    // a scan was opened and begun
  NOT_READY,  // a scan is open or the previous one ended less than the re-arm delay ago
  NO_READER,  // the platform could not make a scan; the adapter is ready again at once
};

struct ScanStart {
  ScanStatus status = ScanStatus::STARTED;
  std::string error;  // the platform's reason, for NO_READER
};

struct IOSNFCHelperOptions {
  // Where runs and re-arm waits execute. Without one the adapter owns a small thread pool.
  std::optional<asio::any_io_executor> executor;
  // The engine's final pause and the re-arm wait; a test hands in a pause on its own clock.
  // Without one both wait on the steady clock.
  PauseFunction pause;
};

// The kit's front door for host applications: a host creates it with its callbacks and a reader
// platform, calls lock, unlock, setKey or customDataOperation, and startScan (before or after).
// The next lock the scan finds runs the latest operation; every outcome arrives through the
// callbacks while the scanning sheet's text follows the run.
//
// All operations may be called from any thread. Callbacks arrive on the adapter's background
// threads. Destroying the adapter ends any scan, stops a run under way and waits for it; no
// callback reaches the host after the destructor has returned. It may also be destroyed from
// inside one of its own callbacks: then the run that made the callback ends after it returns,
// and the teardown finishes on a thread of its own.
class IOSNFCHelper {
 public:
  static constexpr std::int64_t rearmDelayMs = 2000;
  static constexpr std::size_t customDataSize = 56;

  // Throws std::invalid_argument when `callback` or `platform` is null.
  IOSNFCHelper(std::shared_ptr<IOSNFCCallbacks> callback, std::shared_ptr<ReaderPlatform> platform,
               IOSNFCHelperOptions options = {});
  ~IOSNFCHelper();
  IOSNFCHelper(const IOSNFCHelper&) = delete;
  IOSNFCHelper& operator=(const IOSNFCHelper&) = delete;

  // Opens a scan showing the invitation text, unless one is open or re-arming.
  ScanStart startScan();
  // End the last scan (without / with an error text); nothing before the first scan.
  void endScan();
  void endScan(const std::string& errorMessage);
  // Drops the operation no run has taken yet; a run under way goes on.
  void cancel();

  // Host operations: each makes its task the pending one, replacing any other.
  void lock(const std::string& password);
  void unlock(const std::string& password);
  // Installs the key of `password`, authorised by the secret `sKey`.
  void setKey(const std::string& password, const std::string& sKey);
  // Writes or reads the 56-byte custom-data block (zeros are sent when `customData` is null).
  // Throws std::invalid_argument "Custom data size must be 56" for any other size, changing
  // nothing.
  void customDataOperation(CustomDataConfig config, DataRef customData);

  // Byte conversions of the platform's data object. An empty array gives an empty object.
  static DataRef byteArrayToNSData(const Bytes& data);
  // nullptr gives an empty array.
  static Bytes nsDataToByteArray(const DataRef& data);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tavrix
