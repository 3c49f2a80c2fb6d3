#import "TAVRIXReaders.h"
#import "TAVRIXInternal.h"
#import "TAVRIXReaderPlatform+Cxx.h"

#include "bindings/objc/readers_bridge.h"

using namespace tavrix;
using namespace tavrix::objc;

namespace {
using TagRef = std::shared_ptr<NFCTag>;
}

@interface TAVRIXSimulatedLock (Cxx)
- (TagRef)tag;
@end

@implementation TAVRIXSimulatedLock

- (instancetype)init {
  TagRef lock = makeSimulatedLock();
  if (!lock) {
    reportBadArgument(@"The simulated lock could not be made");
    [self release];
    return nil;
  }
  if ((self = [super init])) {
    _lock = new TagRef(std::move(lock));
  }
  return self;
}

- (void)dealloc {
  delete static_cast<TagRef*>(_lock);
  [super dealloc];
}

- (TagRef)tag {
  return *static_cast<TagRef*>(_lock);
}

- (uint64_t)lockId {
  return factsOf(*[self tag]).id;
}

- (NSString*)password {
  return toNS(factsOf(*[self tag]).password);
}

- (BOOL)isLocked {
  return factsOf(*[self tag]).locked ? YES : NO;
}

@end

@implementation TAVRIXReaderPlatform (Readers)

+ (TAVRIXReaderPlatform*)simulatedReader {
  auto reader = makeSimulatedReader();
  if (!reader) {
    reportBadArgument(@"The simulated reader could not be made");
    return nil;
  }
  return [[[TAVRIXReaderPlatform alloc] initWithPlatform:std::move(reader)] autorelease];
}

- (BOOL)bringIntoField:(TAVRIXSimulatedLock*)lock {
  const auto platform = [self platform];
  if (!platform || !putIntoField(*platform, lock != nil ? [lock tag] : nullptr)) {
    reportBadArgument(@"Only a simulated reader has a field to bring a simulated lock into");
    return NO;
  }
  return YES;
}

+ (TAVRIXReaderPlatform*)libnfcReaderWithConnstring:(NSString*)connstring {
  if (!haveLibnfc()) {
    reportBadArgument(@"This build of the kit has no libnfc reader (it was built without libnfc)");
    return nil;
  }
  auto reader = makeLibnfcReader(connstring != nil ? toStd(connstring) : std::string());
  if (!reader) {
    reportBadArgument(@"The libnfc reader could not be made");
    return nil;
  }
  return [[[TAVRIXReaderPlatform alloc] initWithPlatform:std::move(reader)] autorelease];
}

+ (TAVRIXReaderPlatform*)pcscReaderNamed:(NSString*)name {
  if (!havePcsc()) {
    reportBadArgument(
        @"This build of the kit has no PC/SC reader (it was built without pcsc-lite)");
    return nil;
  }
  auto reader = makePcscReader(name != nil ? toStd(name) : std::string());
  if (!reader) {
    reportBadArgument(@"The PC/SC reader could not be made");
    return nil;
  }
  return [[[TAVRIXReaderPlatform alloc] initWithPlatform:std::move(reader)] autorelease];
}

@end
