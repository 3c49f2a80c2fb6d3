#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/host/reader_platform.h"
#include "tavrix/workflow/common_task.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tavrix/workflow/pause.h"

namespace tavrix::cli {

// Runs any task of the workflow engine over a reader platform: the maintenance tasks that the
// host adapter does not offer (parameters, log, version, numbered functions), and bare discovery.
// Like the adapter it opens a scan, connects the first tag the scan reports and hands the engine
// a tag whose every exchange is one raw command on that tag.
class EngineRunner {
 public:
  // Runs execute on `executor`, which must keep running until the runner is destroyed.
  EngineRunner(std::shared_ptr<ReaderPlatform> platform, asio::any_io_executor executor,
               std::shared_ptr<NFCCallbacks> callbacks, PauseFunction pause);
  // Ends the scan, stops a run under way and waits until it has ended.
  ~EngineRunner();
  EngineRunner(const EngineRunner&) = delete;
  EngineRunner& operator=(const EngineRunner&) = delete;

  // Opens a scan whose lock runs `task`; without a task the run only discovers the lock and
  // goes on reading its identity until stopRun.
  ScanStart start(std::shared_ptr<const CommonTask> task);
  void endScan();
  // Asks a run under way to end now (it still reports onFinished).
  void stopRun();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tavrix::cli
