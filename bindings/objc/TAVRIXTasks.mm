#import "TAVRIXInternal.h"

#include "tavrix/workflow/control_task.h"
#include "tavrix/workflow/maintenance_tasks.h"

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

// A copy keeps the kit callback (and so its identity) when the host passes the same block again.
template <class Callback, class Block, class Wrap>
Callback keepOrWrap(Block mine, const Callback& kit, Block given, Wrap wrap) {
  return given == mine ? kit : wrap(given);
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
  if (const auto* t = dynamic_cast<const ControlTask*>(core)) {
    return std::make_shared<const ControlTask>(t->withPassword(password).withUserType(type));
  }
  if (const auto* t = dynamic_cast<const SetKeyTask*>(core)) {
    return std::make_shared<const SetKeyTask>(t->withPassword(password).withUserType(type));
  }
  if (const auto* t = dynamic_cast<const SetParametersTask*>(core)) {
    return std::make_shared<const SetParametersTask>(t->withPassword(password).withUserType(type));
  }
  if (const auto* t = dynamic_cast<const GetLogTask*>(core)) {
    return std::make_shared<const GetLogTask>(t->withPassword(password).withUserType(type));
  }
  if (const auto* t = dynamic_cast<const GetVersionTask*>(core)) {
    return std::make_shared<const GetVersionTask>(t->withPassword(password).withUserType(type));
  }
  if (const auto* t = dynamic_cast<const CallFunctionTask*>(core)) {
    return std::make_shared<const CallFunctionTask>(t->withPassword(password).withUserType(type));
  }
  return [task kitCoreRef];
}

}  // namespace tavrix::objc

// ---------------------------------------------------------------------------------------------

static const ControlTask& controlCore(TAVRIXCommonTask* task) {
  return *static_cast<const ControlTask*>([task kitCore]);
}

