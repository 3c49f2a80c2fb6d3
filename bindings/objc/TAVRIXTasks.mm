#import "TAVRIXInternal.h"

#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"

#include <mutex>
#include <unordered_map>

using namespace tavrix;
using namespace tavrix::objc;

namespace {

using TaskRef = std::shared_ptr<const CommonTask>;

// Wraps a host block into a kit callback. The block is called on the engine's thread, inside a
// pool of its own.
ControlTask::ChargeCallback chargeOf(TAVRIXChargeCallback block) {
  if (block == nil) {
    return {};
  }
  return [held = Retained::block(block)](Result r, std::optional<ChargeLevel> level) {
    @autoreleasepool {
      ((TAVRIXChargeCallback)held.get())(toObjc(r), level ? toObjc(*level) : nil);
    }
  };
}

ControlTask::ControlCallback controlOf(TAVRIXControlCallback block) {
  if (block == nil) {
    return {};
  }
  return [held = Retained::block(block)](Result r, std::optional<ControlProgress> progress) {
    @autoreleasepool {
      ((TAVRIXControlCallback)held.get())(toObjc(r), progress ? toObjc(*progress) : nil);
    }
  };
}

ResultCallback resultOf(TAVRIXResultCallback block) {
  if (block == nil) {
    return {};
  }
  return [held = Retained::block(block)](Result r) {
    @autoreleasepool {
      ((TAVRIXResultCallback)held.get())(toObjc(r));
    }
  };
}

LogCallback logOf(TAVRIXLogCallback block) {
  if (block == nil) {
    return {};
  }
  return [held = Retained::block(block)](Result r, std::optional<std::vector<DeviceLog>> log) {
    @autoreleasepool {
      ((TAVRIXLogCallback)held.get())(toObjc(r), log ? toObjc(*log) : nil);
    }
  };
}

WordsCallback wordsCallbackOf(TAVRIXWordsCallback block) {
  if (block == nil) {
    return {};
  }
  return [held = Retained::block(block)](Result r, std::optional<Words> words) {
    @autoreleasepool {
      ((TAVRIXWordsCallback)held.get())(toObjc(r), words ? toObjc(*words) : nil);
    }
  };
}

// The kit callback of every host block a live task holds. Tasks compare their callbacks by
// identity; with one kit callback per block, two tasks built from the same block are equal and
// hash alike, as the host expects. A block is known by the pointer the blocks runtime gives for
// it: a heap or global block is its own copy, a stack block is copied anew each time.
template <class Callback>
class SharedCallbacks {
 public:
  static SharedCallbacks& instance() {
    static auto* shared = new SharedCallbacks;  // outlives every task, also at exit
    return *shared;
  }

  // The kit callback of the copied block `block` (nil: none), made with `wrap` the first time.
  template <class Block, class Wrap>
  Callback acquire(Block block, Wrap wrap) {
    if (block == nil) {
      return {};
    }
    std::lock_guard lock(mutex_);
    Entry& e = entries_[(__bridge const void*)block];
    if (e.holders++ == 0) {
      e.callback = wrap(block);
    }
    return e.callback;
  }

  // A task holding `block` is gone.
  void release(const void* block) {
    if (block == nullptr) {
      return;
    }
    Callback last;  // destroyed outside the lock: it releases the block
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(block);
    if (it != entries_.end() && --it->second.holders == 0) {
      last = std::move(it->second.callback);
      entries_.erase(it);
    }
  }

 private:
  struct Entry {
    Callback callback;
    std::size_t holders = 0;
  };
  std::mutex mutex_;
  std::unordered_map<const void*, Entry> entries_;
};

// A task's block: copied, with its shared kit callback; `release` undoes both.
template <class Callback, class Block, class Wrap>
Callback holdBlock(Block& ivar, Block given, Wrap wrap) {
  ivar = tavrix::objc::copyBlock(given);
  return SharedCallbacks<Callback>::instance().acquire(ivar, wrap);
}
template <class Callback, class Block>
void releaseHeldBlock(Block& ivar) {
  if (ivar != nil) {
    SharedCallbacks<Callback>::instance().release((__bridge const void*)ivar);
    Block_release(ivar);
    ivar = nil;
  }
}

// A task made by the host from TAVRIXCommonTask directly: the engine sees its credentials and
// its onSelectError, and does not run it.
class HostTask final : public CommonTask {
 public:
  HostTask(TAVRIXCommonTask* task, std::string password, std::optional<UserType> userType)
      : task_(task), password_(std::move(password)), userType_(userType) {}

