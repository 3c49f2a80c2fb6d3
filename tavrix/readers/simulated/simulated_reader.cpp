/*
 * Forwards each public operation of the simulated reader to a ReaderCore held through a shared
 * pointer, so the core can outlive this object while others hold it. The destructor therefore
 * shuts the core down explicitly instead of relying on its destruction.
 */
#include "tavrix/readers/simulated/simulated_reader.h"

#include <utility>

#include "tavrix/readers/simulated/reader_core.h"

namespace tavrix::sim {

// Impl adds nothing to ReaderCore; it only gives the header a private incomplete type to point at,
// while the core stays in the detail namespace.
struct SimulatedReader::Impl final : detail::ReaderCore {};

SimulatedReader::SimulatedReader() : impl_(std::make_shared<Impl>()) {}

SimulatedReader::~SimulatedReader() {
  // Stops the platform thread and drops held delegates even if scans or tags still keep the core
  // alive, so nothing is delivered after this destructor returns.
  impl_->shutDown();
}

// The polling option is ignored: every scan behaves the same whatever option is passed.
SessionCreation SimulatedReader::createSession(PollingOption /*option: ISO 14443 is all there is*/,
                                               std::shared_ptr<TagReaderSessionDelegate> delegate) {
  return impl_->createSession(std::move(delegate));
}

void SimulatedReader::bringIntoField(std::shared_ptr<NFCTag> tag) {
  impl_->bringIntoField(std::move(tag));
}

void SimulatedReader::takeAway() {
  impl_->takeAway();
}

void SimulatedReader::setNoReader(std::optional<std::string> message) {
  impl_->setNoReader(std::move(message));
}

void SimulatedReader::setNextDetection(Detection detection) {
  impl_->setNextDetection(detection);
}

void SimulatedReader::failNextConnection(ReaderError error) {
  impl_->failNextConnection(std::move(error));
}

void SimulatedReader::failSendAt(std::size_t n, ReaderError error) {
  impl_->failSendAt(n, std::move(error));
}

// Ends every open scan, not just one; only the EndedBy recorded in scanEnds distinguishes this
// from expireTimeLimit.
void SimulatedReader::userCloses() {
  impl_->endOpenScans(EndedBy::USER);
}

void SimulatedReader::expireTimeLimit() {
  impl_->endOpenScans(EndedBy::TIME_LIMIT);
}

std::vector<std::string> SimulatedReader::alertMessages() const {
  return impl_->alertMessages();
}

std::vector<SimulatedReader::ScanEnd> SimulatedReader::scanEnds() const {
  return impl_->scanEnds();
}

std::size_t SimulatedReader::sessionsCreated() const {
  return impl_->sessionsCreated();
}

std::size_t SimulatedReader::sends() const {
  return impl_->sends();
}

std::size_t SimulatedReader::escapedExceptions() const {
  return impl_->escapedExceptions();
}

void SimulatedReader::drain() {
  impl_->drain();
}

}  // namespace tavrix::sim
