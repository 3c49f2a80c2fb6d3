// Runs a command in a private PC/SC world: its own pcscd with one virtual reader pair, and a
// simulated lock lying on "Virtual PCD 00 00" behind a virtual card of the chosen reader kind.
//
//   tavrix_pcsc_world_run [--direct-transmit] [--expect-unlocked] -- command [arguments...]
//
// Exits with the command's status; with --expect-unlocked, 1 when the command succeeded but the
// lock is still locked. Root only (it needs private namespaces); 77 when that cannot be done.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pcsc/pcsc_world.h"
#include "tests/support/pcsc/virtual_card.h"

int main(int argc, char** argv) {
  using namespace tavrix::testing;
  auto kind = VirtualCard::Kind::TRANSPARENT;
  bool expectUnlocked = false;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    if (a == "--direct-transmit") {
      kind = VirtualCard::Kind::DIRECT_TRANSMIT;
    } else if (a == "--expect-unlocked") {
      expectUnlocked = true;
    } else {
      std::cerr << "tavrix_pcsc_world_run: unknown option " << a << "\n";
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::cerr << "usage: tavrix_pcsc_world_run [--direct-transmit] [--expect-unlocked] -- "
                 "command [arguments...]\n";
    return 2;
  }
  if (const std::string why = enterPrivatePcscWorld(); !why.empty()) {
    std::cerr << "tavrix_pcsc_world_run: pcscd cannot run here: " << why << "\n";
    return 77;
  }
  Pcscd daemon;
  if (const std::string why = daemon.start(); !why.empty()) {
    std::cerr << "tavrix_pcsc_world_run: " << why << "\n";
    return 1;
  }
  auto lock = std::make_shared<tavrix::sim::SimulatedLock>();
  VirtualCard card(lock, kind, Pcscd::kFirstPort);
  if (!card.insert()) {
    std::cerr << "tavrix_pcsc_world_run: the virtual reader did not take the card\n";
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[i + 1], argv + i + 1);
    std::cerr << "tavrix_pcsc_world_run: cannot run " << argv[i + 1] << ": " << std::strerror(errno)
              << "\n";
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  card.remove();
  daemon.stop();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 0 && expectUnlocked && lock->state().locked) {
    std::cerr << "tavrix_pcsc_world_run: the command succeeded but the lock is still locked\n";
    return 1;
  }
  return code;
}
