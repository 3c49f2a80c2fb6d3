// The binding's own types: the root class, the failure channel, the enumeration base, arrays,
// pairs, iterators, the error hierarchy, number boxes and collections.
//
// Memory: manual reference counting, as the usual Cocoa conventions say (alloc/init/copy give an
// owned object, everything else is autoreleased). The binding copies every block it keeps.
//
// Failures. Only a cancellation reaches a completion block as an error of code 0
// (TAVRIXErrorCodeCancelled). Every other failure (a key that is not 16 bytes long, custom data
// of the wrong size, an index outside an array, a nil argument, a host completion called twice)
// is caught at the binding's boundary and reported the one way below, never by throwing:
//   1. it is handed, as a TAVRIXThrowable, to the failure handler (TAVRIXBase.failureHandler),
//      if the host has set one, on the thread where it happened;
//   2. the operation then ends with its empty result: a synchronous one returns nil, NO, 0 or
//      does nothing; an asynchronous one still calls its completion block exactly once, with
//      (nil, error) where the error has code 1 (TAVRIXErrorCodeFailure) and carries the same
//      TAVRIXThrowable under TAVRIXThrowableKey.

#import <Foundation/Foundation.h>

#include <stdint.h>

NS_ASSUME_NONNULL_BEGIN

@class TAVRIXThrowable;

extern NSString* const TAVRIXErrorDomain;
// userInfo key of the TAVRIXThrowable behind an NSError of the binding.
extern NSString* const TAVRIXThrowableKey;

typedef NS_ENUM(NSInteger, TAVRIXErrorCode) {
  TAVRIXErrorCodeCancelled = 0,
  TAVRIXErrorCodeFailure = 1,
};

typedef void (^TAVRIXFailureHandler)(TAVRIXThrowable* failure);

// Root of every exported class.
@interface TAVRIXBase : NSObject
// Receives every failure that has no declared path (see above); nil (the default) drops them.
// May be set from any thread; the binding keeps a copy. The getter's block is valid until the
// handler is replaced.
+ (nullable TAVRIXFailureHandler)failureHandler;
+ (void)setFailureHandler:(nullable TAVRIXFailureHandler)handler;
@end

// Base of the enumeration classes: the constants are single objects, equal only to themselves.
@interface TAVRIXEnum : TAVRIXBase {
 @private
  NSString* _name;
  int32_t _ordinal;
}
@property(readonly) NSString* name;
@property(readonly) int32_t ordinal;
// Negative, zero or positive as the receiver comes before, at or after `other` in declaration
// order.
- (int32_t)compareToOther:(TAVRIXEnum*)other;
@end

@class TAVRIXByte;

// Iteration over the binding's arrays. `next` after the end reports a failure and gives nil.
@interface TAVRIXIterator<__covariant T> : TAVRIXBase {
 @protected
  id _source;
  int32_t _position;
}
- (BOOL)hasNext;
- (nullable T)next;
@end

@interface TAVRIXByteIterator : TAVRIXIterator <TAVRIXByte*>
// The next byte; after the end a failure is reported and 0 returned.
- (int8_t)nextByte;
@end

// A fixed-size array of bytes. Indices outside 0..size-1 report a failure (getIndex: gives 0,
// setIndex:value: changes nothing).
@interface TAVRIXByteArray : TAVRIXBase {
 @private
  NSMutableData* _bytes;
}
+ (instancetype)arrayWithSize:(int32_t)size;
+ (instancetype)arrayWithSize:(int32_t)size init:(int8_t (^)(int32_t index))init;
@property(readonly) int32_t size;
- (int8_t)getIndex:(int32_t)index;
- (void)setIndex:(int32_t)index value:(int8_t)value;
- (TAVRIXByteIterator*)iterator;
@end

// A fixed-size array of objects (nil allowed), with the same index rules.
@interface TAVRIXArray<T> : TAVRIXBase {
 @private
  NSMutableArray* _items;
}
+ (instancetype)arrayWithSize:(int32_t)size init:(T _Nullable (^)(int32_t index))init;
@property(readonly) int32_t size;
- (nullable T)getIndex:(int32_t)index;
- (void)setIndex:(int32_t)index value:(nullable T)value;
- (TAVRIXIterator<T>*)iterator;
@end

// Two values; a command's result with its value is (TAVRIXResult, value or nil).
@interface TAVRIXPair<__covariant First, __covariant Second> : TAVRIXBase {
 @private
  id _first;
  id _second;
}
- (instancetype)initWithFirst:(nullable First)first second:(nullable Second)second;
- (TAVRIXPair<First, Second>*)doCopyFirst:(nullable First)first second:(nullable Second)second;
@property(readonly, nullable) First first;
@property(readonly, nullable) Second second;
@end

