// The Objective-C binding as a host sees it: only the exported classes and selectors, against
// a simulated lock (through a tag the test implements, or a simulated reader). Its own small
// runner: `objc_binding_tests` runs every case, `objc_binding_tests <case>` one of them.

#import "TAVRIX.h"
#import "TAVRIXReaderPlatform+Cxx.h"

#include <Block.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_world.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TAVRIX_LSAN 1
#endif
#endif

using tavrix::objctest::SimWorld;
using namespace std::chrono_literals;

// --- runner ----------------------------------------------------------------------------------

namespace {

int failures = 0;

void check(bool ok, const char* what, const char* file, int line) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  }
}

#define CHECK(cond) check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ_NS(a, b) check([(a) isEqual:(b)], #a " isEqual: " #b, __FILE__, __LINE__)

// Waits for something that arrives on another thread.
template <class Pred>
bool eventually(std::mutex& m, std::condition_variable& cv, Pred pred) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, 15s, pred);
}

// The (value, error) a completion block received, and how often it was called.
class Got {
 public:
  ~Got() {
    [value_ release];
    [error_ release];
  }
  void set(id value, NSError* error) {
    const std::lock_guard<std::mutex> lock(m_);
    if (++calls_ == 1) {
      value_ = [value retain];
      error_ = [error retain];
    }
    cv_.notify_all();
  }
  // Waits for the first call.
  bool wait() {
    return eventually(m_, cv_, [this] { return calls_ > 0; });
  }
  id value() {
    const std::lock_guard<std::mutex> lock(m_);
    return value_;
  }
  NSError* error() {
    const std::lock_guard<std::mutex> lock(m_);
    return error_;
  }
  int calls() {
    const std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  id value_ = nil;
  NSError* error_ = nil;
};

// Lines written from any thread, waited for by the test.
class Lines {
 public:
  void add(const std::string& line) {
    const std::lock_guard<std::mutex> lock(m_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool waitFor(const std::string& line) {
    return eventually(m_, cv_, [&] { return contains(line); });
  }
  bool has(const std::string& line) {
    const std::lock_guard<std::mutex> lock(m_);
    return contains(line);
  }
  std::size_t count(const std::string& line) {
    const std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (const auto& l : lines_) {
      n += l == line ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> all() {
    const std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

 private:
  bool contains(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) {
        return true;
      }
    }
    return false;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string str(NSString* s) {
  return s != nil ? std::string([s UTF8String]) : "nil";
}

// Every failure the binding reports through its failure handler, as "<class>: <message>".
Lines* reportedFailures = nullptr;

void watchFailures(Lines* lines) {
  reportedFailures = lines;
  [TAVRIXBase setFailureHandler:^(TAVRIXThrowable* failure) {
    reportedFailures->add(str(NSStringFromClass([failure class])) + ": " + str(failure.message));
  }];
}

void stopWatchingFailures() {
  [TAVRIXBase setFailureHandler:nil];
}

TAVRIXByteArray* bytesOf(const tavrix::Bytes& bytes) {
  const tavrix::Bytes* b = &bytes;
  return [TAVRIXByteArray arrayWithSize:static_cast<int32_t>(bytes.size())
                                   init:^int8_t(int32_t i) {
                                     return static_cast<int8_t>((*b)[static_cast<size_t>(i)]);
                                   }];
}

tavrix::Bytes bytesOf(TAVRIXByteArray* array) {
  tavrix::Bytes out;
  TAVRIXByteIterator* it = [array iterator];
  while ([it hasNext]) {
    out.push_back(static_cast<std::uint8_t>([it nextByte]));
  }
  return out;
}

}  // namespace

// --- host objects ----------------------------------------------------------------------------

// How the test's tag answers.
enum class TagMode { NORMAL, ERROR, TWICE };

// Threads of the test's tag still running; every case waits for them before it ends, so none
// outlives the binding's threads.
std::atomic<int> tagThreads{0};

void waitForTagThreads() {
  while (tagThreads.load() != 0) {
    std::this_thread::sleep_for(1ms);
  }
}

// A tag the host implements over the simulated lock. It answers from a thread of its own, as a
// platform would.
@interface SimTag : NSObject <TAVRIXNFCTag> {
 @public
  SimWorld* _world;
  TagMode _mode;
}
@end

@implementation SimTag
- (void)transceiveData:(TAVRIXByteArray*)data
     completionHandler:(void (^)(TAVRIXByteArray*, NSError*))completionHandler {
  const tavrix::Bytes command = bytesOf(data);
  void (^done)(TAVRIXByteArray*, NSError*) = Block_copy(completionHandler);
  SimWorld* world = _world;
  const TagMode mode = _mode;
  ++tagThreads;
  std::thread([world, mode, command, done] {
    @autoreleasepool {
      if (mode == TagMode::ERROR) {
        done(nil, [NSError errorWithDomain:@"SimTag" code:7 userInfo:nil]);
      } else {
        TAVRIXByteArray* answer = bytesOf(world->transceive(command));
        done(answer, nil);
        if (mode == TagMode::TWICE) {
          done(answer, nil);
        }
      }
      Block_release(done);
    }
    --tagThreads;
  }).detach();
}
@end

// Tags that each hold their first exchange until `expected` of them are inside one at once (or
// a time limit passes), then answer on the calling thread: host code that blocks, as a tag
// relaying to another one does.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int expected = 0;
  bool missed = false;  // the time limit passed first
};

@interface BlockingTag : NSObject <TAVRIXNFCTag> {
 @public
  SimWorld* _world;
  Rendezvous* _rendezvous;
  bool _met;
}
@end

@implementation BlockingTag
- (void)transceiveData:(TAVRIXByteArray*)data
     completionHandler:(void (^)(TAVRIXByteArray*, NSError*))completionHandler {
  if (!_met) {
    _met = true;
    Rendezvous& r = *_rendezvous;
    std::unique_lock<std::mutex> lock(r.m);
    ++r.inside;
    r.cv.notify_all();
    if (!r.cv.wait_for(lock, 5s, [&] { return r.inside >= r.expected; })) {
      r.missed = true;
    }
  }
  completionHandler(bytesOf(_world->transceive(bytesOf(data))), nil);
}
@end

@interface RecordingCallbacks : NSObject <TAVRIXNFCCallbacks> {
 @public
  Lines* _lines;
}
@end

@implementation RecordingCallbacks
- (void)onDiscoveredInfo:(TAVRIXDeviceInfo*)info rssi:(TAVRIXUInt*)rssi {
  _lines->add("discovered " + std::to_string(info.id) +
              " rssi=" + (rssi != nil ? std::to_string([rssi unsignedIntValue]) : "nil"));
}
- (void)onFinished {
  _lines->add("finished");
}
@end

// A host subclass of the engine: the tag of every run is the parameter, when it is a tag.
@interface ParameterTagHelper : TAVRIXNFCHelper {
 @public
  Lines* _lines;
}
@end

@implementation ParameterTagHelper
- (void)getNFCTagParameter:(id)parameter
         completionHandler:(void (^)(id<TAVRIXNFCTag>, NSError*))completionHandler {
  _lines->add(parameter == nil ? "getNFCTag nil"
                               : "getNFCTag " + str(NSStringFromClass([parameter class])));
  if ([parameter isKindOfClass:[NSError class]]) {
    completionHandler(nil, parameter);
  } else {
    completionHandler([parameter conformsToProtocol:@protocol(TAVRIXNFCTag)] ? parameter : nil,
                      nil);
  }
}
@end

@interface RecordingHost : NSObject <TAVRIXIOSNFCCallbacks> {
 @public
  Lines* _lines;
  NSData* _lastData;
}
@end

// Releases its helper from inside the callback named `_releaseIn`, and records every callback
// that arrives after that release has returned.
@interface ReleasingHost : RecordingHost {
 @public
  TAVRIXIOSNFCHelper* _helper;  // owned until released
  std::string _releaseIn;
  std::atomic<bool> _released;
  std::atomic<int> _lateCalls;
}
@end

@implementation RecordingHost
- (void)dealloc {
  [_lastData release];
  [super dealloc];
}
- (void)discoveredId:(NSString*)identity isNew:(BOOL)isNew rssi:(int32_t)rssi {
  _lines->add("discovered " + str(identity) + (isNew ? " new" : " old") +
              " rssi=" + std::to_string(rssi));
}
- (void)finished {
  _lines->add("finished");
}
- (void)chargingRes:(NSString*)res level:(int32_t)level {
  _lines->add("charging " + str(res) + " " + std::to_string(level));
}
- (void)controllingRes:(NSString*)res progress:(int32_t)progress ctrl:(NSString*)ctrl {
  _lines->add("controlling " + str(res) + " " + std::to_string(progress) + " " + str(ctrl));
}
- (void)setKeyRes:(NSString*)res password:(NSString*)password {
  _lines->add("setKey " + str(res) + " " + str(password));
}
- (void)customDataRes:(NSString*)res config:(TAVRIXCustomDataConfig*)config data:(NSData*)data {
  NSData* old = _lastData;
  _lastData = [data retain];
  [old release];
  _lines->add("customData " + str(res) + " " + str(config.name) + " " +
              (data != nil ? std::to_string([data length]) : "nil"));
}
@end

@implementation ReleasingHost
- (void)heard:(const char*)what {
  if (_released.load()) {
    ++_lateCalls;
    return;
  }
  if (_releaseIn == what) {
    [_helper release];
    _released.store(true);
    _lines->add(std::string("released in ") + what);
  }
}
- (void)discoveredId:(NSString*)identity isNew:(BOOL)isNew rssi:(int32_t)rssi {
  [self heard:"discovered"];
  [super discoveredId:identity isNew:isNew rssi:rssi];
}
- (void)controllingRes:(NSString*)res progress:(int32_t)progress ctrl:(NSString*)ctrl {
  [self heard:"controlling"];
  [super controllingRes:res progress:progress ctrl:ctrl];
}
- (void)finished {
  [self heard:"finished"];
  [super finished];
}
@end

// --- cases -----------------------------------------------------------------------------------

namespace {

void enumerations() {
  CHECK([TAVRIXCtrl lock].value == 1);
  CHECK([[TAVRIXCtrl companion] fromValueValue:2] == [TAVRIXCtrl unlock]);
  CHECK([[TAVRIXCtrl companion] fromValueValue:3] == nil);
  CHECK([TAVRIXCtrlCompanion shared] == [TAVRIXCtrl companion]);

  TAVRIXArray<TAVRIXResult*>* results = [TAVRIXResult values];
  CHECK(results.size == 3);
  CHECK([results getIndex:0] == [TAVRIXResult ok]);
  CHECK([results getIndex:1] == [TAVRIXResult error]);
  CHECK([results getIndex:2] == [TAVRIXResult unauthorized]);
  CHECK_EQ_NS([[TAVRIXResult entries] valueForKey:@"name"],
              (@[ @"OK", @"ERROR", @"UNAUTHORIZED" ]));
  CHECK([[TAVRIXResult unauthorized] ordinal] == 2);
  CHECK([[TAVRIXResult ok] compareToOther:[TAVRIXResult error]] < 0);
  CHECK([[[TAVRIXResult error] description] isEqual:@"ERROR"]);

  // Codes and lookups of every coded enumeration.
  struct Coded {
    TAVRIXEnum* constant;
    unsigned value;
    TAVRIXEnum* lookedUp;
  };
  const Coded coded[] = {
      {[TAVRIXMet timer], [TAVRIXMet timer].value, [[TAVRIXMetCompanion shared] fromValueValue:3]},
      {[TAVRIXCV medium],
       [TAVRIXCV medium].value,
       [[TAVRIXCVCompanion shared] fromValueValue:3300]},
      {[TAVRIXUserType supervisor],
       [TAVRIXUserType supervisor].value,
       [[TAVRIXUserType companion] fromValueValue:0xFE]},
      {[TAVRIXCustomDataConfig read],
       [TAVRIXCustomDataConfig read].value,
       [[TAVRIXCustomDataConfig companion] fromNameName:@"READ"]},
  };
  const unsigned expected[] = {3, 3300, 254, 2};
  for (std::size_t i = 0; i < std::size(coded); ++i) {
    CHECK(coded[i].value == expected[i]);
    CHECK(coded[i].lookedUp == coded[i].constant);
  }
  CHECK([[TAVRIXCustomDataConfig companion] fromNameName:@"read"] == nil);
  CHECK([[TAVRIXCVCompanion shared] fromValueValue:3301] == nil);
  CHECK([[TAVRIXMet entries] count] == 3 && [[TAVRIXMet entries] lastObject] == [TAVRIXMet timer]);
  CHECK([TAVRIXUserType normal].ordinal == 0 && [TAVRIXUserType supervisor].ordinal == 1);
}

void values() {
  TAVRIXDeviceInfo* a = [[[TAVRIXDeviceInfo alloc] initWithId:0x8000000000000001ull
                                                        isNew:YES] autorelease];
  TAVRIXDeviceInfo* b = [[[TAVRIXDeviceInfo alloc] initWithId:0x8000000000000001ull
                                                        isNew:YES] autorelease];
  CHECK([a isEqual:b] && [a hash] == [b hash]);
  CHECK(![a isEqual:[a doCopyId:a.id isNew:NO]]);
  CHECK_EQ_NS([a description], @"DeviceInfo(id=9223372036854775809, isNew=true)");

  TAVRIXDevice* d = [[[TAVRIXDevice alloc] initWithS:0xFFFFFFF0u] autorelease];
  CHECK([d shiftC:3] == 0xFFFFFFFCu);
  CHECK([d shiftC:4] == 0u);  // wraps
  CHECK([[d doCopyS:16] shiftC:1] == 20u);
  CHECK_EQ_NS([d description], @"Device(s=4294967280)");

  TAVRIXDeviceLog* log = [[[TAVRIXDeviceLog alloc] initWithTimestamp:5 username:@"ann"
                                                                ctrl:nil] autorelease];
  CHECK(log.ctrl == nil);
  CHECK_EQ_NS([log description], @"DeviceLog(timestamp=5, username=ann, ctrl=null)");
  CHECK([[log doCopyTimestamp:5 username:@"ann" ctrl:[TAVRIXCtrl lock]] ctrl] == [TAVRIXCtrl lock]);

  TAVRIXChargeLevel* level = [[[TAVRIXChargeLevel alloc] initWithLevel:120
                                                              complete:YES] autorelease];
  CHECK(level.level == 120 && level.complete);
  CHECK([level isEqual:[level doCopyLevel:120 complete:YES]]);
  TAVRIXControlProgress* progress =
      [[[TAVRIXControlProgress alloc] initWithProgress:99 complete:NO] autorelease];
  CHECK(![progress isEqual:[progress doCopyProgress:100 complete:NO]]);

  TAVRIXParameters* p = [[[TAVRIXParameters alloc] initWithMethod:[TAVRIXMet voltage]
                                                  clampingVoltage:[TAVRIXCV high]
                                                totalMotorRuntime:1500
                                                               p1:7
                                                               p2:8] autorelease];
  CHECK(p.method == [TAVRIXMet voltage] && p.clampingVoltage == [TAVRIXCV high]);
  CHECK(p.totalMotorRuntime == 1500 && p.p1 == 7 && p.p2 == 8);
  CHECK([p isEqual:[p doCopyMethod:p.method
                         clampingVoltage:p.clampingVoltage
                       totalMotorRuntime:1500
                                      p1:7
                                      p2:8]]);
  CHECK([p hash] == [[p doCopyMethod:p.method
                          clampingVoltage:p.clampingVoltage
                        totalMotorRuntime:1500
                                       p1:7
                                       p2:8] hash]);
}

void bindingTypes() {
  Lines reported;
  watchFailures(&reported);

  TAVRIXByteArray* bytes = [TAVRIXByteArray arrayWithSize:3
                                                     init:^int8_t(int32_t i) {
                                                       return static_cast<int8_t>(i * 100);
                                                     }];
  CHECK(bytes.size == 3 && [bytes getIndex:2] == static_cast<int8_t>(200));
  [bytes setIndex:0 value:-1];
  CHECK([bytes getIndex:0] == -1);
  CHECK([[TAVRIXByteArray arrayWithSize:4] getIndex:3] == 0);
  // Outside the array: reported, and nothing breaks.
  CHECK([bytes getIndex:3] == 0);
  [bytes setIndex:-1 value:5];
  CHECK(reported.count("TAVRIXIllegalArgumentException: Index 3 out of bounds for length 3") == 1);
  CHECK(reported.has("TAVRIXIllegalArgumentException: Index -1 out of bounds for length 3"));

  TAVRIXIterator* it = [bytes iterator];
  int n = 0;
  while ([it hasNext]) {
    CHECK([[it next] isKindOfClass:[TAVRIXByte class]]);
    ++n;
  }
  CHECK(n == 3 && [it next] == nil);

  TAVRIXArray<NSString*>* strings = [TAVRIXArray arrayWithSize:2
                                                          init:^id(int32_t i) {
                                                            return i == 0 ? @"a" : nil;
                                                          }];
  CHECK([[strings getIndex:0] isEqual:@"a"] && [strings getIndex:1] == nil);
  [strings setIndex:1 value:@"b"];
  TAVRIXIterator<NSString*>* si = [strings iterator];
  CHECK([[si next] isEqual:@"a"] && [[si next] isEqual:@"b"] && ![si hasNext]);

  TAVRIXPair* pair = [[[TAVRIXPair alloc] initWithFirst:[TAVRIXResult ok] second:nil] autorelease];
  CHECK(pair.first == [TAVRIXResult ok] && pair.second == nil);
  TAVRIXPair* other = [pair doCopyFirst:[TAVRIXResult ok] second:@1];
  CHECK(![pair isEqual:other] && [other.second isEqual:@1]);

  // Number boxes are numbers of one kind each, equal to Foundation numbers of the same value.
  TAVRIXUInt* big = [TAVRIXUInt numberWithUnsignedInt:0xFFFFFFFFu];
  CHECK([big unsignedIntValue] == 0xFFFFFFFFu && std::strcmp([big objCType], "I") == 0);
  CHECK([big isEqual:[NSNumber numberWithUnsignedLongLong:0xFFFFFFFFull]]);
  CHECK([[NSNumber numberWithLongLong:4294967295LL] isEqual:big]);
  CHECK(![big isEqual:[TAVRIXInt numberWithInt:-1]]);
  CHECK([[TAVRIXInt numberWithInt:-1] compare:big] == NSOrderedAscending);
  CHECK([[TAVRIXLong numberWithLongLong:-5] longLongValue] == -5);
  CHECK([[TAVRIXULong numberWithUnsignedLongLong:~0ull] unsignedLongLongValue] == ~0ull);
  CHECK([[TAVRIXDouble numberWithDouble:2.5] doubleValue] == 2.5);
  CHECK([[TAVRIXFloat numberWithFloat:1.5f] isEqual:[TAVRIXDouble numberWithDouble:1.5]]);
  CHECK([[TAVRIXBoolean numberWithBool:YES] boolValue]);
  CHECK([[TAVRIXUShort numberWithUnsignedShort:65535] intValue] == 65535);
  CHECK([[TAVRIXShort numberWithShort:-2] intValue] == -2);
  CHECK([[TAVRIXUByte numberWithUnsignedChar:255] intValue] == 255);
  CHECK([[[TAVRIXUInt numberWithUnsignedInt:42] description] isEqual:@"42"]);
  NSDictionary* byNumber = @{[TAVRIXUInt numberWithUnsignedInt:7] : @"seven"};
  CHECK([[byNumber objectForKey:@7] isEqual:@"seven"]);

  // Errors.
  TAVRIXThrowable* cause =
      [[[TAVRIXIllegalStateException alloc] initWithMessage:@"inner"] autorelease];
  TAVRIXThrowable* outer = [[[TAVRIXRuntimeException alloc] initWithMessage:@"outer"
                                                                      cause:cause] autorelease];
  CHECK(outer.cause == cause && [outer.message isEqual:@"outer"]);
  CHECK([[[[TAVRIXException alloc] initWithCause:cause] autorelease].message
      isEqual:@"TAVRIXIllegalStateException: inner"]);
  CHECK([[[TAVRIXThrowable alloc] init] autorelease].message == nil);
  NSError* error = [outer asError];
  CHECK([error.domain isEqual:TAVRIXErrorDomain] && error.code == TAVRIXErrorCodeFailure);
  CHECK([error.localizedDescription isEqual:@"outer"]);
  CHECK([error.userInfo objectForKey:TAVRIXThrowableKey] == outer);
  CHECK(
      [[[[TAVRIXCancellationException alloc] initWithMessage:@"stop"] autorelease] asError].code ==
      TAVRIXErrorCodeCancelled);
  CHECK([outer getStackTrace].size > 0);

  // Collections.
  TAVRIXMutableSet* set = [[[TAVRIXMutableSet alloc] init] autorelease];
  [set addObject:@"x"];
  [set addObject:@"x"];
  CHECK([set count] == 1 && [set containsObject:@"x"] && [set isKindOfClass:[NSSet class]]);
  TAVRIXMutableDictionary* dict = [[[TAVRIXMutableDictionary alloc] init] autorelease];
  [dict setObject:@1 forKey:@"k"];
  CHECK([dict count] == 1 && [[dict objectForKey:@"k"] isEqual:@1]);
  [dict removeObjectForKey:@"k"];
  CHECK([dict count] == 0);
  TAVRIXMutableListView* list = [[[TAVRIXMutableListView alloc] init] autorelease];
  [list addObject:@"a"];
  [list insertObject:@"b" atIndex:0];
  CHECK_EQ_NS(list, (@[ @"b", @"a" ]));

  stopWatchingFailures();
}

void tasks() {
  __block int charges = 0;
  TAVRIXChargeCallback charge = ^(TAVRIXResult* r, TAVRIXChargeLevel* l) {
    if (r == [TAVRIXResult error] && l == nil) {
      ++charges;
    }
  };
  TAVRIXControlCallback control = ^(TAVRIXResult*, TAVRIXControlProgress*) {
  };
  TAVRIXControlTask* task = [[[TAVRIXControlTask alloc] initWithPassword:@"pw"
                                                                userType:nil
                                                                    ctrl:[TAVRIXCtrl lock]
                                                          ignoreProgress:YES
                                                          chargeCallback:charge
                                                         controlCallback:control] autorelease];
  CHECK([task.password isEqual:@"pw"] && task.userType == nil && task.ctrl == [TAVRIXCtrl lock]);
  CHECK(task.ignoreProgress && task.chargeCallback != nil);

  // A copy that keeps the callbacks is equal; one with another block is not.
  TAVRIXControlTask* same = [task doCopyPassword:@"pw"
                                        userType:nil
                                            ctrl:[TAVRIXCtrl lock]
                                  ignoreProgress:YES
                                  chargeCallback:task.chargeCallback
                                 controlCallback:task.controlCallback];
  CHECK([task isEqual:same] && [task hash] == [same hash]);
  TAVRIXControlTask* otherBlock = [task doCopyPassword:@"pw"
                                              userType:nil
                                                  ctrl:[TAVRIXCtrl lock]
                                        ignoreProgress:YES
                                        chargeCallback:^(TAVRIXResult*, TAVRIXChargeLevel*) {
                                        }
                                       controlCallback:task.controlCallback];
  CHECK(![task isEqual:otherBlock]);
  CHECK(![task isEqual:[same doCopyPassword:@"pw"
                                   userType:[TAVRIXUserType normal]
                                       ctrl:[TAVRIXCtrl lock]
                             ignoreProgress:YES
                             chargeCallback:task.chargeCallback
                            controlCallback:task.controlCallback]]);
  CHECK([[task description] rangeOfString:@"LOCK"].location != NSNotFound);

  // onSelectError reports through the task's first callback.
  [task onSelectError];
  CHECK(charges == 1);

  NSArray* data =
      @[ [TAVRIXUInt numberWithUnsignedInt:1], [TAVRIXUInt numberWithUnsignedInt:0xFFFFFFFFu] ];
  TAVRIXCallFunctionTask* call =
      [[[TAVRIXCallFunctionTask alloc] initWithPassword:@""
                                               userType:[TAVRIXUserType normal]
                                                   data:data
                                                  index:4
                                               callback:nil] autorelease];
  CHECK(call.index == 4 && [call.data isEqual:data] && call.callback == nil);
  CHECK([call isEqual:[call doCopyPassword:@""
                                  userType:[TAVRIXUserType normal]
                                      data:data
                                     index:4
                                  callback:nil]]);
  CHECK(![call isEqual:[call doCopyPassword:@""
                                   userType:[TAVRIXUserType normal]
                                       data:data
                                      index:5
                                   callback:nil]]);

  TAVRIXSetKeyTask* setKey = [[[TAVRIXSetKeyTask alloc] initWithPassword:@"new"
                                                                userType:[TAVRIXUserType supervisor]
                                                                    sKey:@"secret"
                                                                callback:nil] autorelease];
  CHECK([setKey.sKey isEqual:@"secret"] && setKey.userType == [TAVRIXUserType supervisor]);
  TAVRIXParameters* p = [[[TAVRIXParameters alloc] initWithMethod:[TAVRIXMet single]
                                                  clampingVoltage:[TAVRIXCV low]
                                                totalMotorRuntime:1
                                                               p1:2
                                                               p2:3] autorelease];
  TAVRIXSetParametersTask* params =
      [[[TAVRIXSetParametersTask alloc] initWithPassword:@"pw"
                                                userType:nil
                                              parameters:p
                                                callback:nil] autorelease];
  CHECK(params.parameters == p);
  TAVRIXGetLogTask* getLog = [[[TAVRIXGetLogTask alloc] initWithPassword:@"pw"
                                                                userType:nil
                                                                callback:nil] autorelease];
  TAVRIXGetVersionTask* getVersion =
      [[[TAVRIXGetVersionTask alloc] initWithPassword:@"pw" userType:nil callback:nil] autorelease];
  CHECK(![getLog isEqual:getVersion]);
  CHECK([getLog isEqual:[getLog doCopyPassword:@"pw" userType:nil callback:nil]]);

  // Missing arguments and data that is not a word list give no task, and are reported.
  Lines reported;
  watchFailures(&reported);
  TAVRIXControlTask* noCtrl = [[TAVRIXControlTask alloc] initWithPassword:@"pw"
                                                                 userType:nil
                                                                     ctrl:(TAVRIXCtrl* _Nonnull)nil
                                                           ignoreProgress:NO
                                                           chargeCallback:nil
                                                          controlCallback:nil];
  CHECK(noCtrl == nil);
  [noCtrl release];
  TAVRIXCallFunctionTask* badData =
      [[TAVRIXCallFunctionTask alloc] initWithPassword:@""
                                              userType:nil
                                                  data:(NSArray<TAVRIXUInt*>*)@[ @"not a word" ]
                                                 index:1
                                              callback:nil];
  CHECK(badData == nil);
  [badData release];
  CHECK(reported.all().size() == 2);
  stopWatchingFailures();
}

// Every collection class, filled through Foundation's own constructors (which go through the
// primitive initialisers), holds what it was given and compares equal to Foundation's own.
void collections() {
  NSArray* objects = @[ @"a", @"b", @"c" ];
  NSArray* keys = @[ @"k1", @"k2", @"k3" ];
  NSDictionary* map = [NSDictionary dictionaryWithObjects:objects forKeys:keys];
  CHECK([[TAVRIXListView arrayWithArray:objects] isEqual:objects]);
  CHECK([[TAVRIXMutableListView arrayWithArray:objects] isEqual:objects]);
  CHECK([[TAVRIXSetView setWithArray:objects] isEqual:[NSSet setWithArray:objects]]);
  CHECK([[TAVRIXMutableSet setWithArray:objects] isEqual:[NSSet setWithArray:objects]]);
  CHECK([[TAVRIXMapView dictionaryWithObjects:objects forKeys:keys] isEqual:map]);
  CHECK([[TAVRIXMutableDictionary dictionaryWithObjects:objects forKeys:keys] isEqual:map]);
  CHECK([[TAVRIXListView array] count] == 0 && [[TAVRIXSetView set] count] == 0 &&
        [[TAVRIXMapView dictionary] count] == 0);
  TAVRIXMutableListView* list = [TAVRIXMutableListView arrayWithArray:objects];
  [list insertObject:@"z" atIndex:0];
  [list removeLastObject];
  [list replaceObjectAtIndex:1 withObject:@"y"];
  CHECK([list isEqual:(@[ @"z", @"y", @"b" ])]);
  TAVRIXMutableDictionary* dict = [TAVRIXMutableDictionary dictionaryWithDictionary:map];
  [dict removeObjectForKey:@"k1"];
  CHECK([dict count] == 2 && [dict objectForKey:@"k1"] == nil &&
        [[dict objectForKey:@"k2"] isEqual:@"b"]);
}

// Two tasks of one kind built from equal fields and the same blocks are equal and hash alike; a
// different block (or none) makes them differ. The host keeps its blocks on the heap (a block
// that captures is made on the stack and copied anew by every call that keeps it).
template <class Block>
Block onHeap(Block block) {
  return (Block)Block_copy(block);
}

// Block `b` of two, or none for a negative `b`.
template <class Block>
Block pick(Block (&blocks)[2], int b) {
  return b < 0 ? (Block) nullptr : blocks[b];
}

void taskEquality() {
  __block int calls = 0;
  TAVRIXChargeCallback charge[2] = {onHeap(^(TAVRIXResult*, TAVRIXChargeLevel*) {
                                      ++calls;
                                    }),
                                    onHeap(^(TAVRIXResult*, TAVRIXChargeLevel*) {
                                      --calls;
                                    })};
  TAVRIXControlCallback control[2] = {onHeap(^(TAVRIXResult*, TAVRIXControlProgress*) {
                                        ++calls;
                                      }),
                                      onHeap(^(TAVRIXResult*, TAVRIXControlProgress*) {
                                        --calls;
                                      })};
  TAVRIXResultCallback result[2] = {onHeap(^(TAVRIXResult*) {
                                      ++calls;
                                    }),
                                    onHeap(^(TAVRIXResult*) {
                                      --calls;
                                    })};
  TAVRIXLogCallback log[2] = {onHeap(^(TAVRIXResult*, NSArray<TAVRIXDeviceLog*>*) {
                                ++calls;
                              }),
                              onHeap(^(TAVRIXResult*, NSArray<TAVRIXDeviceLog*>*) {
                                --calls;
                              })};
  TAVRIXWordsCallback words[2] = {onHeap(^(TAVRIXResult*, NSArray<TAVRIXUInt*>*) {
                                    ++calls;
                                  }),
                                  onHeap(^(TAVRIXResult*, NSArray<TAVRIXUInt*>*) {
                                    --calls;
                                  })};
  TAVRIXParameters* p = [[[TAVRIXParameters alloc] initWithMethod:[TAVRIXMet single]
                                                  clampingVoltage:[TAVRIXCV low]
                                                totalMotorRuntime:1
                                                               p1:2
                                                               p2:3] autorelease];
  NSArray* data = @[ [TAVRIXUInt numberWithUnsignedInt:7] ];
  // Each kind made with block 0, block 1, or none (-1) in every callback slot it has.
  struct Kind {
    const char* name;
    std::function<TAVRIXCommonTask*(int)> make;
    int selectErrorCalls = 1;  // a function task reports no failed selection
  };
  const Kind kinds[] = {
      {"control",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXControlTask alloc] initWithPassword:@"pw"
                                                    userType:nil
                                                        ctrl:[TAVRIXCtrl unlock]
                                              ignoreProgress:NO
                                              chargeCallback:pick(charge, b)
                                             controlCallback:pick(control, b)] autorelease];
       }},
      {"control, second slot",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXControlTask alloc] initWithPassword:@"pw"
                                                    userType:nil
                                                        ctrl:[TAVRIXCtrl unlock]
                                              ignoreProgress:NO
                                              chargeCallback:charge[0]
                                             controlCallback:pick(control, b)] autorelease];
       }},
      {"set key",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXSetKeyTask alloc] initWithPassword:@"pw"
                                                   userType:[TAVRIXUserType normal]
                                                       sKey:@"k"
                                                   callback:pick(result, b)] autorelease];
       }},
      {"set parameters",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXSetParametersTask alloc] initWithPassword:@"pw"
                                                          userType:nil
                                                        parameters:p
                                                          callback:pick(result, b)] autorelease];
       }},
      {"get log",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXGetLogTask alloc] initWithPassword:@"pw"
                                                   userType:nil
                                                   callback:pick(log, b)] autorelease];
       }},
      {"get version",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXGetVersionTask alloc] initWithPassword:@"pw"
                                                       userType:nil
                                                       callback:pick(words, b)] autorelease];
       }},
      {"call function",
       [&](int b) -> TAVRIXCommonTask* {
         return [[[TAVRIXCallFunctionTask alloc] initWithPassword:@"pw"
                                                         userType:nil
                                                             data:data
                                                            index:3
                                                         callback:pick(words, b)] autorelease];
       },
       0},
  };
  for (const Kind& k : kinds) {
    for (const int b : {0, 1, -1}) {
      TAVRIXCommonTask* one = k.make(b);
      TAVRIXCommonTask* two = k.make(b);
      const bool same = [one isEqual:two] && [two isEqual:one] && [one hash] == [two hash];
      check(same, k.name, __FILE__, __LINE__);
      check(![one isEqual:k.make(b == 0 ? 1 : 0)], k.name, __FILE__, __LINE__);
    }
    // A task outlives another holding the same block, and still calls it.
    TAVRIXCommonTask* kept = [k.make(0) retain];
    @autoreleasepool {
      CHECK([kept isEqual:k.make(0)]);
    }
    calls = 0;
    [kept onSelectError];
    check(calls == k.selectErrorCalls, k.name, __FILE__, __LINE__);
    check([kept isEqual:k.make(0)], k.name, __FILE__, __LINE__);
    [kept release];
  }
  for (int b = 0; b < 2; ++b) {
    Block_release(charge[b]);
    Block_release(control[b]);
    Block_release(result[b]);
    Block_release(log[b]);
    Block_release(words[b]);
  }
}

