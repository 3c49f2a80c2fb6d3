// The kit's enumerations. Each constant is one object, reached through a class property named
// by the constant in lower case; `values` and `entries` list the constants in declaration order.
// The lookup object of an enumeration (its `companion`, also its own class's `shared`) finds a
// constant by code or by name, or gives nil.

#import "TAVRIXRuntime.h"

NS_ASSUME_NONNULL_BEGIN

@class TAVRIXMetCompanion, TAVRIXCVCompanion, TAVRIXCtrlCompanion, TAVRIXUserTypeCompanion,
    TAVRIXCustomDataConfigCompanion;

// Motor drive method.
@interface TAVRIXMet : TAVRIXEnum {
 @private
  uint8_t _value;
}
@property(class, readonly) TAVRIXMet* single;
@property(class, readonly) TAVRIXMet* voltage;
@property(class, readonly) TAVRIXMet* timer;
@property(class, readonly) TAVRIXMetCompanion* companion;
+ (TAVRIXArray<TAVRIXMet*>*)values;
@property(class, readonly) NSArray<TAVRIXMet*>* entries;
@property(readonly) uint8_t value;
@end

@interface TAVRIXMetCompanion : TAVRIXBase
@property(class, readonly) TAVRIXMetCompanion* shared;
- (nullable TAVRIXMet*)fromValueValue:(uint8_t)value;
@end

// Clamping voltage in millivolts.
@interface TAVRIXCV : TAVRIXEnum {
 @private
  uint16_t _value;
}
@property(class, readonly) TAVRIXCV* low;
@property(class, readonly) TAVRIXCV* medium;
@property(class, readonly) TAVRIXCV* high;
@property(class, readonly) TAVRIXCVCompanion* companion;
+ (TAVRIXArray<TAVRIXCV*>*)values;
@property(class, readonly) NSArray<TAVRIXCV*>* entries;
@property(readonly) uint16_t value;
@end

@interface TAVRIXCVCompanion : TAVRIXBase
@property(class, readonly) TAVRIXCVCompanion* shared;
- (nullable TAVRIXCV*)fromValueValue:(uint16_t)value;
@end

// Lock operation.
@interface TAVRIXCtrl : TAVRIXEnum {
 @private
  uint8_t _value;
}
@property(class, readonly) TAVRIXCtrl* lock;
@property(class, readonly) TAVRIXCtrl* unlock;
@property(class, readonly) TAVRIXCtrlCompanion* companion;
+ (TAVRIXArray<TAVRIXCtrl*>*)values;
@property(class, readonly) NSArray<TAVRIXCtrl*>* entries;
@property(readonly) uint8_t value;
@end

@interface TAVRIXCtrlCompanion : TAVRIXBase
@property(class, readonly) TAVRIXCtrlCompanion* shared;
- (nullable TAVRIXCtrl*)fromValueValue:(uint8_t)value;
@end

// Role selected on the lock.
@interface TAVRIXUserType : TAVRIXEnum {
 @private
  uint8_t _value;
}
@property(class, readonly) TAVRIXUserType* normal;
@property(class, readonly) TAVRIXUserType* supervisor;
@property(class, readonly) TAVRIXUserTypeCompanion* companion;
+ (TAVRIXArray<TAVRIXUserType*>*)values;
@property(class, readonly) NSArray<TAVRIXUserType*>* entries;
@property(readonly) uint8_t value;
@end

@interface TAVRIXUserTypeCompanion : TAVRIXBase
@property(class, readonly) TAVRIXUserTypeCompanion* shared;
- (nullable TAVRIXUserType*)fromValueValue:(uint8_t)value;
@end

// Direction of a custom-data operation.
@interface TAVRIXCustomDataConfig : TAVRIXEnum {
 @private
  uint32_t _value;
}
@property(class, readonly) TAVRIXCustomDataConfig* write;
@property(class, readonly) TAVRIXCustomDataConfig* read;
@property(class, readonly) TAVRIXCustomDataConfigCompanion* companion;
+ (TAVRIXArray<TAVRIXCustomDataConfig*>*)values;
@property(class, readonly) NSArray<TAVRIXCustomDataConfig*>* entries;
@property(readonly) uint32_t value;
@end

@interface TAVRIXCustomDataConfigCompanion : TAVRIXBase
@property(class, readonly) TAVRIXCustomDataConfigCompanion* shared;
// Exact, case-sensitive ("WRITE", "READ").
- (nullable TAVRIXCustomDataConfig*)fromNameName:(NSString*)name;
@end

// Outcome of every lock command.
@interface TAVRIXResult : TAVRIXEnum
@property(class, readonly) TAVRIXResult* ok;
@property(class, readonly) TAVRIXResult* error;
@property(class, readonly) TAVRIXResult* unauthorized;
+ (TAVRIXArray<TAVRIXResult*>*)values;
@property(class, readonly) NSArray<TAVRIXResult*>* entries;
@end

NS_ASSUME_NONNULL_END