  const std::string& password() const override { return password_; }
  std::optional<UserType> userType() const override { return userType_; }
  void onSelectError() const override {
    @autoreleasepool {
      [(TAVRIXCommonTask*)task_.get() onSelectError];
    }
  }

 private:
  Retained task_;
  std::string password_;
  std::optional<UserType> userType_;
};

}  // namespace

@interface TAVRIXCommonTask (Core)
- (instancetype)initWithCore:(TaskRef)core;
- (const CommonTask*)kitCore;
- (TaskRef)kitCoreRef;
@end

@implementation TAVRIXCommonTask

- (instancetype)initWithCore:(TaskRef)core {
  if ((self = [super init])) {
    _core = new TaskRef(std::move(core));
  }
  return self;
}

- (void)dealloc {
  delete static_cast<TaskRef*>(_core);
  [super dealloc];
}

- (const CommonTask*)kitCore {
  return _core != nullptr ? static_cast<TaskRef*>(_core)->get() : nullptr;
}

- (TaskRef)kitCoreRef {
  return _core != nullptr ? *static_cast<TaskRef*>(_core) : nullptr;
}

- (NSString*)password {
  const CommonTask* core = [self kitCore];
  return core != nullptr ? toNS(core->password()) : @"";
}

- (TAVRIXUserType*)userType {
  const CommonTask* core = [self kitCore];
  if (core == nullptr) {
    return nil;
  }
  const std::optional<UserType> type = core->userType();
  return type ? toObjc(*type) : nil;
}

- (void)onSelectError {
  if (const CommonTask* core = [self kitCore]) {
    core->onSelectError();
  }
}

- (BOOL)isEqual:(id)object {
  if (object == self) {
    return YES;
  }
  if (![object isKindOfClass:[TAVRIXCommonTask class]]) {
    return NO;
  }
  const CommonTask* mine = [self kitCore];
  const CommonTask* theirs = [(TAVRIXCommonTask*)object kitCore];
  return mine != nullptr && theirs != nullptr && *mine == *theirs;
}

- (NSUInteger)hash {
  const CommonTask* core = [self kitCore];
  return core != nullptr ? static_cast<NSUInteger>(static_cast<std::uint32_t>(core->hashCode()))
                         : [super hash];
}

- (NSString*)description {
  const CommonTask* core = [self kitCore];
  return core != nullptr ? toNS(core->toString()) : [super description];
}

@end

namespace {

// A copy of `core` with other credentials, for whichever of the kinds it is.
template <class... Kinds>
TaskRef withCredentials(const CommonTask& core, const std::string& password,
                        std::optional<UserType> type) {
  TaskRef copy;
  (void)((copy = [&]() -> TaskRef {
           const auto* t = dynamic_cast<const Kinds*>(&core);
           return t != nullptr
                      ? std::make_shared<const Kinds>(t->withPassword(password).withUserType(type))
                      : nullptr;
         }()) ||
         ...);
  return copy;
}

}  // namespace

namespace tavrix::objc {

std::shared_ptr<const CommonTask> kitTask(TAVRIXCommonTask* task) {
  if (task == nil) {
    return nullptr;
  }
  const CommonTask* core = [task kitCore];
  if (core == nullptr) {
    return std::make_shared<const HostTask>(task, toStd(task.password),
                                            toKitOptional(task.userType));
  }
  // A host subclass of a kind may answer password and userType differently from its fields.
  const std::string password = toStd(task.password);
  const std::optional<UserType> type = toKitOptional(task.userType);
  if (password == core->password() && type == core->userType()) {
    return [task kitCoreRef];
  }
  if (auto copy = withCredentials<ControlTask, SetKeyTask, SetParametersTask, GetLogTask,
                                  GetVersionTask, CallFunctionTask>(*core, password, type)) {
    return copy;
  }
  return [task kitCoreRef];
}

}  // namespace tavrix::objc

