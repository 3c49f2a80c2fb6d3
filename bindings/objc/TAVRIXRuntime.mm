#import "TAVRIXInternal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

NSString* const TAVRIXErrorDomain = @"TAVRIXErrorDomain";
NSString* const TAVRIXThrowableKey = @"TAVRIXThrowable";

namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}
TAVRIXFailureHandler failureHandler = nil;

}  // namespace

@implementation TAVRIXBase

// Blocks are copied and released with the blocks runtime's functions: on the GNU runtime a
// block is not an object that takes messages.
+ (TAVRIXFailureHandler)failureHandler {
  const std::lock_guard<std::mutex> lock(handlerMutex());
  return failureHandler;
}

+ (void)setFailureHandler:(TAVRIXFailureHandler)handler {
  TAVRIXFailureHandler copied = tavrix::objc::copyBlock(handler);
  TAVRIXFailureHandler old = nil;
  {
    const std::lock_guard<std::mutex> lock(handlerMutex());
    old = failureHandler;
    failureHandler = copied;
  }
  if (old != nil) {
    Block_release(old);
  }
}

// The handler as it is now, owned by the caller (nil when none is set).
static TAVRIXFailureHandler currentFailureHandler() {
  const std::lock_guard<std::mutex> lock(handlerMutex());
  return tavrix::objc::copyBlock(failureHandler);
}

@end

namespace tavrix::objc {

std::shared_ptr<void> share(id object) {
  if (object == nil) {
    return nullptr;
  }
  [object retain];
  return std::shared_ptr<void>((__bridge void*)object, [](void* p) {
    @autoreleasepool {
      [(__bridge id)p release];
    }
  });
}

TAVRIXThrowable* report(const Failure& failure) {
  Class kind = [TAVRIXRuntimeException class];
  // The branches send `class` to different classes, which the check does not tell apart.
  // NOLINTBEGIN(bugprone-branch-clone)
  switch (failure.kind) {
    case Failure::Kind::ILLEGAL_ARGUMENT:
      kind = [TAVRIXIllegalArgumentException class];
      break;
    case Failure::Kind::ILLEGAL_STATE:
      kind = [TAVRIXIllegalStateException class];
      break;
    case Failure::Kind::CANCELLATION:
      kind = [TAVRIXCancellationException class];
      break;
    case Failure::Kind::OTHER:
      break;
  }
  // NOLINTEND(bugprone-branch-clone)
  TAVRIXThrowable* throwable = [[[kind alloc] initWithMessage:toNS(failure.message)] autorelease];
  if (failure.kind != Failure::Kind::CANCELLATION) {
    if (TAVRIXFailureHandler handler = currentFailureHandler()) {
      handler(throwable);
      Block_release(handler);
    }
  }
  return throwable;
}

NSError* completionError(const Failure& failure) {
  return [report(failure) asError];
}

TAVRIXThrowable* reportBadArgument(NSString* message) {
  return report({Failure::Kind::ILLEGAL_ARGUMENT, toStd(message)});
}

ViolationReporter violationReporter() {
  return [](const Failure& failure) {
    @autoreleasepool {
      report(failure);
    }
  };
}

NSString* toNS(const std::string& text) {
  NSString* s = [[[NSString alloc] initWithBytes:text.data()
                                          length:text.size()
                                        encoding:NSUTF8StringEncoding] autorelease];
  // Text from a tag is made well-formed by the kit; anything else still gives a string.
  return s != nil ? s : @"";
}

std::string toStd(NSString* text) {
  if (text == nil) {
    return {};
  }
  const char* utf8 = [text UTF8String];
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

TAVRIXByteArray* toObjc(const Bytes& bytes) {
  TAVRIXByteArray* array = [TAVRIXByteArray arrayWithSize:static_cast<int32_t>(bytes.size())];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    [array setIndex:static_cast<int32_t>(i) value:static_cast<int8_t>(bytes[i])];
  }
  return array;
}

Bytes toKit(TAVRIXByteArray* bytes) {
  Bytes out(static_cast<std::size_t>(bytes != nil ? bytes.size : 0));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>([bytes getIndex:static_cast<int32_t>(i)]);
  }
  return out;
}