// The error hierarchy. Errors are objects, never thrown.
@interface TAVRIXThrowable : TAVRIXBase {
 @private
  NSString* _message;
  TAVRIXThrowable* _cause;
  NSArray* _stackTrace;
}
- (instancetype)init;
- (instancetype)initWithMessage:(nullable NSString*)message;
- (instancetype)initWithCause:(nullable TAVRIXThrowable*)cause;
- (instancetype)initWithMessage:(nullable NSString*)message
                          cause:(nullable TAVRIXThrowable*)cause NS_DESIGNATED_INITIALIZER;
@property(readonly, nullable) NSString* message;
@property(readonly, nullable) TAVRIXThrowable* cause;
// An NSError in TAVRIXErrorDomain (code 0 for a cancellation, 1 otherwise) with the message as
// its localized description and the receiver under TAVRIXThrowableKey.
- (NSError*)asError;
// The call stack where the object was made, one text per frame.
- (TAVRIXArray<NSString*>*)getStackTrace;
// Writes the description and the stack (and those of the causes) to standard error.
- (void)printStackTrace;
@end

@interface TAVRIXException : TAVRIXThrowable
@end
@interface TAVRIXRuntimeException : TAVRIXException
@end
// A bad argument: a key of the wrong length, custom data of the wrong size, an index outside an
// array, a nil where an object is needed.
@interface TAVRIXIllegalArgumentException : TAVRIXRuntimeException
@end
// A broken contract: a completion called twice or with both a value and an error.
@interface TAVRIXIllegalStateException : TAVRIXRuntimeException
@end
@interface TAVRIXCancellationException : TAVRIXIllegalStateException
@end

// Number boxes: NSNumber objects of one fixed kind each.
@interface TAVRIXNumber : NSNumber {
 @private
  int _kind;
  long long _signed;
  unsigned long long _unsigned;
  double _real;
}
@end

@interface TAVRIXBoolean : TAVRIXNumber
+ (instancetype)numberWithBool:(BOOL)value;
- (instancetype)initWithBool:(BOOL)value;
@end
@interface TAVRIXByte : TAVRIXNumber
+ (instancetype)numberWithChar:(signed char)value;
- (instancetype)initWithChar:(signed char)value;
@end
@interface TAVRIXShort : TAVRIXNumber
+ (instancetype)numberWithShort:(short)value;
- (instancetype)initWithShort:(short)value;
@end
@interface TAVRIXInt : TAVRIXNumber
+ (instancetype)numberWithInt:(int)value;
- (instancetype)initWithInt:(int)value;
@end
@interface TAVRIXLong : TAVRIXNumber
+ (instancetype)numberWithLongLong:(long long)value;
- (instancetype)initWithLongLong:(long long)value;
@end
@interface TAVRIXUByte : TAVRIXNumber
+ (instancetype)numberWithUnsignedChar:(unsigned char)value;
- (instancetype)initWithUnsignedChar:(unsigned char)value;
@end
@interface TAVRIXUShort : TAVRIXNumber
+ (instancetype)numberWithUnsignedShort:(unsigned short)value;
- (instancetype)initWithUnsignedShort:(unsigned short)value;
@end
@interface TAVRIXUInt : TAVRIXNumber
+ (instancetype)numberWithUnsignedInt:(unsigned int)value;
- (instancetype)initWithUnsignedInt:(unsigned int)value;
@end
@interface TAVRIXULong : TAVRIXNumber
+ (instancetype)numberWithUnsignedLongLong:(unsigned long long)value;
- (instancetype)initWithUnsignedLongLong:(unsigned long long)value;
@end
@interface TAVRIXFloat : TAVRIXNumber
+ (instancetype)numberWithFloat:(float)value;
- (instancetype)initWithFloat:(float)value;
@end
@interface TAVRIXDouble : TAVRIXNumber
+ (instancetype)numberWithDouble:(double)value;
- (instancetype)initWithDouble:(double)value;
@end

// Collections the host may hand to the binding: a mutable set and a mutable dictionary that are
// Foundation collections in every respect.
@interface TAVRIXMutableSet<ObjectType> : NSMutableSet <ObjectType> {
 @private
  NSMutableSet* _backing;
}
@end

@interface TAVRIXMutableDictionary<KeyType : id <NSCopying>, ObjectType>
    : NSMutableDictionary <KeyType, ObjectType> {
 @private
  NSMutableDictionary* _backing;
}
@end

// Read-only and mutable views that the binding hands out for the kit's lists, sets and maps:
// they are NSArray, NSMutableArray, NSSet and NSDictionary objects to the host.
@interface TAVRIXListView<ObjectType> : NSArray <ObjectType> {
 @private
  NSArray* _backing;
}
@end
@interface TAVRIXMutableListView<ObjectType> : NSMutableArray <ObjectType> {
 @private
  NSMutableArray* _backing;
}
@end
@interface TAVRIXSetView<ObjectType> : NSSet <ObjectType> {
 @private
  NSSet* _backing;
}
@end
@interface TAVRIXMapView<KeyType : id <NSCopying>, ObjectType>
    : NSDictionary <KeyType, ObjectType> {
 @private
  NSDictionary* _backing;
}
@end

NS_ASSUME_NONNULL_END
