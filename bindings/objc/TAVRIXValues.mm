#import "TAVRIXInternal.h"

// The values keep their fields themselves; equality, hash code and text form are the kit's,
// computed on the kit's value.

using namespace tavrix::objc;

namespace tavrix::objc {

TAVRIXDevice* toObjc(const Device& v) {
  return [[[TAVRIXDevice alloc] initWithS:v.s()] autorelease];
}

TAVRIXDeviceInfo* toObjc(const DeviceInfo& v) {
  return [[[TAVRIXDeviceInfo alloc] initWithId:v.id() isNew:v.isNew()] autorelease];
}

TAVRIXDeviceLog* toObjc(const DeviceLog& v) {
  return
      [[[TAVRIXDeviceLog alloc] initWithTimestamp:v.timestamp()
                                         username:toNS(v.username())
                                             ctrl:v.ctrl() ? toObjc(*v.ctrl()) : nil] autorelease];
}

TAVRIXChargeLevel* toObjc(const ChargeLevel& v) {
  return [[[TAVRIXChargeLevel alloc] initWithLevel:v.level() complete:v.complete()] autorelease];
}

TAVRIXControlProgress* toObjc(const ControlProgress& v) {
  return [[[TAVRIXControlProgress alloc] initWithProgress:v.progress()
                                                 complete:v.complete()] autorelease];
}

TAVRIXParameters* toObjc(const Parameters& v) {
  return [[[TAVRIXParameters alloc] initWithMethod:toObjc(v.method())
                                   clampingVoltage:toObjc(v.clampingVoltage())
                                 totalMotorRuntime:v.totalMotorRuntime()
                                                p1:v.p1()
                                                p2:v.p2()] autorelease];
}

NSArray<TAVRIXDeviceLog*>* toObjc(const std::vector<DeviceLog>& v) {
  NSMutableArray* out = [NSMutableArray arrayWithCapacity:v.size()];
  for (const DeviceLog& entry : v) {
    [out addObject:toObjc(entry)];
  }
  return [[[TAVRIXListView alloc] initWithArray:out] autorelease];
}

Device toKit(TAVRIXDevice* v) {
  return Device(v.s);
}
DeviceInfo toKit(TAVRIXDeviceInfo* v) {
  return DeviceInfo(v.id, v.isNew);
}
DeviceLog toKit(TAVRIXDeviceLog* v) {
  return DeviceLog(v.timestamp, toStd(v.username),
                   v.ctrl != nil ? std::optional<Ctrl>(toKit(v.ctrl)) : std::nullopt);
}
ChargeLevel toKit(TAVRIXChargeLevel* v) {
  return ChargeLevel(v.level, v.complete != NO);
}
ControlProgress toKit(TAVRIXControlProgress* v) {
  return ControlProgress(v.progress, v.complete != NO);
}
Parameters toKit(TAVRIXParameters* v) {
  return Parameters(toKit(v.method), toKit(v.clampingVoltage), v.totalMotorRuntime, v.p1, v.p2);
}

}  // namespace tavrix::objc

// The kit's equality, hash and text of two objects of the same value class. Class names cannot
// take parenthesised macro arguments.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIX_VALUE_COMMON(Class)                                                      \
  -(BOOL)isEqual : (id)object {                                                         \
    if (object == self) {                                                               \
      return YES;                                                                       \
    }                                                                                   \
    if (![object isKindOfClass:[Class class]]) {                                        \
      return NO;                                                                        \
    }                                                                                   \
    return toKit(self) == toKit((Class*)object);                                        \
  }                                                                                     \
  -(NSUInteger)hash {                                                                   \
    return static_cast<NSUInteger>(static_cast<std::uint32_t>(toKit(self).hashCode())); \
  }                                                                                     \
  -(NSString*)description {                                                             \
    return toNS(toKit(self).toString());                                                \
  }                                                                                     \
  -(id)copyWithZone : (NSZone*)zone {                                                   \
    (void)zone;                                                                         \
    return [self retain];                                                               \
  }

// NOLINTEND(bugprone-macro-parentheses)

@implementation TAVRIXDevice
TAVRIX_VALUE_COMMON(TAVRIXDevice)

- (instancetype)initWithS:(uint32_t)s {
  if ((self = [super init])) {
    _s = s;
  }
  return self;
}

- (TAVRIXDevice*)doCopyS:(uint32_t)s {
  return [[[TAVRIXDevice alloc] initWithS:s] autorelease];
}

- (uint32_t)s {
  return _s;
}

- (uint32_t)shiftC:(uint16_t)c {
  return toKit(self).shift(c);
}

@end

@implementation TAVRIXDeviceInfo
TAVRIX_VALUE_COMMON(TAVRIXDeviceInfo)

