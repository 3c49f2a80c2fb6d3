// Tasks: one unit of work for one contact with a lock, handed to a TAVRIXNFCHelper with
// setTaskTask:. Callbacks are blocks returning nothing (nil: no callback); they are called on the
// engine's thread. Callbacks compare by the identity of the host's block: two tasks of one kind
// with equal fields and the same blocks (made with init… or doCopy…) are equal and hash alike.
// A block is the same when the blocks runtime keeps it as the same object: a heap block (one the
// host copied with Block_copy, or any block under automatic reference counting) or a global one;
// a block still on the stack is copied anew by each task, and so differs.

#import "TAVRIXValues.h"

NS_ASSUME_NONNULL_BEGIN

typedef void (^TAVRIXChargeCallback)(TAVRIXResult* result, TAVRIXChargeLevel* _Nullable level);
typedef void (^TAVRIXControlCallback)(TAVRIXResult* result,
                                      TAVRIXControlProgress* _Nullable progress);
typedef void (^TAVRIXResultCallback)(TAVRIXResult* result);
typedef void (^TAVRIXLogCallback)(TAVRIXResult* result, NSArray<TAVRIXDeviceLog*>* _Nullable log);
typedef void (^TAVRIXWordsCallback)(TAVRIXResult* result, NSArray<TAVRIXUInt*>* _Nullable words);

// Constructors and copies report a failure and give nil when a non-null argument is nil (or
// a function task's data holds something that is not a number).
//
// Base of the tasks. A host subclass may override password, userType and onSelectError; the
// engine only runs the six kinds below, and ends a run handed any other task without running it.
// A host subclass of one of the six kinds may override password and userType.
@interface TAVRIXCommonTask : TAVRIXBase {
 @protected
  void* _core;  // the kit's task (std::shared_ptr<const CommonTask>*), owned
}
@property(readonly) NSString* password;
@property(readonly, nullable) TAVRIXUserType* userType;
// Reports that the task's user could not be selected on the lock (through the task's callback).
- (void)onSelectError;
@end

@interface TAVRIXControlTask : TAVRIXCommonTask {
 @private
  TAVRIXChargeCallback _chargeCallback;
  TAVRIXControlCallback _controlCallback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                                     ctrl:(TAVRIXCtrl*)ctrl
                           ignoreProgress:(BOOL)ignoreProgress
                           chargeCallback:(nullable TAVRIXChargeCallback)chargeCallback
                          controlCallback:(nullable TAVRIXControlCallback)controlCallback;
- (nullable TAVRIXControlTask*)doCopyPassword:(NSString*)password
                                     userType:(nullable TAVRIXUserType*)userType
                                         ctrl:(TAVRIXCtrl*)ctrl
                               ignoreProgress:(BOOL)ignoreProgress
                               chargeCallback:(nullable TAVRIXChargeCallback)chargeCallback
                              controlCallback:(nullable TAVRIXControlCallback)controlCallback;
@property(readonly) TAVRIXCtrl* ctrl;
@property(readonly) BOOL ignoreProgress;
@property(readonly, nullable) TAVRIXChargeCallback chargeCallback;
@property(readonly, nullable) TAVRIXControlCallback controlCallback;
@end

@interface TAVRIXSetKeyTask : TAVRIXCommonTask {
 @private
  TAVRIXResultCallback _callback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                                     sKey:(NSString*)sKey
                                 callback:(nullable TAVRIXResultCallback)callback;
- (nullable TAVRIXSetKeyTask*)doCopyPassword:(NSString*)password
                                    userType:(nullable TAVRIXUserType*)userType
                                        sKey:(NSString*)sKey
                                    callback:(nullable TAVRIXResultCallback)callback;
@property(readonly) NSString* sKey;
@property(readonly, nullable) TAVRIXResultCallback callback;
@end

@interface TAVRIXSetParametersTask : TAVRIXCommonTask {
 @private
  TAVRIXParameters* _parameters;
  TAVRIXResultCallback _callback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                               parameters:(TAVRIXParameters*)parameters
                                 callback:(nullable TAVRIXResultCallback)callback;
- (nullable TAVRIXSetParametersTask*)doCopyPassword:(NSString*)password
                                           userType:(nullable TAVRIXUserType*)userType
                                         parameters:(TAVRIXParameters*)parameters
                                           callback:(nullable TAVRIXResultCallback)callback;
@property(readonly) TAVRIXParameters* parameters;
@property(readonly, nullable) TAVRIXResultCallback callback;
@end

@interface TAVRIXGetLogTask : TAVRIXCommonTask {
 @private
  TAVRIXLogCallback _callback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                                 callback:(nullable TAVRIXLogCallback)callback;
- (nullable TAVRIXGetLogTask*)doCopyPassword:(NSString*)password
                                    userType:(nullable TAVRIXUserType*)userType
                                    callback:(nullable TAVRIXLogCallback)callback;
@property(readonly, nullable) TAVRIXLogCallback callback;
@end

@interface TAVRIXGetVersionTask : TAVRIXCommonTask {
 @private
  TAVRIXWordsCallback _callback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                                 callback:(nullable TAVRIXWordsCallback)callback;
- (nullable TAVRIXGetVersionTask*)doCopyPassword:(NSString*)password
                                        userType:(nullable TAVRIXUserType*)userType
                                        callback:(nullable TAVRIXWordsCallback)callback;
@property(readonly, nullable) TAVRIXWordsCallback callback;
@end

// Calls the lock's function number `index` with `data` (a word list; every element a number,
// read as an unsigned 32-bit word).
@interface TAVRIXCallFunctionTask : TAVRIXCommonTask {
 @private
  NSArray<TAVRIXUInt*>* _data;
  TAVRIXWordsCallback _callback;
}
- (nullable instancetype)initWithPassword:(NSString*)password
                                 userType:(nullable TAVRIXUserType*)userType
                                     data:(NSArray<TAVRIXUInt*>*)data
                                    index:(uint8_t)index
                                 callback:(nullable TAVRIXWordsCallback)callback;
- (nullable TAVRIXCallFunctionTask*)doCopyPassword:(NSString*)password
                                          userType:(nullable TAVRIXUserType*)userType
                                              data:(NSArray<TAVRIXUInt*>*)data
                                             index:(uint8_t)index
                                          callback:(nullable TAVRIXWordsCallback)callback;
@property(readonly) NSArray<TAVRIXUInt*>* data;
@property(readonly) uint8_t index;
@property(readonly, nullable) TAVRIXWordsCallback callback;
@end

NS_ASSUME_NONNULL_END
