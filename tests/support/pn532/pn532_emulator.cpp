/*
 * Emulates a PN532 chip on the master side of a pseudo-terminal, so host code can open the slave
 * path as its serial port. A background thread runs run: it polls the master and a wake-up pipe,
 * applies pending power-on resets and feeds bytes to consume. consume splits the stream into
 * frames, handling wake-up bytes, ACK, NACK and checksums, and hands good host frames to onFrame.
 * onFrame logs and acknowledges each frame, lets handle build the answer and writes it; exchange
 * forwards frames to an NFCTag. Test-thread controls share state with that thread under mutex_.
 */
#include "tests/support/pn532/pn532_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace tavrix::testing {
namespace {

constexpr std::uint8_t kHostToChip = 0xD4;
constexpr std::uint8_t kChipToHost = 0xD5;
constexpr std::uint8_t kStatusOk = 0x00;
constexpr std::uint8_t kStatusTimeout = 0x01;
constexpr std::uint8_t kStatusWrongContext = 0x27;

constexpr std::array<std::uint8_t, 6> kAck{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
constexpr std::array<std::uint8_t, 8> kSyntaxError{0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};

// Adds b[from, to) modulo 256; a frame's data plus its checksum byte sum to 0.
std::uint8_t sum(const Bytes& b, std::size_t from, std::size_t to) {
  unsigned s = 0;
  for (std::size_t i = from; i < to; ++i) {
    s += b[i];
  }
  return static_cast<std::uint8_t>(s);
}

// Runs one exchange of the tag to completion; nullopt when it threw or gave nothing.
std::optional<Bytes> ask(NFCTag& tag, Bytes frame) {
  // Each exchange gets its own io_context, run to completion on the calling thread, so the
  // emulator thread blocks until the tag answers.
  asio::io_context ctx;
  std::optional<Bytes> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          out = co_await tag.transceive(std::move(frame));
        } catch (const std::exception&) {
          out.reset();
        }
      },
      asio::detached);
  ctx.run();
  // An empty answer counts as none, which exchange reports as a timeout.
  if (out && out->empty()) {
    out.reset();
  }
  return out;
}

}  // namespace

Pn532Emulator::Pn532Emulator() : Pn532Emulator(Options{}) {}