NSArray<TAVRIXUInt*>* toObjc(const Words& words) {
  NSMutableArray* out = [NSMutableArray arrayWithCapacity:words.size()];
  for (const std::uint32_t w : words) {
    [out addObject:[TAVRIXUInt numberWithUnsignedInt:w]];
  }
  return [[[TAVRIXListView alloc] initWithArray:out] autorelease];
}

std::optional<Words> wordsOf(NSArray* words) {
  Words out;
  for (id element in words) {
    if (![element isKindOfClass:[NSNumber class]]) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint32_t>([element unsignedIntValue]));
  }
  return out;
}

}  // namespace tavrix::objc

using tavrix::objc::reportBadArgument;

// ---------------------------------------------------------------------------------------------

@implementation TAVRIXEnum

- (instancetype)initWithName:(NSString*)name ordinal:(int32_t)ordinal {
  if ((self = [super init])) {
    _name = [name copy];
    _ordinal = ordinal;
  }
  return self;
}

- (void)dealloc {
  [_name release];
  [super dealloc];
}

- (NSString*)name {
  return _name;
}

- (int32_t)ordinal {
  return _ordinal;
}

- (int32_t)compareToOther:(TAVRIXEnum*)other {
  return _ordinal - other.ordinal;
}

- (BOOL)isEqual:(id)object {
  return self == object;
}

- (NSUInteger)hash {
  // The kit's hash of a constant.
  return static_cast<NSUInteger>(_ordinal) + 1;
}

- (NSString*)description {
  return _name;
}

// Constants are unique: copying gives the same object.
- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return [self retain];
}

@end

// ---------------------------------------------------------------------------------------------

@implementation TAVRIXIterator

- (instancetype)initWithSource:(id)source {
  if ((self = [super init])) {
    _source = [source retain];
  }
  return self;
}

- (void)dealloc {
  [_source release];
  [super dealloc];
}

- (BOOL)hasNext {
  return _position < [(TAVRIXArray*)_source size];
}

- (id)next {
  if (![self hasNext]) {
    reportBadArgument(@"The iteration has no more elements");
    return nil;
  }
  return [(TAVRIXArray*)_source getIndex:_position++];
}

@end

@implementation TAVRIXByteIterator

- (BOOL)hasNext {
  return _position < [(TAVRIXByteArray*)_source size];
}

- (int8_t)nextByte {
  if (![self hasNext]) {
    reportBadArgument(@"The iteration has no more elements");
    return 0;
  }
  TAVRIXByteArray* bytes = _source;
  return [bytes getIndex:_position++];
}

- (id)next {
  if (![self hasNext]) {
    reportBadArgument(@"The iteration has no more elements");
    return nil;
  }
  return [TAVRIXByte numberWithChar:[self nextByte]];
}

@end

// ---------------------------------------------------------------------------------------------

static BOOL validSize(int32_t size) {
  if (size < 0) {
    reportBadArgument([NSString stringWithFormat:@"Negative array size %d", size]);
    return NO;
  }
  return YES;
}

static BOOL validIndex(int32_t index, int32_t size) {
  if (index < 0 || index >= size) {
    reportBadArgument(
        [NSString stringWithFormat:@"Index %d out of bounds for length %d", index, size]);
    return NO;
  }
  return YES;
}

@implementation TAVRIXByteArray

- (instancetype)initWithSize:(int32_t)size {
  if ((self = [super init])) {
    _bytes = [[NSMutableData alloc] initWithLength:static_cast<NSUInteger>(size)];
  }
  return self;
}

+ (instancetype)arrayWithSize:(int32_t)size {
  return [[[self alloc] initWithSize:validSize(size) ? size : 0] autorelease];
}

+ (instancetype)arrayWithSize:(int32_t)size init:(int8_t (^)(int32_t))init {
  TAVRIXByteArray* array = [self arrayWithSize:size];
  for (int32_t i = 0; init != nil && i < array.size; ++i) {
    [array setIndex:i value:init(i)];
  }
  return array;
}

- (void)dealloc {
  [_bytes release];
  [super dealloc];
}

- (int32_t)size {
  return static_cast<int32_t>([_bytes length]);
}

- (int8_t)getIndex:(int32_t)index {
  if (!validIndex(index, self.size)) {
    return 0;
  }
  return static_cast<const int8_t*>([_bytes bytes])[index];
}

