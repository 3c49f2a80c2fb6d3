/*
 * Builds an isolated PC/SC environment for tests and runs pcscd inside it. enterPrivatePcscWorld
 * checks for root, the vpcd driver and the pcscd binary. It then unshares mount and network
 * namespaces, mounts a tmpfs over /run/pcscd and brings loopback up, and it works all this out
 * once and caches the result. Pcscd writes one vpcd entry per reader pair into its own temporary
 * reader.conf.d. start forks pcscd on that directory and polls for its socket, while stop and the
 * destructor terminate and reap the child.
 */
#include "tests/support/pcsc/pcsc_world.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tavrix::testing {

namespace fs = std::filesystem;

std::string vpcdDriverPath() {
  // Returns the first of the two install locations that exists; an empty result means neither
  // does, which enterPrivatePcscWorld reports as the driver not being installed.
  for (const char* p : {"/usr/lib/pcsc/drivers/serial/libifdvpcd.so",
                        "/usr/lib64/pcsc/drivers/serial/libifdvpcd.so"}) {
    if (fs::exists(p)) {
      return p;
    }
  }
  return {};
}

std::string enterPrivatePcscWorld() {
  // The static lambda runs only on the first call, so later calls return the same text without
  // redoing unshare or the mounts, and a failure is just as sticky.
  static const std::string result = []() -> std::string {
    if (::geteuid() != 0) {
      return "pcscd needs a private /run/pcscd, which needs root";
    }
    if (vpcdDriverPath().empty()) {
      return "the virtual reader driver (vsmartcard-vpcd) is not installed";
    }
    if (!fs::exists("/usr/sbin/pcscd")) {
      return "pcscd is not installed";
    }
    ::mkdir("/run/pcscd", 0755);
    // Both namespaces come from one call; if it fails, nothing has been mounted yet.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      return std::string("cannot make private namespaces: ") + std::strerror(errno);
    }
    // Making / recursively private first keeps the tmpfs on /run/pcscd from propagating to the
    // parent mount namespace, and the tmpfs hides whatever the host had there.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run/pcscd", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("cannot mount a private /run/pcscd: ") + std::strerror(errno);
    }
    // The new network namespace's loopback starts down.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCGIFFLAGS reads lo's current flags into ifr, so the set below only adds IFF_UP and keeps
    // the rest.
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      return "cannot see the loopback interface";
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    const int r = ::ioctl(s, SIOCSIFFLAGS, &ifr);
    ::close(s);
    if (r != 0) {
      return "cannot bring the loopback interface up";
    }
    return {};
  }();
  return result;
}

Pcscd::Pcscd(int readers) : readers_(readers) {
  char tmpl[] = "/tmp/tavrix-pcscd-XXXXXX";
  // mkdtemp rewrites the XXXXXX inside tmpl, so on success tmpl holds the created path; on failure
  // dir_ is /tmp itself.
  dir_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  logPath_ = dir_ + "/pcscd.log";
  fs::create_directories(dir_ + "/reader.conf.d");
  // The reader config is written once, here, so it exists before start runs pcscd on it.
  writeConfig();
}

Pcscd::~Pcscd() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void Pcscd::writeConfig() const {
  std::ofstream out(dir_ + "/reader.conf.d/vpcd", std::ios::trunc);
  for (int i = 0; i < readers_; ++i) {
    // Pairs are two ports apart because each pair uses its port and the next; with readers = 2 the
    // entries get kFirstPort and kFirstPort + 2.
    const int port = kFirstPort + 2 * i;
    out << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << port << "\nLIBPATH "
        << vpcdDriverPath() << "\nCHANNELID " << port << "\n\n";
  }
}

std::string Pcscd::start() {
  // Built before fork so the child only reads an existing string before execl.
  const std::string config = dir_ + "/reader.conf.d";
  const pid_t pid = ::fork();
  if (pid < 0) {
    return "fork failed";
  }
  if (pid == 0) {
    // Runs in the child: pcscd's stdout and stderr go to the log, and if it cannot be opened they
    // stay inherited.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execl("/usr/sbin/pcscd", "pcscd", "--foreground", "--config", config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Readiness is pcscd.comm appearing under the private /run/pcscd, polled every 10 ms for up to 5
  // s; a child that exits meanwhile is reaped and reported with the log path.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists("/run/pcscd/pcscd.comm")) {
      return {};
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "pcscd ended at once (see " + logPath_ + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the daemon is stopped so that no unready pcscd is left running.
  stop();
  return "pcscd did not open its socket within 5 s";
}

void Pcscd::stop() {
  // pid_ is -1 before start and after stop, so repeated stops and the destructor do nothing.
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // SIGTERM is polled for up to 5 s, then SIGKILL and a blocking waitpid reap the child; pid_ is
  // cleared either way.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace tavrix::testing