Pn532Emulator::Pn532Emulator(Options options)
    : fastTimeout_(options.fastTimeout), chipTimeout_(options.chipTimeout) {
  // ptsname can name the slave only after posix_openpt, grantpt and unlockpt have all succeeded.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const char* name = ::ptsname(master_);
  if (name == nullptr) {
    throw std::runtime_error("pseudo-terminal without a name");
  }
  path_ = name;
  // Raw mode so that bytes such as 00 or line endings pass through the line unchanged.
  termios tio{};
  ::tcgetattr(master_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(master_, TCSANOW, &tio);
  // The slave is held open by the emulator itself (see hangUp); the pipe lets stop wake the thread
  // out of poll.
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  int fds[2];
  if (slave_ < 0 || ::pipe(fds) != 0) {
    throw std::runtime_error("cannot set up the pseudo-terminal");
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  thread_ = std::thread([this] { run(); });
}

Pn532Emulator::~Pn532Emulator() {
  stop();
  // The thread is joined before the master closes, because run reads and writes master_.
  if (thread_.joinable()) {
    thread_.join();
  }
  hangUp();
  for (int fd : {slave_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// stopped_ lets only the first call write to the pipe; that byte is never read, so later sleepFor
// calls also return at once.
void Pn532Emulator::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  const char c = 0;
  [[maybe_unused]] const auto n = ::write(wakeWrite_, &c, 1);
}

// A new tag also cancels a pending leaveAfter; selected_ is kept as it was.
void Pn532Emulator::placeTag(std::shared_ptr<NFCTag> tag, Iso14443aTarget target) {
  std::lock_guard lock(mutex_);
  tag_ = std::move(tag);
  target_ = std::move(target);
  leaveAfter_.reset();
}

void Pn532Emulator::removeTag() {
  std::lock_guard lock(mutex_);
  tag_.reset();
}

// Counted in forwarded frames: with 4 forwarded, leaveAfter(1) lets one more frame reach the tag
// and drops the tag before the next.
void Pn532Emulator::leaveAfter(std::size_t n) {
  std::lock_guard lock(mutex_);
  leaveAfter_ = forwarded_ + n;
}

// The thread stops and is joined before the master closes, so the host's line dies only after the
// emulator stopped using it.
void Pn532Emulator::closeTerminal() {
  stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  hangUp();
}

// With the master gone the host's end of the line reads and writes fail, as when a USB serial
// adapter is pulled, and the device file disappears. The emulator's own slave descriptor stays
// open until it is destroyed: it keeps the terminal's number from being given to another
// emulator (perhaps another test's) that a reconnecting host would then reach.
void Pn532Emulator::hangUp() {
  if (master_ >= 0) {
    ::close(master_);
    // Setting -1 makes the later call from the destructor do nothing.
    master_ = -1;
  }
}

// Unlike leaveAfter, reaching the count makes exchange set vanished_, after which run hangs up and
// ends.
void Pn532Emulator::vanishAfter(std::size_t n) {
  std::lock_guard lock(mutex_);
  vanishAfter_ = forwarded_ + n;
}

void Pn532Emulator::setFastTimeout(bool on) {
  std::lock_guard lock(mutex_);
  fastTimeout_ = on;
}

void Pn532Emulator::powerOff() {
  std::lock_guard lock(mutex_);
  powered_ = false;
  field_ = false;
}

// The reset is applied by run when the next bytes arrive: it drops any partial frame and leaves
// the chip asleep until a wake-up is seen.
void Pn532Emulator::powerOn() {
  std::lock_guard lock(mutex_);
  powered_ = true;
  resetPending_ = true;
}

std::vector<Bytes> Pn532Emulator::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t Pn532Emulator::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

std::size_t Pn532Emulator::rejectedFrames() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

std::size_t Pn532Emulator::wakeUps() const {
  std::lock_guard lock(mutex_);
  return wakeUps_;
}

bool Pn532Emulator::fieldOn() const {
  std::lock_guard lock(mutex_);
  return field_;
}

void Pn532Emulator::run() {
  Bytes in;
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // When the pipe is readable the thread ends, even if host bytes are waiting too.
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    std::uint8_t buf[512];
    const auto n = ::read(master_, buf, sizeof buf);
    // A 0-byte read or an error other than EINTR or EAGAIN ends the thread.
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Bytes read while unpowered are dropped, not buffered.
      if (!powered_) {
        continue;  // nobody listens
      }
      if (resetPending_) {
        resetPending_ = false;
        selected_ = false;
        passiveRetries_ = 0xFF;
        registers_.clear();
        lastFrame_.clear();
        inWakeUp_ = false;
        asleep_ = true;
        in.clear();
      }
    }
    in.insert(in.end(), buf, buf + n);
    consume(in);
    if (vanished_) {
      hangUp();
      return;
    }
  }
}

// Takes every complete frame off the front of `in`, leaving a partial one.
void Pn532Emulator::consume(Bytes& in) {
  while (!vanished_) {
    // Anything before a start code is line noise, a postamble, or the wake-up sequence.
    std::size_t i = 0;
    // Scans for the start code 00 FF; a 55 starts a wake-up, counted once per run of 55 and 00
    // bytes, and any other byte ends it.
    while (i + 1 < in.size() && !(in[i] == 0x00 && in[i + 1] == 0xFF)) {
      if (in[i] == 0x55) {
        if (!inWakeUp_) {
          std::lock_guard lock(mutex_);
          ++wakeUps_;
        }
        inWakeUp_ = true;
      } else if (in[i] != 0x00) {
        inWakeUp_ = false;
      }
      ++i;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(i));
    if (inWakeUp_) {
      asleep_ = false;
    }
    // After the erase, in[0] and in[1] are 00 FF, so in[2] is the length and in[3] its checksum;
    // fewer than four bytes wait for more input.
    if (in.size() < 4) {
      return;
    }
    inWakeUp_ = false;
    const std::uint8_t len = in[2];
    const std::uint8_t lcs = in[3];
    if (len == 0x00 && lcs == 0xFF) {  // the host's ACK: aborts whatever the chip was doing
      in.erase(in.begin(), in.begin() + 4);
      continue;
    }
    if (len == 0xFF && lcs == 0x00) {  // NACK: send the last frame again
      in.erase(in.begin(), in.begin() + 4);
      if (!lastFrame_.empty()) {
        // lastFrame_ holds the last answer or syntax error frame and never an ACK, so NACK repeats
        // the answer.
        writeAll(lastFrame_);
      }
      continue;
    }
    std::size_t start = 4;
    std::size_t length = len;
    // Extended frames add a two-byte length and its checksum after FF FF, so FF FF 01 2C D3
    // announces 300 bytes.
    if (len == 0xFF && lcs == 0xFF) {  // extended frame
      if (in.size() < 7) {
        return;
      }
      if (static_cast<std::uint8_t>(in[4] + in[5] + in[6]) != 0) {
        std::lock_guard lock(mutex_);
        ++rejected_;
        // Only the 00 FF is dropped, so the scan can find a later start code inside the rest.
        in.erase(in.begin(), in.begin() + 2);
        continue;
      }
      length = static_cast<std::size_t>(in[4]) << 8 | in[5];
      start = 7;
    } else if (static_cast<std::uint8_t>(len + lcs) != 0) {
      // A broken length: the chip drops the frame without an ACK.
      std::lock_guard lock(mutex_);
      ++rejected_;
      in.erase(in.begin(), in.begin() + 2);
      continue;
    }
    // The data and its checksum byte must be present; the postamble is left for the next scan to
    // skip.
    if (in.size() < start + length + 1) {
      return;
    }
    const Bytes data(in.begin() + static_cast<std::ptrdiff_t>(start),
                     in.begin() + static_cast<std::ptrdiff_t>(start + length));
    // Accepted only if the data and checksum sum to 0, it is addressed D4 and it carries a command
    // code.
    const bool good = static_cast<std::uint8_t>(sum(in, start, start + length + 1)) == 0 &&
                      !data.empty() && data[0] == kHostToChip && data.size() >= 2;
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start + length + 1));
    if (!good) {
      std::lock_guard lock(mutex_);
      ++rejected_;
      continue;
    }
    // A sleeping chip drops even a good frame, so the host must send it again after a wake-up.
    if (asleep_) {
      continue;  // a sleeping chip neither acknowledges nor answers
    }
    onFrame(data);
  }
}

