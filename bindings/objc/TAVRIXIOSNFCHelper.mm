#import "TAVRIXInternal.h"
#import "TAVRIXReaderPlatform+Cxx.h"

#include <mutex>

#include "tavrix/host/ios_nfc_callbacks.h"

using namespace tavrix;
using namespace tavrix::objc;

namespace {

using AdapterRef = std::shared_ptr<Adapter>;
using PlatformRef = std::shared_ptr<ReaderPlatform>;

DataRef dataRefOf(NSData* data) {
  return PlatformData::dataWithBytes(static_cast<const std::uint8_t*>([data bytes]),
                                     static_cast<std::size_t>([data length]));
}

NSData* nsDataOf(const DataRef& data) {
  if (!data || data->length() == 0) {
    return [NSData data];
  }
  return [NSData dataWithBytes:data->bytes() length:data->length()];
}

// The host's NSData objects behind the kit's data objects of pending custom-data tasks, so that
// a WRITE hands the host back the very object it passed. Entries go when the kit lets go.
class DataObjects {
 public:
  void add(const DataRef& data, NSData* object) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.data.expired(); });
    entries_.push_back({data, Retained(object)});
  }

  // The host's object, or a new one with the same bytes.
  NSData* objectFor(const DataRef& data) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.data.lock() == data) {
          return [[e.object.get() retain] autorelease];
        }
      }
    }
    return nsDataOf(data);
  }

 private:
  struct Entry {
    std::weak_ptr<const PlatformData> data;
    Retained object;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

using DataObjectsRef = std::shared_ptr<DataObjects>;

// The host's TAVRIXIOSNFCCallbacks as the adapter's callbacks.
class HostCallbacks final : public IOSNFCCallbacks {
 public:
  HostCallbacks(id<TAVRIXIOSNFCCallbacks> callback, DataObjectsRef objects)
      : callback_(callback), objects_(std::move(objects)) {}

  void discovered(std::string id, bool isNew, std::int32_t rssi) override {
    @autoreleasepool {
      [host() discoveredId:toNS(id) isNew:isNew ? YES : NO rssi:rssi];
    }
  }
  void finished() override {
    @autoreleasepool {
      [host() finished];
    }
  }
  void charging(std::string res, std::int32_t level) override {
    @autoreleasepool {
      [host() chargingRes:toNS(res) level:level];
    }
  }
  void controlling(std::string res, std::int32_t progress, std::string ctrl) override {
    @autoreleasepool {
      [host() controllingRes:toNS(res) progress:progress ctrl:toNS(ctrl)];
    }
  }
  void setKey(std::string res, std::string password) override {
    @autoreleasepool {
      [host() setKeyRes:toNS(res) password:toNS(password)];
    }
  }
  void customData(std::string res, CustomDataConfig config, DataRef data) override {
    @autoreleasepool {
      [host() customDataRes:toNS(res)
                     config:toObjc(config)
                       data:data ? objects_->objectFor(data) : nil];
    }
  }

 private:
  id<TAVRIXIOSNFCCallbacks> host() const { return (id<TAVRIXIOSNFCCallbacks>)callback_.get(); }

  Retained callback_;
  DataObjectsRef objects_;
};

std::mutex& defaultPlatformMutex() {
  static std::mutex m;
  return m;
}
TAVRIXReaderPlatform* defaultPlatform = nil;

}  // namespace

@implementation TAVRIXReaderPlatform

+ (TAVRIXReaderPlatform*)defaultPlatform {
  const std::lock_guard<std::mutex> lock(defaultPlatformMutex());
  return [[defaultPlatform retain] autorelease];
}

+ (void)setDefaultPlatform:(TAVRIXReaderPlatform*)platform {
  [platform retain];
  TAVRIXReaderPlatform* old = nil;
  {
    const std::lock_guard<std::mutex> lock(defaultPlatformMutex());
    old = defaultPlatform;
    defaultPlatform = platform;
  }
  [old release];
}

// Not for use: reports a failure and gives nil.
- (instancetype)init {
  reportBadArgument(@"A TAVRIXReaderPlatform is made from a reader platform");
  [self release];
  return nil;
}

+ (instancetype)new {
  reportBadArgument(@"A TAVRIXReaderPlatform is made from a reader platform");
  return nil;
}

- (instancetype)initWithPlatform:(PlatformRef)platform {
  if (!platform) {
    reportBadArgument(@"TAVRIXReaderPlatform needs a platform");
    [self release];
    return nil;
  }
  if ((self = [super init])) {
    _platform = new PlatformRef(std::move(platform));
  }
  return self;
}

