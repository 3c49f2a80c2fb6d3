#include "tavrix/readers/simulated/reader_core.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tavrix::sim::detail {
namespace {

using Errors = SimulatedReader::Errors;

ReaderError error(std::int32_t code, std::string message) {
  return {code, std::move(message)};
}

}  // namespace

// One scan. Its fields are guarded by the core's mutex.
class SimSession final : public TagReaderSession, public std::enable_shared_from_this<SimSession> {
 public:
  using EndedBy = ReaderCore::EndedBy;

  enum class State {
    CREATED,
    SEARCHING,  // begun, no tag connected yet: reports what comes into the field
    CONNECTED,  // holds a tag; a real reader stops polling then
    ENDED,
  };

  SimSession(std::shared_ptr<ReaderCore> core, std::shared_ptr<TagReaderSessionDelegate> delegate)
      : core_(std::move(core)), delegate_(std::move(delegate)) {}

  void setAlertMessage(std::string text) override {
    std::lock_guard lock(core_->mutex_);
    // Only texts set while the scan is open are recorded: an ended scan has closed its sheet, so
    // a later text is never shown, and tests should see what the user saw.
    if (state_ != State::ENDED) {
      core_->alertMessages_.push_back(std::move(text));
    }
  }

  void beginSession() override {
    ReaderCore::Outbox out;
    std::lock_guard lock(core_->mutex_);
    if (state_ != State::CREATED) {
      return;
    }
    state_ = State::SEARCHING;
    if (delegate_) {
      out.push_back([self = shared_from_this(), delegate = delegate_] {
        delegate->tagReaderSessionDidBecomeActive(*self);
      });
    }
    if (core_->fieldTag_) {
      core_->reportDetection(shared_from_this(), out);
    }
    core_->post(out);
  }

  void invalidateSession() override { end(EndedBy::OWNER, std::nullopt); }

  void invalidateSessionWithErrorMessage(std::string errorMessage) override {
    end(EndedBy::OWNER, std::move(errorMessage));
  }

  void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override {
    ReaderCore::Outbox out;
    std::lock_guard lock(core_->mutex_);
    // Decided when the platform gets to it, as on a real reader: the tag may leave or the scan
    // end in between.
    out.push_back(
        [self = shared_from_this(), tag = std::move(tag), completion = std::move(completion)] {
          std::optional<ReaderError> failure;
          {
            std::lock_guard inner(self->core_->mutex_);
            failure = self->connectLocked(tag);
          }
          if (completion) {
            completion(std::move(failure));
          }
        });
    core_->post(out);
  }

  // Callers hold the core's mutex.
  void endLocked(EndedBy by, std::optional<std::string> errorMessage, ReaderCore::Outbox& out) {
    if (state_ == State::ENDED) {
      return;
    }
    state_ = State::ENDED;
    std::optional<ReaderError> reported;
    switch (by) {
      case EndedBy::USER:
        reported = error(Errors::USER_CANCELED, "Session invalidated by user");
        break;
      case EndedBy::TIME_LIMIT:
        reported = error(Errors::TIME_LIMIT, "Session timeout");
        break;
      case EndedBy::OWNER:
        // A plain invalidate is reported without an error; one with a message carries it.
        if (errorMessage) {
          reported = error(Errors::ENDED_WITH_MESSAGE, *errorMessage);
        }
        break;
    }
    core_->scanEnds_.push_back({by, std::move(errorMessage)});
    // Compared by owner, without locking: a scan locked here could be the last reference to it
    // and die under the core's mutex.
    const std::weak_ptr<SimSession> me = weak_from_this();
    std::erase_if(core_->openSessions_, [&me](const std::weak_ptr<SimSession>& w) {
      return w.expired() || (!w.owner_before(me) && !me.owner_before(w));
    });
    // The end report is the last call the delegate gets; the scan lets go of it with that report,
    // which breaks the loop of an owner that holds its scan and is held by its delegate.
    if (delegate_) {
      out.push_back([self = shared_from_this(), delegate = std::move(delegate_),
                     reported = std::move(reported)] {
        delegate->tagReaderSessionDidInvalidateWithError(*self, reported);
      });
    }
  }

  std::optional<ReaderError> connectLocked(const std::shared_ptr<DetectedTag>& tag);

  const std::shared_ptr<ReaderCore> core_;
  std::shared_ptr<TagReaderSessionDelegate> delegate_;
  State state_ = State::CREATED;

 private:
  void end(EndedBy by, std::optional<std::string> errorMessage) {
    ReaderCore::Outbox out;
    std::lock_guard lock(core_->mutex_);
    endLocked(by, std::move(errorMessage), out);
    core_->post(out);
  }
};

// An object a scan reported: the tag in the field, a stray second tag, or something that is no tag.
class SimTag final : public DetectedTag, public std::enable_shared_from_this<SimTag> {
 public:
  struct Kind {
    bool isTag;
    bool isMiFare;
  };