// Each accepted frame is logged and acknowledged before handling, so the ACK always precedes any
// delay or answer.
void Pn532Emulator::onFrame(const Bytes& data) {
  const std::uint8_t code = data[1];
  const Bytes params(data.begin() + 2, data.end());
  {
    std::lock_guard lock(mutex_);
    Bytes command{code};
    command.insert(command.end(), params.begin(), params.end());
    commands_.push_back(std::move(command));
  }
  writeAll(Bytes(kAck.begin(), kAck.end()));
  const Reply reply = handle(code, params);
  if (!reply.answer) {
    return;
  }
  // If stop comes during the delay, the answer is dropped.
  if (reply.delay.count() > 0 && !sleepFor(reply.delay)) {
    return;
  }
  // An empty reply from handle marks an unknown command; the fixed syntax error frame is sent and
  // kept for NACK.
  if (reply.data.empty()) {
    lastFrame_.assign(kSyntaxError.begin(), kSyntaxError.end());
    writeAll(lastFrame_);
    return;
  }
  sendFrame(reply.data);
}

Pn532Emulator::Reply Pn532Emulator::handle(std::uint8_t code, const Bytes& p) {
  // The response code is the command code plus one, so 02 is answered 03 followed by rest.
  const auto answer = [code](Bytes rest = {}) {
    Bytes out{static_cast<std::uint8_t>(code + 1)};
    out.insert(out.end(), rest.begin(), rest.end());
    return Reply{true, out, {}};
  };
  switch (code) {
    case 0x00:  // Diagnose: the communication line test echoes its parameters
      return answer(!p.empty() && p[0] == 0x00 ? p : Bytes{0x00});
    case 0x02:  // GetFirmwareVersion: PN532, version 1.6
      return answer({0x32, 0x01, 0x06, 0x07});
    case 0x06: {  // ReadRegister
      Bytes values;
      // Addresses are two bytes big-endian; unwritten registers read 00, and a leftover odd byte
      // is ignored.
      for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
        const auto address = static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
        const auto it = std::find_if(registers_.begin(), registers_.end(),
                                     [&](const auto& r) { return r.first == address; });
        values.push_back(it == registers_.end() ? 0x00 : it->second);
      }
      return answer(values);
    }
    case 0x08:  // WriteRegister
      // Triples of address and value; values last until a power-on reset clears registers_.
      for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
        const auto address = static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
        const auto it = std::find_if(registers_.begin(), registers_.end(),
                                     [&](const auto& r) { return r.first == address; });
        if (it == registers_.end()) {
          registers_.emplace_back(address, p[i + 2]);
        } else {
          it->second = p[i + 2];
        }
      }
      return answer();
    case 0x0C:  // ReadGPIO
      return answer({0xFF, 0xFF, 0x00});
    case 0x0E:  // WriteGPIO
    case 0x10:  // SetSerialBaudRate
    case 0x12:  // SetParameters
    case 0x14:  // SAMConfiguration
      return answer();
    case 0x16:  // PowerDown
      return answer({kStatusOk});
    case 0x32:  // RFConfiguration
      // Item 01 switches the field by bit 0, turning off also clears the selection, and item 05
      // takes the retry count from its third value byte.
      if (p.size() >= 2 && p[0] == 0x01) {
        std::lock_guard lock(mutex_);
        field_ = (p[1] & 0x01) != 0;
        if (!field_) {
          selected_ = false;  // without power the tag forgets it was selected
        }
      } else if (p.size() >= 4 && p[0] == 0x05) {
        passiveRetries_ = p[3];
      }
      return answer();
    case 0x4A: {  // InListPassiveTarget, 106 kbps type A only
      std::lock_guard lock(mutex_);
      // Lists the one placed tag, with its ATQA, SAK and UID, only when the request's second byte
      // is 00 and the field is on.
      if (p.size() >= 2 && p[1] == 0x00 && tag_ && field_) {
        selected_ = true;
        Bytes t{0x01,
                0x01,
                target_.atqa[0],
                target_.atqa[1],
                target_.sak,
                static_cast<std::uint8_t>(target_.uid.size())};
        t.insert(t.end(), target_.uid.begin(), target_.uid.end());
        return answer(t);
      }
      // With endless retries the chip keeps looking until the host gives up.
      if (passiveRetries_ == 0xFF) {
        return Reply{false, {}, {}};
      }
      return answer({0x00});
    }
    case 0x60: {  // InAutoPoll
      std::lock_guard lock(mutex_);
      if (tag_ && field_) {
        selected_ = true;
        Bytes t{0x01,
                0x10,
                static_cast<std::uint8_t>(6 + target_.uid.size()),
                0x01,
                target_.atqa[0],
                target_.atqa[1],
                target_.sak,
                static_cast<std::uint8_t>(target_.uid.size())};
        t.insert(t.end(), target_.uid.begin(), target_.uid.end());
        return answer(t);
      }
      return answer({0x00});
    }
    case 0x40:  // InDataExchange
      // Only target number 1 is served; the frame follows that byte.
      if (p.empty() || p[0] != 0x01) {
        return answer({kStatusWrongContext});
      }
      return exchange(Bytes(p.begin() + 1, p.end()), 0x41);
    case 0x42:  // InCommunicateThru
      return exchange(p, 0x43);
    case 0x44:  // InDeselect
    // Clearing the selection stops exchange forwarding frames until the tag is listed again.
    case 0x52:  // InRelease
    {
      std::lock_guard lock(mutex_);
      selected_ = false;
      return answer({kStatusOk});
    }
    case 0x54:  // InSelect
      return answer({kStatusOk});
    default:
      return Reply{true, {}, {}};  // the chip's syntax error frame
  }
}

