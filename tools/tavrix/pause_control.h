#pragma once

#include <atomic>
#include <memory>

#include "tavrix/workflow/pause.h"

namespace tavrix::cli {

// The pauses the kit takes at the end of a run (for a phone user to read the outcome) and
// before a new scan. A terminal user reads the outcome from the tool, so once the tool knows it
// (or the user pressed Ctrl-C) every pause ends at once; until then a pause lasts its time.
// The run itself still goes through all of its final steps.
class PauseControl : public std::enable_shared_from_this<PauseControl> {
 public:
  PauseFunction function();
  // From now on pauses end at once, and so do those under way (within one slice).
  void release() { released_.store(true); }
  bool released() const { return released_.load(); }

 private:
  std::atomic<bool> released_{false};
};

}  // namespace tavrix::cli