  SimTag(std::shared_ptr<ReaderCore> core, const std::shared_ptr<SimSession>& session,
         std::shared_ptr<NFCTag> tag, Kind kind)
      : core_(std::move(core)),
        session_(session),
        tag_(std::move(tag)),
        generation_(core_->fieldGeneration_),
        kind_(kind) {}

  bool conformsToNFCTag() const override { return kind_.isTag; }
  bool conformsToMiFareTag() const override { return kind_.isTag && kind_.isMiFare; }

  void sendMiFareCommand(DataRef command, SendCompletion completion) override {
    ReaderCore::Outbox out;
    std::lock_guard lock(core_->mutex_);
    // The scripted failure is bound to the send's number when it is made; whether the tag is
    // still there is decided when the platform gets to it.
    const std::size_t n = ++core_->sends_;
    std::optional<ReaderError> scripted;
    if (const auto it = core_->sendFailures_.find(n); it != core_->sendFailures_.end()) {
      scripted = std::move(it->second);
      core_->sendFailures_.erase(it);
    }
    out.push_back([self = shared_from_this(), command = std::move(command),
                   completion = std::move(completion), scripted = std::move(scripted)] {
      self->deliver(command, scripted, completion);
    });
    core_->post(out);
  }

  // Callers hold the core's mutex.
  bool inFieldLocked() const { return core_->fieldGeneration_ == generation_; }
  const std::weak_ptr<SimSession>& session() const { return session_; }
  bool connected_ = false;  // guarded by the core's mutex

 private:
  std::optional<ReaderError> sendCheckLocked() const {
    if (!conformsToMiFareTag()) {
      return error(Errors::NOT_SUPPORTED, "Tag does not take MIFARE commands");
    }
    const auto session = session_.lock();
    if (!connected_ || !session) {
      return error(Errors::NOT_CONNECTED, "Tag is not connected");
    }
    if (session->state_ == SimSession::State::ENDED) {
      // A reader loses its tag when its scan ends.
      return error(Errors::SESSION_ENDED, "Session invalidated");
    }
    if (!inFieldLocked()) {
      return error(Errors::TAG_LOST, "Tag connection lost");
    }
    return std::nullopt;
  }

  void deliver(const DataRef& command, std::optional<ReaderError> failure,
               const SendCompletion& completion) const {
    if (!failure) {
      std::lock_guard lock(core_->mutex_);
      failure = sendCheckLocked();
    }
    std::optional<Bytes> answer;
    if (!failure) {
      answer = exchange(command);
      if (!answer) {
        failure = error(Errors::TAG_LOST, "Tag response error");
      }
    }
    if (!completion) {
      return;
    }
    if (failure) {
      completion(nullptr, std::move(failure));
    } else {
      completion(PlatformData::dataWithBytes(answer->data(), answer->size()), std::nullopt);
    }
  }

  // Runs the tag's exchange to its end right here, on the platform thread.
  std::optional<Bytes> exchange(const DataRef& command) const {
    Bytes data;
    if (command && command->length() > 0) {
      data.assign(command->bytes(), command->bytes() + command->length());
    }
    std::optional<Bytes> answer;
    try {
      // The reader's own context, not one per exchange: a tag that answers from another thread
      // may still be inside its post when the exchange ends here.
      asio::io_context& ctx = core_->exchanges_;
      ctx.restart();
      asio::co_spawn(ctx, tag_->transceive(std::move(data)),
                     [&answer](const std::exception_ptr& e, Bytes result) {
                       if (!e) {
                         answer = std::move(result);
                       }
                     });
      ctx.run();
    } catch (...) {
      answer.reset();
    }
    // No answer at all (the exchange threw or waited on something outside this context): the
    // radio got nothing back.
    return answer;
  }

  const std::shared_ptr<ReaderCore> core_;
  const std::weak_ptr<SimSession> session_;
  const std::shared_ptr<NFCTag> tag_;  // nullptr unless it is the tag in the field
  const std::uint64_t generation_;
  const Kind kind_;
};

std::optional<ReaderError> SimSession::connectLocked(const std::shared_ptr<DetectedTag>& tag) {
  if (core_->nextConnectionError_) {
    return std::exchange(core_->nextConnectionError_, std::nullopt);
  }
  if (state_ == State::ENDED) {
    return error(Errors::SESSION_ENDED, "Session invalidated");
  }
  const auto simTag = std::dynamic_pointer_cast<SimTag>(tag);
  if (!simTag || simTag->session().lock().get() != this || !simTag->conformsToNFCTag()) {
    return error(Errors::NOT_SUPPORTED, "Not a tag this session reported");
  }
  if (!simTag->inFieldLocked()) {
    return error(Errors::TAG_LOST, "Tag connection lost");
  }
  simTag->connected_ = true;
  state_ = State::CONNECTED;
  return std::nullopt;
}