// Runs one asynchronous operation and waits for its completion.
#define AWAIT(got, call) \
  do {                   \
    Got* g_ = &(got);    \
    (void)g_;            \
    call;                \
    CHECK((got).wait()); \
  } while (0)
#define SINK             \
  ^(id v, NSError * e) { \
    g_->set(v, e);       \
  }

void deviceManagerCommands() {
  SimWorld world;
  SimTag* t = [[[SimTag alloc] init] autorelease];
  t->_world = &world;
  t->_mode = TagMode::NORMAL;
  TAVRIXDeviceManager* dm = [TAVRIXDeviceManager shared];
  CHECK(dm == [TAVRIXDeviceManager deviceManager]);

  Got opened;
  AWAIT(opened, [dm doInitT:t completionHandler:SINK]);
  TAVRIXPair* openedPair = opened.value();
  CHECK(openedPair.first == [TAVRIXResult ok] && opened.error() == nil);
  TAVRIXDevice* d = openedPair.second;
  CHECK([d isKindOfClass:[TAVRIXDevice class]]);

  Got rssi;
  AWAIT(rssi, [dm getRssiT:t d:d completionHandler:SINK]);
  TAVRIXPair* rssiPair = rssi.value();
  CHECK(rssiPair.first == [TAVRIXResult ok]);
  CHECK([rssiPair.second isKindOfClass:[TAVRIXUInt class]]);
  CHECK([rssiPair.second unsignedIntValue] == world.rssi());

  Got info;
  AWAIT(info, [dm getInfoT:t d:d completionHandler:SINK]);
  TAVRIXDeviceInfo* deviceInfo = [(TAVRIXPair*)info.value() second];
  CHECK(deviceInfo.id == world.lockId());

  Got selected;
  AWAIT(selected, [dm selectT:t d:d type:[TAVRIXUserType normal] completionHandler:SINK]);
  CHECK(selected.value() == [TAVRIXResult ok]);

  // The lock's key derives from its password and identity.
  if (deviceInfo == nil) {
    CHECK(deviceInfo != nil);
    return;
  }
  TAVRIXByteArray* key = [dm encKey:[dm toFixed16Input:@(world.password().c_str())]
                               info:deviceInfo];
  if (key == nil) {
    CHECK(key != nil);
    return;
  }
  CHECK(bytesOf(key) == world.key());
  CHECK([dm toFixed16Input:@"é"].size == 16 &&
        [[dm toFixed16Input:@"é"] getIndex:0] == static_cast<int8_t>(0xC3));

  Got version;
  AWAIT(version, [dm getVersionT:t d:d key:key completionHandler:SINK]);
  NSArray* words = [(TAVRIXPair*)version.value() second];
  CHECK_EQ_NS(words, (@[ @1, @0, @2, @0 ]));
  CHECK([[words firstObject] isKindOfClass:[TAVRIXUInt class]]);

  Got charge;
  AWAIT(charge, [dm getChargeLevelT:t d:d key:key completionHandler:SINK]);
  CHECK([(TAVRIXPair*)charge.value() first] == [TAVRIXResult ok]);
  CHECK([[(TAVRIXPair*)charge.value() second] isKindOfClass:[TAVRIXChargeLevel class]]);

  Got controlled;
  AWAIT(controlled, [dm controlT:t d:d key:key ctrl:[TAVRIXCtrl unlock] completionHandler:SINK]);
  CHECK(controlled.value() == [TAVRIXResult ok]);

  Got progress;
  AWAIT(progress, [dm getControlProgressT:t d:d key:key completionHandler:SINK]);
  CHECK([[(TAVRIXPair*)progress.value() second] isKindOfClass:[TAVRIXControlProgress class]]);

  TAVRIXParameters* p = [[[TAVRIXParameters alloc] initWithMethod:[TAVRIXMet timer]
                                                  clampingVoltage:[TAVRIXCV medium]
                                                totalMotorRuntime:1234
                                                               p1:10
                                                               p2:20] autorelease];
  Got parameters;
  AWAIT(parameters, [dm setParametersT:t d:d key:key p:p completionHandler:SINK]);
  CHECK(parameters.value() == [TAVRIXResult ok]);
  CHECK(world.totalMotorRuntime() == 1234);

  Got log;
  AWAIT(log, [dm getLogT:t d:d key:key completionHandler:SINK]);
  NSArray* entries = [(TAVRIXPair*)log.value() second];
  CHECK([entries count] == 2);
  CHECK([[[entries objectAtIndex:0] username] isEqual:@"ann"]);
  CHECK([[entries objectAtIndex:0] ctrl] == [TAVRIXCtrl lock]);
  CHECK([[entries objectAtIndex:1] ctrl] == [TAVRIXCtrl unlock]);

  // A key change needs the supervisor.
  Got supervisor;
  AWAIT(supervisor, [dm selectT:t d:d type:[TAVRIXUserType supervisor] completionHandler:SINK]);
  CHECK(supervisor.value() == [TAVRIXResult ok]);
  TAVRIXByteArray* newKey = [dm encKey:[dm toFixed16Input:@"654321"] info:deviceInfo];
  if (newKey == nil) {
    CHECK(newKey != nil);
    return;
  }
  TAVRIXByteArray* sKey = [dm toFixed16Input:@(world.supervisorSecret().c_str())];
  Got changed;
  AWAIT(changed, [dm setKeyT:t d:d info:deviceInfo key:newKey sKey:sKey completionHandler:SINK]);
  CHECK(changed.value() == [TAVRIXResult ok]);
  CHECK(world.key() == bytesOf(newKey));

  // The old key is refused now: a failed result is a pair without a value, not an error.
  Got refused;
  AWAIT(refused, [dm getVersionT:t d:d key:key completionHandler:SINK]);
  CHECK([(TAVRIXPair*)refused.value() first] == [TAVRIXResult unauthorized]);
  CHECK([(TAVRIXPair*)refused.value() second] == nil && refused.error() == nil);

  for (Got* g : {&opened, &rssi, &info, &selected, &version, &charge, &controlled, &progress,
                 &parameters, &log, &supervisor, &changed, &refused}) {
    CHECK(g->calls() == 1);
  }
}

