// Objective-C++ only: a TAVRIXReaderPlatform made from one of the kit's reader platforms.

#import "TAVRIXIOSNFCHelper.h"

#include <memory>

#include "tavrix/host/reader_platform.h"

@interface TAVRIXReaderPlatform (Cxx)
- (instancetype)initWithPlatform:(std::shared_ptr<tavrix::ReaderPlatform>)platform;
- (std::shared_ptr<tavrix::ReaderPlatform>)platform;
@end