SessionCreation ReaderCore::createSession(std::shared_ptr<TagReaderSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  if (noReader_) {
    return {nullptr, *noReader_};
  }
  if (!delegate) {
    return {nullptr, "A session needs a delegate"};
  }
  auto session = std::make_shared<SimSession>(shared_from_this(), std::move(delegate));
  ++sessionsCreated_;
  std::erase_if(openSessions_, [](const std::weak_ptr<SimSession>& w) { return w.expired(); });
  openSessions_.push_back(session);
  return {std::move(session), {}};
}

void ReaderCore::reportDetection(const std::shared_ptr<SimSession>& session, Outbox& out) {
  const auto self = shared_from_this();
  std::vector<std::shared_ptr<DetectedTag>> tags;
  switch (std::exchange(nextDetection_, Detection::NORMAL)) {
    case Detection::NORMAL:
      tags.push_back(std::make_shared<SimTag>(self, session, fieldTag_, SimTag::Kind{true, true}));
      break;
    case Detection::TWO_TAGS:
      tags.push_back(std::make_shared<SimTag>(self, session, fieldTag_, SimTag::Kind{true, true}));
      tags.push_back(std::make_shared<SimTag>(self, session, nullptr, SimTag::Kind{true, false}));
      break;
    case Detection::EMPTY:
      break;
    case Detection::NON_TAG:
      tags.push_back(std::make_shared<SimTag>(self, session, nullptr, SimTag::Kind{false, false}));
      break;
    case Detection::NON_MIFARE:
      tags.push_back(std::make_shared<SimTag>(self, session, fieldTag_, SimTag::Kind{true, false}));
      break;
  }
  out.push_back([session, tags = std::move(tags)] {
    std::shared_ptr<TagReaderSessionDelegate> delegate;
    {
      std::lock_guard lock(session->core_->mutex_);
      // An ended scan reports nothing more, even what it saw before it ended.
      if (session->state_ != SimSession::State::ENDED) {
        delegate = session->delegate_;
      }
    }
    if (delegate) {
      delegate->tagReaderSessionDidDetectTags(*session, tags);
    }
  });
}

void ReaderCore::bringIntoField(std::shared_ptr<NFCTag> tag) {
  std::vector<std::shared_ptr<SimSession>> held;  // released after the lock
  Outbox out;
  std::lock_guard lock(mutex_);
  std::swap(fieldTag_, tag);  // the tag that leaves goes after the lock, with `tag`
  ++fieldGeneration_;
  if (!fieldTag_) {
    return;
  }
  for (const auto& w : openSessions_) {
    if (auto s = w.lock()) {
      held.push_back(std::move(s));
    }
  }
  for (const auto& s : held) {
    if (s->state_ == SimSession::State::SEARCHING) {
      reportDetection(s, out);
    }
  }
  post(out);
}

void ReaderCore::takeAway() {
  std::shared_ptr<NFCTag> leaving;  // released after the lock
  std::lock_guard lock(mutex_);
  leaving = std::move(fieldTag_);
  fieldTag_.reset();
  ++fieldGeneration_;
}

void ReaderCore::setNoReader(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  noReader_ = std::move(message);
}

void ReaderCore::setNextDetection(Detection detection) {
  std::lock_guard lock(mutex_);
  nextDetection_ = detection;
}

void ReaderCore::failNextConnection(ReaderError error) {
  std::lock_guard lock(mutex_);
  nextConnectionError_ = std::move(error);
}

void ReaderCore::failSendAt(std::size_t n, ReaderError error) {
  std::lock_guard lock(mutex_);
  sendFailures_.insert_or_assign(n, std::move(error));
}

void ReaderCore::endOpenScans(EndedBy by) {
  std::vector<std::shared_ptr<SimSession>> held;  // released after the lock
  Outbox out;
  std::lock_guard lock(mutex_);
  for (const auto& w : openSessions_) {
    if (auto s = w.lock()) {
      held.push_back(std::move(s));
    }
  }
  for (const auto& s : held) {
    s->endLocked(by, std::nullopt, out);
  }
  post(out);
}

std::vector<std::string> ReaderCore::alertMessages() const {
  std::lock_guard lock(mutex_);
  return alertMessages_;
}

std::vector<ReaderCore::ScanEnd> ReaderCore::scanEnds() const {
  std::lock_guard lock(mutex_);
  return scanEnds_;
}

std::size_t ReaderCore::sessionsCreated() const {
  std::lock_guard lock(mutex_);
  return sessionsCreated_;
}

std::size_t ReaderCore::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

void ReaderCore::shutDown() {
  thread_.stop();
  std::vector<std::shared_ptr<SimSession>> held;                    // released after the lock
  std::vector<std::shared_ptr<TagReaderSessionDelegate>> released;  // likewise
  std::lock_guard lock(mutex_);
  for (const auto& w : openSessions_) {
    if (auto s = w.lock()) {
      released.push_back(std::move(s->delegate_));
      held.push_back(std::move(s));
    }
  }
}

}  // namespace tavrix::sim::detail
