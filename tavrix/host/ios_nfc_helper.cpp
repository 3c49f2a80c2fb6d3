#include "tavrix/host/ios_nfc_helper.h"

#include <thread>
#include <utility>

#include "tavrix/host/host_adapter.h"

namespace tavrix {

// The adapter's state lives in a shared core, so that the platform's delegate, the send
// functions and the background work can each check whether it is still there.
struct IOSNFCHelper::Core : host_detail::HostAdapter {
  using HostAdapter::HostAdapter;
};

IOSNFCHelper::IOSNFCHelper(std::shared_ptr<IOSNFCCallbacks> callback,
                           std::shared_ptr<ReaderPlatform> platform, IOSNFCHelperOptions options)
    : core_(std::make_shared<Core>(std::move(callback), std::move(platform), std::move(options))) {}

IOSNFCHelper::~IOSNFCHelper() {
  if (core_->insideCallback()) {
    // Destroyed from inside one of its own callbacks, on the run that called it: no callback
    // begins after this, and a thread of its own finishes the teardown once the run has ended.
    core_->closeToHost();
    try {
      std::thread([core = core_] { core->shutDown(); }).detach();
    } catch (...) {
      // No thread to be had: the adapter is left alive rather than waiting for itself.
      new std::shared_ptr<Core>(std::move(core_));  // NOLINT(*-owning-memory)
    }
    return;
  }
  core_->shutDown();
}

ScanStart IOSNFCHelper::startScan() {
  return core_->startScan();
}
void IOSNFCHelper::endScan() {
  core_->endScan();
}
void IOSNFCHelper::endScan(const std::string& errorMessage) {
  core_->endScan(errorMessage);
}
void IOSNFCHelper::cancel() {
  core_->cancel();
}

void IOSNFCHelper::lock(const std::string& password) {
  core_->lock(password);
}
void IOSNFCHelper::unlock(const std::string& password) {
  core_->unlock(password);
}
void IOSNFCHelper::setKey(const std::string& password, const std::string& sKey) {
  core_->setKey(password, sKey);
}
void IOSNFCHelper::customDataOperation(CustomDataConfig config, DataRef customData) {
  core_->customDataOperation(config, std::move(customData));
}

DataRef IOSNFCHelper::byteArrayToNSData(const Bytes& data) {
  return PlatformData::dataWithBytes(data.data(), data.size());
}

Bytes IOSNFCHelper::nsDataToByteArray(const DataRef& data) {
  if (!data || data->bytes() == nullptr) {
    return {};
  }
  return Bytes(data->bytes(), data->bytes() + data->length());
}

}  // namespace tavrix
