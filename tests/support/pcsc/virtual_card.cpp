/*
 * Plays a contactless reader with a tag on it towards pcscd's vpcd driver over loopback TCP.
 * insert connects to vpcd and starts a thread running serve. serve reads length-prefixed messages,
 * answers control bytes itself and hands APDUs to answer. answer unwraps either the
 * direct-transmit or the transparent-session encoding and calls exchange, which gives the raw
 * frame to the NFCTag and counts it. remove shuts the socket down to end serve's reads and joins
 * the thread, and the serving thread closes the descriptor itself.
 */
#include "tests/support/pcsc/virtual_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "tests/support/run_sync.h"

namespace tavrix::testing {
namespace {

// Loops until exactly n bytes have arrived; an error or the peer closing (recv returning 0) fails
// the whole read.
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      return false;
    }
    // vpcd writes a length and then the data, without TCP_NODELAY: acknowledge each read at once
    // so that its second small write is not held back for the delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a peer that hung up into a failed send instead of SIGPIPE; a short send
// resumes where it stopped.
bool writeAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

Bytes withStatus(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// The status word of a command this reader kind does not know.
Bytes notSupported() {
  return {0x6A, 0x81};
}

}  // namespace

VirtualCard::VirtualCard(std::shared_ptr<NFCTag> tag, Kind kind, std::uint16_t port, Bytes atr)
    : tag_(std::move(tag)), kind_(kind), port_(port), atr_(std::move(atr)) {}

VirtualCard::~VirtualCard() {
  remove();
}

// True while a connection is open; serve sets fd_ back to -1 when it ends.
bool VirtualCard::present() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

bool VirtualCard::insert(int limitMs) {
  // Any earlier connection is torn down first, so insert also re-inserts the tag.
  remove();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect is closed and retried every 20 ms until limitMs has passed.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // fd_, session_ and thread_ are set together under the mutex, so remove sees either none or
      // all of them.
      std::lock_guard lock(mutex_);
      fd_ = fd;
      session_ = false;
      thread_ = std::thread([this, fd] { serve(fd); });
      return true;
    }
    if (fd >= 0) {
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double VirtualCard::cpuSeconds() const {
  std::lock_guard lock(mutex_);
  clockid_t clock{};
  timespec ts{};
  // Reads the CPU-time clock of the held serving thread and returns 0 when no joinable thread is
  // held, as before insert or after remove.
  if (!thread_.joinable() ||
      ::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void VirtualCard::remove() {
  std::thread t;
  {
    // The thread is moved out under the mutex but joined outside it, because serve takes the same
    // mutex on its way out.
    std::lock_guard lock(mutex_);
    // shutdown rather than close: serve owns the descriptor and closes it, and shutdown makes its
    // blocking recv return.
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
    t = std::move(thread_);
  }
  // Joining from the serving thread itself would wait on itself, so in that case the thread is
  // detached.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
    t.join();
  } else if (t.joinable()) {
    t.detach();
  }
}

void VirtualCard::leaveAfter(std::size_t n) {
  // Stores an absolute frame number: with 3 frames served so far, leaveAfter(2) makes frame 5 the
  // last one answered before the connection drops.
  leaveAt_.store(frames_.load() + n);
}

void VirtualCard::serve(int fd) {
  for (;;) {
    std::uint8_t head[2];
    if (!readAll(fd, head, 2)) {
      break;
    }
    // Each message is a two-byte big-endian length and then that many bytes; head 00 05 means five
    // bytes follow.
    Bytes in(static_cast<std::size_t>(head[0] << 8 | head[1]));
    if (!readAll(fd, in.data(), in.size())) {
      break;
    }
    bool leave = false;
    Bytes out;
    // Only the ATR request gets a reply; every other control byte closes the transparent session
    // and is answered with nothing.
    if (in.size() == 1) {
      // Control: 00 power off, 01 on, 02 reset, 04 the ATR wanted.
      if (in[0] == 0x04) {
        out = atr_;
      } else {
        session_ = false;
        continue;
      }
    } else {
      out = answer(in, leave);
    }
    // Replies use the same framing, so a 300-byte answer goes out as 01 2C and then the data.
    Bytes framed{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
    framed.insert(framed.end(), out.begin(), out.end());
    // A leaving tag still sends this answer before the loop ends and the connection closes.
    if (!writeAll(fd, framed) || leave) {
      break;
    }
  }
  // fd_ is cleared only if it still names this connection, so the descriptor of a newer connection
  // is kept.
  std::lock_guard lock(mutex_);
  ::close(fd);
  if (fd_ == fd) {
    fd_ = -1;
  }
}

Bytes VirtualCard::exchange(const Bytes& frame, bool& leave) {
  Bytes out;
  try {
    // Any exception from the tag becomes an empty answer, which both reader kinds report as the
    // tag not answering.
    out = runSync(tag_->transceive(frame));
  } catch (...) {
    out.clear();
  }
  // frames_ counts every frame handed to the tag, answered or not, and leaveAt_ is compared
  // against this count.
  const std::size_t n = ++frames_;
  leave = leaveAt_.load() == n;
  return out;
}

Bytes VirtualCard::answer(const Bytes& apdu, bool& leave) {
  // Everything shorter than a four-byte header plus Lc, or not of class FF, is answered 6E 00.
  if (apdu.size() < 5 || apdu[0] != 0xFF) {
    return Bytes{0x6E, 0x00};
  }
  if (kind_ == Kind::DIRECT_TRANSMIT) {
    // FF 00 00 00 Lc D4 42 <frame>: InCommunicateThru.
    if (apdu[1] == 0x00 && apdu[2] == 0x00 && apdu[3] == 0x00 && apdu.size() >= 7 &&
        apdu[4] == apdu.size() - 5 && apdu[5] == 0xD4 && apdu[6] == 0x42) {
      const Bytes out = exchange(Bytes(apdu.begin() + 7, apdu.end()), leave);
      // An empty answer is reported with 01 after D5 43, where a delivered one has 00 followed by
      // the tag's bytes.
      if (out.empty()) {
        return Bytes{0xD5, 0x43, 0x01, 0x90, 0x00};
      }
      Bytes data{0xD5, 0x43, 0x00};
      data.insert(data.end(), out.begin(), out.end());
      return withStatus(data, 0x90, 0x00);
    }
    return notSupported();
  }
  // FF C2 00 P2 Lc <data objects> [Le].
  if (apdu[1] != 0xC2 || apdu[2] != 0x00 || apdu[4] + 5u > apdu.size()) {
    return notSupported();
  }
  const Bytes objects(apdu.begin() + 5, apdu.begin() + 5 + apdu[4]);
  Bytes ok{0xC0, 0x03, 0x00, 0x90, 0x00, 0x90, 0x00};
  // P2 00 manages the session: exactly 81 00 opens it and 82 00 closes it, and any other content
  // is refused with the session unchanged.
  if (apdu[3] == 0x00) {
    if (objects == Bytes{0x81, 0x00}) {
      session_ = true;
      return ok;
    }
    if (objects == Bytes{0x82, 0x00}) {
      session_ = false;
      return ok;
    }
    return Bytes{0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00};
  }
  // P2 01 carries objects for the tag; every other P2 is unsupported.
  if (apdu[3] != 0x01) {
    return notSupported();
  }
  // Walk the objects for the transceive one (95); the timer (5F 46) and others pass.
  std::size_t number = 0;
  // A tag whose low five bits are all set takes a second byte, and length 81 means the next byte
  // is the length; so 5F 46 04 t t t t 95 02 AA BB skips the four-byte object and sends AA BB as
  // object number 2.
  for (std::size_t i = 0; i < objects.size();) {
    ++number;
    std::size_t tag = objects[i++];
    if ((tag & 0x1F) == 0x1F && i < objects.size()) {
      tag = tag << 8 | objects[i++];
    }
    if (i >= objects.size()) {
      break;
    }
    std::size_t len = objects[i++];
    if (len == 0x81 && i < objects.size()) {
      len = objects[i++];
    }
    if (i + len > objects.size()) {
      break;
    }
    if (tag == 0x95) {
      // Without an open session the frame is refused, stating the object's number, and frames_
      // does not move.
      if (!session_) {
        return Bytes{0xC0, 0x03, static_cast<std::uint8_t>(number), 0x69, 0x86, 0x90, 0x00};
      }
      const Bytes out = exchange(Bytes(objects.begin() + static_cast<std::ptrdiff_t>(i),
                                       objects.begin() + static_cast<std::ptrdiff_t>(i + len)),
                                 leave);
      if (out.empty()) {
        return Bytes{0xC0, 0x03, static_cast<std::uint8_t>(number), 0x64, 0x01, 0x90, 0x00};
      }
      // The tag's answer goes into a 97 object; answers over 127 bytes use the two-byte form, so
      // 200 bytes give 97 81 C8.
      Bytes data{0xC0, 0x03, 0x00, 0x90, 0x00, 0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97};
      if (out.size() > 127) {
        data.push_back(0x81);
      }
      data.push_back(static_cast<std::uint8_t>(out.size()));
      data.insert(data.end(), out.begin(), out.end());
      return withStatus(data, 0x90, 0x00);
    }
    i += len;
  }
  // Reached when no 95 object was found or the objects end in the middle of one.
  return Bytes{0xC0, 0x03, 0x01, 0x67, 0x00, 0x90, 0x00};
}

}  // namespace tavrix::testing
