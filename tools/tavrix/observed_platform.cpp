/*
 * Wraps a reader platform so that an observer hears about each raw tag exchange, each sheet text,
 * each end of a scan and each failed session creation, while every call still passes through to
 * the wrapped platform. createSession wraps the caller's delegate before asking the inner platform
 * for a session. It then wraps the returned session and attaches it to that delegate, so delegate
 * callbacks carry the wrapping session instead of the platform's own. Detected tags are wrapped on
 * their way to the outer delegate and unwrapped again when they come back through connectToTag.
 */
#include "tools/tavrix/observed_platform.h"

#include <utility>
#include <vector>

namespace tavrix::cli {
namespace {

class ObservedTag final : public DetectedTag {
 public:
  ObservedTag(std::shared_ptr<DetectedTag> inner, std::shared_ptr<PlatformObserver> observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {}

  bool conformsToNFCTag() const override { return inner_->conformsToNFCTag(); }
  bool conformsToMiFareTag() const override { return inner_->conformsToMiFareTag(); }

  void sendMiFareCommand(DataRef command, SendCompletion completion) override {
    // The command bytes are copied before the command is moved into the inner call. A null command
    // is reported as empty bytes.
    const Bytes sent =
        command ? Bytes(command->bytes(), command->bytes() + command->length()) : Bytes{};
    inner_->sendMiFareCommand(
        std::move(command), [observer = observer_, sent, completion = std::move(completion)](
                                DataRef answer, std::optional<ReaderError> error) {
          // A null or zero-length answer is reported as empty bytes. The observer hears the
          // exchange before the caller's completion runs.
          const Bytes received = answer && answer->length() > 0
                                     ? Bytes(answer->bytes(), answer->bytes() + answer->length())
                                     : Bytes{};
          observer->exchanged(sent, received, error);
          completion(std::move(answer), std::move(error));
        });
  }

  const std::shared_ptr<DetectedTag>& inner() const { return inner_; }

 private:
  const std::shared_ptr<DetectedTag> inner_;
  const std::shared_ptr<PlatformObserver> observer_;
};

class ObservedSession final : public TagReaderSession {
 public:
  ObservedSession(std::shared_ptr<TagReaderSession> inner,
                  std::shared_ptr<PlatformObserver> observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {}

  void setAlertMessage(std::string text) override {
    observer_->sheetText(text);
    inner_->setAlertMessage(std::move(text));
  }
  void beginSession() override { inner_->beginSession(); }
  void invalidateSession() override {
    observer_->scanClosed(std::nullopt);
    inner_->invalidateSession();
  }
  void invalidateSessionWithErrorMessage(std::string errorMessage) override {
    observer_->scanClosed(errorMessage);
    inner_->invalidateSessionWithErrorMessage(std::move(errorMessage));
  }
  void connectToTag(std::shared_ptr<DetectedTag> tag, ConnectCompletion completion) override {
    // The owner only knows the tags we handed it; the platform only knows its own.
    if (const auto observed = std::dynamic_pointer_cast<ObservedTag>(tag)) {
      tag = observed->inner();
    }
    inner_->connectToTag(std::move(tag), std::move(completion));
  }

 private:
  const std::shared_ptr<TagReaderSession> inner_;
  const std::shared_ptr<PlatformObserver> observer_;
};

class ObservedDelegate final : public TagReaderSessionDelegate {
 public:
  ObservedDelegate(std::shared_ptr<TagReaderSessionDelegate> outer,
                   std::shared_ptr<PlatformObserver> observer)
      : outer_(std::move(outer)), observer_(std::move(observer)) {}

  void attach(const std::shared_ptr<TagReaderSession>& session) {
    std::lock_guard lock(mutex_);
    session_ = session;
  }

  // The platform's session argument is ignored, and the outer delegate gets the attached wrapping
  // session instead. The callback is dropped if no session is attached yet or the attached one has
  // already been destroyed.
  void tagReaderSessionDidBecomeActive(TagReaderSession& /*session*/) override {
    if (const auto s = session()) {
      outer_->tagReaderSessionDidBecomeActive(*s);
    }
  }
  void tagReaderSessionDidInvalidateWithError(TagReaderSession& /*session*/,
                                              std::optional<ReaderError> error) override {
    if (const auto s = session()) {
      outer_->tagReaderSessionDidInvalidateWithError(*s, std::move(error));
    }
  }
  void tagReaderSessionDidDetectTags(TagReaderSession& /*session*/,
                                     std::vector<std::shared_ptr<DetectedTag>> tags) override {
    const auto s = session();
    if (!s) {
      return;
    }
    // Null tags are passed on unwrapped. Every other tag is replaced in place, so the outer
    // delegate only ever sees ObservedTag objects.
    for (auto& tag : tags) {
      if (tag) {
        tag = std::make_shared<ObservedTag>(std::move(tag), observer_);
      }
    }
    outer_->tagReaderSessionDidDetectTags(*s, std::move(tags));
  }

 private:
  std::shared_ptr<TagReaderSession> session() {
    std::lock_guard lock(mutex_);
    return session_.lock();
  }

  const std::shared_ptr<TagReaderSessionDelegate> outer_;
  const std::shared_ptr<PlatformObserver> observer_;
  std::mutex mutex_;
  // This is weak so the delegate does not keep the session alive by itself. ObservedPlatform's
  // lastSession_ is what holds it.
  std::weak_ptr<TagReaderSession> session_;
};

}  // namespace

ObservedPlatform::ObservedPlatform(std::shared_ptr<ReaderPlatform> inner,
                                   std::shared_ptr<PlatformObserver> observer)
    : inner_(std::move(inner)), observer_(std::move(observer)) {}

SessionCreation ObservedPlatform::createSession(
    PollingOption option, std::shared_ptr<TagReaderSessionDelegate> delegate) {
  auto observedDelegate = std::make_shared<ObservedDelegate>(std::move(delegate), observer_);
  // The wrapped delegate reaches the inner platform before the wrapping session exists. Any
  // callback that arrives before attach is dropped by ObservedDelegate.
  SessionCreation created = inner_->createSession(option, observedDelegate);
  if (!created.session) {
    // On failure, the inner result, error included, is returned to the caller unchanged.
    observer_->noReader(created.error);
    return created;
  }
  auto session = std::make_shared<ObservedSession>(std::move(created.session), observer_);
  observedDelegate->attach(session);
  {
    std::lock_guard lock(mutex_);
    // Each new session replaces the previous one here, so the platform keeps only the latest
    // session alive.
    lastSession_ = session;
  }
  return {std::move(session), std::move(created.error)};
}

}  // namespace tavrix::cli