Pn532Emulator::Reply Pn532Emulator::exchange(const Bytes& frame, std::uint8_t answerCode) {
  // State is checked under the mutex, but the tag is called outside it, so test-thread controls do
  // not wait on a slow tag.
  std::shared_ptr<NFCTag> tag;
  std::chrono::milliseconds silence{0};
  {
    std::lock_guard lock(mutex_);
    // Vanishing is checked before leaving, and both compare the count before this frame is added.
    if (vanishAfter_ && forwarded_ >= *vanishAfter_) {
      vanished_ = true;
      return Reply{false, {}, {}};
    }
    if (leaveAfter_ && forwarded_ >= *leaveAfter_) {
      tag_.reset();
      leaveAfter_.reset();
    }
    // A frame reaches the tag only when a tag is placed, selected and the field is on; forwarded_
    // counts just those frames.
    if (tag_ && selected_ && field_ && !frame.empty()) {
      tag = tag_;
      ++forwarded_;
    }
    silence = fastTimeout_ ? std::chrono::milliseconds{0} : chipTimeout_;
  }
  if (tag) {
    if (auto reply = ask(*tag, frame)) {
      Bytes out{kStatusOk};
      out.insert(out.end(), reply->begin(), reply->end());
      return Reply{true,
                   [&] {
                     Bytes r{answerCode};
                     r.insert(r.end(), out.begin(), out.end());
                     return r;
                   }(),
                   {}};
    }
  }
  // Every undelivered or unanswered frame gives the answer code with status 01, e.g. 43 01, after
  // chipTimeout_ unless fast timeouts are on.
  return Reply{true, {answerCode, kStatusTimeout}, silence};
}

