#import "TAVRIXInternal.h"

using namespace tavrix;
using namespace tavrix::objc;

namespace {

// Reports missing arguments the way every failure is reported, ending the operation at once.
template <class Block>
bool argumentsGiven(bool given, Block completion, NSString* what) {
  if (given) {
    return true;
  }
  TAVRIXThrowable* failure =
      reportBadArgument([NSString stringWithFormat:@"%@ needs every argument", what]);
  if (completion != nil) {
    completion(nil, [failure asError]);
  }
  return false;
}

using PairBlock = void (^)(TAVRIXPair*, NSError*);
using ResultBlock = void (^)(TAVRIXResult*, NSError*);

// The completion of a command with a value: the pair, or the failure.
template <class T, class Convert>
Completion<Outcome<T>> pairCompletion(PairBlock block, Convert convert) {
  return [done = Retained::block(block), convert](std::optional<Outcome<T>> outcome,
                                                  std::optional<Failure> failure) {
    @autoreleasepool {
      auto b = (PairBlock)done.get();
      // The two calls pass different arguments, which the check does not tell apart.
      if (outcome) {  // NOLINT(bugprone-branch-clone)
        b(pairOf(*outcome, convert), nil);
      } else {
        b(nil, completionError(*failure));
      }
    }
  };
}

Completion<Result> resultCompletion(ResultBlock block) {
  return [done = Retained::block(block)](std::optional<Result> result,
                                         std::optional<Failure> failure) {
    @autoreleasepool {
      auto b = (ResultBlock)done.get();
      if (result) {  // NOLINT(bugprone-branch-clone)
        b(toObjc(*result), nil);
      } else {
        b(nil, completionError(*failure));
      }
    }
  };
}

}  // namespace

@implementation TAVRIXDeviceManager

+ (TAVRIXDeviceManager*)shared {
  static TAVRIXDeviceManager* shared = [[TAVRIXDeviceManager alloc] initShared];
  return shared;
}

+ (TAVRIXDeviceManager*)deviceManager {
  return [self shared];
}

// Not for use: reports a failure and gives nil.
- (instancetype)init {
  reportBadArgument(@"Use TAVRIXDeviceManager.shared");
  [self release];
  return nil;
}

+ (instancetype)new {
  reportBadArgument(@"Use TAVRIXDeviceManager.shared");
  return nil;
}

- (instancetype)initShared {
  return [super init];
}

- (void)doInitT:(id<TAVRIXNFCTag>)t
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXDevice*>*, NSError*))completionHandler {
  if (argumentsGiven(t != nil, completionHandler, @"doInitT:")) {
    objc::init(hostTag(t), pairCompletion<Device>((PairBlock)completionHandler,
                                                  [](const Device& v) { return toObjc(v); }));
  }
}

- (void)getRssiT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXUInt*>*, NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil, completionHandler, @"getRssiT:d:")) {
    objc::getRssi(hostTag(t), toKit(d),
                  pairCompletion<std::uint32_t>((PairBlock)completionHandler, [](std::uint32_t v) {
                    return [TAVRIXUInt numberWithUnsignedInt:v];
                  }));
  }
}

- (void)getInfoT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXDeviceInfo*>*, NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil, completionHandler, @"getInfoT:d:")) {
    objc::getInfo(hostTag(t), toKit(d),
                  pairCompletion<DeviceInfo>((PairBlock)completionHandler,
                                             [](const DeviceInfo& v) { return toObjc(v); }));
  }
}

- (void)selectT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 type:(TAVRIXUserType*)type
    completionHandler:(ResultBlock)completionHandler {
  if (argumentsGiven(t != nil && d != nil && type != nil, completionHandler, @"selectT:d:type:")) {
    objc::select(hostTag(t), toKit(d), toKit(type), resultCompletion(completionHandler));
  }
}

