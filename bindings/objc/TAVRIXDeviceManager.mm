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

// The host's form of each value a command gives.
TAVRIXUInt* objcOf(std::uint32_t v) {
  return [TAVRIXUInt numberWithUnsignedInt:v];
}
template <class T>
auto objcOf(const T& v) {
  return toObjc(v);
}

// The completion of a command, by what the command gives: a result, or a result with a value.
template <class R>
struct CompletionFor;
template <>
struct CompletionFor<Result> {
  template <class Block>
  static Completion<Result> make(Block block) {
    return resultCompletion((ResultBlock)block);
  }
};
template <class T>
struct CompletionFor<Outcome<T>> {
  template <class Block>
  static Completion<Outcome<T>> make(Block block) {
    return pairCompletion<T>((PairBlock)block, [](const T& v) { return objcOf(v); });
  }
};

// One command: checks the tag and the other arguments (`given`), then `start`s it on the host's
// tag with the completion for `block`.
template <class R, class Block, class Start>
void issue(NSString* what, id<TAVRIXNFCTag> t, bool given, Block block, Start start) {
  if (argumentsGiven(t != nil && given, block, what)) {
    start(hostTag(t), CompletionFor<R>::make(block));
  }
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
  issue<Outcome<Device>>(@"doInitT:", t, true, completionHandler,
                         [&](auto tag, auto done) { objc::init(std::move(tag), std::move(done)); });
}

- (void)getRssiT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXUInt*>*, NSError*))completionHandler {
  issue<Outcome<std::uint32_t>>(
      @"getRssiT:d:", t, d != nil, completionHandler,
      [&](auto tag, auto done) { objc::getRssi(std::move(tag), toKit(d), std::move(done)); });
}

- (void)getInfoT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXDeviceInfo*>*, NSError*))completionHandler {
  issue<Outcome<DeviceInfo>>(
      @"getInfoT:d:", t, d != nil, completionHandler,
      [&](auto tag, auto done) { objc::getInfo(std::move(tag), toKit(d), std::move(done)); });
}

- (void)selectT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 type:(TAVRIXUserType*)type
    completionHandler:(ResultBlock)completionHandler {
  issue<Result>(@"selectT:d:type:", t, d != nil && type != nil, completionHandler,
                [&](auto tag, auto done) {
                  objc::select(std::move(tag), toKit(d), toKit(type), std::move(done));
                });
}

- (void)getVersionT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:
        (void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXUInt*>*>*, NSError*))completionHandler {
  issue<Outcome<Words>>(@"getVersionT:d:key:", t, d != nil && key != nil, completionHandler,
                        [&](auto tag, auto done) {
                          objc::getVersion(std::move(tag), toKit(d), toKit(key), std::move(done));
                        });
}

- (void)getChargeLevelT:(id<TAVRIXNFCTag>)t
                      d:(TAVRIXDevice*)d
                    key:(TAVRIXByteArray*)key
      completionHandler:
          (void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXChargeLevel*>*, NSError*))completionHandler {
  issue<Outcome<ChargeLevel>>(@"getChargeLevelT:d:key:", t, d != nil && key != nil,
                              completionHandler, [&](auto tag, auto done) {
                                objc::getChargeLevel(std::move(tag), toKit(d), toKit(key),
                                                     std::move(done));
                              });
}

- (void)controlT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
                 ctrl:(TAVRIXCtrl*)ctrl
    completionHandler:(ResultBlock)completionHandler {
  issue<Result>(@"controlT:d:key:ctrl:", t, d != nil && key != nil && ctrl != nil,
                completionHandler, [&](auto tag, auto done) {
                  objc::control(std::move(tag), toKit(d), toKit(key), toKit(ctrl), std::move(done));
                });
}

- (void)getControlProgressT:(id<TAVRIXNFCTag>)t
                          d:(TAVRIXDevice*)d
                        key:(TAVRIXByteArray*)key
          completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXControlProgress*>*,
                                      NSError*))completionHandler {
  issue<Outcome<ControlProgress>>(@"getControlProgressT:d:key:", t, d != nil && key != nil,
                                  completionHandler, [&](auto tag, auto done) {
                                    objc::getControlProgress(std::move(tag), toKit(d), toKit(key),
                                                             std::move(done));
                                  });
}

- (void)setKeyT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 info:(TAVRIXDeviceInfo*)info
                  key:(TAVRIXByteArray*)key
                 sKey:(TAVRIXByteArray*)sKey
    completionHandler:(ResultBlock)completionHandler {
  issue<Result>(@"setKeyT:d:info:key:sKey:", t,
                d != nil && info != nil && key != nil && sKey != nil, completionHandler,
                [&](auto tag, auto done) {
                  objc::setKey(std::move(tag), toKit(d), toKit(info), toKit(key), toKit(sKey),
                               std::move(done));
                });
}

- (void)setParametersT:(id<TAVRIXNFCTag>)t
                     d:(TAVRIXDevice*)d
                   key:(TAVRIXByteArray*)key
                     p:(TAVRIXParameters*)p
     completionHandler:(ResultBlock)completionHandler {
  issue<Result>(@"setParametersT:d:key:p:", t, d != nil && key != nil && p != nil,
                completionHandler, [&](auto tag, auto done) {
                  objc::setParameters(std::move(tag), toKit(d), toKit(key), toKit(p),
                                      std::move(done));
                });
}

- (void)getLogT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXDeviceLog*>*>*,
                                NSError*))completionHandler {
  issue<Outcome<std::vector<DeviceLog>>>(
      @"getLogT:d:key:", t, d != nil && key != nil, completionHandler, [&](auto tag, auto done) {
        objc::getLog(std::move(tag), toKit(d), toKit(key), std::move(done));
      });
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
