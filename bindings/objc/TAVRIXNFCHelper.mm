#import "TAVRIXInternal.h"

#include "tavrix/workflow/common_task.h"
#include "tavrix/workflow/nfc_callbacks.h"

using namespace tavrix;
using namespace tavrix::objc;

namespace {

using EngineRef = std::shared_ptr<Engine>;

// The host's TAVRIXNFCCallbacks as the engine's callbacks.
class HostCallbacks final : public NFCCallbacks {
 public:
  explicit HostCallbacks(id<TAVRIXNFCCallbacks> callback) : callback_(callback) {}

  void onDiscovered(DeviceInfo info, std::optional<std::uint32_t> rssi) override {
    @autoreleasepool {
      [(id<TAVRIXNFCCallbacks>)callback_.get()
          onDiscoveredInfo:toObjc(info)
                      rssi:rssi ? [TAVRIXUInt numberWithUnsignedInt:*rssi] : nil];
    }
  }

  void onFinished() override {
    @autoreleasepool {
      [(id<TAVRIXNFCCallbacks>)callback_.get() onFinished];
    }
  }

 private:
  Retained callback_;
};

}  // namespace

namespace tavrix::objc {

std::shared_ptr<NFCTag> hostTag(id<TAVRIXNFCTag> tag) {
  return makeHostTag(
      [held = Retained(tag)](const Bytes& command, HostReply reply) {
        @autoreleasepool {
          auto deliver = std::make_shared<HostReply>(std::move(reply));
          [(id<TAVRIXNFCTag>)held.get()
                 transceiveData:toObjc(command)
              completionHandler:^(TAVRIXByteArray* answer, NSError* error) {
                @autoreleasepool {
                  if (error != nil && answer != nil) {
                    report({Failure::Kind::ILLEGAL_STATE,
                            "transceiveData: completion called with both an answer and an error"});
                  }
                  // An error, or no answer at all, fails this exchange.
                  if (error != nil || answer == nil) {
                    (*deliver)(std::nullopt);
                  } else {
                    (*deliver)(toKit(answer));
                  }
                }
              }];
        }
      },
      violationReporter());
}

}  // namespace tavrix::objc

@implementation TAVRIXNFCHelper

- (instancetype)initWithCallback:(id<TAVRIXNFCCallbacks>)callback {
  if (callback == nil) {
    reportBadArgument(@"TAVRIXNFCHelper needs a callback object");
    [self release];
    return nil;
  }
  if (!(self = [super init])) {
    return nil;
  }
  _callback = [callback retain];
  // The engine calls back into this object only during a run, and processParameter: keeps the
  // object alive for the whole run: holding it unretained avoids a cycle.
  TAVRIXNFCHelper* owner = self;
  TagSupplier supplier = [owner](const std::shared_ptr<void>& parameter, TagReply reply) {
    @autoreleasepool {
      auto deliver = std::make_shared<TagReply>(std::move(reply));
      [owner getNFCTagParameter:(id)parameter.get()
              completionHandler:^(id<TAVRIXNFCTag> tag, NSError* error) {
                @autoreleasepool {
                  if (error != nil) {
                    if (tag != nil) {
                      report({Failure::Kind::ILLEGAL_STATE,
                              "getNFCTagParameter: completion called with both a tag and an "
                              "error"});
                    }
                    (*deliver)(nullptr,
                               Failure{Failure::Kind::OTHER, toStd([error localizedDescription])});
                  } else {
                    (*deliver)(tag != nil ? hostTag(tag) : nullptr, std::nullopt);
                  }
                }
              }];
    }
  };
  std::optional<Failure> failure;
  EngineRef engine = Engine::make(std::make_shared<HostCallbacks>(callback), std::move(supplier),
                                  violationReporter(), HostLink::make(), failure);
  if (!engine) {
    report(*failure);
    [self release];
    return nil;
  }
  _engine = new EngineRef(std::move(engine));
  return self;
}

- (void)dealloc {
  delete static_cast<EngineRef*>(_engine);
  [_callback release];
  [super dealloc];
}

- (id<TAVRIXNFCCallbacks>)callback {
  return _callback;
}

- (void)processParameter:(id)parameter completionHandler:(void (^)(NSError*))completionHandler {
  (*static_cast<EngineRef*>(_engine))
      ->process(share(parameter), [done = Retained::block(completionHandler),
                                   keep = Retained(self)](std::optional<Failure> failure) {
        @autoreleasepool {
          ((void (^)(NSError*))done.get())(failure ? completionError(*failure) : nil);
        }
      });
}

- (void)getNFCTagParameter:(id)parameter
         completionHandler:(void (^)(id<TAVRIXNFCTag>, NSError*))completionHandler {
  (void)parameter;
  TAVRIXThrowable* failure =
      reportBadArgument(@"A TAVRIXNFCHelper subclass must provide getNFCTagParameter:");
  completionHandler(nil, [failure asError]);
}

- (void)setTaskTask:(TAVRIXCommonTask*)task {
  (*static_cast<EngineRef*>(_engine))->setTask(kitTask(task));
}

@end
