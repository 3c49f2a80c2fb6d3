// The workflow engine for hosts: a host subclass of TAVRIXNFCHelper says where each contact's
// tag comes from (getNFCTagParameter:completionHandler:), hands it a task with setTaskTask: and
// runs processParameter:completionHandler: once per contact.

#import "TAVRIXTasks.h"

NS_ASSUME_NONNULL_BEGIN

// A tag. The binding calls transceiveData:completionHandler: for every raw exchange, one at a
// time, on a host-call thread (it may block there), and waits for the completion: call it exactly
// once, from any thread, with the answer or with an error (which fails that exchange). A second
// call is ignored and reported as a failure.
@protocol TAVRIXNFCTag <NSObject>
- (void)transceiveData:(TAVRIXByteArray*)data
     completionHandler:(void (^)(TAVRIXByteArray* _Nullable, NSError* _Nullable))completionHandler;
@end

// What the engine tells its owner about each run, on a host-call thread, one call at a time and in
// order; a run's completion comes after them.
@protocol TAVRIXNFCCallbacks <NSObject>
// A lock was discovered; rssi is nil when it could not be read.
- (void)onDiscoveredInfo:(TAVRIXDeviceInfo*)info rssi:(nullable TAVRIXUInt*)rssi;
// The run has ended; last of every run.
- (void)onFinished;
@end

// Abstract: use a subclass that provides getNFCTagParameter:completionHandler:.
@interface TAVRIXNFCHelper : TAVRIXBase {
 @private
  void* _engine;  // std::shared_ptr<objc::Engine>*, owned
  id<TAVRIXNFCCallbacks> _callback;
}
// The engine keeps `callback` (retained). Nil reports a failure and gives nil.
- (nullable instancetype)initWithCallback:(id<TAVRIXNFCCallbacks>)callback;
@property(readonly) id<TAVRIXNFCCallbacks> callback;

// One run of the workflow on the kit's threads. The completion is called once (on a host-call
// thread, never inside this call), with nil,
// when the run has ended (one that finds a run under way ends at once without any effect). The
// helper is kept alive until then.
- (void)processParameter:(nullable id)parameter
       completionHandler:(void (^)(NSError* _Nullable))completionHandler;

// The tag of this run, or nil. `parameter` is processParameter:'s, unchanged. Call the
// completion exactly once; an error ends the run. The base class gives a failure (subclasses
// must override).
- (void)getNFCTagParameter:(nullable id)parameter
         completionHandler:
             (void (^)(id<TAVRIXNFCTag> _Nullable, NSError* _Nullable))completionHandler;

// Makes `task` the pending task, replacing any other; nil clears it. Any thread.
- (void)setTaskTask:(nullable TAVRIXCommonTask*)task;
@end

NS_ASSUME_NONNULL_END
