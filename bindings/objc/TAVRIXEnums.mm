#import "TAVRIXInternal.h"

// Every enumeration class keeps its constants in one array, made from the kit's table the first
// time it is needed: index = ordinal.

namespace {

template <class E, class Objc>
NSArray* makeConstants(Class cls) {
  NSMutableArray* all = [[NSMutableArray alloc] init];
  int32_t ordinal = 0;
  for (const auto& entry : tavrix::constants<E>()) {
    Objc* constant = [[cls alloc] initWithName:tavrix::objc::toNS(std::string(entry.name))
                                       ordinal:ordinal++];
    if constexpr (tavrix::CodedEnum<E>) {
      [constant setCode:tavrix::value(entry.constant)];
    }
    [all addObject:constant];
    [constant release];
  }
  return all;
}

template <class Objc>
TAVRIXArray* valuesOf(NSArray* constants) {
  return [TAVRIXArray arrayWithSize:static_cast<int32_t>([constants count])
                               init:^id(int32_t i) {
                                 return [constants objectAtIndex:static_cast<NSUInteger>(i)];
                               }];
}

template <class E>
std::optional<E> fromName(NSString* name) {
  return tavrix::fromName<E>(tavrix::objc::toStd(name));
}

}  // namespace

// Class names and method signatures cannot take parenthesised macro arguments.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIX_CODED_ENUM(Class, Companion, Kit, CodeType)                                 \
  @interface Class (Code)                                                                  \
  -(void)setCode : (CodeType)code;                                                         \
  @end                                                                                     \
  static NSArray* Class##Constants() {                                                     \
    static NSArray* constants = makeConstants<tavrix::Kit, Class>([Class class]);          \
    return constants;                                                                      \
  }                                                                                        \
  namespace tavrix::objc {                                                                 \
  Class* toObjc(Kit v) {                                                                   \
    return [Class##Constants() objectAtIndex:static_cast<NSUInteger>(tavrix::ordinal(v))]; \
  }                                                                                        \
  Kit toKit(Class* v) {                                                                    \
    return tavrix::constants<Kit>()[static_cast<std::size_t>(v.ordinal)].constant;         \
  }                                                                                        \
  }                                                                                        \
  @implementation Class (Code)                                                             \
  -(void)setCode : (CodeType)code {                                                        \
    _value = code;                                                                         \
  }                                                                                        \
  @end

TAVRIX_CODED_ENUM(TAVRIXMet, TAVRIXMetCompanion, Met, uint8_t)
TAVRIX_CODED_ENUM(TAVRIXCV, TAVRIXCVCompanion, CV, uint16_t)
TAVRIX_CODED_ENUM(TAVRIXCtrl, TAVRIXCtrlCompanion, Ctrl, uint8_t)
TAVRIX_CODED_ENUM(TAVRIXUserType, TAVRIXUserTypeCompanion, UserType, uint8_t)
TAVRIX_CODED_ENUM(TAVRIXCustomDataConfig, TAVRIXCustomDataConfigCompanion, CustomDataConfig,
                  uint32_t)

#undef TAVRIX_CODED_ENUM
// NOLINTEND(bugprone-macro-parentheses)

static NSArray* TAVRIXResultConstants() {
  static NSArray* constants = makeConstants<tavrix::Result, TAVRIXResult>([TAVRIXResult class]);
  return constants;
}

namespace tavrix::objc {

TAVRIXResult* toObjc(Result v) {
  return [TAVRIXResultConstants() objectAtIndex:static_cast<NSUInteger>(tavrix::ordinal(v))];
}

std::optional<UserType> toKitOptional(TAVRIXUserType* v) {
  return v != nil ? std::optional<UserType>(toKit(v)) : std::nullopt;
}

}  // namespace tavrix::objc

using tavrix::objc::toObjc;

// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIX_ENUM_COMMON(Class, CodeType)                                         \
  +(TAVRIXArray*)values {                                                           \
    return valuesOf<Class>(Class##Constants());                                     \
  }                                                                                 \
  +(NSArray*)entries {                                                              \
    return [[[TAVRIXListView alloc] initWithArray:Class##Constants()] autorelease]; \
  }                                                                                 \
  -(CodeType)value {                                                                \
    return _value;                                                                  \
  }

// NOLINTEND(bugprone-macro-parentheses)

@implementation TAVRIXMet
TAVRIX_ENUM_COMMON(TAVRIXMet, uint8_t)
+ (TAVRIXMet*)single {
  return toObjc(tavrix::Met::SINGLE);
}
+ (TAVRIXMet*)voltage {
  return toObjc(tavrix::Met::VOLTAGE);
}
+ (TAVRIXMet*)timer {
  return toObjc(tavrix::Met::TIMER);
}
+ (TAVRIXMetCompanion*)companion {
  return [TAVRIXMetCompanion shared];
}
@end

@implementation TAVRIXCV
TAVRIX_ENUM_COMMON(TAVRIXCV, uint16_t)
+ (TAVRIXCV*)low {
  return toObjc(tavrix::CV::LOW);
}
+ (TAVRIXCV*)medium {
  return toObjc(tavrix::CV::MEDIUM);
}
+ (TAVRIXCV*)high {
  return toObjc(tavrix::CV::HIGH);
}
+ (TAVRIXCVCompanion*)companion {
  return [TAVRIXCVCompanion shared];
}
@end

@implementation TAVRIXCtrl
TAVRIX_ENUM_COMMON(TAVRIXCtrl, uint8_t)
+ (TAVRIXCtrl*)lock {
  return toObjc(tavrix::Ctrl::LOCK);
}
+ (TAVRIXCtrl*)unlock {
  return toObjc(tavrix::Ctrl::UNLOCK);
}
+ (TAVRIXCtrlCompanion*)companion {
  return [TAVRIXCtrlCompanion shared];
}
@end

@implementation TAVRIXUserType
TAVRIX_ENUM_COMMON(TAVRIXUserType, uint8_t)
+ (TAVRIXUserType*)normal {
  return toObjc(tavrix::UserType::NORMAL);
}
+ (TAVRIXUserType*)supervisor {
  return toObjc(tavrix::UserType::SUPERVISOR);
}
+ (TAVRIXUserTypeCompanion*)companion {
  return [TAVRIXUserTypeCompanion shared];
}
@end

@implementation TAVRIXCustomDataConfig
TAVRIX_ENUM_COMMON(TAVRIXCustomDataConfig, uint32_t)
+ (TAVRIXCustomDataConfig*)write {
  return toObjc(tavrix::CustomDataConfig::WRITE);
}
+ (TAVRIXCustomDataConfig*)read {
  return toObjc(tavrix::CustomDataConfig::READ);
}
+ (TAVRIXCustomDataConfigCompanion*)companion {
  return [TAVRIXCustomDataConfigCompanion shared];
}
@end

@implementation TAVRIXResult
+ (TAVRIXArray*)values {
  return valuesOf<TAVRIXResult>(TAVRIXResultConstants());
}
+ (NSArray*)entries {
  return [[[TAVRIXListView alloc] initWithArray:TAVRIXResultConstants()] autorelease];
}
+ (TAVRIXResult*)ok {
  return toObjc(tavrix::Result::OK);
}
+ (TAVRIXResult*)error {
  return toObjc(tavrix::Result::ERROR);
}
+ (TAVRIXResult*)unauthorized {
  return toObjc(tavrix::Result::UNAUTHORIZED);
}
@end

// The lookup objects: one each, made on first use.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIX_COMPANION(Companion)                      \
  +(Companion*)shared {                                  \
    static Companion* shared = [[Companion alloc] init]; \
    return shared;                                       \
  }

// NOLINTEND(bugprone-macro-parentheses)

@implementation TAVRIXMetCompanion
TAVRIX_COMPANION(TAVRIXMetCompanion)
- (TAVRIXMet*)fromValueValue:(uint8_t)value {
  const auto c = tavrix::fromValue<tavrix::Met>(value);
  return c ? toObjc(*c) : nil;
}
@end

@implementation TAVRIXCVCompanion
TAVRIX_COMPANION(TAVRIXCVCompanion)
- (TAVRIXCV*)fromValueValue:(uint16_t)value {
  const auto c = tavrix::fromValue<tavrix::CV>(value);
  return c ? toObjc(*c) : nil;
}
@end

@implementation TAVRIXCtrlCompanion
TAVRIX_COMPANION(TAVRIXCtrlCompanion)
- (TAVRIXCtrl*)fromValueValue:(uint8_t)value {
  const auto c = tavrix::fromValue<tavrix::Ctrl>(value);
  return c ? toObjc(*c) : nil;
}
@end

@implementation TAVRIXUserTypeCompanion
TAVRIX_COMPANION(TAVRIXUserTypeCompanion)
- (TAVRIXUserType*)fromValueValue:(uint8_t)value {
  const auto c = tavrix::fromValue<tavrix::UserType>(value);
  return c ? toObjc(*c) : nil;
}
@end

@implementation TAVRIXCustomDataConfigCompanion
TAVRIX_COMPANION(TAVRIXCustomDataConfigCompanion)
- (TAVRIXCustomDataConfig*)fromNameName:(NSString*)name {
  const auto c = fromName<tavrix::CustomDataConfig>(name);
  return c ? toObjc(*c) : nil;
}
@end
