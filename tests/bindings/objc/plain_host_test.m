// A plain Objective-C host (no C++): it makes a reader platform with the binding's class methods
// and unlocks a lock through TAVRIXIOSNFCHelper, on the simulated reader, on the libnfc reader
// (an emulated PN532 with a simulated lock in its field) and on the PC/SC reader (run inside
// tavrix_pcsc_world_run, which lays a lock with the default password on "Virtual PCD 00 00" and
// checks afterwards that it is open). `plain_host_tests <case>` runs one case.

#import "TAVRIX.h"

#include <stdio.h>
#include <string.h>

#include "pn532_field.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TAVRIX_LSAN 1
#endif
#endif

static int failures = 0;

#define CHECK(...)                                                                    \
  do {                                                                                \
    if (!(__VA_ARGS__)) {                                                             \
      ++failures;                                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #__VA_ARGS__); \
    }                                                                                 \
  } while (0)

// Records what the helper reports, and wakes the test at `finished`.
@interface Host : NSObject <TAVRIXIOSNFCCallbacks> {
 @public
  NSCondition* _changed;
  NSMutableArray* _lines;
  BOOL _finished;
}
- (BOOL)waitForFinished;
@end

@implementation Host
- (instancetype)init {
  if ((self = [super init])) {
    _changed = [[NSCondition alloc] init];
    _lines = [[NSMutableArray alloc] init];
  }
  return self;
}
- (void)dealloc {
  [_changed release];
  [_lines release];
  [super dealloc];
}
- (void)add:(NSString*)line finished:(BOOL)finished {
  [_changed lock];
  [_lines addObject:line];
  _finished = _finished || finished;
  [_changed broadcast];
  [_changed unlock];
}
- (BOOL)waitForFinished {
  NSDate* until = [NSDate dateWithTimeIntervalSinceNow:15];
  [_changed lock];
  while (!_finished && [_changed waitUntilDate:until]) {
  }
  const BOOL done = _finished;
  [_changed unlock];
  return done;
}
- (BOOL)heard:(NSString*)line {
  [_changed lock];
  const BOOL found = [_lines containsObject:line];
  [_changed unlock];
  return found;
}
- (void)discoveredId:(NSString*)id isNew:(BOOL)isNew rssi:(int32_t)rssi {
  [self add:[NSString stringWithFormat:@"discovered %@", id] finished:NO];
}
- (void)finished {
  [self add:@"finished" finished:YES];
}
- (void)chargingRes:(NSString*)res level:(int32_t)level {
  [self add:[NSString stringWithFormat:@"charging %@", res] finished:NO];
}
- (void)controllingRes:(NSString*)res progress:(int32_t)progress ctrl:(NSString*)ctrl {
  [self add:[NSString stringWithFormat:@"controlling %@ %d %@", res, progress, ctrl] finished:NO];
}
- (void)setKeyRes:(NSString*)res password:(NSString*)password {
  [self add:[NSString stringWithFormat:@"setKey %@", res] finished:NO];
}
- (void)customDataRes:(NSString*)res config:(TAVRIXCustomDataConfig*)config data:(NSData*)data {
  [self add:[NSString stringWithFormat:@"customData %@", res] finished:NO];
}
@end

// One unlock through `platform`.
static Host* unlockThrough(TAVRIXReaderPlatform* platform, NSString* password) {
  Host* host = [[[Host alloc] init] autorelease];
  TAVRIXIOSNFCHelper* helper = [[[TAVRIXIOSNFCHelper alloc] initWithCallback:host
                                                                    platform:platform] autorelease];
  CHECK(helper != nil);
  [helper unlockPassword:password];
  [helper startScan];
  CHECK([host waitForFinished]);
  return host;
}

static void simulatedReader(void) {
  TAVRIXSimulatedLock* lock = [[[TAVRIXSimulatedLock alloc] init] autorelease];
  TAVRIXReaderPlatform* reader = [TAVRIXReaderPlatform simulatedReader];
  CHECK(lock != nil && reader != nil && [lock isLocked]);
  CHECK([reader bringIntoField:lock]);
  Host* host = unlockThrough(reader, lock.password);
  CHECK(
      [host heard:[NSString stringWithFormat:@"discovered %llu", (unsigned long long)lock.lockId]]);
  CHECK([host heard:@"controlling OK 100 UNLOCK"]);
  CHECK(![lock isLocked]);
}

#ifndef TAVRIX_TEST_NO_LIBNFC
static void libnfcReader(void) {
  TestPn532Field* field = testPn532FieldNew();
  CHECK(field != NULL);
  if (field == NULL) {
    return;
  }
  // The reader, its helper and the device they hold go before the chip.
  @autoreleasepool {
    TAVRIXReaderPlatform* reader = [TAVRIXReaderPlatform
        libnfcReaderWithConnstring:[NSString stringWithUTF8String:testPn532FieldConnstring(field)]];
    CHECK(reader != nil);
    CHECK(testPn532FieldLockIsLocked(field));
    Host* host =
        unlockThrough(reader, [NSString stringWithUTF8String:testPn532FieldLockPassword(field)]);
    CHECK([host heard:@"controlling OK 100 UNLOCK"]);
    CHECK(!testPn532FieldLockIsLocked(field));
    // Only a simulated reader has a field; the refusal is reported, not thrown.
    __block int reported = 0;
    [TAVRIXBase setFailureHandler:^(TAVRIXThrowable* failure) {
      (void)failure;
      ++reported;
    }];
    CHECK(![reader bringIntoField:nil]);
    [TAVRIXBase setFailureHandler:nil];
    CHECK(reported == 1);
  }
  testPn532FieldFree(field);
}
#endif

#ifndef TAVRIX_TEST_NO_PCSC
static void pcscReader(void) {
  @autoreleasepool {
    TAVRIXReaderPlatform* reader = [TAVRIXReaderPlatform pcscReaderNamed:@"virtual pcd 00 00"];
    CHECK(reader != nil);
    Host* host = unlockThrough(reader, @"123456");
    CHECK([host heard:@"controlling OK 100 UNLOCK"]);
  }
}
#endif

// GNUstep sets classes up on first use and keeps what it allocates then for the life of the
// process, unreachable for the leak checker; that happens here, before any case.
static void warmUpFoundation(void) {
#ifdef TAVRIX_LSAN
  __lsan_disable();
#endif
  @autoreleasepool {
    [[[NSCondition alloc] init] release];
    [NSMutableArray array];
    [NSDate date];
  }
#ifdef TAVRIX_LSAN
  __lsan_enable();
#endif
}

int main(int argc, char** argv) {
  warmUpFoundation();
  struct {
    const char* name;
    void (*run)(void);
  } cases[] = {
      {"simulated_reader", simulatedReader},
#ifndef TAVRIX_TEST_NO_LIBNFC
      {"libnfc_reader", libnfcReader},
#endif
#ifndef TAVRIX_TEST_NO_PCSC
      {"pcsc_reader", pcscReader},
#endif
  };
  int ran = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (argc > 1 && strcmp(argv[1], cases[i].name) != 0) {
      continue;
    }
    const int before = failures;
    @autoreleasepool {
      cases[i].run();
    }
    printf("%s %s\n", failures == before ? "[  OK  ]" : "[FAILED]", cases[i].name);
    ++ran;
  }
  return ran == 0 ? 2 : (failures == 0 ? 0 : 1);
}
