// The tavrix program on a real libnfc reader: a PN532 emulated on a pseudo-terminal, with a
// simulated lock in its field, reached through --device.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pn532/pn532_emulator.h"

namespace tavrix::testing {
namespace {

struct ToolRun {
  int exitCode = -1;
  nlohmann::json out;
};

class DeviceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // No USB scan (and none of its messages) on machines without USB.
    ::setenv("LIBNFC_AUTO_SCAN", "false", 1);
    ::setenv("LIBNFC_INTRUSIVE_SCAN", "false", 1);
  }

  // Runs tavrix with --device and --json; stdout must be one JSON object.
  ToolRun tavrix(const std::string& args) {
    const std::string command =
        std::string(TAVRIX_BIN) + " --device " + emulator.connstring() + " --json " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    while (pipe != nullptr) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, pipe);
      if (n == 0) {
        break;
      }
      text.append(buf, n);
    }
    ToolRun r;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(r.out.is_discarded()) << text;
    return r;
  }

  Pn532Emulator emulator;
  std::shared_ptr<sim::SimulatedLock> lock = std::make_shared<sim::SimulatedLock>();
};

TEST_F(DeviceRun, UnlocksTheLockAndIsRefusedAWrongPassword) {
  emulator.placeTag(lock);
  ASSERT_TRUE(lock->state().locked);

  const ToolRun unlocked = tavrix("unlock --password 123456");
  EXPECT_EQ(unlocked.exitCode, 0) << unlocked.out.dump(2);
  EXPECT_EQ(unlocked.out.value("outcome", ""), "OK");
  EXPECT_EQ(unlocked.out["lock"].value("id", ""), std::to_string(lock->config().id));
  EXPECT_GE(unlocked.out["values"].value("progress", 0), 100);
  EXPECT_FALSE(lock->state().locked);

  const ToolRun refused = tavrix("lock --password 000000");
  EXPECT_EQ(refused.exitCode, 3) << refused.out.dump(2);
  EXPECT_EQ(refused.out.value("outcome", ""), "REFUSED");
  EXPECT_FALSE(lock->state().locked);
}

TEST_F(DeviceRun, ReadsTheVersionThroughTheEngineAndTimesOutOnAnEmptyField) {
  const ToolRun empty = tavrix("--timeout 0.5 scan");
  EXPECT_EQ(empty.exitCode, 5) << empty.out.dump(2);
  EXPECT_EQ(empty.out.value("outcome", ""), "NO_LOCK");

  emulator.placeTag(lock);
  const ToolRun version = tavrix("version --password 123456");
  EXPECT_EQ(version.exitCode, 0) << version.out.dump(2);
  EXPECT_EQ(version.out["values"].value("version", ""), "1.0.2.0");
}

}  // namespace
}  // namespace tavrix::testing