// ---------------------------------------------------------------------------------------------
// The six kinds. Each init checks its arguments, holds its blocks (their kit callbacks shared by
// every task holding the same block) and builds the kit's task; each copy is an init.

template <class Task>
static const Task& coreOf(TAVRIXCommonTask* task) {
  return *static_cast<const Task*>([task kitCore]);
}

// Gives up an init whose arguments are missing: reported, and no object.
static id refuse(id object, NSString* message) {
  reportBadArgument(message);
  [object release];
  return nil;
}

@implementation TAVRIXControlTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            ctrl:(TAVRIXCtrl*)ctrl
                  ignoreProgress:(BOOL)ignoreProgress
                  chargeCallback:(TAVRIXChargeCallback)chargeCallback
                 controlCallback:(TAVRIXControlCallback)controlCallback {
  if (password == nil || ctrl == nil) {
    return refuse(self, @"A control task needs a password and a ctrl");
  }
  auto charge = holdBlock<ControlTask::ChargeCallback>(_chargeCallback, chargeCallback, chargeOf);
  auto control =
      holdBlock<ControlTask::ControlCallback>(_controlCallback, controlCallback, controlOf);
  return [super initWithCore:std::make_shared<const ControlTask>(
                                 toStd(password), toKitOptional(userType), toKit(ctrl),
                                 ignoreProgress != NO, std::move(charge), std::move(control))];
}

- (TAVRIXControlTask*)doCopyPassword:(NSString*)password
                            userType:(TAVRIXUserType*)userType
                                ctrl:(TAVRIXCtrl*)ctrl
                      ignoreProgress:(BOOL)ignoreProgress
                      chargeCallback:(TAVRIXChargeCallback)chargeCallback
                     controlCallback:(TAVRIXControlCallback)controlCallback {
  return [[[TAVRIXControlTask alloc] initWithPassword:password
                                             userType:userType
                                                 ctrl:ctrl
                                       ignoreProgress:ignoreProgress
                                       chargeCallback:chargeCallback
                                      controlCallback:controlCallback] autorelease];
}

- (void)dealloc {
  releaseHeldBlock<ControlTask::ChargeCallback>(_chargeCallback);
  releaseHeldBlock<ControlTask::ControlCallback>(_controlCallback);
  [super dealloc];
}

- (TAVRIXCtrl*)ctrl {
  return toObjc(coreOf<ControlTask>(self).ctrl());
}
- (BOOL)ignoreProgress {
  return coreOf<ControlTask>(self).ignoreProgress() ? YES : NO;
}
- (TAVRIXChargeCallback)chargeCallback {
  return _chargeCallback;
}
- (TAVRIXControlCallback)controlCallback {
  return _controlCallback;
}

@end

@implementation TAVRIXSetKeyTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            sKey:(NSString*)sKey
                        callback:(TAVRIXResultCallback)callback {
  if (password == nil || sKey == nil) {
    return refuse(self, @"A key task needs a password and an sKey");
  }
  auto kit = holdBlock<ResultCallback>(_callback, callback, resultOf);
  return [super
      initWithCore:std::make_shared<const SetKeyTask>(toStd(password), toKitOptional(userType),
                                                      toStd(sKey), std::move(kit))];
}

- (TAVRIXSetKeyTask*)doCopyPassword:(NSString*)password
                           userType:(TAVRIXUserType*)userType
                               sKey:(NSString*)sKey
                           callback:(TAVRIXResultCallback)callback {
  return [[[TAVRIXSetKeyTask alloc] initWithPassword:password
                                            userType:userType
                                                sKey:sKey
                                            callback:callback] autorelease];
}

- (void)dealloc {
  releaseHeldBlock<ResultCallback>(_callback);
  [super dealloc];
}

- (NSString*)sKey {
  return toNS(coreOf<SetKeyTask>(self).sKey());
}
- (TAVRIXResultCallback)callback {
  return _callback;
}

@end

@implementation TAVRIXSetParametersTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                      parameters:(TAVRIXParameters*)parameters
                        callback:(TAVRIXResultCallback)callback {
  if (password == nil || parameters == nil) {
    return refuse(self, @"A parameters task needs a password and parameters");
  }
  _parameters = [parameters retain];
  auto kit = holdBlock<ResultCallback>(_callback, callback, resultOf);
  return [super initWithCore:std::make_shared<const SetParametersTask>(
                                 toStd(password), toKitOptional(userType), toKit(parameters),
                                 std::move(kit))];
}