void deviceManagerFailures() {
  Lines reported;
  watchFailures(&reported);
  SimWorld world;
  SimTag* t = [[[SimTag alloc] init] autorelease];
  t->_world = &world;
  t->_mode = TagMode::NORMAL;
  TAVRIXDeviceManager* dm = [TAVRIXDeviceManager shared];
  TAVRIXDeviceInfo* info = [[[TAVRIXDeviceInfo alloc] initWithId:world.lockId()
                                                           isNew:YES] autorelease];
  TAVRIXDevice* d = [[[TAVRIXDevice alloc] initWithS:0x1000] autorelease];
  TAVRIXByteArray* shortKey = [TAVRIXByteArray arrayWithSize:15];

  // Synchronous: nil, and the failure reported.
  CHECK([dm encKey:shortKey info:info] == nil);
  CHECK(reported.all() ==
        std::vector<std::string>{
            "TAVRIXIllegalArgumentException: Key length must be 16 bytes (128 bits)"});
  const std::size_t afterEnc = reported.all().size();

  // Asynchronous: the completion still comes, once, with a failure error (code 1), and nothing
  // reaches the lock.
  const std::uint64_t before = world.exchanges();
  Got wrongKey;
  AWAIT(wrongKey, [dm setKeyT:t
                                      d:d
                                   info:info
                                    key:shortKey
                                   sKey:[TAVRIXByteArray arrayWithSize:16]
                      completionHandler:SINK]);
  CHECK(wrongKey.value() == nil && wrongKey.error().code == TAVRIXErrorCodeFailure);
  CHECK([[wrongKey.error().userInfo objectForKey:TAVRIXThrowableKey]
      isKindOfClass:[TAVRIXIllegalArgumentException class]]);
  CHECK(world.exchanges() == before);
  CHECK(reported.all().size() == afterEnc + 1);

  // A nil argument is a failure of the same kind.
  Got noDevice;
  AWAIT(noDevice, [dm getInfoT:t d:(TAVRIXDevice* _Nonnull)nil completionHandler:SINK]);
  CHECK(noDevice.error().code == TAVRIXErrorCodeFailure);

  // A tag that reports an error fails the exchange: the command's result, not an error.
  t->_mode = TagMode::ERROR;
  Got failedExchange;
  AWAIT(failedExchange, [dm doInitT:t completionHandler:SINK]);
  CHECK([(TAVRIXPair*)failedExchange.value() first] == [TAVRIXResult error]);
  CHECK(failedExchange.error() == nil);

  // A tag that calls its completion twice: the second call is ignored and reported.
  t->_mode = TagMode::TWICE;
  Got twice;
  AWAIT(twice, [dm doInitT:t completionHandler:SINK]);
  CHECK([(TAVRIXPair*)twice.value() first] == [TAVRIXResult ok]);
  CHECK(reported.waitFor(
      "TAVRIXIllegalStateException: transceiveData: completion called more than once"));
  CHECK(twice.calls() == 1);

  stopWatchingFailures();
}

