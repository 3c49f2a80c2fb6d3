// The readers a host can scan with, and a simulated lock to try it out on, for plain
// Objective-C: no C++ needed.

#import "TAVRIXIOSNFCHelper.h"

NS_ASSUME_NONNULL_BEGIN

// A lock in software, with the simulator's default configuration: put it into a simulated
// reader's field and a TAVRIXIOSNFCHelper scanning with that reader finds it.
@interface TAVRIXSimulatedLock : TAVRIXBase {
 @private
  void* _lock;  // std::shared_ptr<NFCTag>*, owned
}
// nil (and a failure reported) when the lock cannot be made.
- (nullable instancetype)init;
// The identity the lock reports (as TAVRIXIOSNFCCallbacks' discoveredId: prints it), its user
// password and whether it is locked now.
@property(readonly) uint64_t lockId;
@property(readonly) NSString* password;
@property(readonly, getter=isLocked) BOOL locked;
@end

@interface TAVRIXReaderPlatform (Readers)
// A simulated reader with an empty field. Its own thread delivers its reports; releasing it ends
// its scans.
+ (nullable TAVRIXReaderPlatform*)simulatedReader;
// Puts `lock` into the field of a simulated reader (nil empties the field). NO, and a failure
// reported, when this platform is not a simulated reader.
- (BOOL)bringIntoField:(nullable TAVRIXSimulatedLock*)lock;

// The libnfc reader on the device named by `connstring` ("pn532_uart:/dev/ttyUSB0",
// "acr122_usb"; nil or empty for libnfc's default device). The device is opened at the first
// scan, and a scan that cannot open it fails with a message saying what to check. nil, and a
// failure reported, when the binding was built without libnfc.
+ (nullable TAVRIXReaderPlatform*)libnfcReaderWithConnstring:(nullable NSString*)connstring;

// The PC/SC reader whose name contains `name` ("acr122", "Virtual PCD 00 01"; case-insensitive;
// nil or empty for the first reader the smart-card service lists). The service and the reader
// are looked up at every scan, so a reader plugged in later is found; a scan that finds none fails
// with a message saying what to check. nil, and a failure reported, when the binding was built
// without the PC/SC reader.
+ (nullable TAVRIXReaderPlatform*)pcscReaderNamed:(nullable NSString*)name;

// Other reader platforms get their class method here.
@end

NS_ASSUME_NONNULL_END
