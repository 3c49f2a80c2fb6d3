/* A complete C program on the kit's C library: it makes a simulated lock and a simulated
 * reader, asks the host adapter to unlock the lock, puts the lock into the reader's field, and
 * waits for `finished`. On a real reader only the platform changes: TAVRIXLibnfcReader_new
 * instead of the simulated reader, and a lock held against the reader instead of
 * bringIntoField.
 *
 * Build against an installed kit:
 *   cc -std=c11 unlock_c.c $(pkg-config --cflags --libs tavrix) -pthread -o unlock_c
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

/* The callbacks come from a kit thread; main waits on this for the end of the run. */
struct Run {
  pthread_mutex_t mutex;
  pthread_cond_t done;
  bool finished;
  int progress;
};

static void onDiscovered(void* user, const char* id, bool isNew, int32_t rssi) {
  (void)user;
  printf("lock %s found (%s, signal %d)\n", id, isNew ? "new" : "not new", (int)rssi);
}

static void onCharging(void* user, const char* res, int32_t level) {
  (void)user;
  printf("charging: %s %d%%\n", res, (int)level);
}

static void onControlling(void* user, const char* res, int32_t progress, const char* ctrl) {
  struct Run* run = user;
  printf("%s: %s %d%%\n", ctrl, res, (int)progress);
  pthread_mutex_lock(&run->mutex);
  run->progress = strcmp(res, "OK") == 0 ? (int)progress : -1;
  pthread_mutex_unlock(&run->mutex);
}

static void onFinished(void* user) {
  struct Run* run = user;
  pthread_mutex_lock(&run->mutex);
  run->finished = true;
  pthread_cond_signal(&run->done);
  pthread_mutex_unlock(&run->mutex);
}

int main(void) {
  struct Run run = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, false, 0};
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  TAVRIXSimulatedReader* reader = NULL;
  TAVRIXReaderPlatform* platform = NULL;
  TAVRIXIOSNFCHelper* helper = NULL;
  int status = 1;

  TAVRIXIOSNFCCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.user = &run;
  callbacks.discovered = onDiscovered;
  callbacks.charging = onCharging;
  callbacks.controlling = onControlling;
  callbacks.finished = onFinished;

  /* A lock with the default password 123456, and a reader to scan with. */
  if (TAVRIXSimulatedLock_new(NULL, &lock) != TAVRIX_OK ||
      TAVRIXSimulatedLock_asNFCTag(lock, &tag) != TAVRIX_OK ||
      TAVRIXSimulatedReader_new(&reader) != TAVRIX_OK ||
      TAVRIXSimulatedReader_asReaderPlatform(reader, &platform) != TAVRIX_OK ||
      TAVRIXIOSNFCHelper_new(&callbacks, platform, &helper) != TAVRIX_OK) {
    fprintf(stderr, "unlock_c: %s\n", TAVRIXError_lastMessage());
    goto done;
  }

  /* The operation first, then the scan; the run starts when a lock enters the field. */
  TAVRIXScanStatus scan = TAVRIXScanStatus_STARTED;
  if (TAVRIXIOSNFCHelper_unlock(helper, "123456") != TAVRIX_OK ||
      TAVRIXIOSNFCHelper_startScan(helper, &scan) != TAVRIX_OK ||
      scan != TAVRIXScanStatus_STARTED ||
      TAVRIXSimulatedReader_bringIntoField(reader, tag) != TAVRIX_OK) {
    fprintf(stderr, "unlock_c: %s\n", TAVRIXError_lastMessage());
    goto done;
  }

  /* Every run ends with `finished`, whatever happened; wait for it (10 s at most). */
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&run.mutex);
  while (!run.finished && pthread_cond_timedwait(&run.done, &run.mutex, &deadline) == 0) {
  }
  const bool finished = run.finished;
  const int progress = run.progress;
  pthread_mutex_unlock(&run.mutex);

  bool locked = true;
  TAVRIXSimulatedLock_isLocked(lock, &locked);
  if (!finished) {
    fprintf(stderr, "unlock_c: the run did not finish\n");
  } else if (locked || progress < 100) {
    fprintf(stderr, "unlock_c: the lock did not open\n");
  } else {
    printf("unlocked\n");
    status = 0;
  }

done:
  /* The adapter first: freeing it ends the scan and waits for a run under way. */
  TAVRIXIOSNFCHelper_free(helper);
  TAVRIXReaderPlatform_free(platform);
  TAVRIXSimulatedReader_free(reader);
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
  return status;
}
