// The lock's commands, one call each, on a tag the host implements. Every operation runs on the
// kit's threads; the tag's transceiveData: and the completion block are called on host-call
// threads, never inside the call that started the operation. The completion block is called
// exactly once.

#import "TAVRIXNFCHelper.h"

NS_ASSUME_NONNULL_BEGIN

@interface TAVRIXDeviceManager : TAVRIXBase
@property(class, readonly) TAVRIXDeviceManager* shared;
@property(class, readonly) TAVRIXDeviceManager* deviceManager;
- (nullable instancetype)init NS_UNAVAILABLE;
+ (nullable instancetype)new NS_UNAVAILABLE;

- (void)doInitT:(id<TAVRIXNFCTag>)t
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXDevice*>* _Nullable,
                                NSError* _Nullable))completionHandler;
- (void)getRssiT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXUInt*>* _Nullable,
                                NSError* _Nullable))completionHandler;
- (void)getInfoT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXDeviceInfo*>* _Nullable,
                                NSError* _Nullable))completionHandler;
- (void)selectT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 type:(TAVRIXUserType*)type
    completionHandler:(void (^)(TAVRIXResult* _Nullable, NSError* _Nullable))completionHandler;
- (void)getVersionT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXUInt*>*>* _Nullable,
                                NSError* _Nullable))completionHandler;
- (void)getChargeLevelT:(id<TAVRIXNFCTag>)t
                      d:(TAVRIXDevice*)d
                    key:(TAVRIXByteArray*)key
      completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXChargeLevel*>* _Nullable,
                                  NSError* _Nullable))completionHandler;
- (void)controlT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
                 ctrl:(TAVRIXCtrl*)ctrl
    completionHandler:(void (^)(TAVRIXResult* _Nullable, NSError* _Nullable))completionHandler;
- (void)getControlProgressT:(id<TAVRIXNFCTag>)t
                          d:(TAVRIXDevice*)d
                        key:(TAVRIXByteArray*)key
          completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, TAVRIXControlProgress*>* _Nullable,
                                      NSError* _Nullable))completionHandler;
- (void)setKeyT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                 info:(TAVRIXDeviceInfo*)info
                  key:(TAVRIXByteArray*)key
                 sKey:(TAVRIXByteArray*)sKey
    completionHandler:(void (^)(TAVRIXResult* _Nullable, NSError* _Nullable))completionHandler;
- (void)setParametersT:(id<TAVRIXNFCTag>)t
                     d:(TAVRIXDevice*)d
                   key:(TAVRIXByteArray*)key
                     p:(TAVRIXParameters*)p
     completionHandler:(void (^)(TAVRIXResult* _Nullable, NSError* _Nullable))completionHandler;
- (void)getLogT:(id<TAVRIXNFCTag>)t
                    d:(TAVRIXDevice*)d
                  key:(TAVRIXByteArray*)key
    completionHandler:(void (^)(TAVRIXPair<TAVRIXResult*, NSArray<TAVRIXDeviceLog*>*>* _Nullable,
                                NSError* _Nullable))completionHandler;

// The session key: the 16-byte `key` applied to the lock's identity. A key of another length
// reports a failure and gives nil.
- (nullable TAVRIXByteArray*)encKey:(TAVRIXByteArray*)key info:(TAVRIXDeviceInfo*)info;
// The password's UTF-8 bytes cut or zero-padded to 16.
- (TAVRIXByteArray*)toFixed16Input:(NSString*)input;
@end

NS_ASSUME_NONNULL_END
