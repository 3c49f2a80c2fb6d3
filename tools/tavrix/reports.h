#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/host/ios_nfc_callbacks.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/parameters.h"
#include "tavrix/workflow/common_task.h"
#include "tavrix/workflow/nfc_callbacks.h"
#include "tools/tavrix/events.h"

namespace tavrix::cli {

// Where reports go: the event queue, from whatever thread the kit calls on.
using ReportSink = std::function<void(Event)>;

// The kit's callbacks turned into events, for the host adapter and for the engine.
std::shared_ptr<IOSNFCCallbacks> hostReports(ReportSink sink);
std::shared_ptr<NFCCallbacks> engineReports(ReportSink sink);

// The maintenance tasks, each reporting its one result as an event ("parameters", "log",
// "version", "call").
std::shared_ptr<const CommonTask> parametersTask(const std::string& password, UserType user,
                                                 Parameters p, ReportSink sink);
std::shared_ptr<const CommonTask> logTask(const std::string& password, UserType user,
                                          ReportSink sink);
std::shared_ptr<const CommonTask> versionTask(const std::string& password, UserType user,
                                              ReportSink sink);
std::shared_ptr<const CommonTask> callTask(const std::string& password, UserType user,
                                           std::uint8_t index, Words words, ReportSink sink);

// Lower-case hex without separators, as custom data travels in JSON.
std::string hexString(const Bytes& bytes);
// A lock identity as 16 upper-case hex digits.
std::string idHex(std::uint64_t id);

}  // namespace tavrix::cli