- (void)setIndex:(int32_t)index value:(int8_t)value {
  if (validIndex(index, self.size)) {
    static_cast<int8_t*>([_bytes mutableBytes])[index] = value;
  }
}

- (TAVRIXByteIterator*)iterator {
  return [[[TAVRIXByteIterator alloc] initWithSource:self] autorelease];
}

- (BOOL)isEqual:(id)object {
  return self == object;
}

- (NSUInteger)hash {
  return reinterpret_cast<NSUInteger>(self);
}

- (NSString*)description {
  NSMutableString* s = [NSMutableString stringWithString:@"["];
  const int32_t n = self.size;
  for (int32_t i = 0; i < n; ++i) {
    [s appendFormat:i == 0 ? @"%d" : @", %d", [self getIndex:i]];
  }
  [s appendString:@"]"];
  return s;
}

@end

@implementation TAVRIXArray

+ (instancetype)arrayWithSize:(int32_t)size init:(id (^)(int32_t))init {
  TAVRIXArray* array = [[[self alloc] init] autorelease];
  if (!validSize(size)) {
    size = 0;
  }
  array->_items = [[NSMutableArray alloc] initWithCapacity:static_cast<NSUInteger>(size)];
  for (int32_t i = 0; i < size; ++i) {
    id item = init != nil ? init(i) : nil;
    [array->_items addObject:item != nil ? item : [NSNull null]];
  }
  return array;
}

- (void)dealloc {
  [_items release];
  [super dealloc];
}

- (int32_t)size {
  return static_cast<int32_t>([_items count]);
}

- (id)getIndex:(int32_t)index {
  if (!validIndex(index, self.size)) {
    return nil;
  }
  id item = [_items objectAtIndex:static_cast<NSUInteger>(index)];
  return item == [NSNull null] ? nil : item;
}

- (void)setIndex:(int32_t)index value:(id)value {
  if (validIndex(index, self.size)) {
    [_items replaceObjectAtIndex:static_cast<NSUInteger>(index)
                      withObject:value != nil ? value : [NSNull null]];
  }
}

- (TAVRIXIterator*)iterator {
  return [[[TAVRIXIterator alloc] initWithSource:self] autorelease];
}

- (NSString*)description {
  return [_items description];
}

@end

// ---------------------------------------------------------------------------------------------

@implementation TAVRIXPair

- (instancetype)initWithFirst:(id)first second:(id)second {
  if ((self = [super init])) {
    _first = [first retain];
    _second = [second retain];
  }
  return self;
}

- (TAVRIXPair*)doCopyFirst:(id)first second:(id)second {
  return [[[TAVRIXPair alloc] initWithFirst:first second:second] autorelease];
}

- (void)dealloc {
  [_first release];
  [_second release];
  [super dealloc];
}

- (id)first {
  return _first;
}

- (id)second {
  return _second;
}

static BOOL sameOrEqual(id a, id b) {
  return a == b || [a isEqual:b];
}

- (BOOL)isEqual:(id)object {
  if (![object isKindOfClass:[TAVRIXPair class]]) {
    return NO;
  }
  TAVRIXPair* other = object;
  return sameOrEqual(_first, other->_first) && sameOrEqual(_second, other->_second);
}

- (NSUInteger)hash {
  return [_first hash] * 31u + [_second hash];
}

- (NSString*)description {
  return [NSString stringWithFormat:@"(%@, %@)", _first != nil ? [_first description] : @"null",
                                    _second != nil ? [_second description] : @"null"];
}

@end

// ---------------------------------------------------------------------------------------------

@implementation TAVRIXThrowable

- (instancetype)init {
  return [self initWithMessage:nil cause:nil];
}

- (instancetype)initWithMessage:(NSString*)message {
  return [self initWithMessage:message cause:nil];
}

- (instancetype)initWithCause:(TAVRIXThrowable*)cause {
  return [self initWithMessage:[cause description] cause:cause];
}

- (instancetype)initWithMessage:(NSString*)message cause:(TAVRIXThrowable*)cause {
  if ((self = [super init])) {
    _message = [message copy];
    _cause = [cause retain];
    _stackTrace = [[NSThread callStackSymbols] copy];
  }
  return self;
}

- (void)dealloc {
  [_message release];
  [_cause release];
  [_stackTrace release];
  [super dealloc];
}