void nfcHelperRuns() {
  SimWorld world;
  Lines lines;
  RecordingCallbacks* callbacks = [[[RecordingCallbacks alloc] init] autorelease];
  callbacks->_lines = &lines;
  ParameterTagHelper* helper =
      [[[ParameterTagHelper alloc] initWithCallback:callbacks] autorelease];
  helper->_lines = &lines;
  CHECK(helper.callback == callbacks);

  SimTag* t = [[[SimTag alloc] init] autorelease];
  t->_world = &world;
  t->_mode = TagMode::NORMAL;

  Lines reports;
  Lines* r = &reports;
  TAVRIXControlTask* unlock =
      [[[TAVRIXControlTask alloc] initWithPassword:@(world.password().c_str())
          userType:[TAVRIXUserType normal]
          ctrl:[TAVRIXCtrl unlock]
          ignoreProgress:NO
          chargeCallback:^(TAVRIXResult* result, TAVRIXChargeLevel* level) {
            r->add("charge " + str(result.name) + (level.complete ? " complete" : ""));
          }
          controlCallback:^(TAVRIXResult* result, TAVRIXControlProgress* progress) {
            r->add("control " + str(result.name) + (progress.complete ? " complete" : ""));
          }] autorelease];
  [helper setTaskTask:unlock];

  Got done;
  AWAIT(done, [helper processParameter:t
                     completionHandler:^(NSError* e) {
                       g_->set(nil, e);
                     }]);
  CHECK(done.error() == nil && done.calls() == 1);
  CHECK(lines.has("getNFCTag SimTag"));
  CHECK(lines.has("discovered " + std::to_string(world.lockId()) +
                  " rssi=" + std::to_string(world.rssi())));
  CHECK(lines.all().back() == "finished");
  CHECK(reports.has("charge OK complete") && reports.has("control OK complete"));
  CHECK(!world.locked());

  // No tag: the run ends at once, still with onFinished and one completion with nil.
  Got noTag;
  AWAIT(noTag, [helper processParameter:nil
                      completionHandler:^(NSError* e) {
                        g_->set(nil, e);
                      }]);
  CHECK(noTag.error() == nil && lines.count("finished") == 2);
  CHECK(lines.has("getNFCTag nil"));

  // A supplier error ends the run the same way.
  Got supplierError;
  AWAIT(supplierError, [helper processParameter:[NSError errorWithDomain:@"host"
                                                                    code:1
                                                                userInfo:nil]
                              completionHandler:^(NSError* e) {
                                g_->set(nil, e);
                              }]);
  CHECK(supplierError.error() == nil && lines.count("finished") == 3);

  // The base class cannot supply tags.
  Lines reported;
  watchFailures(&reported);
  TAVRIXNFCHelper* base = [[[TAVRIXNFCHelper alloc] initWithCallback:callbacks] autorelease];
  Got baseRun;
  AWAIT(baseRun, [base processParameter:nil
                      completionHandler:^(NSError* e) {
                        g_->set(nil, e);
                      }]);
  CHECK(reported.has("TAVRIXIllegalArgumentException: A TAVRIXNFCHelper subclass must provide "
                     "getNFCTagParameter:"));
  TAVRIXNFCHelper* noCallback =
      [[TAVRIXNFCHelper alloc] initWithCallback:(id<TAVRIXNFCCallbacks> _Nonnull)nil];
  CHECK(noCallback == nil);
  [noCallback release];
  stopWatchingFailures();
}

