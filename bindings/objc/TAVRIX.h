// Everything the binding exports.

#import "TAVRIXDeviceManager.h"
#import "TAVRIXEnums.h"
#import "TAVRIXIOSNFCHelper.h"
#import "TAVRIXNFCHelper.h"
#import "TAVRIXReaders.h"
#import "TAVRIXRuntime.h"
#import "TAVRIXTasks.h"
#import "TAVRIXValues.h"
