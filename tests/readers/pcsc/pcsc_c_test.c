/* The PC/SC reader from C: an unlock through the host adapter on the reader "Virtual PCD 00 00",
 * with a lock already lying on it. Run inside tavrix_pcsc_world_run, which checks afterwards that
 * the lock is open. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

/* CHECK counts failures instead of stopping, so every check runs and the exit status reports them
   all. */
static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* State shared between the callbacks and main. Every field is read or written only under mutex,
   and cond signals that finished changed. */
typedef struct Host {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int discovered;
  int finished;
  char controlRes[16];
  char ctrl[16];
  int progress;
} Host;

static void onDiscovered(void* user, const char* id, bool isNew, int32_t rssi) {
  (void)id;
  (void)isNew;
  (void)rssi;
  /* user is the first field of the callbacks struct, which is &h. */
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->discovered;
  pthread_mutex_unlock(&h->mutex);
}

static void onFinished(void* user) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->finished;
  /* Wakes main's timed wait, which checks finished again. */
  pthread_cond_broadcast(&h->cond);
  pthread_mutex_unlock(&h->mutex);
}

static void onControlling(void* user, const char* res, int32_t progress, const char* ctrl) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  /* snprintf cuts anything past 15 characters and always terminates the string, so the later
     strcmp stays within the buffer. */
  snprintf(h->controlRes, sizeof h->controlRes, "%s", res);
  snprintf(h->ctrl, sizeof h->ctrl, "%s", ctrl);
  h->progress = progress;
  pthread_mutex_unlock(&h->mutex);
}

int main(void) {
  char names[512];
  size_t length = 0;
  CHECK(TAVRIXPcscReader_listReaders(names, sizeof names, &length) == TAVRIX_OK);
  /* The list is expected to end each reader name with a newline, so the search includes the "\n". */
  CHECK(strstr(names, "Virtual PCD 00 00\n") != NULL);

  TAVRIXReaderPlatform* missing = NULL;
  /* Creation succeeds even for a name no reader has; the mismatch only shows up at open, as
     TAVRIX_ERROR_IO with a message naming the requested reader. */
  CHECK(TAVRIXPcscReader_new("no such reader", &missing) == TAVRIX_OK);
  CHECK(TAVRIXPcscReader_open(missing) == TAVRIX_ERROR_IO);
  CHECK(strstr(TAVRIXError_lastMessage(), "No PC/SC reader matches \"no such reader\"") != NULL);
  TAVRIXReaderPlatform_free(missing);

  TAVRIXReaderPlatform* platform = NULL;
  /* The name is given in lower case, so matching against "Virtual PCD 00 00" is expected to ignore
     letter case. */
  CHECK(TAVRIXPcscReader_new("virtual pcd 00 00", &platform) == TAVRIX_OK);
  CHECK(TAVRIXPcscReader_open(platform) == TAVRIX_OK);

  Host h;
  memset(&h, 0, sizeof h);
  pthread_mutex_init(&h.mutex, NULL);
  pthread_cond_init(&h.cond, NULL);
  const TAVRIXIOSNFCCallbacks callbacks = {&h,   onDiscovered, onFinished, NULL, onControlling,
                                           NULL, NULL};
  TAVRIXIOSNFCHelper* helper = NULL;
  CHECK(TAVRIXIOSNFCHelper_newWithPause(&callbacks, platform, 10, &helper) == TAVRIX_OK);
  TAVRIXReaderPlatform_free(platform); /* the adapter keeps its own reference */
  CHECK(TAVRIXIOSNFCHelper_unlock(helper, "123456") == TAVRIX_OK);
  TAVRIXScanStatus status = TAVRIXScanStatus_NO_READER;
  CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
  CHECK(status == TAVRIXScanStatus_STARTED);

  /* The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses for a
     condition variable initialized with default attributes. */
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  pthread_mutex_lock(&h.mutex);
  /* Loops over spurious wake-ups. A nonzero return, such as a timeout after 20 s, ends the loop,
     and the checks below still run under the lock. */
  while (h.finished == 0 && pthread_cond_timedwait(&h.cond, &h.mutex, &deadline) == 0) {
  }
  CHECK(h.finished == 1);
  CHECK(h.discovered == 1);
  /* The last control report must be a finished unlock: result "OK", control "UNLOCK" and progress
     at least 100. */
  CHECK(strcmp(h.controlRes, "OK") == 0 && strcmp(h.ctrl, "UNLOCK") == 0 && h.progress >= 100);
  pthread_mutex_unlock(&h.mutex);
  TAVRIXIOSNFCHelper_free(helper);
  pthread_cond_destroy(&h.cond);
  pthread_mutex_destroy(&h.mutex);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