- (NSString*)message {
  return _message;
}

- (TAVRIXThrowable*)cause {
  return _cause;
}

- (BOOL)isCancellation {
  return NO;
}

- (NSError*)asError {
  NSMutableDictionary* info = [NSMutableDictionary dictionary];
  [info setObject:self forKey:TAVRIXThrowableKey];
  if (_message != nil) {
    [info setObject:_message forKey:NSLocalizedDescriptionKey];
  }
  return [NSError
      errorWithDomain:TAVRIXErrorDomain
                 code:[self isCancellation] ? TAVRIXErrorCodeCancelled : TAVRIXErrorCodeFailure
             userInfo:info];
}

- (TAVRIXArray<NSString*>*)getStackTrace {
  NSArray* frames = _stackTrace;
  return [TAVRIXArray arrayWithSize:static_cast<int32_t>([frames count])
                               init:^id(int32_t i) {
                                 return [frames objectAtIndex:static_cast<NSUInteger>(i)];
                               }];
}

- (void)printStackTrace {
  for (TAVRIXThrowable* t = self; t != nil; t = t.cause) {
    std::fprintf(stderr, "%s%s\n", t == self ? "" : "Caused by: ", [[t description] UTF8String]);
    for (NSString* frame in t->_stackTrace) {
      std::fprintf(stderr, "    at %s\n", [frame UTF8String]);
    }
  }
}

- (NSString*)description {
  NSString* kind = NSStringFromClass([self class]);
  return _message != nil ? [NSString stringWithFormat:@"%@: %@", kind, _message] : kind;
}

@end

@implementation TAVRIXException
@end
@implementation TAVRIXRuntimeException
@end
@implementation TAVRIXIllegalArgumentException
@end
@implementation TAVRIXIllegalStateException
@end
@implementation TAVRIXCancellationException
- (BOOL)isCancellation {
  return YES;
}
@end

// ---------------------------------------------------------------------------------------------
// Numbers. Each box keeps its value in the widest field of its family.

namespace {

enum Kind : int {
  kBool,
  kByte,
  kShort,
  kInt,
  kLong,
  kUByte,
  kUShort,
  kUInt,
  kULong,
  kFloat,
  kDouble,
};

bool isUnsignedKind(int k) {
  return k == kUByte || k == kUShort || k == kUInt || k == kULong;
}
bool isRealKind(int k) {
  return k == kFloat || k == kDouble;
}

// Orders any two numbers by value: both integral compare exactly, otherwise as doubles.
NSComparisonResult compareNumbers(NSNumber* a, NSNumber* b) {
  const char* ta = [a objCType];
  const char* tb = [b objCType];
  auto real = [](const char* t) { return t[0] == 'f' || t[0] == 'd'; };
  auto unsig = [](const char* t) {
    return t[0] == 'C' || t[0] == 'S' || t[0] == 'I' || t[0] == 'L' || t[0] == 'Q';
  };
  if (real(ta) || real(tb)) {
    const double x = [a doubleValue];
    const double y = [b doubleValue];
    return x < y ? NSOrderedAscending : (x > y ? NSOrderedDescending : NSOrderedSame);
  }
  const bool ua = unsig(ta);
  const bool ub = unsig(tb);
  if (!ua && !ub) {
    const long long x = [a longLongValue];
    const long long y = [b longLongValue];
    return x < y ? NSOrderedAscending : (x > y ? NSOrderedDescending : NSOrderedSame);
  }
  if (ua && ub) {
    const unsigned long long x = [a unsignedLongLongValue];
    const unsigned long long y = [b unsignedLongLongValue];
    return x < y ? NSOrderedAscending : (x > y ? NSOrderedDescending : NSOrderedSame);
  }
  // One signed, one unsigned.
  if (!ua && [a longLongValue] < 0) {
    return NSOrderedAscending;
  }
  if (!ub && [b longLongValue] < 0) {
    return NSOrderedDescending;
  }
  const unsigned long long x = [a unsignedLongLongValue];
  const unsigned long long y = [b unsignedLongLongValue];
  return x < y ? NSOrderedAscending : (x > y ? NSOrderedDescending : NSOrderedSame);
}

}  // namespace

@implementation TAVRIXNumber

