/*
 * Turns the kit's callbacks and the maintenance tasks' results into events sent through a
 * ReportSink, so the host adapter and the engine report in one shape. HostReports and
 * EngineReports forward each callback they implement as one event. The task factories wrap the
 * sink in the task's completion lambda, which emits a single event named after the task. hexString
 * and idHex give the text forms these events use. Each object or lambda holds its own copy of the
 * sink.
 */
#include "tools/tavrix/reports.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "tavrix/host/ios_nfc_helper.h"
#include "tavrix/workflow/maintenance_tasks.h"

namespace tavrix::cli {
namespace {

// An absent answer becomes JSON null, not an empty array, so "no words" stays distinct from "zero
// words".
nlohmann::json wordsJson(const std::optional<Words>& words) {
  return words ? nlohmann::json(*words) : nlohmann::json();
}

class HostReports final : public IOSNFCCallbacks {
 public:
  explicit HostReports(ReportSink sink) : sink_(std::move(sink)) {}

  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    // The host adapter gives the id as decimal text, parsed here only for the hex form. If parsing
    // fails, n stays 0 and "idHex" shows 16 zeros, while "id" keeps the text as given. For
    // example, "255" gives "00000000000000FF".
    std::uint64_t n = 0;
    std::from_chars(id.data(), id.data() + id.size(), n);
    sink_({"discovered", {{"id", id}, {"idHex", idHex(n)}, {"isNew", isNew}, {"rssi", rssi}}});
  }
  void finished() override { sink_({"finished", nlohmann::json::object()}); }
  void charging(std::string res, std::int32_t level) override {
    sink_({"charging", {{"result", res}, {"level", level}}});
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    sink_({"controlling", {{"result", res}, {"progress", progress}, {"ctrl", ctrl}}});
  }
  // The password is the user's secret: it is not repeated in the output.
  void setKey(std::string res, std::string /*password*/) override {
    sink_({"key", {{"result", res}}});
  }
  void customData(std::string res, CustomDataConfig config, DataRef data) override {
    // With no data, "data" stays JSON null. Otherwise it holds the bytes as lower-case hex.
    nlohmann::json hex;
    if (data) {
      hex = hexString(IOSNFCHelper::nsDataToByteArray(data));
    }
    sink_({"custom-data", {{"result", res}, {"config", std::string(name(config))}, {"data", hex}}});
  }

 private:
  const ReportSink sink_;
};

class EngineReports final : public NFCCallbacks {
 public:
  explicit EngineReports(ReportSink sink) : sink_(std::move(sink)) {}

  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    // The engine gives a numeric id, so both forms are derived from it. A missing rssi becomes
    // null.
    sink_({"discovered",
           {{"id", std::to_string(info.id())},
            {"idHex", idHex(info.id())},
            {"isNew", info.isNew()},
            {"rssi", rssi ? nlohmann::json(*rssi) : nlohmann::json()}}});
  }
  void onFinished() override { sink_({"finished", nlohmann::json::object()}); }

 private:
  const ReportSink sink_;
};

}  // namespace

std::shared_ptr<IOSNFCCallbacks> hostReports(ReportSink sink) {
  return std::make_shared<HostReports>(std::move(sink));
}

std::shared_ptr<NFCCallbacks> engineReports(ReportSink sink) {
  return std::make_shared<EngineReports>(std::move(sink));
}

std::shared_ptr<const CommonTask> parametersTask(const std::string& password, UserType user,
                                                 Parameters p, ReportSink sink) {
  // The task's one callback becomes the "parameters" event, carrying only the result's name.
  return std::make_shared<const SetParametersTask>(
      password, user, p, [sink = std::move(sink)](Result r) {
        sink({"parameters", {{"result", std::string(name(r))}}});
      });
}

std::shared_ptr<const CommonTask> logTask(const std::string& password, UserType user,
                                          ReportSink sink) {
  return std::make_shared<const GetLogTask>(
      password, user,
      [sink = std::move(sink)](Result r, std::optional<std::vector<DeviceLog>> entries) {
        // No entries gives null, while an empty log gives [], so the two stay distinct. An entry
        // without a ctrl has a null operation.
        nlohmann::json list;
        if (entries) {
          list = nlohmann::json::array();
          for (const DeviceLog& e : *entries) {
            list.push_back({{"time", e.timestamp()},
                            {"user", e.username()},
                            {"operation", e.ctrl() ? nlohmann::json(std::string(name(*e.ctrl())))
                                                   : nlohmann::json()}});
          }
        }
        sink({"log", {{"result", std::string(name(r))}, {"entries", list}}});
      });
}

std::shared_ptr<const CommonTask> versionTask(const std::string& password, UserType user,
                                              ReportSink sink) {
  return std::make_shared<const GetVersionTask>(
      password, user, [sink = std::move(sink)](Result r, const std::optional<Words>& words) {
        sink({"version", {{"result", std::string(name(r))}, {"words", wordsJson(words)}}});
      });
}

std::shared_ptr<const CommonTask> callTask(const std::string& password, UserType user,
                                           std::uint8_t index, Words words, ReportSink sink) {
  // The task gets the words and the index. Its answer words, or null, come back in the "call"
  // event.
  return std::make_shared<const CallFunctionTask>(
      password, user, std::move(words), index,
      [sink = std::move(sink)](Result r, const std::optional<Words>& answer) {
        sink({"call", {{"result", std::string(name(r))}, {"words", wordsJson(answer)}}});
      });
}

std::string hexString(const Bytes& bytes) {
  // Each byte becomes two digits, high nibble first. For example, {0x0A, 0xF3} gives "0af3".
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string idHex(std::uint64_t id) {
  // 16 digits plus the terminator fit in 20 chars. %016llX zero-pads, so 0x1234 gives
  // "0000000000001234".
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace tavrix::cli