// A two-byte body gives 00 00 FF 03 FD D5 b0 b1 DCS 00, where 03 counts D5 too; lengths over 255
// use FF FF and a two-byte length.
void Pn532Emulator::sendFrame(const Bytes& body) {
  Bytes frame{0x00, 0x00, 0xFF};
  const std::size_t length = body.size() + 1;
  if (length > 0xFF) {
    frame.push_back(0xFF);
    frame.push_back(0xFF);
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    // frame[5] and frame[6] are the two length bytes just pushed, and this byte makes the three
    // sum to 0.
    frame.push_back(static_cast<std::uint8_t>(-(frame[5] + frame[6])));
  } else {
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(static_cast<std::uint8_t>(-static_cast<int>(length)));
  }
  const std::size_t dataStart = frame.size();
  frame.push_back(kChipToHost);
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(
      static_cast<std::uint8_t>(-static_cast<int>(sum(frame, dataStart, frame.size()))));
  frame.push_back(0x00);
  lastFrame_ = frame;
  writeAll(frame);
}

void Pn532Emulator::writeAll(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // EAGAIN is retried at once; any other error ends the write silently, as after hangUp closed
      // the master.
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Waits as the chip would, unless the emulator is stopped meanwhile (then false).
bool Pn532Emulator::sleepFor(std::chrono::milliseconds d) {
  pollfd fd{wakeRead_, POLLIN, 0};
  // True only when the whole wait passes; a readable pipe or a poll error gives false.
  return ::poll(&fd, 1, static_cast<int>(d.count())) == 0;
}

}  // namespace tavrix::testing