- (instancetype)initWithKind:(int)kind
                      signed:(long long)s
                    unsigned:(unsigned long long)u
                        real:(double)r {
  if ((self = [super init])) {
    _kind = kind;
    _signed = s;
    _unsigned = u;
    _real = r;
  }
  return self;
}

- (id)copyWithZone:(NSZone*)zone {
  (void)zone;
  return [self retain];
}

- (const char*)objCType {
  switch (_kind) {
    case kBool:
      return @encode(BOOL);
    case kByte:
      return @encode(signed char);
    case kShort:
      return @encode(short);
    case kInt:
      return @encode(int);
    case kLong:
      return @encode(long long);
    case kUByte:
      return @encode(unsigned char);
    case kUShort:
      return @encode(unsigned short);
    case kUInt:
      return @encode(unsigned int);
    case kULong:
      return @encode(unsigned long long);
    case kFloat:
      return @encode(float);
    default:
      return @encode(double);
  }
}

- (void)getValue:(void*)buffer {
  switch (_kind) {
    case kBool: {
      const BOOL v = [self boolValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kByte: {
      const signed char v = [self charValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kShort: {
      const short v = [self shortValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kInt: {
      const int v = [self intValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kLong:
      std::memcpy(buffer, &_signed, sizeof _signed);
      break;
    case kUByte: {
      const unsigned char v = [self unsignedCharValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kUShort: {
      const unsigned short v = [self unsignedShortValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kUInt: {
      const unsigned int v = [self unsignedIntValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    case kULong:
      std::memcpy(buffer, &_unsigned, sizeof _unsigned);
      break;
    case kFloat: {
      const float v = [self floatValue];
      std::memcpy(buffer, &v, sizeof v);
      break;
    }
    default:
      std::memcpy(buffer, &_real, sizeof _real);
      break;
  }
}

- (long long)longLongValue {
  if (isRealKind(_kind)) {
    return static_cast<long long>(_real);
  }
  return isUnsignedKind(_kind) ? static_cast<long long>(_unsigned) : _signed;
}

- (unsigned long long)unsignedLongLongValue {
  if (isRealKind(_kind)) {
    return static_cast<unsigned long long>(static_cast<long long>(_real));
  }
  return isUnsignedKind(_kind) ? _unsigned : static_cast<unsigned long long>(_signed);
}

- (double)doubleValue {
  if (isRealKind(_kind)) {
    return _real;
  }
  return isUnsignedKind(_kind) ? static_cast<double>(_unsigned) : static_cast<double>(_signed);
}

- (BOOL)boolValue {
  return isRealKind(_kind) ? _real != 0.0 : [self unsignedLongLongValue] != 0;
}
- (signed char)charValue {
  return static_cast<signed char>([self longLongValue]);
}
- (unsigned char)unsignedCharValue {
  return static_cast<unsigned char>([self unsignedLongLongValue]);
}
- (short)shortValue {
  return static_cast<short>([self longLongValue]);
}
- (unsigned short)unsignedShortValue {
  return static_cast<unsigned short>([self unsignedLongLongValue]);
}
- (int)intValue {
  return static_cast<int>([self longLongValue]);
}
- (unsigned int)unsignedIntValue {
  return static_cast<unsigned int>([self unsignedLongLongValue]);
}
- (long)longValue {
  return static_cast<long>([self longLongValue]);
}
- (unsigned long)unsignedLongValue {
  return static_cast<unsigned long>([self unsignedLongLongValue]);
}
- (NSInteger)integerValue {
  return static_cast<NSInteger>([self longLongValue]);
}
- (NSUInteger)unsignedIntegerValue {
  return static_cast<NSUInteger>([self unsignedLongLongValue]);
}
- (float)floatValue {
  return static_cast<float>([self doubleValue]);
}

- (NSString*)stringValue {
  return [self description];
}

- (NSString*)description {
  if (_kind == kBool) {
    return [self boolValue] ? @"1" : @"0";
  }
  if (isRealKind(_kind)) {
    return [NSString stringWithFormat:@"%g", _real];
  }
  return isUnsignedKind(_kind) ? [NSString stringWithFormat:@"%llu", _unsigned]
                               : [NSString stringWithFormat:@"%lld", _signed];
}

- (NSString*)descriptionWithLocale:(id)locale {
  (void)locale;
  return [self description];
}

- (NSComparisonResult)compare:(NSNumber*)other {
  return compareNumbers(self, other);
}

- (BOOL)isEqualToNumber:(NSNumber*)other {
  return other != nil && compareNumbers(self, other) == NSOrderedSame;
}

- (BOOL)isEqual:(id)object {
  return [object isKindOfClass:[NSNumber class]] && [self isEqualToNumber:object];
}

- (NSUInteger)hash {
  // Equal numbers of any kind hash alike.
  const double v = [self doubleValue];
  return std::isfinite(v) ? static_cast<NSUInteger>(static_cast<long long>(v)) : 0;
}

@end

// Method signatures cannot take parenthesised macro arguments.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVRIX_BOX(Class, Kind, Type, Factory, Init, Field, Cast)                    \
  @implementation Class                                                              \
  +(instancetype)Factory : (Type)value {                                             \
    return [[[self alloc] Init:value] autorelease];                                  \
  }                                                                                  \
  -(instancetype)Init : (Type)value {                                                \
    return [self initWithKind:Kind                                                   \
                       signed:Field == 0 ? static_cast<long long>(Cast) : 0          \
                     unsigned:Field == 1 ? static_cast<unsigned long long>(Cast) : 0 \
                         real:Field == 2 ? static_cast<double>(Cast) : 0.0];         \
  }                                                                                  \
  @end

TAVRIX_BOX(TAVRIXBoolean, kBool, BOOL, numberWithBool, initWithBool, 0, value ? 1 : 0)
TAVRIX_BOX(TAVRIXByte, kByte, signed char, numberWithChar, initWithChar, 0, value)
TAVRIX_BOX(TAVRIXShort, kShort, short, numberWithShort, initWithShort, 0, value)
TAVRIX_BOX(TAVRIXInt, kInt, int, numberWithInt, initWithInt, 0, value)
TAVRIX_BOX(TAVRIXLong, kLong, long long, numberWithLongLong, initWithLongLong, 0, value)
TAVRIX_BOX(TAVRIXUByte, kUByte, unsigned char, numberWithUnsignedChar, initWithUnsignedChar, 1,
           value)
TAVRIX_BOX(TAVRIXUShort, kUShort, unsigned short, numberWithUnsignedShort, initWithUnsignedShort, 1,
           value)
TAVRIX_BOX(TAVRIXUInt, kUInt, unsigned int, numberWithUnsignedInt, initWithUnsignedInt, 1, value)
TAVRIX_BOX(TAVRIXULong, kULong, unsigned long long, numberWithUnsignedLongLong,
           initWithUnsignedLongLong, 1, value)
TAVRIX_BOX(TAVRIXFloat, kFloat, float, numberWithFloat, initWithFloat, 2, value)
TAVRIX_BOX(TAVRIXDouble, kDouble, double, numberWithDouble, initWithDouble, 2, value)

#undef TAVRIX_BOX
// NOLINTEND(bugprone-macro-parentheses)

// ---------------------------------------------------------------------------------------------
// Collections: each keeps a Foundation collection in `_backing` and answers the primitive methods
// from it. The pieces they share are written once below; each class is then one row of pieces.
// NOLINTBEGIN(bugprone-macro-parentheses)

// The backing collection's lifetime and its count.
#define TAVRIX_BACKED        \
  -(void)dealloc {           \
    [_backing release];      \
    [super dealloc];         \
  }                          \
  -(NSUInteger)count {       \
    return [_backing count]; \
  }

// Mutable: empty, with room for `capacity` entries, or filled by `add` from a C array.
#define TAVRIX_MUTABLE(Backing, Params, add)                  \
  -(instancetype)init {                                       \
    return [self initWithCapacity:0];                         \
  }                                                           \
  -(instancetype)initWithCapacity : (NSUInteger)capacity {    \
    if ((self = [super init])) {                              \
      _backing = [[Backing alloc] initWithCapacity:capacity]; \
    }                                                         \
    return self;                                              \
  }                                                           \
  -(instancetype)initWithObjects Params {                     \
    if ((self = [self initWithCapacity:count])) {             \
      for (NSUInteger i = 0; i < count; ++i) {                \
        add;                                                  \
      }                                                       \
    }                                                         \
    return self;                                              \
  }

// Immutable: a copy of the collection `make` builds from a C array (empty for init).
#define TAVRIX_VIEW(Params, emptyInit, make) \
  -(instancetype)init {                      \
    return emptyInit;                        \
  }                                          \
  -(instancetype)initWithObjects Params {    \
    if ((self = [super init])) {             \
      _backing = make;                       \
    }                                        \
    return self;                             \
  }

#define TAVRIX_OBJECTS_PARAMS : (const id[])objects count : (NSUInteger)count
#define TAVRIX_KEYED_PARAMS \
  : (const id[])objects forKeys : (const id<NSCopying>[])keys count : (NSUInteger)count

// What sets, maps and lists read.
#define TAVRIX_SET_READS                \
  -(id)member : (id)object {            \
    return [_backing member:object];    \
  }                                     \
  -(NSEnumerator*)objectEnumerator {    \
    return [_backing objectEnumerator]; \
  }
#define TAVRIX_MAP_READS                \
  -(id)objectForKey : (id)key {         \
    return [_backing objectForKey:key]; \
  }                                     \
  -(NSEnumerator*)keyEnumerator {       \
    return [_backing keyEnumerator];    \
  }
#define TAVRIX_LIST_READS                  \
  -(id)objectAtIndex : (NSUInteger)index { \
    return [_backing objectAtIndex:index]; \
  }

@implementation TAVRIXMutableSet
TAVRIX_MUTABLE(NSMutableSet, TAVRIX_OBJECTS_PARAMS, [_backing addObject:objects[i]])
TAVRIX_BACKED
TAVRIX_SET_READS
- (void)addObject:(id)object {
  [_backing addObject:object];
}
- (void)removeObject:(id)object {
  [_backing removeObject:object];
}
@end

@implementation TAVRIXMutableDictionary
TAVRIX_MUTABLE(NSMutableDictionary, TAVRIX_KEYED_PARAMS,
               [_backing setObject:objects[i] forKey:keys[i]])
TAVRIX_BACKED
TAVRIX_MAP_READS
- (void)setObject:(id)object forKey:(id)key {
  [_backing setObject:object forKey:key];
}
- (void)removeObjectForKey:(id)key {
  [_backing removeObjectForKey:key];
}
@end

@implementation TAVRIXMutableListView
TAVRIX_MUTABLE(NSMutableArray, TAVRIX_OBJECTS_PARAMS, [_backing addObject:objects[i]])
TAVRIX_BACKED
TAVRIX_LIST_READS
- (void)insertObject:(id)object atIndex:(NSUInteger)index {
  [_backing insertObject:object atIndex:index];
}
- (void)removeObjectAtIndex:(NSUInteger)index {
  [_backing removeObjectAtIndex:index];
}
- (void)addObject:(id)object {
  [_backing addObject:object];
}
- (void)removeLastObject {
  [_backing removeLastObject];
}
- (void)replaceObjectAtIndex:(NSUInteger)index withObject:(id)object {
  [_backing replaceObjectAtIndex:index withObject:object];
}
@end

@implementation TAVRIXListView
TAVRIX_VIEW(TAVRIX_OBJECTS_PARAMS, [self initWithObjects:nullptr count:0],
            [[NSArray alloc] initWithObjects:objects count:count])
TAVRIX_BACKED
TAVRIX_LIST_READS
@end

@implementation TAVRIXSetView
TAVRIX_VIEW(TAVRIX_OBJECTS_PARAMS, [self initWithObjects:nullptr count:0],
            [[NSSet alloc] initWithObjects:objects count:count])
TAVRIX_BACKED
TAVRIX_SET_READS
@end

@implementation TAVRIXMapView
TAVRIX_VIEW(TAVRIX_KEYED_PARAMS, [self initWithObjects:nullptr forKeys:nullptr count:0],
            [[NSDictionary alloc] initWithObjects:objects forKeys:keys count:count])
TAVRIX_BACKED
TAVRIX_MAP_READS
@end

#undef TAVRIX_BACKED
#undef TAVRIX_MUTABLE
#undef TAVRIX_VIEW
#undef TAVRIX_OBJECTS_PARAMS
#undef TAVRIX_KEYED_PARAMS
#undef TAVRIX_SET_READS
#undef TAVRIX_MAP_READS
#undef TAVRIX_LIST_READS
// NOLINTEND(bugprone-macro-parentheses)
