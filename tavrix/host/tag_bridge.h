#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "tavrix/taglink/nfc_tag.h"
#include "tavrix/values/bytes.h"

namespace tavrix::host_detail {

// Delivers the answer to one send; called at most once.
using ReplyFunction = std::function<void(Bytes)>;
// Sends one command to the tag connected last and calls the reply exactly once, from whatever
// thread the platform completes on.
using SendFunction = std::function<void(Bytes, ReplyFunction)>;

// The tag a run talks to. It holds no tag of its own: every exchange asks `current` for the send
// function of the tag connected last, so a run started before a reconnection reaches the new
// tag. Without a send function the answer is empty at once.
//
// The run must execute on a serial executor (a strand): the reply is handed over through it. The
// wait for the reply blocks no thread and ends with the run's cancellation (the exchange then
// throws operation_aborted); a reply that comes after that is dropped.
class TagBridge final : public NFCTag {
 public:
  using Source = std::function<std::shared_ptr<const SendFunction>()>;

  explicit TagBridge(Source current) : current_(std::move(current)) {}

  asio::awaitable<Bytes> transceive(Bytes data) override;

 private:
  const Source current_;
};

}  // namespace tavrix::host_detail
