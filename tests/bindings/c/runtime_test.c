/* The threads of the C binding as tavrix.h promises them: no completion inside the call that
 * started it, release on a reader's thread, and blocking host tags that do not starve the kit. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static const char* const kPassword = "123456";

/* A flag a test waits for, with a 10 s limit. */
typedef struct Flag {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int value;
} Flag;

static void flagInit(Flag* f) {
  pthread_mutex_init(&f->mutex, NULL);
  pthread_cond_init(&f->changed, NULL);
  f->value = 0;
}

static void flagDestroy(Flag* f) {
  pthread_cond_destroy(&f->changed);
  pthread_mutex_destroy(&f->mutex);
}

static void flagAdd(Flag* f, int n) {
  pthread_mutex_lock(&f->mutex);
  f->value += n;
  pthread_cond_broadcast(&f->changed);
  pthread_mutex_unlock(&f->mutex);
}

/* Whether the flag reached `n` within 10 s. */
static int flagWait(Flag* f, int n) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&f->mutex);
  int rc = 0;
  while (f->value < n && rc == 0) {
    rc = pthread_cond_timedwait(&f->changed, &f->mutex, &until);
  }
  const int reached = f->value >= n;
  pthread_mutex_unlock(&f->mutex);
  return reached;
}

/* ---- No completion inside the call that started it --------------------------------------- */

/* A command started from inside a completion (the usual way to chain operations) whose key the
 * kit rejects as soon as it runs: its completion must still come after the call returned. */
typedef struct Chain {
  const TAVRIXNFCTag* tag;
  TAVRIXDevice device;
  pthread_t outerThread;
  atomic_int outerInsideCall;
  atomic_int innerInline;
  Flag done;
} Chain;

static void chainInner(void* user, const TAVRIXError* e, TAVRIXResult r, const uint32_t* w,
                       size_t n) {
  (void)r, (void)w, (void)n;
  Chain* c = user;
  CHECK(e != NULL && e->code == TAVRIX_ERROR_INVALID_ARGUMENT);
  if (pthread_equal(pthread_self(), c->outerThread) && atomic_load(&c->outerInsideCall)) {
    atomic_store(&c->innerInline, 1);
  }
  flagAdd(&c->done, 1);
}

static void chainOuter(void* user, const TAVRIXError* e, TAVRIXResult r, const TAVRIXDevice* d) {
  (void)r;
  Chain* c = user;
  CHECK(e == NULL && d != NULL);
  static const uint8_t shortKey[15] = {0};
  c->outerThread = pthread_self();
  atomic_store(&c->outerInsideCall, 1);
  CHECK(TAVRIXDeviceManager_getVersion(c->tag, d, shortKey, sizeof shortKey, chainInner, c, NULL) ==
        TAVRIX_OK);
  atomic_store(&c->outerInsideCall, 0);
  flagAdd(&c->done, 1);
}

static void testNoCompletionInsideTheCall(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);
  for (int round = 0; round < 20; ++round) {
    Chain c;
    memset(&c, 0, sizeof c);
    flagInit(&c.done);
    c.tag = tag;
    CHECK(TAVRIXDeviceManager_init(tag, chainOuter, &c, NULL) == TAVRIX_OK);
    CHECK(flagWait(&c.done, 2)); /* both completions have returned */
    CHECK(!atomic_load(&c.innerInline));
    flagDestroy(&c.done);
  }
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
}

/* ---- Release on the reader's thread ---------------------------------------------------------- */

/* The host tag the simulated reader sees relays every exchange to the lock; on its first one the
 * host, which has already let go of its reader handles, frees the adapter (and with it the last
 * reference to the reader) before answering. */
typedef struct Relay {
  TAVRIXNFCTag* target;
  TAVRIXIOSNFCHelper* freeOnFirst;
  atomic_int exchanges;
  Flag freed;
  /* For relays that block until their answer came (see below). */
  pthread_mutex_t mutex;
  pthread_cond_t answered;
  int hasAnswer;
  uint8_t answer[64];
  size_t answerSize;
  int failedAnswer;
} Relay;

static void relayInit(Relay* r, TAVRIXNFCTag* target) {
  memset(r, 0, sizeof *r);
  r->target = target;
  flagInit(&r->freed);
  pthread_mutex_init(&r->mutex, NULL);
  pthread_cond_init(&r->answered, NULL);
}

static void relayDestroy(Relay* r) {
  flagDestroy(&r->freed);
  pthread_cond_destroy(&r->answered);
  pthread_mutex_destroy(&r->mutex);
}