- (void)dealloc {
  delete static_cast<PlatformRef*>(_platform);
  [super dealloc];
}

- (PlatformRef)platform {
  return *static_cast<PlatformRef*>(_platform);
}

@end

@implementation TAVRIXIOSNFCHelper

// Not for use: reports a failure and gives nil.
- (instancetype)init {
  reportBadArgument(@"TAVRIXIOSNFCHelper needs a callback object");
  [self release];
  return nil;
}

+ (instancetype)new {
  reportBadArgument(@"TAVRIXIOSNFCHelper needs a callback object");
  return nil;
}

- (instancetype)initWithCallback:(id<TAVRIXIOSNFCCallbacks>)callback {
  TAVRIXReaderPlatform* platform = [TAVRIXReaderPlatform defaultPlatform];
  if (platform == nil) {
    reportBadArgument(@"No reader platform: set TAVRIXReaderPlatform.defaultPlatform first");
    [self release];
    return nil;
  }
  return [self initWithCallback:callback platform:platform];
}

- (instancetype)initWithCallback:(id<TAVRIXIOSNFCCallbacks>)callback
                        platform:(TAVRIXReaderPlatform*)platform {
  if (callback == nil || platform == nil) {
    reportBadArgument(@"TAVRIXIOSNFCHelper needs a callback object and a platform");
    [self release];
    return nil;
  }
  if (!(self = [super init])) {
    return nil;
  }
  auto objects = std::make_shared<DataObjects>();
  std::optional<Failure> failure;
  AdapterRef adapter = Adapter::make(std::make_shared<HostCallbacks>(callback, objects),
                                     [platform platform], HostLink::make(), failure);
  if (!adapter) {
    report(*failure);
    [self release];
    return nil;
  }
  _adapter = new AdapterRef(std::move(adapter));
  _dataObjects = new DataObjectsRef(std::move(objects));
  return self;
}

- (void)dealloc {
  // No callback begins after this. The teardown (ending any scan, stopping a run under way and
  // waiting for it) happens here, or after the callback in progress when the host releases the
  // helper from inside one of its own callbacks.
  if (auto* adapter = static_cast<AdapterRef*>(_adapter)) {
    (*adapter)->closeToHost();
    releaseSoon(std::move(*adapter));
    delete adapter;
  }
  delete static_cast<DataObjectsRef*>(_dataObjects);
  [super dealloc];
}

- (Adapter&)adapter {
  return **static_cast<AdapterRef*>(_adapter);
}

- (void)startScan {
  [self adapter].startScan();
}

- (void)endScan {
  [self adapter].endScan();
}

- (void)endScanErrorMessage:(NSString*)errorMessage {
  [self adapter].endScan(toStd(errorMessage));
}

- (void)cancel {
  [self adapter].cancel();
}

- (void)lockPassword:(NSString*)password {
  [self adapter].lock(toStd(password));
}

- (void)unlockPassword:(NSString*)password {
  [self adapter].unlock(toStd(password));
}

- (void)setKeyPassword:(NSString*)password sKey:(NSString*)sKey {
  [self adapter].setKey(toStd(password), toStd(sKey));
}

// The analyzer loses track of the shared data object's count across the two calls below.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
- (void)customDataOperationConfig:(TAVRIXCustomDataConfig*)config customData:(NSData*)customData {
  if (config == nil) {
    reportBadArgument(@"customDataOperationConfig:customData: needs a config");
    return;
  }
  DataRef data = customData != nil ? dataRefOf(customData) : nullptr;
  if (data) {
    (*static_cast<DataObjectsRef*>(_dataObjects))->add(data, customData);
  }
  if (const std::optional<Failure> failure =
          [self adapter].customDataOperation(toKit(config), data)) {
    report(*failure);
  }
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

- (NSData*)byteArrayToNSDataData:(TAVRIXByteArray*)data {
  if (data == nil) {
    reportBadArgument(@"byteArrayToNSDataData: needs a byte array");
    return [NSData data];
  }
  return nsDataOf(Adapter::byteArrayToNSData(toKit(data)));
}

- (TAVRIXByteArray*)nsDataToByteArrayData:(NSData*)data {
  if (data == nil) {
    reportBadArgument(@"nsDataToByteArrayData: needs a data object");
    return [TAVRIXByteArray arrayWithSize:0];
  }
  return toObjc(Adapter::nsDataToByteArray(dataRefOf(data)));
}

@end

@implementation TAVRIXPlatformServices

+ (int64_t)platformGetCurrentTimestamp {
  return objc::platformGetCurrentTimestamp();
}

+ (NSString*)platformGetName {
  return toNS(objc::platformGetName());
}

@end
