// Objective-C++ only: what the binding's sources share. Nothing here may throw (see
// objc_bridge.h).

#import "TAVRIX.h"

#include <Block.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/objc/objc_bridge.h"
#include "tavrix/values/bytes.h"
#include "tavrix/values/charge_level.h"
#include "tavrix/values/control_progress.h"
#include "tavrix/values/device.h"
#include "tavrix/values/device_info.h"
#include "tavrix/values/device_log.h"
#include "tavrix/values/enums.h"
#include "tavrix/values/parameters.h"
#include "tavrix/values/result.h"

namespace tavrix {
class CommonTask;
}

namespace tavrix::objc {

// An owned reference to an Objective-C object (blocks are copied), for C++ objects that keep
// one; copies share it. Releasing may run on a kit thread, so it drains its own pool.
// A heap copy of `block` owned by the caller (nil stays nil), and its release.
template <class Block>
Block copyBlock(Block block) {
  return block != nil ? Block_copy(block) : block;
}
template <class Block>
void releaseBlock(Block block) {
  if (block != nil) {
    Block_release(block);
  }
}

// Blocks go through the blocks runtime's copy and release: on the GNU runtime a block takes no
// messages.
class Retained {
 public:
  Retained() = default;
  explicit Retained(id object) : object_([object retain]) {}
  template <class Block>
  static Retained block(Block block) {
    return Retained((id)copyBlock(block), true);
  }
  Retained(const Retained& other) : object_(other.object_), block_(other.block_) { retain(); }
  Retained(Retained&& other) noexcept : object_(other.object_), block_(other.block_) {
    other.object_ = nil;
  }
  Retained& operator=(const Retained& other) {
    Retained copy(other);
    swap(copy);
    return *this;
  }
  Retained& operator=(Retained&& other) noexcept {
    swap(other);
    return *this;
  }
  void swap(Retained& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(block_, other.block_);
  }
  ~Retained() {
    if (object_ == nil) {
      return;
    }
    if (block_) {
      Block_release((__bridge const void*)object_);
      return;
    }
    @autoreleasepool {
      [object_ release];
    }
  }
  id get() const { return object_; }

 private:
  Retained(id copiedBlock, bool) : object_(copiedBlock), block_(true) {}
  void retain() {
    if (object_ == nil) {
      return;
    }
    if (block_) {
      Block_copy((__bridge const void*)object_);
    } else {
      [object_ retain];
    }
  }

  id object_ = nil;
  bool block_ = false;
};

// `object` retained and released by the shared pointer (parameters kept by the kit).
std::shared_ptr<void> share(id object);

// The failure channel: reports `failure` to the host's failure handler and gives the throwable.
TAVRIXThrowable* report(const Failure& failure);
// The error a completion block receives for `failure`: a cancellation is not reported to the
// failure handler, everything else is.
NSError* completionError(const Failure& failure);
// An argument failure, reported; for operations that check their arguments themselves.
TAVRIXThrowable* reportBadArgument(NSString* message);
ViolationReporter violationReporter();

// Texts.
NSString* toNS(const std::string& text);
std::string toStd(NSString* text);

// Byte arrays and word lists.
TAVRIXByteArray* toObjc(const Bytes& bytes);
Bytes toKit(TAVRIXByteArray* bytes);
NSArray<TAVRIXUInt*>* toObjc(const Words& words);
// nullopt when an element is not a number.
std::optional<Words> wordsOf(NSArray* words);

// Enumerations.
TAVRIXMet* toObjc(Met v);
TAVRIXCV* toObjc(CV v);
TAVRIXCtrl* toObjc(Ctrl v);
TAVRIXUserType* toObjc(UserType v);
TAVRIXCustomDataConfig* toObjc(CustomDataConfig v);
TAVRIXResult* toObjc(Result v);
Met toKit(TAVRIXMet* v);
CV toKit(TAVRIXCV* v);
Ctrl toKit(TAVRIXCtrl* v);
UserType toKit(TAVRIXUserType* v);
CustomDataConfig toKit(TAVRIXCustomDataConfig* v);
std::optional<UserType> toKitOptional(TAVRIXUserType* v);

// Values.
TAVRIXDevice* toObjc(const Device& v);
TAVRIXDeviceInfo* toObjc(const DeviceInfo& v);
TAVRIXDeviceLog* toObjc(const DeviceLog& v);
TAVRIXChargeLevel* toObjc(const ChargeLevel& v);
TAVRIXControlProgress* toObjc(const ControlProgress& v);
TAVRIXParameters* toObjc(const Parameters& v);
NSArray<TAVRIXDeviceLog*>* toObjc(const std::vector<DeviceLog>& v);
Device toKit(TAVRIXDevice* v);
DeviceInfo toKit(TAVRIXDeviceInfo* v);
DeviceLog toKit(TAVRIXDeviceLog* v);
ChargeLevel toKit(TAVRIXChargeLevel* v);
ControlProgress toKit(TAVRIXControlProgress* v);
Parameters toKit(TAVRIXParameters* v);

// A host tag as a kit tag.
std::shared_ptr<NFCTag> hostTag(id<TAVRIXNFCTag> tag);

// The kit's task behind a task object, as the engine should run it.
std::shared_ptr<const CommonTask> kitTask(TAVRIXCommonTask* task);

// A result with its value as the binding's pair.
template <class T, class Convert>
TAVRIXPair* pairOf(const Outcome<T>& outcome, Convert convert) {
  return [[[TAVRIXPair alloc] initWithFirst:toObjc(outcome.result())
                                     second:outcome.value() ? convert(*outcome.value()) : nil]
      autorelease];
}

}  // namespace tavrix::objc

@interface TAVRIXEnum (Internal)
- (instancetype)initWithName:(NSString*)name ordinal:(int32_t)ordinal;
@end

@interface TAVRIXThrowable (Internal)
// The kind of NSError code the throwable turns into.
- (BOOL)isCancellation;
@end