static void relayAnswered(void* user, const TAVRIXError* e, const uint8_t* data, size_t size) {
  Relay* r = user;
  pthread_mutex_lock(&r->mutex);
  r->failedAnswer = e != NULL || size > sizeof r->answer;
  if (!r->failedAnswer) {
    memcpy(r->answer, data, size);
    r->answerSize = size;
  }
  r->hasAnswer = 1;
  pthread_cond_broadcast(&r->answered);
  pthread_mutex_unlock(&r->mutex);
}

/* Blocks in the exchange until the lock's answer has come through another operation. */
static void blockingRelay(void* user, const uint8_t* data, size_t size,
                          TAVRIXCompletion completion) {
  Relay* r = user;
  atomic_fetch_add(&r->exchanges, 1);
  if (r->freeOnFirst != NULL) {
    TAVRIXIOSNFCHelper* helper = r->freeOnFirst;
    r->freeOnFirst = NULL;
    TAVRIXIOSNFCHelper_free(helper);
    flagAdd(&r->freed, 1);
  }
  pthread_mutex_lock(&r->mutex);
  r->hasAnswer = 0;
  pthread_mutex_unlock(&r->mutex);
  if (TAVRIXNFCTag_transceive(r->target, data, size, relayAnswered, r, NULL) != TAVRIX_OK) {
    TAVRIXCompletion_fail(completion, "relay failed");
    return;
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 10;
  pthread_mutex_lock(&r->mutex);
  int rc = 0;
  while (!r->hasAnswer && rc == 0) {
    rc = pthread_cond_timedwait(&r->answered, &r->mutex, &until);
  }
  const int ok = r->hasAnswer && !r->failedAnswer;
  uint8_t answer[64];
  const size_t answerSize = r->answerSize;
  memcpy(answer, r->answer, sizeof answer);
  pthread_mutex_unlock(&r->mutex);
  if (ok) {
    TAVRIXCompletion_bytes(completion, answer, answerSize);
  } else {
    TAVRIXCompletion_fail(completion, "no answer in time");
  }
}

static void testReleaseOnTheReadersThread(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* lockTag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &lockTag) == TAVRIX_OK);
  Relay relay;
  relayInit(&relay, lockTag);
  TAVRIXNFCTag* hostTag = NULL;
  CHECK(TAVRIXNFCTag_new(blockingRelay, &relay, &hostTag) == TAVRIX_OK);

  TAVRIXSimulatedReader* reader = NULL;
  TAVRIXReaderPlatform* platform = NULL;
  CHECK(TAVRIXSimulatedReader_new(&reader) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_asReaderPlatform(reader, &platform) == TAVRIX_OK);
  const TAVRIXIOSNFCCallbacks callbacks = {0};
  TAVRIXIOSNFCHelper* helper = NULL;
  CHECK(TAVRIXIOSNFCHelper_newWithPause(&callbacks, platform, 10, &helper) == TAVRIX_OK);
  CHECK(TAVRIXIOSNFCHelper_unlock(helper, kPassword) == TAVRIX_OK);
  TAVRIXScanStatus status = TAVRIXScanStatus_NO_READER;
  CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
  CHECK(status == TAVRIXScanStatus_STARTED);
  relay.freeOnFirst = helper;
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, hostTag) == TAVRIX_OK);
  /* The host lets go of its reader handles: the adapter holds the last reference. */
  TAVRIXReaderPlatform_free(platform);
  TAVRIXSimulatedReader_free(reader);

  CHECK(flagWait(&relay.freed, 1)); /* and the process is still here */
  CHECK(atomic_load(&relay.exchanges) >= 1);

  TAVRIXNFCTag_free(hostTag);
  TAVRIXNFCTag_free(lockTag);
  TAVRIXSimulatedLock_free(lock);
  relayDestroy(&relay);
}

/* ---- Blocking host tags do not starve the kit -------------------------------------------------
 */

enum { kBlockingTags = 8 };

static void blockingInit(void* user, const TAVRIXError* e, TAVRIXResult r, const TAVRIXDevice* d) {
  Flag* done = user;
  CHECK(e == NULL && r == TAVRIXResult_OK && d != NULL);
  flagAdd(done, 1);
}

/* Eight host tags at once, each blocking in its exchange until the lock's answer has come
 * through another operation of the kit: every one of them finishes. */