- (TAVRIXSetParametersTask*)doCopyPassword:(NSString*)password
                                  userType:(TAVRIXUserType*)userType
                                parameters:(TAVRIXParameters*)parameters
                                  callback:(TAVRIXResultCallback)callback {
  return [[[TAVRIXSetParametersTask alloc] initWithPassword:password
                                                   userType:userType
                                                 parameters:parameters
                                                   callback:callback] autorelease];
}

- (void)dealloc {
  [_parameters release];
  releaseHeldBlock<ResultCallback>(_callback);
  [super dealloc];
}

- (TAVRIXParameters*)parameters {
  return _parameters;
}
- (TAVRIXResultCallback)callback {
  return _callback;
}

@end

@implementation TAVRIXGetLogTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                        callback:(TAVRIXLogCallback)callback {
  if (password == nil) {
    return refuse(self, @"A task needs a password");
  }
  auto kit = holdBlock<LogCallback>(_callback, callback, logOf);
  return [super initWithCore:std::make_shared<const GetLogTask>(
                                 toStd(password), toKitOptional(userType), std::move(kit))];
}

- (TAVRIXGetLogTask*)doCopyPassword:(NSString*)password
                           userType:(TAVRIXUserType*)userType
                           callback:(TAVRIXLogCallback)callback {
  return [[[TAVRIXGetLogTask alloc] initWithPassword:password userType:userType
                                            callback:callback] autorelease];
}

- (void)dealloc {
  releaseHeldBlock<LogCallback>(_callback);
  [super dealloc];
}

- (TAVRIXLogCallback)callback {
  return _callback;
}

@end

@implementation TAVRIXGetVersionTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                        callback:(TAVRIXWordsCallback)callback {
  if (password == nil) {
    return refuse(self, @"A task needs a password");
  }
  auto kit = holdBlock<WordsCallback>(_callback, callback, wordsCallbackOf);
  return [super initWithCore:std::make_shared<const GetVersionTask>(
                                 toStd(password), toKitOptional(userType), std::move(kit))];
}

- (TAVRIXGetVersionTask*)doCopyPassword:(NSString*)password
                               userType:(TAVRIXUserType*)userType
                               callback:(TAVRIXWordsCallback)callback {
  return [[[TAVRIXGetVersionTask alloc] initWithPassword:password
                                                userType:userType
                                                callback:callback] autorelease];
}

- (void)dealloc {
  releaseHeldBlock<WordsCallback>(_callback);
  [super dealloc];
}

- (TAVRIXWordsCallback)callback {
  return _callback;
}

@end

@implementation TAVRIXCallFunctionTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            data:(NSArray<TAVRIXUInt*>*)data
                           index:(uint8_t)index
                        callback:(TAVRIXWordsCallback)callback {
  std::optional<Words> words = tavrix::objc::wordsOf(data);
  if (password == nil || !words) {
    return refuse(self, @"A function task needs a password and a list of numbers as data");
  }
  _data = [toObjc(*words) retain];
  auto kit = holdBlock<WordsCallback>(_callback, callback, wordsCallbackOf);
  return [super
      initWithCore:std::make_shared<const CallFunctionTask>(
                       toStd(password), toKitOptional(userType), *words, index, std::move(kit))];
}

- (TAVRIXCallFunctionTask*)doCopyPassword:(NSString*)password
                                 userType:(TAVRIXUserType*)userType
                                     data:(NSArray<TAVRIXUInt*>*)data
                                    index:(uint8_t)index
                                 callback:(TAVRIXWordsCallback)callback {
  return [[[TAVRIXCallFunctionTask alloc] initWithPassword:password
                                                  userType:userType
                                                      data:data
                                                     index:index
                                                  callback:callback] autorelease];
}

- (void)dealloc {
  [_data release];
  releaseHeldBlock<WordsCallback>(_callback);
  [super dealloc];
}

- (NSArray<TAVRIXUInt*>*)data {
  return _data;
}
- (uint8_t)index {
  return coreOf<CallFunctionTask>(self).index();
}
- (TAVRIXWordsCallback)callback {
  return _callback;
}

@end
