// The kit's front door for host applications: create a TAVRIXIOSNFCHelper with callbacks (and a
// reader platform), call lock/unlock/setKey/customData, and startScan. Every outcome arrives
// through TAVRIXIOSNFCCallbacks, on a host-call thread, never inside the call that started it.

#import "TAVRIXEnums.h"
#import "TAVRIXRuntime.h"

NS_ASSUME_NONNULL_BEGIN

@protocol TAVRIXIOSNFCCallbacks <NSObject>
// Identity as unsigned decimal text, the new flag, the signal strength (0 when not read).
- (void)discoveredId:(NSString*)id isNew:(BOOL)isNew rssi:(int32_t)rssi;
- (void)finished;
// `res` is "OK", "ERROR" or "UNAUTHORIZED"; `ctrl` is "LOCK" or "UNLOCK".
- (void)chargingRes:(NSString*)res level:(int32_t)level;
- (void)controllingRes:(NSString*)res progress:(int32_t)progress ctrl:(NSString*)ctrl;
- (void)setKeyRes:(NSString*)res password:(NSString*)password;
// For WRITE the very NSData the host passed (or nil), for READ the 56 bytes read; nil on failure.
- (void)customDataRes:(NSString*)res
               config:(TAVRIXCustomDataConfig*)config
                 data:(nullable NSData*)data;
@end

// The reader a TAVRIXIOSNFCHelper scans with. Objective-C++ hosts make one from any of the
// kit's reader platforms (TAVRIXReaderPlatform+Cxx.h). initWithCallback: uses the default
// platform, which the host sets once at start-up.
@interface TAVRIXReaderPlatform : TAVRIXBase {
 @private
  void* _platform;  // std::shared_ptr<ReaderPlatform>*, owned
}
+ (nullable TAVRIXReaderPlatform*)defaultPlatform;
+ (void)setDefaultPlatform:(nullable TAVRIXReaderPlatform*)platform;
- (nullable instancetype)init NS_UNAVAILABLE;
+ (nullable instancetype)new NS_UNAVAILABLE;
@end

// Not for subclassing. Callbacks arrive on host-call threads, one at a time. Releasing the last
// reference ends any scan and stops a run under way; no callback begins after the release has
// returned. The release may also come from inside one of the helper's own callbacks (or from any
// other callback of the kit's): the teardown then finishes after that callback has returned.
__attribute__((objc_subclassing_restricted))
@interface TAVRIXIOSNFCHelper : TAVRIXBase {
 @private
  void* _adapter;      // std::shared_ptr<objc::Adapter>*, owned
  void* _dataObjects;  // the host's NSData objects of pending custom-data tasks
}
// With the default reader platform. Without one, or with a nil callback, a failure is reported
// and the result is nil.
- (nullable instancetype)initWithCallback:(id<TAVRIXIOSNFCCallbacks>)callback;
- (nullable instancetype)initWithCallback:(id<TAVRIXIOSNFCCallbacks>)callback
                                 platform:(TAVRIXReaderPlatform*)platform;
- (nullable instancetype)init NS_UNAVAILABLE;
+ (nullable instancetype)new NS_UNAVAILABLE;

- (void)startScan;
- (void)endScan;
- (void)endScanErrorMessage:(NSString*)errorMessage;
// Drops the operation no run has taken yet.
- (void)cancel;
- (void)lockPassword:(NSString*)password;
- (void)unlockPassword:(NSString*)password;
- (void)setKeyPassword:(NSString*)password sKey:(NSString*)sKey;
// Custom data of any size but 56 bytes reports a failure ("Custom data size must be 56") and
// changes nothing.
- (void)customDataOperationConfig:(TAVRIXCustomDataConfig*)config
                       customData:(nullable NSData*)customData;

// An empty byte array gives an empty NSData.
- (NSData*)byteArrayToNSDataData:(TAVRIXByteArray*)data;
- (TAVRIXByteArray*)nsDataToByteArrayData:(NSData*)data;
@end

// The platform services.
@interface TAVRIXPlatformServices : TAVRIXBase
// Milliseconds since 1970-01-01 UTC.
+ (int64_t)platformGetCurrentTimestamp;
+ (NSString*)platformGetName;
@end

NS_ASSUME_NONNULL_END
