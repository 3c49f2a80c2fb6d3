/* An outside C program built against an installed TAVRIX through pkg-config: it unlocks a
 * simulated lock through the host adapter, as a phone app would through its reader. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

/* Guards finished and lastControl, which the callbacks write and main reads after waiting. */
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int finished = 0;
/* 16 bytes: snprintf cuts a longer report to 15 characters plus the terminator rather than
   overflowing. */
static char lastControl[16] = "";

static void onControlling(void* user, const char* res, int32_t progress, const char* ctrl) {
  (void)user;
  (void)ctrl;
  pthread_mutex_lock(&mutex);
  /* Overwrites on every report, so only the latest result and progress are printed at the end. */
  snprintf(lastControl, sizeof lastControl, "%s %d", res, progress);
  pthread_mutex_unlock(&mutex);
}

static void onFinished(void* user) {
  (void)user;
  pthread_mutex_lock(&mutex);
  finished = 1;
  /* Signalling while holding the mutex means main cannot miss the wake-up between testing finished
     and sleeping. */
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
}

int main(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  TAVRIXSimulatedReader* reader = NULL;
  TAVRIXReaderPlatform* platform = NULL;
  TAVRIXIOSNFCHelper* helper = NULL;
  TAVRIXIOSNFCCallbacks callbacks;
  /* Zeroing first leaves every callback not set below as null. */
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.controlling = onControlling;
  callbacks.finished = onFinished;
  /* Order matters: the helper needs the platform, a password and a running scan before the tag is
     brought into the field. Any failing step prints the kit's last error message and exits with 1. */
  if (TAVRIXSimulatedLock_new(NULL, &lock) != TAVRIX_OK ||
      TAVRIXSimulatedLock_asNFCTag(lock, &tag) != TAVRIX_OK ||
      TAVRIXSimulatedReader_new(&reader) != TAVRIX_OK ||
      TAVRIXSimulatedReader_asReaderPlatform(reader, &platform) != TAVRIX_OK ||
      TAVRIXIOSNFCHelper_newWithPause(&callbacks, platform, 10, &helper) != TAVRIX_OK ||
      TAVRIXIOSNFCHelper_unlock(helper, "123456") != TAVRIX_OK ||
      TAVRIXIOSNFCHelper_startScan(helper, NULL) != TAVRIX_OK ||
      TAVRIXSimulatedReader_bringIntoField(reader, tag) != TAVRIX_OK) {
    fprintf(stderr, "C consumer: %s\n", TAVRIXError_lastMessage());
    return 1;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&mutex);
  /* Stops once finished is set, or when timedwait returns nonzero (the 10 s deadline passed).
     Spurious wake-ups just loop again. */
  while (!finished && pthread_cond_timedwait(&cond, &mutex, &deadline) == 0) {
  }
  pthread_mutex_unlock(&mutex);
  /* Starts true, so if isLocked fails the lock is reported as not unlocked. */
  bool locked = true;
  TAVRIXSimulatedLock_isLocked(lock, &locked);
  TAVRIXIOSNFCHelper_free(helper);
  TAVRIXReaderPlatform_free(platform);
  TAVRIXSimulatedReader_free(reader);
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
  printf("C consumer: lock %s (last report: %s)\n", locked ? "NOT unlocked" : "unlocked",
         lastControl);
  /* Succeeds only if finished arrived before the deadline and the lock reports unlocked. */
  return finished && !locked ? 0 : 1;
}