- (instancetype)initWithId:(uint64_t)identity isNew:(BOOL)isNew {
  if ((self = [super init])) {
    _id = identity;
    _isNew = isNew;
  }
  return self;
}

- (TAVRIXDeviceInfo*)doCopyId:(uint64_t)identity isNew:(BOOL)isNew {
  return [[[TAVRIXDeviceInfo alloc] initWithId:identity isNew:isNew] autorelease];
}

- (uint64_t)id {
  return _id;
}

- (BOOL)isNew {
  return _isNew;
}

@end

@implementation TAVRIXDeviceLog
TAVRIX_VALUE_COMMON(TAVRIXDeviceLog)

- (instancetype)initWithTimestamp:(uint64_t)timestamp
                         username:(NSString*)username
                             ctrl:(TAVRIXCtrl*)ctrl {
  if ((self = [super init])) {
    _timestamp = timestamp;
    _username = username != nil ? [username copy] : @"";
    _ctrl = [ctrl retain];
  }
  return self;
}

- (TAVRIXDeviceLog*)doCopyTimestamp:(uint64_t)timestamp
                           username:(NSString*)username
                               ctrl:(TAVRIXCtrl*)ctrl {
  return [[[TAVRIXDeviceLog alloc] initWithTimestamp:timestamp username:username
                                                ctrl:ctrl] autorelease];
}

- (void)dealloc {
  [_username release];
  [_ctrl release];
  [super dealloc];
}

- (uint64_t)timestamp {
  return _timestamp;
}
- (NSString*)username {
  return _username;
}
- (TAVRIXCtrl*)ctrl {
  return _ctrl;
}

@end

@implementation TAVRIXChargeLevel
TAVRIX_VALUE_COMMON(TAVRIXChargeLevel)

- (instancetype)initWithLevel:(uint16_t)level complete:(BOOL)complete {
  if ((self = [super init])) {
    _level = level;
    _complete = complete;
  }
  return self;
}

- (TAVRIXChargeLevel*)doCopyLevel:(uint16_t)level complete:(BOOL)complete {
  return [[[TAVRIXChargeLevel alloc] initWithLevel:level complete:complete] autorelease];
}

- (uint16_t)level {
  return _level;
}
- (BOOL)complete {
  return _complete;
}

@end

@implementation TAVRIXControlProgress
TAVRIX_VALUE_COMMON(TAVRIXControlProgress)

- (instancetype)initWithProgress:(uint16_t)progress complete:(BOOL)complete {
  if ((self = [super init])) {
    _progress = progress;
    _complete = complete;
  }
  return self;
}

- (TAVRIXControlProgress*)doCopyProgress:(uint16_t)progress complete:(BOOL)complete {
  return [[[TAVRIXControlProgress alloc] initWithProgress:progress complete:complete] autorelease];
}

- (uint16_t)progress {
  return _progress;
}
- (BOOL)complete {
  return _complete;
}

@end

@implementation TAVRIXParameters
TAVRIX_VALUE_COMMON(TAVRIXParameters)

- (instancetype)initWithMethod:(TAVRIXMet*)method
               clampingVoltage:(TAVRIXCV*)clampingVoltage
             totalMotorRuntime:(uint16_t)totalMotorRuntime
                            p1:(uint16_t)p1
                            p2:(uint16_t)p2 {
  if (method == nil || clampingVoltage == nil) {
    reportBadArgument(@"Parameters need a method and a clamping voltage");
    [self release];
    return nil;
  }
  if ((self = [super init])) {
    _method = [method retain];
    _clampingVoltage = [clampingVoltage retain];
    _totalMotorRuntime = totalMotorRuntime;
    _p1 = p1;
    _p2 = p2;
  }
  return self;
}

- (TAVRIXParameters*)doCopyMethod:(TAVRIXMet*)method
                  clampingVoltage:(TAVRIXCV*)clampingVoltage
                totalMotorRuntime:(uint16_t)totalMotorRuntime
                               p1:(uint16_t)p1
                               p2:(uint16_t)p2 {
  return [[[TAVRIXParameters alloc] initWithMethod:method
                                   clampingVoltage:clampingVoltage
                                 totalMotorRuntime:totalMotorRuntime
                                                p1:p1
                                                p2:p2] autorelease];
}

- (void)dealloc {
  [_method release];
  [_clampingVoltage release];
  [super dealloc];
}

- (TAVRIXMet*)method {
  return _method;
}
- (TAVRIXCV*)clampingVoltage {
  return _clampingVoltage;
}
- (uint16_t)totalMotorRuntime {
  return _totalMotorRuntime;
}
- (uint16_t)p1 {
  return _p1;
}
- (uint16_t)p2 {
  return _p2;
}

@end