@implementation TAVRIXControlTask

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            ctrl:(TAVRIXCtrl*)ctrl
                  ignoreProgress:(BOOL)ignoreProgress
                  chargeCallback:(TAVRIXChargeCallback)chargeCallback
                 controlCallback:(TAVRIXControlCallback)controlCallback {
  return [self initWithPassword:password
                       userType:userType
                           ctrl:ctrl
                 ignoreProgress:ignoreProgress
                 chargeCallback:chargeCallback
                      kitCharge:chargeOf(chargeCallback)
                controlCallback:controlCallback
                     kitControl:controlOf(controlCallback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            ctrl:(TAVRIXCtrl*)ctrl
                  ignoreProgress:(BOOL)ignoreProgress
                  chargeCallback:(TAVRIXChargeCallback)chargeCallback
                       kitCharge:(ControlTask::ChargeCallback)kitCharge
                 controlCallback:(TAVRIXControlCallback)controlCallback
                      kitControl:(ControlTask::ControlCallback)kitControl {
  if (password == nil || ctrl == nil) {
    reportBadArgument(@"A control task needs a password and a ctrl");
    [self release];
    return nil;
  }
  if ((self = [super
           initWithCore:std::make_shared<const ControlTask>(
                            toStd(password), toKitOptional(userType), toKit(ctrl),
                            ignoreProgress != NO, std::move(kitCharge), std::move(kitControl))])) {
    _chargeCallback = tavrix::objc::copyBlock(chargeCallback);
    _controlCallback = tavrix::objc::copyBlock(controlCallback);
  }
  return self;
}

- (TAVRIXControlTask*)doCopyPassword:(NSString*)password
                            userType:(TAVRIXUserType*)userType
                                ctrl:(TAVRIXCtrl*)ctrl
                      ignoreProgress:(BOOL)ignoreProgress
                      chargeCallback:(TAVRIXChargeCallback)chargeCallback
                     controlCallback:(TAVRIXControlCallback)controlCallback {
  const ControlTask& core = controlCore(self);
  return [[[TAVRIXControlTask alloc]
      initWithPassword:password
              userType:userType
                  ctrl:ctrl
        ignoreProgress:ignoreProgress
        chargeCallback:chargeCallback
             kitCharge:keepOrWrap(_chargeCallback, core.chargeCallback(), chargeCallback, chargeOf)
       controlCallback:controlCallback
            kitControl:keepOrWrap(_controlCallback, core.controlCallback(), controlCallback,
                                  controlOf)] autorelease];
}

- (void)dealloc {
  if (_chargeCallback != nil) {
    Block_release(_chargeCallback);
  }
  if (_controlCallback != nil) {
    Block_release(_controlCallback);
  }
  [super dealloc];
}

- (TAVRIXCtrl*)ctrl {
  return toObjc(controlCore(self).ctrl());
}
- (BOOL)ignoreProgress {
  return controlCore(self).ignoreProgress() ? YES : NO;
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
  return [self initWithPassword:password
                       userType:userType
                           sKey:sKey
                       callback:callback
                            kit:resultOf(callback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            sKey:(NSString*)sKey
                        callback:(TAVRIXResultCallback)callback
                             kit:(ResultCallback)kit {
  if (password == nil || sKey == nil) {
    reportBadArgument(@"A key task needs a password and an sKey");
    [self release];
    return nil;
  }
  if ((self = [super
           initWithCore:std::make_shared<const SetKeyTask>(toStd(password), toKitOptional(userType),
                                                           toStd(sKey), std::move(kit))])) {
    _callback = tavrix::objc::copyBlock(callback);
  }
  return self;
}

- (TAVRIXSetKeyTask*)doCopyPassword:(NSString*)password
                           userType:(TAVRIXUserType*)userType
                               sKey:(NSString*)sKey
                           callback:(TAVRIXResultCallback)callback {
  const auto& core = *static_cast<const SetKeyTask*>([self kitCore]);
  return [[[TAVRIXSetKeyTask alloc]
      initWithPassword:password
              userType:userType
                  sKey:sKey
              callback:callback
                   kit:keepOrWrap(_callback, core.callback(), callback, resultOf)] autorelease];
}

- (void)dealloc {
  if (_callback != nil) {
    Block_release(_callback);
  }
  [super dealloc];
}

- (NSString*)sKey {
  return toNS(static_cast<const SetKeyTask*>([self kitCore])->sKey());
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
  return [self initWithPassword:password
                       userType:userType
                     parameters:parameters
                       callback:callback
                            kit:resultOf(callback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                      parameters:(TAVRIXParameters*)parameters
                        callback:(TAVRIXResultCallback)callback
                             kit:(ResultCallback)kit {
  if (password == nil || parameters == nil) {
    reportBadArgument(@"A parameters task needs a password and parameters");
    [self release];
    return nil;
  }
  if ((self = [super initWithCore:std::make_shared<const SetParametersTask>(
                                      toStd(password), toKitOptional(userType), toKit(parameters),
                                      std::move(kit))])) {
    _parameters = [parameters retain];
    _callback = tavrix::objc::copyBlock(callback);
  }
  return self;
}

- (TAVRIXSetParametersTask*)doCopyPassword:(NSString*)password
                                  userType:(TAVRIXUserType*)userType
                                parameters:(TAVRIXParameters*)parameters
                                  callback:(TAVRIXResultCallback)callback {
  const auto& core = *static_cast<const SetParametersTask*>([self kitCore]);
  return [[[TAVRIXSetParametersTask alloc]
      initWithPassword:password
              userType:userType
            parameters:parameters
              callback:callback
                   kit:keepOrWrap(_callback, core.callback(), callback, resultOf)] autorelease];
}

- (void)dealloc {
  [_parameters release];
  if (_callback != nil) {
    Block_release(_callback);
  }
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
  return [self initWithPassword:password userType:userType callback:callback kit:logOf(callback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                        callback:(TAVRIXLogCallback)callback
                             kit:(LogCallback)kit {
  if (password == nil) {
    reportBadArgument(@"A task needs a password");
    [self release];
    return nil;
  }
  if ((self = [super initWithCore:std::make_shared<const GetLogTask>(
                                      toStd(password), toKitOptional(userType), std::move(kit))])) {
    _callback = tavrix::objc::copyBlock(callback);
  }
  return self;
}

- (TAVRIXGetLogTask*)doCopyPassword:(NSString*)password
                           userType:(TAVRIXUserType*)userType
                           callback:(TAVRIXLogCallback)callback {
  const auto& core = *static_cast<const GetLogTask*>([self kitCore]);
  return [[[TAVRIXGetLogTask alloc]
      initWithPassword:password
              userType:userType
              callback:callback
                   kit:keepOrWrap(_callback, core.callback(), callback, logOf)] autorelease];
}

- (void)dealloc {
  if (_callback != nil) {
    Block_release(_callback);
  }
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
  return [self initWithPassword:password
                       userType:userType
                       callback:callback
                            kit:wordsCallbackOf(callback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                        callback:(TAVRIXWordsCallback)callback
                             kit:(WordsCallback)kit {
  if (password == nil) {
    reportBadArgument(@"A task needs a password");
    [self release];
    return nil;
  }
  if ((self = [super initWithCore:std::make_shared<const GetVersionTask>(
                                      toStd(password), toKitOptional(userType), std::move(kit))])) {
    _callback = tavrix::objc::copyBlock(callback);
  }
  return self;
}

- (TAVRIXGetVersionTask*)doCopyPassword:(NSString*)password
                               userType:(TAVRIXUserType*)userType
                               callback:(TAVRIXWordsCallback)callback {
  const auto& core = *static_cast<const GetVersionTask*>([self kitCore]);
  return [[[TAVRIXGetVersionTask alloc]
      initWithPassword:password
              userType:userType
              callback:callback
                   kit:keepOrWrap(_callback, core.callback(), callback, wordsCallbackOf)]
      autorelease];
}

- (void)dealloc {
  if (_callback != nil) {
    Block_release(_callback);
  }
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
  return [self initWithPassword:password
                       userType:userType
                           data:data
                          index:index
                       callback:callback
                            kit:wordsCallbackOf(callback)];
}

- (instancetype)initWithPassword:(NSString*)password
                        userType:(TAVRIXUserType*)userType
                            data:(NSArray<TAVRIXUInt*>*)data
                           index:(uint8_t)index
                        callback:(TAVRIXWordsCallback)callback
                             kit:(WordsCallback)kit {
  std::optional<Words> words = tavrix::objc::wordsOf(data);
  if (password == nil || !words) {
    reportBadArgument(@"A function task needs a password and a list of numbers as data");
    [self release];
    return nil;
  }
  if ((self = [super initWithCore:std::make_shared<const CallFunctionTask>(
                                      toStd(password), toKitOptional(userType), *words, index,
                                      std::move(kit))])) {
    _data = [toObjc(*words) retain];
    _callback = tavrix::objc::copyBlock(callback);
  }
  return self;
}

- (TAVRIXCallFunctionTask*)doCopyPassword:(NSString*)password
                                 userType:(TAVRIXUserType*)userType
                                     data:(NSArray<TAVRIXUInt*>*)data
                                    index:(uint8_t)index
                                 callback:(TAVRIXWordsCallback)callback {
  const auto& core = *static_cast<const CallFunctionTask*>([self kitCore]);
  return [[[TAVRIXCallFunctionTask alloc]
      initWithPassword:password
              userType:userType
                  data:data
                 index:index
              callback:callback
                   kit:keepOrWrap(_callback, core.callback(), callback, wordsCallbackOf)]
      autorelease];
}

- (void)dealloc {
  [_data release];
  if (_callback != nil) {
    Block_release(_callback);
  }
  [super dealloc];
}

- (NSArray<TAVRIXUInt*>*)data {
  return _data;
}
- (uint8_t)index {
  return static_cast<const CallFunctionTask*>([self kitCore])->index();
}
- (TAVRIXWordsCallback)callback {
  return _callback;
}

@end