- (void)getVersionT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXUInt*>*>*, NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil, completionHandler,
                     @"getVersionT:d:key:")) {
    objc::getVersion(hostTag(t), toKit(d), toKit(key),
                     pairCompletion<Words>((PairBlock)completionHandler,
                                           [](const Words& v) { return toObjc(v); }));
  }
}

- (void)getChargeLevelT:(id<TAVRIXNFCTag>)t
                      d:(TAVRIXDevice*)d
                    key:(TAVRIXByteArray*)key
      completionHandler:
          (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXChargeLevel*>*, NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil, completionHandler,
                     @"getChargeLevelT:d:key:")) {
    objc::getChargeLevel(
        hostTag(t), toKit(d), toKit(key),
        pairCompletion<ChargeLevel>((PairBlock)completionHandler,
                                    [](const ChargeLevel& v) { return toObjc(v); }));
  }
}

- (void)controlT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
                 ctrl:(TAVRIXCtrl*)ctrl
    completionHandler:(ResultBlock)completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil && ctrl != nil, completionHandler,
                     @"controlT:d:key:ctrl:")) {
    objc::control(hostTag(t), toKit(d), toKit(key), toKit(ctrl),
                  resultCompletion(completionHandler));
  }
}

- (void)getControlProgressT:(id<TAVRIXNFCTag>)t
                          d:(TAVRIXDevice*)d
                        key:(TAVRIXByteArray*)key
          completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXControlProgress*>*,
                                      NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil, completionHandler,
                     @"getControlProgressT:d:key:")) {
    objc::getControlProgress(
        hostTag(t), toKit(d), toKit(key),
        pairCompletion<ControlProgress>((PairBlock)completionHandler,
                                        [](const ControlProgress& v) { return toObjc(v); }));
  }
}

- (void)setKeyT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 info:(TAVRIXDeviceInfo*)info
                  key:(TAVRIXByteArray*)key
                 sKey:(TAVRIXByteArray*)sKey
    completionHandler:(ResultBlock)completionHandler {
  if (argumentsGiven(t != nil && d != nil && info != nil && key != nil && sKey != nil,
                     completionHandler, @"setKeyT:d:info:key:sKey:")) {
    objc::setKey(hostTag(t), toKit(d), toKit(info), toKit(key), toKit(sKey),
                 resultCompletion(completionHandler));
  }
}

- (void)setParametersT:(id<TAVRIXNFCTag>)t
                     d:(TAVRIXDevice*)d
                   key:(TAVRIXByteArray*)key
                     p:(TAVRIXParameters*)p
     completionHandler:(ResultBlock)completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil && p != nil, completionHandler,
                     @"setParametersT:d:key:p:")) {
    objc::setParameters(hostTag(t), toKit(d), toKit(key), toKit(p),
                        resultCompletion(completionHandler));
  }
}

- (void)getLogT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXDeviceLog*>*>*,
                                NSError*))completionHandler {
  if (argumentsGiven(t != nil && d != nil && key != nil, completionHandler, @"getLogT:d:key:")) {
    objc::getLog(hostTag(t), toKit(d), toKit(key),
                 pairCompletion<std::vector<DeviceLog>>(
                     (PairBlock)completionHandler,
                     [](const std::vector<DeviceLog>& v) { return toObjc(v); }));
  }
}

- (TAVRIXByteArray*)encKey:(TAVRIXByteArray*)key info:(TAVRIXDeviceInfo*)info {
  if (key == nil || info == nil) {
    reportBadArgument(@"encKey:info: needs a key and an info");
    return nil;
  }
  std::optional<Failure> failure;
  const std::optional<Bytes> out = objc::enc(toKit(key), toKit(info), failure);
  if (!out) {
    report(*failure);
    return nil;
  }
  return toObjc(*out);
}

- (TAVRIXByteArray*)toFixed16Input:(NSString*)input {
  return toObjc(objc::toFixed16(toStd(input)));
}

@end
