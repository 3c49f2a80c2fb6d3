// The kit's immutable values. isEqual:, hash and description are the kit's equality, hash code
// and text form.

#import "TAVRIXEnums.h"

NS_ASSUME_NONNULL_BEGIN

// Handle of a discovered lock: the byte address where its mailbox starts.
@interface TAVRIXDevice : TAVRIXBase {
 @private
  uint32_t _s;
}
- (instancetype)initWithS:(uint32_t)s;
- (TAVRIXDevice*)doCopyS:(uint32_t)s;
@property(readonly) uint32_t s;
// Byte address of mailbox word `c` (wraps modulo 2^32).
- (uint32_t)shiftC:(uint16_t)c;
@end

@interface TAVRIXDeviceInfo : TAVRIXBase {
 @private
  uint64_t _id;
  BOOL _isNew;
}
- (instancetype)initWithId:(uint64_t)id isNew:(BOOL)isNew;
- (TAVRIXDeviceInfo*)doCopyId:(uint64_t)id isNew:(BOOL)isNew;
@property(readonly) uint64_t id;
@property(readonly) BOOL isNew;
@end

// One access-log entry; ctrl is nil when the lock's code matches no operation.
@interface TAVRIXDeviceLog : TAVRIXBase {
 @private
  uint64_t _timestamp;
  NSString* _username;
  TAVRIXCtrl* _ctrl;
}
- (instancetype)initWithTimestamp:(uint64_t)timestamp
                         username:(NSString*)username
                             ctrl:(nullable TAVRIXCtrl*)ctrl;
- (TAVRIXDeviceLog*)doCopyTimestamp:(uint64_t)timestamp
                           username:(NSString*)username
                               ctrl:(nullable TAVRIXCtrl*)ctrl;
@property(readonly) uint64_t timestamp;
@property(readonly) NSString* username;
@property(readonly, nullable) TAVRIXCtrl* ctrl;
@end

@interface TAVRIXChargeLevel : TAVRIXBase {
 @private
  uint16_t _level;
  BOOL _complete;
}
- (instancetype)initWithLevel:(uint16_t)level complete:(BOOL)complete;
- (TAVRIXChargeLevel*)doCopyLevel:(uint16_t)level complete:(BOOL)complete;
@property(readonly) uint16_t level;
@property(readonly) BOOL complete;
@end

@interface TAVRIXControlProgress : TAVRIXBase {
 @private
  uint16_t _progress;
  BOOL _complete;
}
- (instancetype)initWithProgress:(uint16_t)progress complete:(BOOL)complete;
- (TAVRIXControlProgress*)doCopyProgress:(uint16_t)progress complete:(BOOL)complete;
@property(readonly) uint16_t progress;
@property(readonly) BOOL complete;
@end

// Motor settings. A nil method or clampingVoltage reports a failure and gives nil.
@interface TAVRIXParameters : TAVRIXBase {
 @private
  TAVRIXMet* _method;
  TAVRIXCV* _clampingVoltage;
  uint16_t _totalMotorRuntime;
  uint16_t _p1;
  uint16_t _p2;
}
- (nullable instancetype)initWithMethod:(TAVRIXMet*)method
                        clampingVoltage:(TAVRIXCV*)clampingVoltage
                      totalMotorRuntime:(uint16_t)totalMotorRuntime
                                     p1:(uint16_t)p1
                                     p2:(uint16_t)p2;
- (nullable TAVRIXParameters*)doCopyMethod:(TAVRIXMet*)method
                           clampingVoltage:(TAVRIXCV*)clampingVoltage
                         totalMotorRuntime:(uint16_t)totalMotorRuntime
                                        p1:(uint16_t)p1
                                        p2:(uint16_t)p2;
@property(readonly) TAVRIXMet* method;
@property(readonly) TAVRIXCV* clampingVoltage;
@property(readonly) uint16_t totalMotorRuntime;
@property(readonly) uint16_t p1;
@property(readonly) uint16_t p2;
@end

NS_ASSUME_NONNULL_END