static void testBlockingHostTags(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* lockTag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &lockTag) == TAVRIX_OK);
  /* Every exchange takes a moment, so that all relays block at the same time. */
  CHECK(TAVRIXSimulatedLock_setLatencyMs(lock, 20) == TAVRIX_OK);
  Relay relays[kBlockingTags];
  TAVRIXNFCTag* tags[kBlockingTags];
  Flag done;
  flagInit(&done);
  for (int i = 0; i < kBlockingTags; ++i) {
    relayInit(&relays[i], lockTag);
    CHECK(TAVRIXNFCTag_new(blockingRelay, &relays[i], &tags[i]) == TAVRIX_OK);
  }
  for (int i = 0; i < kBlockingTags; ++i) {
    CHECK(TAVRIXDeviceManager_init(tags[i], blockingInit, &done, NULL) == TAVRIX_OK);
  }
  CHECK(flagWait(&done, kBlockingTags));
  for (int i = 0; i < kBlockingTags; ++i) {
    TAVRIXNFCTag_free(tags[i]);
    relayDestroy(&relays[i]);
  }
  flagDestroy(&done);
  TAVRIXNFCTag_free(lockTag);
  TAVRIXSimulatedLock_free(lock);
}

/* ---- Blocking task callbacks do not starve the kit ----------------------------------------------
 */

/* Eight engines at once, each with a lock and a task of its own, whose task callback waits until
 * all eight runs have reached it: they can only all get there if no callback holds up the kit's
 * threads. (Calls to one callback object come one at a time, so each task has its own.) */
typedef struct Barrier {
  Flag reached;
  Flag runsDone;
} Barrier;

static void barrierVersion(void* user, TAVRIXResult r, const uint32_t* w, size_t n) {
  (void)w, (void)n;
  Barrier* b = user;
  CHECK(r == TAVRIXResult_OK);
  flagAdd(&b->reached, 1);
  CHECK(flagWait(&b->reached, kBlockingTags));
}

static void barrierGetNFCTag(void* user, void* parameter, TAVRIXCompletion completion) {
  (void)user;
  CHECK(TAVRIXCompletion_tag(completion, parameter) == TAVRIX_OK);
}

static void barrierRunDone(void* user, const TAVRIXError* e) {
  Barrier* b = user;
  CHECK(e == NULL);
  flagAdd(&b->runsDone, 1);
}

static void testBlockingTaskCallbacks(void) {
  Barrier b;
  flagInit(&b.reached);
  flagInit(&b.runsDone);
  TAVRIXSimulatedLock* locks[kBlockingTags];
  TAVRIXNFCTag* tags[kBlockingTags];
  TAVRIXNFCHelper* engines[kBlockingTags];
  TAVRIXTaskCallback* callbacks[kBlockingTags];
  TAVRIXCommonTask* tasks[kBlockingTags];
  const TAVRIXNFCCallbacks none = {0};
  for (int i = 0; i < kBlockingTags; ++i) {
    CHECK(TAVRIXTaskCallback_newWords(barrierVersion, &b, &callbacks[i]) == TAVRIX_OK);
    CHECK(TAVRIXGetVersionTask_new(kPassword, TAVRIXUserType_NORMAL, callbacks[i], &tasks[i]) ==
          TAVRIX_OK);
    CHECK(TAVRIXSimulatedLock_new(NULL, &locks[i]) == TAVRIX_OK);
    CHECK(TAVRIXSimulatedLock_asNFCTag(locks[i], &tags[i]) == TAVRIX_OK);
    CHECK(TAVRIXNFCHelper_newWithPause(&none, barrierGetNFCTag, NULL, 1, &engines[i]) == TAVRIX_OK);
    CHECK(TAVRIXNFCHelper_setTask(engines[i], tasks[i]) == TAVRIX_OK);
  }
  for (int i = 0; i < kBlockingTags; ++i) {
    CHECK(TAVRIXNFCHelper_process(engines[i], tags[i], barrierRunDone, &b, NULL) == TAVRIX_OK);
  }
  CHECK(flagWait(&b.runsDone, kBlockingTags));
  for (int i = 0; i < kBlockingTags; ++i) {
    TAVRIXNFCHelper_free(engines[i]);
    TAVRIXNFCTag_free(tags[i]);
    TAVRIXSimulatedLock_free(locks[i]);
    TAVRIXCommonTask_free(tasks[i]);
    TAVRIXTaskCallback_free(callbacks[i]);
  }
  flagDestroy(&b.reached);
  flagDestroy(&b.runsDone);
}

int main(void) {
  testNoCompletionInsideTheCall();
  testReleaseOnTheReadersThread();
  testBlockingHostTags();
  testBlockingTaskCallbacks();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