TAVRIXIOSNFCHelper* adapterFor(SimWorld& world, RecordingHost* host) {
  TAVRIXReaderPlatform* platform =
      [[[TAVRIXReaderPlatform alloc] initWithPlatform:world.reader()] autorelease];
  return [[[TAVRIXIOSNFCHelper alloc] initWithCallback:host platform:platform] autorelease];
}

void iosHelperUnlock() {
  SimWorld world;
  Lines lines;
  RecordingHost* host = [[[RecordingHost alloc] init] autorelease];
  host->_lines = &lines;

  // initWithCallback: takes the default platform.
  [TAVRIXReaderPlatform setDefaultPlatform:[[[TAVRIXReaderPlatform alloc]
                                               initWithPlatform:world.reader()] autorelease]];
  TAVRIXIOSNFCHelper* helper = [[[TAVRIXIOSNFCHelper alloc] initWithCallback:host] autorelease];
  [TAVRIXReaderPlatform setDefaultPlatform:nil];
  CHECK(helper != nil);

  [helper lockPassword:@(world.password().c_str())];
  [helper unlockPassword:@(world.password().c_str())];  // replaces the lock
  [helper startScan];
  CHECK(lines.waitFor("finished"));
  CHECK(lines.has("discovered " + std::to_string(world.lockId()) +
                  " new rssi=" + std::to_string(world.rssi())));
  CHECK(lines.has("controlling OK 0 UNLOCK"));
  CHECK(lines.has("controlling OK 100 UNLOCK"));
  CHECK(!lines.has("controlling OK 0 LOCK"));
  CHECK(!world.locked());

  Lines reported;
  watchFailures(&reported);
  [TAVRIXReaderPlatform setDefaultPlatform:nil];
  TAVRIXIOSNFCHelper* noPlatform = [[TAVRIXIOSNFCHelper alloc] initWithCallback:host];
  CHECK(noPlatform == nil);
  [noPlatform release];
  CHECK(reported.all().size() == 1);
  stopWatchingFailures();
}

void iosHelperCustomData() {
  SimWorld world;
  Lines lines;
  RecordingHost* host = [[[RecordingHost alloc] init] autorelease];
  host->_lines = &lines;
  TAVRIXIOSNFCHelper* helper = adapterFor(world, host);

  Lines reported;
  watchFailures(&reported);

  // Conversions.
  TAVRIXByteArray* three = [TAVRIXByteArray arrayWithSize:3
                                                     init:^int8_t(int32_t i) {
                                                       return static_cast<int8_t>(i + 1);
                                                     }];
  NSData* data3 = [helper byteArrayToNSDataData:three];
  [three setIndex:0 value:9];
  CHECK([data3 isEqual:[NSData dataWithBytes:"\x01\x02\x03" length:3]]);
  CHECK([[helper byteArrayToNSDataData:[TAVRIXByteArray arrayWithSize:0]] length] == 0);
  CHECK([helper nsDataToByteArrayData:[NSData data]].size == 0);
  CHECK([[helper nsDataToByteArrayData:data3] getIndex:2] == 3);

  // Wrong sizes are refused, reported, and change nothing.
  for (NSUInteger size : {55u, 57u}) {
    [helper customDataOperationConfig:[TAVRIXCustomDataConfig write]
                           customData:[NSMutableData dataWithLength:size]];
  }
  CHECK(reported.count("TAVRIXIllegalArgumentException: Custom data size must be 56") == 2);

  // A write hands back the very object written; a read gives the bytes back.
  NSMutableData* written = [NSMutableData dataWithLength:56];
  for (NSUInteger i = 0; i < 56; ++i) {
    static_cast<std::uint8_t*>([written mutableBytes])[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  [helper customDataOperationConfig:[TAVRIXCustomDataConfig write] customData:written];
  [helper startScan];
  CHECK(lines.waitFor("customData OK WRITE 56"));
  CHECK(host->_lastData == written);
  CHECK(world.customData()[0] == 0xA0A1A2A3u && world.customData()[13] == 0xD4D5D6D7u);
  CHECK(lines.waitFor("finished"));

  // The engine empties its pending slot and admits runs again only just after `finished`, and
  // a new scan opens once the re-arm delay is over: a scan that connects before the last run has
  // let go gets no run of its own (the engine admits one at a time). A host then asks again and
  // restarts the scan, as here.
  for (int attempt = 0; attempt < 8 && !lines.has("customData OK READ 56"); ++attempt) {
    for (int i = 0; i < 30 && !lines.has("customData OK READ 56"); ++i) {
      [helper customDataOperationConfig:[TAVRIXCustomDataConfig read] customData:nil];
      [helper startScan];
      std::this_thread::sleep_for(100ms);
    }
    if (!lines.has("customData OK READ 56")) {
      [helper endScan];
    }
  }
  CHECK(lines.waitFor("customData OK READ 56"));
  CHECK([host->_lastData isEqual:written] && host->_lastData != written);

  [helper endScanErrorMessage:@"bye"];
  [helper endScan];
  [helper cancel];
  CHECK(reported.all().size() == 2);
  stopWatchingFailures();
}

// The helper released (its last reference) from inside each of its own callbacks: nothing aborts
// or waits for itself, no callback begins after the release has returned, and the reader is
// free for the next helper.
void iosHelperReleaseInCallback() {
  SimWorld world;
  TAVRIXReaderPlatform* platform =
      [[[TAVRIXReaderPlatform alloc] initWithPlatform:world.reader()] autorelease];
  for (const char* where : {"discovered", "controlling", "finished"}) {
    Lines lines;
    ReleasingHost* host = [[[ReleasingHost alloc] init] autorelease];
    host->_lines = &lines;
    host->_releaseIn = where;
    host->_helper = [[TAVRIXIOSNFCHelper alloc] initWithCallback:host platform:platform];
    [host->_helper unlockPassword:@(world.password().c_str())];
    [host->_helper startScan];
    check(lines.waitFor(std::string("released in ") + where), where, __FILE__, __LINE__);
    std::this_thread::sleep_for(300ms);
    check(host->_lateCalls.load() == 0, where, __FILE__, __LINE__);
  }
  // The reader serves a new helper.
  Lines lines;
  RecordingHost* host = [[[RecordingHost alloc] init] autorelease];
  host->_lines = &lines;
  TAVRIXIOSNFCHelper* helper = [[[TAVRIXIOSNFCHelper alloc] initWithCallback:host
                                                                    platform:platform] autorelease];
  [helper lockPassword:@(world.password().c_str())];
  [helper startScan];
  CHECK(lines.waitFor("controlling OK 100 LOCK"));
  CHECK(world.locked());
}

// Host tags may block: more of them than the kit has threads all get their exchange at once, and
// every completion arrives after the call that started it has returned.
void hostTagsMayBlock() {
  constexpr int kTags = 8;
  Rendezvous rendezvous;
  rendezvous.expected = kTags;
  std::vector<std::unique_ptr<SimWorld>> worlds;
  std::vector<Got> got(kTags);
  std::atomic<int> early{0};
  for (int i = 0; i < kTags; ++i) {
    worlds.push_back(std::make_unique<SimWorld>());
    BlockingTag* tag = [[[BlockingTag alloc] init] autorelease];
    tag->_world = worlds.back().get();
    tag->_rendezvous = &rendezvous;
    auto returned = std::make_shared<std::atomic<bool>>(false);
    Got* g = &got[static_cast<std::size_t>(i)];
    std::atomic<int>* earlyCount = &early;
    [TAVRIXDeviceManager.shared doInitT:tag
                      completionHandler:^(TAVRIXPair* v, NSError* e) {
                        if (!returned->load()) {
                          ++*earlyCount;
                        }
                        g->set(v, e);
                      }];
    returned->store(true);
  }
  for (Got& g : got) {
    CHECK(g.wait());
    CHECK(g.error() == nil && [(TAVRIXPair*)g.value() first] == [TAVRIXResult ok]);
  }
  CHECK(!rendezvous.missed);
  CHECK(early.load() == 0);
}

void platformServices() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const int64_t t = [TAVRIXPlatformServices platformGetCurrentTimestamp];
  CHECK(t >= now - 5000 && t <= now + 5000);
  CHECK([[TAVRIXPlatformServices platformGetName] length] > 0);
}

struct Case {
  const char* name;
  void (*run)();
};

const Case cases[] = {
    {"enumerations", enumerations},
    {"values", values},
    {"binding_types", bindingTypes},
    {"collections", collections},
    {"tasks", tasks},
    {"task_equality", taskEquality},
    {"device_manager_commands", deviceManagerCommands},
    {"device_manager_failures", deviceManagerFailures},
    {"nfc_helper_runs", nfcHelperRuns},
    {"ios_helper_unlock", iosHelperUnlock},
    {"ios_helper_custom_data", iosHelperCustomData},
    {"ios_helper_release_in_callback", iosHelperReleaseInCallback},
    {"host_tags_may_block", hostTagsMayBlock},
    {"platform_services", platformServices},
};

// GNUstep sets its collection classes up on first use and keeps what it allocates then for the
// life of the process, unreachable for the leak checker; that happens here, before any case.
void warmUpFoundation() {
#ifdef TAVRIX_LSAN
  __lsan_disable();
#endif
  @autoreleasepool {
    [NSMutableArray array];
    [NSMutableDictionary dictionary];
    [NSMutableSet set];
    [NSMutableData data];
    [NSString string];
    [NSNumber numberWithInt:0];
  }
#ifdef TAVRIX_LSAN
  __lsan_enable();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  warmUpFoundation();
  int ran = 0;
  for (const Case& c : cases) {
    if (argc > 1 && std::strcmp(argv[1], c.name) != 0) {
      continue;
    }
    const int before = failures;
    @autoreleasepool {
      c.run();
    }
    waitForTagThreads();
    std::printf("%s %s\n", failures == before ? "[  OK  ]" : "[FAILED]", c.name);
    ++ran;
  }
  if (ran == 0) {
    std::fprintf(stderr, "no case named %s\n", argc > 1 ? argv[1] : "");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
