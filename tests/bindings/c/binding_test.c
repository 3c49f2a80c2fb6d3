/* The C binding seen from C: enumerations and values, every lock command against a simulated
 * lock, the engine with the host's tag supplier, the host adapter with its callbacks and texts,
 * host-implemented tags (also misbehaving ones), cancellation and every argument error. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

/* Every CHECK and CHECK_STR adds to this count and carries on. main turns a nonzero count into
   exit status 1, so one failed check does not hide the results of the later ones. */
static int failures = 0;
/* Set first thing in main. replyBegin and hostRecord compare the delivering thread against it, to
   show that completions and callbacks never arrive on the test's own thread. */
static pthread_t mainThread;

/* The failure is reported and counted but never stops the test. The macro is also used inside
   callbacks that run on the kit's threads. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* A NULL `got` counts as a failure and is printed as "(null)" rather than reaching strcmp. `want`
   must be a real string. */
#define CHECK_STR(got, want)                                                          \
  do {                                                                                \
    const char* g_ = (got);                                                           \
    const char* w_ = (want);                                                          \
    if (g_ == NULL || strcmp(g_, w_) != 0) {                                          \
      fprintf(stderr, "%s:%d: %s is \"%s\", want \"%s\"\n", __FILE__, __LINE__, #got, \
              g_ ? g_ : "(null)", w_);                                                \
      ++failures;                                                                     \
    }                                                                                 \
  } while (0)

/* A call that must fail with `code` and exactly `message`. */
#define CHECK_FAILS(call, code, message)                                                       \
  do {                                                                                         \
    const int rc_ = (call);                                                                    \
    if (rc_ != (code) || strcmp(TAVRIXError_lastMessage(), (message)) != 0) {                  \
      fprintf(stderr, "%s:%d: %s gave %d \"%s\", want %d \"%s\"\n", __FILE__, __LINE__, #call, \
              rc_, TAVRIXError_lastMessage(), (code), (message));                              \
      ++failures;                                                                              \
    }                                                                                          \
  } while (0)

/* Splits the milliseconds so that tv_nsec stays below one second: 1500 becomes {1 s, 500000000
   ns}. */
static void sleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* ---- What a completion or callback delivered ------------------------------------------------ */

typedef struct Reply {
  /* Guards every field below. The delivery callbacks write them on the kit's thread, and replyWait
     reads them on the test's thread. */
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int calls;
  /* Describes the latest delivery only. RUN requires it to be 0 for every completion. */
  int onMainThread;
  int hasError;
  int errorCode;
  /* Needed because errorMessage holds "" both for a NULL message and for an empty one. The
     cancellation test uses it to tell "no message" from a message. */
  int errorHasMessage;
  char errorMessage[160];
  TAVRIXResult result;
  int hasValue;
  TAVRIXDevice device;
  uint32_t u32;
  TAVRIXDeviceInfo info;
  TAVRIXChargeLevel charge;
  TAVRIXControlProgress progress;
  /* At most 32 words are kept, while count keeps the full number delivered. */
  uint32_t words[32];
  uint8_t bytes[64];
  size_t count;
  /* The first four log entries' names, each cut to 31 characters. They are copied so the checks
     never touch the callback's log array after it returns. */
  char usernames[4][32];
  TAVRIXCtrl logCtrls[4];
} Reply;

/* Zeroes the whole struct before creating the mutex and condition, so a Reply reused after
   replyDestroy starts again at calls == 0. RUN calls this for every operation. */
static void replyInit(Reply* r) {
  memset(r, 0, sizeof *r);
  pthread_mutex_init(&r->mutex, NULL);
  pthread_cond_init(&r->cond, NULL);
}

/* Only the mutex and condition are destroyed; the recorded fields stay readable afterwards. */
static void replyDestroy(Reply* r) {
  pthread_mutex_destroy(&r->mutex);
  pthread_cond_destroy(&r->cond);
}

/* Records the common part of a delivery; the caller holds the lock afterwards. */
static void replyBegin(Reply* r, const TAVRIXError* e, TAVRIXResult result) {
  /* The lock taken here is released in replyEnd, so each callback's field copies happen inside the
     same critical section as the count. Every delivery overwrites the fields, so after two
     deliveries only the last one is seen. */
  pthread_mutex_lock(&r->mutex);
  ++r->calls;
  r->onMainThread = pthread_equal(pthread_self(), mainThread);
  r->hasError = e != NULL;
  if (e != NULL) {
    r->errorCode = e->code;
    r->errorHasMessage = e->message != NULL;
    snprintf(r->errorMessage, sizeof r->errorMessage, "%s", e->message ? e->message : "");
  }
  r->result = result;
}

static void replyEnd(Reply* r) {
  /* The broadcast is made while the lock is still held, so a waiter wakes only after every field
     of this delivery is written. */
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

/* Waits until `calls` deliveries have arrived (at most 10 s); whether they did. */
static int replyWait(Reply* r, int calls) {
  /* An absolute deadline on CLOCK_REALTIME, the clock a condition made with default attributes
     measures timeouts against, 10 s from now. */
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&r->mutex);
  while (r->calls < calls) {
    /* The loop absorbs spurious wakeups. A timeout, or any other error, ends the wait, and the
       result below is taken from calls rather than from the return code. */
    if (pthread_cond_timedwait(&r->cond, &r->mutex, &deadline) != 0) {
      break;
    }
  }
  const int ok = r->calls >= calls;
  pthread_mutex_unlock(&r->mutex);
  return ok;
}

/* A failed command delivers a NULL value, which hasValue records. The checks rely on that to tell
   "no value" from a zeroed one. */
static void onDevice(void* user, const TAVRIXError* e, TAVRIXResult result, const TAVRIXDevice* v) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = v != NULL;
  if (v)
    r->device = *v;
  replyEnd(r);
}

static void onUInt(void* user, const TAVRIXError* e, TAVRIXResult result, const uint32_t* v) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = v != NULL;
  if (v)
    r->u32 = *v;
  replyEnd(r);
}

static void onInfo(void* user, const TAVRIXError* e, TAVRIXResult result,
                   const TAVRIXDeviceInfo* v) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = v != NULL;
  if (v)
    r->info = *v;
  replyEnd(r);
}

static void onResult(void* user, const TAVRIXError* e, TAVRIXResult result) {
  Reply* r = user;
  replyBegin(r, e, result);
  replyEnd(r);
}

static void onWords(void* user, const TAVRIXError* e, TAVRIXResult result, const uint32_t* words,
                    size_t count) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = words != NULL;
  r->count = count;
  /* Copies at most 32 words; words == NULL copies nothing but still records the count. */
  for (size_t i = 0; words && i < count && i < 32; ++i)
    r->words[i] = words[i];
  replyEnd(r);
}

static void onCharge(void* user, const TAVRIXError* e, TAVRIXResult result,
                     const TAVRIXChargeLevel* v) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = v != NULL;
  if (v)
    r->charge = *v;
  replyEnd(r);
}

static void onProgress(void* user, const TAVRIXError* e, TAVRIXResult result,
                       const TAVRIXControlProgress* v) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = v != NULL;
  if (v)
    r->progress = *v;
  replyEnd(r);
}

static void onLogs(void* user, const TAVRIXError* e, TAVRIXResult result,
                   const TAVRIXDeviceLog* logs, size_t count) {
  Reply* r = user;
  replyBegin(r, e, result);
  r->hasValue = logs != NULL;
  r->count = count;
  for (size_t i = 0; logs && i < count && i < 4; ++i) {
    snprintf(r->usernames[i], sizeof r->usernames[i], "%s", logs[i].username);
    r->logCtrls[i] = logs[i].ctrl;
  }
  replyEnd(r);
}

/* A byte completion carries no Result, so OK is recorded and only hasError tells a failed exchange
   from a good one. */
static void onBytes(void* user, const TAVRIXError* e, const uint8_t* data, size_t size) {
  Reply* r = user;
  replyBegin(r, e, TAVRIXResult_OK);
  r->hasValue = data != NULL;
  r->count = size;
  for (size_t i = 0; data && i < size && i < 64; ++i)
    r->bytes[i] = data[i];
  replyEnd(r);
}

static void onDone(void* user, const TAVRIXError* e) {
  Reply* r = user;
  replyBegin(r, e, TAVRIXResult_OK);
  replyEnd(r);
}

/* Starts an operation with a fresh reply, waits for its one completion. */
#define RUN(reply, call)           \
  do {                             \
    replyInit(&(reply));           \
    CHECK((call) == TAVRIX_OK);    \
    CHECK(replyWait(&(reply), 1)); \
    CHECK((reply).calls == 1);     \
    CHECK(!(reply).onMainThread);  \
  } while (0)

/* ---- Enumerations and values ---------------------------------------------------------------- */

static void testEnumerations(void) {
  /* The values functions return each enumeration's constants in declaration order and set n to
     their number. That is why ordinal(ERROR) is 1, ERROR's position. */
  size_t n = 0;
  const TAVRIXResult* results = TAVRIXResult_values(&n);
  CHECK(n == 3);
  CHECK(results[0] == TAVRIXResult_OK && results[1] == TAVRIXResult_ERROR &&
        results[2] == TAVRIXResult_UNAUTHORIZED);
  CHECK_STR(TAVRIXResult_name(results[2]), "UNAUTHORIZED");
  CHECK(TAVRIXResult_ordinal(TAVRIXResult_ERROR) == 1);

  const TAVRIXUserType* users = TAVRIXUserType_values(&n);
  CHECK(n == 2 && users[0] == TAVRIXUserType_NORMAL && users[1] == TAVRIXUserType_SUPERVISOR);
  const TAVRIXMet* methods = TAVRIXMet_values(&n);
  CHECK(n == 3 && methods[2] == TAVRIXMet_TIMER);

  /* Lookups and codes, each against the value the kit's table gives. */
  const struct {
    /* Kept as long so that constants, numeric codes and boolean comparisons share one table. Each
       fromValue or fromName given no constant's value or name (3, 0, 2, 3301, "Read", "WRITE ",
       NULL) is expected to give 0, and an ordinal of no constant to give -1. */
    const char* what;
    long got;
    long want;
  } cases[] = {
      {"Ctrl LOCK value", TAVRIXCtrl_value(TAVRIXCtrl_LOCK), 1},
      {"Ctrl fromValue 1", TAVRIXCtrl_fromValue(1), TAVRIXCtrl_LOCK},
      {"Ctrl fromValue 2", TAVRIXCtrl_fromValue(2), TAVRIXCtrl_UNLOCK},
      {"Ctrl fromValue 3", TAVRIXCtrl_fromValue(3), 0},
      {"Ctrl fromValue 0", TAVRIXCtrl_fromValue(0), 0},
      {"UserType fromValue 254", TAVRIXUserType_fromValue(254), TAVRIXUserType_SUPERVISOR},
      {"UserType fromValue 2", TAVRIXUserType_fromValue(2), 0},
      {"UserType SUPERVISOR value", TAVRIXUserType_value(TAVRIXUserType_SUPERVISOR), 254},
      {"CV fromValue 3300", TAVRIXCV_fromValue(3300), TAVRIXCV_MEDIUM},
      {"CV fromValue 3301", TAVRIXCV_fromValue(3301), 0},
      {"CV HIGH value", TAVRIXCV_value(TAVRIXCV_HIGH), 3600},
      {"Met fromValue 3", TAVRIXMet_fromValue(3), TAVRIXMet_TIMER},
      {"CustomDataConfig READ value",
       (long)TAVRIXCustomDataConfig_value(TAVRIXCustomDataConfig_READ), 2},
      {"CustomDataConfig fromName READ", TAVRIXCustomDataConfig_fromName("READ"),
       TAVRIXCustomDataConfig_READ},
      {"CustomDataConfig fromName Read", TAVRIXCustomDataConfig_fromName("Read"), 0},
      {"CustomDataConfig fromName WRITE+space", TAVRIXCustomDataConfig_fromName("WRITE "), 0},
      {"CustomDataConfig fromName NULL", TAVRIXCustomDataConfig_fromName(NULL), 0},
      {"CV ordinal HIGH", TAVRIXCV_ordinal(TAVRIXCV_HIGH), 2},
      {"ordinal of no constant", TAVRIXCtrl_ordinal((TAVRIXCtrl)9), -1},
      {"compareTo LOCK UNLOCK", TAVRIXCtrl_compareTo(TAVRIXCtrl_LOCK, TAVRIXCtrl_UNLOCK) < 0, 1},
      {"hash of equal constants",
       TAVRIXMet_hash(TAVRIXMet_fromValue(2)) == TAVRIXMet_hash(TAVRIXMet_VOLTAGE), 1},
  };
  /* The table's cases fail by their own name rather than by line, so the failing lookup is
     identified directly. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (cases[i].got != cases[i].want) {
      fprintf(stderr, "enumeration case \"%s\": got %ld, want %ld\n", cases[i].what, cases[i].got,
              cases[i].want);
      ++failures;
    }
  }
  CHECK_STR(TAVRIXUserType_name(TAVRIXUserType_SUPERVISOR), "SUPERVISOR");
  CHECK_STR(TAVRIXCV_name(TAVRIXCV_MEDIUM), "MEDIUM");
  /* Plain CHECK, because CHECK_STR counts a NULL as a failure. NONE has no name text at all. */
  CHECK(TAVRIXCtrl_name(TAVRIXCtrl_NONE) == NULL);
}

static void testValues(void) {
  char text[128];

  /* a and b are equal in every field. c differs only in isNew, so the inequality below comes from
     that flag. */
  const TAVRIXDeviceInfo a = TAVRIXDeviceInfo_make(0x0123456789ABCDEFull, true);
  const TAVRIXDeviceInfo b = TAVRIXDeviceInfo_make(0x0123456789ABCDEFull, true);
  const TAVRIXDeviceInfo c = TAVRIXDeviceInfo_make(0x0123456789ABCDEFull, false);
  CHECK(TAVRIXDeviceInfo_isEqual(&a, &b));
  CHECK(TAVRIXDeviceInfo_hash(&a) == TAVRIXDeviceInfo_hash(&b));
  CHECK(!TAVRIXDeviceInfo_isEqual(&a, &c));
  /* Equality accepts NULL on either side: NULL matches only NULL. */
  CHECK(!TAVRIXDeviceInfo_isEqual(&a, NULL));
  CHECK(TAVRIXDeviceInfo_isEqual(NULL, NULL));
  TAVRIXDeviceInfo_description(&c, text, sizeof text);
  /* The id is printed in decimal: 0x0123456789ABCDEF is 81985529216486895. */
  CHECK_STR(text, "DeviceInfo(id=81985529216486895, isNew=false)");

  /* A device's hash is its address s. shift(n) moves n words of 4 bytes: 4096 + 3 * 4 = 4108, and
     0xFFFFFFFC + 4 wraps to 0 in 32 bits. */
  const TAVRIXDevice d = TAVRIXDevice_make(4096);
  CHECK(TAVRIXDevice_hash(&d) == 4096);
  CHECK(TAVRIXDevice_shift(&d, 3) == 4108);
  const TAVRIXDevice top = TAVRIXDevice_make(0xFFFFFFFCu);
  CHECK(TAVRIXDevice_shift(&top, 1) == 0);
  /* The return value is the full text length: "Device(s=4096)" is 14 characters. */
  CHECK(TAVRIXDevice_description(&d, text, sizeof text) == strlen("Device(s=4096)"));
  CHECK_STR(text, "Device(s=4096)");
  /* Like snprintf: cut to the buffer, the whole length returned. */
  CHECK(TAVRIXDevice_description(&d, text, 7) == 14);
  /* A 7-byte buffer holds the first 6 characters plus the terminator. */
  CHECK_STR(text, "Device");
  /* A NULL value is described as "null" and hashes to 0, rather than being refused. */
  TAVRIXDevice_description(NULL, text, sizeof text);
  CHECK_STR(text, "null");
  CHECK(TAVRIXDevice_hash(NULL) == 0);

  const TAVRIXChargeLevel full = TAVRIXChargeLevel_make(65535, true);
  CHECK(TAVRIXChargeLevel_hash(&full) == 31 * -1 + 1231);
  TAVRIXChargeLevel_description(&full, text, sizeof text);
  CHECK_STR(text, "ChargeLevel(level=65535, complete=true)");

  const TAVRIXControlProgress p1 = TAVRIXControlProgress_make(40, false);
  const TAVRIXControlProgress p2 = TAVRIXControlProgress_make(40, true);
  /* Equality includes the complete flag, not only the progress number. */
  CHECK(!TAVRIXControlProgress_isEqual(&p1, &p2));

  /* Two separate arrays with equal text, so equality and hash can only match if they compare
     contents. */
  char name1[] = "ann";
  char name2[] = "ann";
  const TAVRIXDeviceLog l1 = TAVRIXDeviceLog_make(5, name1, TAVRIXCtrl_NONE);
  const TAVRIXDeviceLog l2 = TAVRIXDeviceLog_make(5, name2, TAVRIXCtrl_NONE);
  /* l3 differs from l2 only in ctrl. */
  const TAVRIXDeviceLog l3 = TAVRIXDeviceLog_make(5, name2, TAVRIXCtrl_LOCK);
  CHECK(TAVRIXDeviceLog_isEqual(&l1, &l2)); /* text by content, not by pointer */
  CHECK(TAVRIXDeviceLog_hash(&l1) == TAVRIXDeviceLog_hash(&l2));
  CHECK(!TAVRIXDeviceLog_isEqual(&l1, &l3));
  TAVRIXDeviceLog_description(&l1, text, sizeof text);
  CHECK_STR(text, "DeviceLog(timestamp=5, username=ann, ctrl=null)");

  /* The description lists the fields in the order make takes them. */
  const TAVRIXParameters p = TAVRIXParameters_make(TAVRIXMet_TIMER, TAVRIXCV_LOW, 1200, 7, 8);
  TAVRIXParameters_description(&p, text, sizeof text);
  CHECK_STR(text,
            "Parameters(method=TIMER, clampingVoltage=LOW, totalMotorRuntime=1200, p1=7, p2=8)");
}

/* ---- Every command against a simulated lock -------------------------------------------------- */

static const char* const kPassword = "123456";

/* Opens the lock's mailbox and derives the session key from `password`. */
static void openLock(const TAVRIXNFCTag* tag, TAVRIXDevice* d, TAVRIXDeviceInfo* info,
                     const char* password, uint8_t key[16]) {
  /* One Reply serves both commands: replyDestroy releases it, and the next RUN initialises it
     again. */
  Reply r;
  RUN(r, TAVRIXDeviceManager_init(tag, onDevice, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK && r.hasValue);
  *d = r.device;
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_getInfo(tag, d, onInfo, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK && r.hasValue);
  *info = r.info;
  replyDestroy(&r);
  /* toFixed16 turns the password into the 16 bytes that enc combines with the lock's info. The
     session key therefore depends on both the password and this lock's identity. */
  uint8_t fixed[16];
  CHECK(TAVRIXDeviceManager_toFixed16(password, fixed) == TAVRIX_OK);
  CHECK(TAVRIXDeviceManager_enc(fixed, 16, info, key) == TAVRIX_OK);
}

static void testCommands(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  /* A NULL config gives the default lock, whose address 0x1000, id and isNew flag are checked
     below and in the engine and adapter tests. */
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);
  TAVRIXDevice d;
  TAVRIXDeviceInfo info;
  uint8_t key[16];
  openLock(tag, &d, &info, kPassword, key);
  CHECK(d.s == 0x1000);
  CHECK(info.id == 0x0123456789ABCDEFull && info.isNew);
  Reply r;

  /* getRssi: a pair whose second element is the number or NULL. */
  RUN(r, TAVRIXDeviceManager_getRssi(tag, &d, onUInt, &r, NULL));
  /* The default lock reports 0x40, the same value the engine and adapter tests expect. */
  CHECK(!r.hasError && r.result == TAVRIXResult_OK && r.hasValue && r.u32 == 0x40);
  replyDestroy(&r);

  /* select: a Result alone. */
  RUN(r, TAVRIXDeviceManager_select(tag, &d, TAVRIXUserType_NORMAL, onResult, &r, NULL));
  CHECK(!r.hasError && r.result == TAVRIXResult_OK);
  replyDestroy(&r);

  RUN(r, TAVRIXDeviceManager_getVersion(tag, &d, key, 16, onWords, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK && r.hasValue && r.count == 4);
  CHECK(r.words[0] == 1 && r.words[1] == 0 && r.words[2] == 2 && r.words[3] == 0);
  replyDestroy(&r);

  /* Charging finishes over several readings. The loop polls up to 20 times and stops at the first
     complete report, and CHECK(complete) fails if none of them was complete. */
  int complete = 0;
  for (int i = 0; i < 20 && !complete; ++i) {
    RUN(r, TAVRIXDeviceManager_getChargeLevel(tag, &d, key, 16, onCharge, &r, NULL));
    CHECK(r.result == TAVRIXResult_OK && r.hasValue);
    complete = r.charge.complete;
    replyDestroy(&r);
  }
  CHECK(complete);

  /* Control uses the same pattern: one command, then progress readings until one reports complete.
     After that the lock must be unlocked. */
  RUN(r, TAVRIXDeviceManager_control(tag, &d, key, 16, TAVRIXCtrl_UNLOCK, onResult, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK);
  replyDestroy(&r);
  complete = 0;
  for (int i = 0; i < 20 && !complete; ++i) {
    RUN(r, TAVRIXDeviceManager_getControlProgress(tag, &d, key, 16, onProgress, &r, NULL));
    CHECK(r.result == TAVRIXResult_OK && r.hasValue);
    complete = r.progress.complete;
    replyDestroy(&r);
  }
  CHECK(complete);
  bool locked = true;
  CHECK(TAVRIXSimulatedLock_isLocked(lock, &locked) == TAVRIX_OK && !locked);

  const TAVRIXParameters p = TAVRIXParameters_make(TAVRIXMet_VOLTAGE, TAVRIXCV_HIGH, 900, 11, 12);
  RUN(r, TAVRIXDeviceManager_setParameters(tag, &d, key, 16, &p, onResult, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK);
  replyDestroy(&r);
  char json[4096];
  size_t length = 0;
  /* length < sizeof json shows the text was not cut. "3600" is CV HIGH's value from the
     enumeration table, so the lock's saved state contains the new parameters. */
  CHECK(TAVRIXSimulatedLock_stateJson(lock, json, sizeof json, &length) == TAVRIX_OK);
  CHECK(length < sizeof json && strstr(json, "3600") != NULL);

  /* The unlock above is in the log. */
  RUN(r, TAVRIXDeviceManager_getLog(tag, &d, key, 16, onLogs, &r, NULL));
  /* Exactly one entry is expected: the unlock above is the only control command this lock has run. */
  CHECK(r.result == TAVRIXResult_OK && r.hasValue && r.count == 1);
  CHECK(r.logCtrls[0] == TAVRIXCtrl_UNLOCK);
  replyDestroy(&r);

  /* A new key, authorised by the supervisor key. */
  uint8_t fixed[16], newKey[16], sKey[16];
  /* The new key is derived exactly like openLock's. The supervisor key is the fixed form of its
     password, not passed through enc. */
  CHECK(TAVRIXDeviceManager_toFixed16("654321", fixed) == TAVRIX_OK);
  CHECK(TAVRIXDeviceManager_enc(fixed, 16, &info, newKey) == TAVRIX_OK);
  CHECK(TAVRIXDeviceManager_toFixed16("supervisor", sKey) == TAVRIX_OK);
  /* setKey runs only after the supervisor user has been selected. */
  RUN(r, TAVRIXDeviceManager_select(tag, &d, TAVRIXUserType_SUPERVISOR, onResult, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK);
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_setKey(tag, &d, &info, newKey, 16, sKey, 16, onResult, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK);
  replyDestroy(&r);

  /* The old key is refused now: a failed pair carries no value. */
  RUN(r, TAVRIXDeviceManager_getVersion(tag, &d, key, 16, onWords, &r, NULL));
  /* Both a result other than OK and a missing value are required, so a failed command may not
     deliver leftover words. */
  CHECK(r.result == TAVRIXResult_UNAUTHORIZED && !r.hasValue);
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_getVersion(tag, &d, newKey, 16, onWords, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK && r.hasValue);
  replyDestroy(&r);

  /* A raw exchange: the address query answers with more than nothing. */
  const uint8_t query[] = {0x60, 0x00, 0x00, 0x00, 0x00};
  /* The raw exchange goes around DeviceManager; only a non-empty answer is required, not its
     contents. */
  RUN(r, TAVRIXNFCTag_transceive(tag, query, sizeof query, onBytes, &r, NULL));
  CHECK(!r.hasError && r.hasValue);
  replyDestroy(&r);

  /* A lock whose signal strength cannot be read: the pair's second element is NULL. */
  TAVRIXLockConfig config;
  TAVRIXLockConfig_default(&config);
  /* The completion for this lock still carries no error. Only the result and the missing value
     show that the reading failed. */
  config.rssi = 0x10000;
  TAVRIXSimulatedLock* weak = NULL;
  TAVRIXNFCTag* weakTag = NULL;
  CHECK(TAVRIXSimulatedLock_new(&config, &weak) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(weak, &weakTag) == TAVRIX_OK);
  RUN(r, TAVRIXDeviceManager_getRssi(weakTag, &d, onUInt, &r, NULL));
  CHECK(!r.hasError && r.result != TAVRIXResult_OK && !r.hasValue);
  replyDestroy(&r);

  /* Each tag is freed before the lock it was taken from. */
  TAVRIXNFCTag_free(weakTag);
  TAVRIXSimulatedLock_free(weak);
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
}

/* ---- Host-implemented tags ------------------------------------------------------------------- */

/* A host tag that passes every exchange on to a simulated lock's tag, answering from the kit's
 * completion thread; optionally it misbehaves and answers a second time. */
typedef struct Relay {
  /* The tag every exchange is passed on to; answerTwice makes each good answer be delivered a
     second time. */
  const TAVRIXNFCTag* target;
  int answerTwice;
  /* exchanges and secondAnswerCode are written on the kit's threads, so they are read and written
     only under mutex. */
  int exchanges;
  int secondAnswerCode; /* what the last second answer returned */
  pthread_mutex_t mutex;
} Relay;

/* Allocated once per exchange, so the host's completion token survives until the target's answer
   arrives on another callback. relayAnswered frees it. */
typedef struct RelayCall {
  Relay* relay;
  TAVRIXCompletion completion;
} RelayCall;

/* Passes the target's error message or bytes on to the held completion. The deliberate second
   answer is expected to be refused with ALREADY_COMPLETED, which testHostTags checks. */
static void relayAnswered(void* user, const TAVRIXError* e, const uint8_t* data, size_t size) {
  RelayCall* call = user;
  if (e != NULL) {
    CHECK(TAVRIXCompletion_fail(call->completion, e->message) == TAVRIX_OK);
  } else {
    CHECK(TAVRIXCompletion_bytes(call->completion, data, size) == TAVRIX_OK);
    if (call->relay->answerTwice) {
      const int rc = TAVRIXCompletion_bytes(call->completion, data, size);
      pthread_mutex_lock(&call->relay->mutex);
      call->relay->secondAnswerCode = rc;
      pthread_mutex_unlock(&call->relay->mutex);
    }
  }
  /* Each RelayCall is freed once, after the one answer its target exchange delivers. */
  free(call);
}

static void relayTransceive(void* user, const uint8_t* data, size_t size,
                            TAVRIXCompletion completion) {
  Relay* relay = user;
  pthread_mutex_lock(&relay->mutex);
  ++relay->exchanges;
  pthread_mutex_unlock(&relay->mutex);
  RelayCall* call = malloc(sizeof *call);
  call->relay = relay;
  call->completion = completion;
  /* Returns before the answer comes; relayAnswered finishes the exchange later, on the kit's
     thread. */
  CHECK(TAVRIXNFCTag_transceive(relay->target, data, size, relayAnswered, call, NULL) == TAVRIX_OK);
}

/* Answers at once, inside the call, with nothing: every exchange fails. */
static void silentTransceive(void* user, const uint8_t* data, size_t size,
                             TAVRIXCompletion completion) {
  (void)user;
  (void)data;
  (void)size;
  /* The exchange itself succeeds with zero bytes. The command above it then fails with result
     ERROR and no error, as testHostTags checks. */
  CHECK(TAVRIXCompletion_bytes(completion, NULL, 0) == TAVRIX_OK);
}

/* Fails every exchange with an error of the host. */
static void failingTransceive(void* user, const uint8_t* data, size_t size,
                              TAVRIXCompletion completion) {
  (void)user;
  (void)data;
  (void)size;
  /* Completing with an error uses up the token just as bytes would, so the late answer below is
     refused. */
  CHECK(TAVRIXCompletion_fail(completion, "reader unplugged") == TAVRIX_OK);
  /* An answer after the error is a second answer. */
  const uint8_t late[] = {1};
  CHECK(TAVRIXCompletion_bytes(completion, late, 1) == TAVRIX_ERROR_ALREADY_COMPLETED);
}

/* Never answers; keeps the token for the test. */
static TAVRIXCompletion heldCompletion;
/* Signals through the Reply's count and condition, so the test can wait until the exchange has
   reached the host. heldCompletion is written under that mutex and read only after replyWait
   returns. */
static void holdingTransceive(void* user, const uint8_t* data, size_t size,
                              TAVRIXCompletion completion) {
  (void)data;
  (void)size;
  Reply* r = user;
  pthread_mutex_lock(&r->mutex);
  heldCompletion = completion;
  ++r->calls;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
}

static void testHostTags(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* lockTag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &lockTag) == TAVRIX_OK);

  /* Whole commands through a host's tag, which also answers every exchange twice. */
  Relay relay = {lockTag, 1, 0, 0, PTHREAD_MUTEX_INITIALIZER};
  TAVRIXNFCTag* host = NULL;
  /* The host function receives `relay` as its user pointer for every exchange. */
  CHECK(TAVRIXNFCTag_new(relayTransceive, &relay, &host) == TAVRIX_OK);
  TAVRIXDevice d;
  TAVRIXDeviceInfo info;
  uint8_t key[16];
  openLock(host, &d, &info, kPassword, key);
  CHECK(info.id == 0x0123456789ABCDEFull);
  Reply r;
  RUN(r, TAVRIXDeviceManager_select(host, &d, TAVRIXUserType_NORMAL, onResult, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK);
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_getVersion(host, &d, key, 16, onWords, &r, NULL));
  CHECK(r.result == TAVRIXResult_OK && r.count == 4);
  replyDestroy(&r);
  pthread_mutex_lock(&relay.mutex);
  /* init, getInfo, select and getVersion together take more than five exchanges. Only this lower
     bound is checked, not an exact count. */
  CHECK(relay.exchanges > 5);
  CHECK(relay.secondAnswerCode == TAVRIX_ERROR_ALREADY_COMPLETED);
  pthread_mutex_unlock(&relay.mutex);
  /* The relay is freed before lockTag, which it forwards to. */
  TAVRIXNFCTag_free(host);

  /* A tag that answers nothing, or fails: the command fails, nothing else happens. */
  TAVRIXNFCTag* silent = NULL;
  CHECK(TAVRIXNFCTag_new(silentTransceive, NULL, &silent) == TAVRIX_OK);
  RUN(r, TAVRIXDeviceManager_init(silent, onDevice, &r, NULL));
  /* A failed exchange inside a command shows as result ERROR with no error. Only a cancellation or
     an argument error comes as an error. */
  CHECK(!r.hasError && r.result == TAVRIXResult_ERROR && !r.hasValue);
  replyDestroy(&r);
  TAVRIXNFCTag_free(silent);

  TAVRIXNFCTag* failing = NULL;
  CHECK(TAVRIXNFCTag_new(failingTransceive, NULL, &failing) == TAVRIX_OK);
  RUN(r, TAVRIXDeviceManager_init(failing, onDevice, &r, NULL));
  CHECK(!r.hasError && r.result == TAVRIXResult_ERROR && !r.hasValue);
  replyDestroy(&r);
  /* Directly, the host's error reaches the caller of the exchange. */
  const uint8_t start[] = {0x47, 0x11};
  /* A raw exchange, by contrast, passes the host's error and its message straight to the
     completion, with a code other than CANCELLED. */
  RUN(r, TAVRIXNFCTag_transceive(failing, start, sizeof start, onBytes, &r, NULL));
  CHECK(r.hasError && r.errorCode != TAVRIX_CANCELLED && !r.hasValue);
  CHECK_STR(r.errorMessage, "reader unplugged");
  replyDestroy(&r);
  TAVRIXNFCTag_free(failing);

  /* Freeing a tag whose host still holds an exchange fails that exchange; the late answer is
   * refused. */
  Reply asked;
  replyInit(&asked);
  TAVRIXNFCTag* holding = NULL;
  CHECK(TAVRIXNFCTag_new(holdingTransceive, &asked, &holding) == TAVRIX_OK);
  replyInit(&r);
  CHECK(TAVRIXDeviceManager_init(holding, onDevice, &r, NULL) == TAVRIX_OK);
  CHECK(replyWait(&asked, 1));
  /* Freeing the tag while its host still holds the exchange ends the waiting init with result
     ERROR. The token kept by holdingTransceive is refused afterwards. */
  TAVRIXNFCTag_free(holding);
  CHECK(replyWait(&r, 1));
  CHECK(r.calls == 1 && !r.hasError && r.result == TAVRIXResult_ERROR);
  CHECK(TAVRIXCompletion_bytes(heldCompletion, start, 2) == TAVRIX_ERROR_ALREADY_COMPLETED);
  replyDestroy(&r);
  replyDestroy(&asked);

  TAVRIXNFCTag_free(lockTag);
  TAVRIXSimulatedLock_free(lock);
}

/* ---- Cancellation ---------------------------------------------------------------------------- */

static void testCancellation(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);
  /* 200 ms of latency per exchange keeps init running long enough for the cancel below to come
     before it completes. */
  CHECK(TAVRIXSimulatedLock_setLatencyMs(lock, 200) == TAVRIX_OK);

  /* With a message, and without one. */
  const char* messages[] = {"user left", NULL};
  for (int i = 0; i < 2; ++i) {
    Reply r;
    replyInit(&r);
    TAVRIXOperation* op = NULL;
    CHECK(TAVRIXDeviceManager_init(tag, onDevice, &r, &op) == TAVRIX_OK);
    CHECK(op != NULL);
    CHECK(TAVRIXOperation_cancel(op, messages[i]) == TAVRIX_OK);
    CHECK(replyWait(&r, 1));
    CHECK(r.hasError && r.errorCode == TAVRIX_CANCELLED && !r.hasValue);
    /* A NULL cancel message arrives as an error without a message, not as an empty one. */
    CHECK(r.errorHasMessage == (messages[i] != NULL));
    if (messages[i] != NULL) {
      CHECK_STR(r.errorMessage, messages[i]);
    }
    /* Cancelling again, after the end, changes nothing. */
    CHECK(TAVRIXOperation_cancel(op, "again") == TAVRIX_OK);
    sleepMs(50);
    CHECK(r.calls == 1);
    TAVRIXOperation_free(op);
    replyDestroy(&r);
  }
  /* The latency is reset so the following RUN completes at once. */
  CHECK(TAVRIXSimulatedLock_setLatencyMs(lock, 0) == TAVRIX_OK);

  /* A finished operation is not cancelled afterwards. */
  Reply done;
  TAVRIXOperation* op = NULL;
  /* Cancelling after completion returns OK and leaves the delivered successful result as it was. */
  RUN(done, TAVRIXDeviceManager_init(tag, onDevice, &done, &op));
  CHECK(TAVRIXOperation_cancel(op, "late") == TAVRIX_OK);
  sleepMs(50);
  CHECK(done.calls == 1 && !done.hasError && done.result == TAVRIXResult_OK);
  TAVRIXOperation_free(op);
  replyDestroy(&done);

  /* Cancelling while the host holds an exchange withdraws it: the host's late answer is
   * refused. */
  Reply asked, r;
  replyInit(&asked);
  replyInit(&r);
  TAVRIXNFCTag* holding = NULL;
  CHECK(TAVRIXNFCTag_new(holdingTransceive, &asked, &holding) == TAVRIX_OK);
  CHECK(TAVRIXDeviceManager_init(holding, onDevice, &r, &op) == TAVRIX_OK);
  CHECK(replyWait(&asked, 1));
  /* The cancel ends the operation while the host still holds its exchange. The completion carries
     CANCELLED with the given message, and the held token is then refused. */
  CHECK(TAVRIXOperation_cancel(op, "stop") == TAVRIX_OK);
  CHECK(replyWait(&r, 1));
  CHECK(r.hasError && r.errorCode == TAVRIX_CANCELLED);
  CHECK_STR(r.errorMessage, "stop");
  const uint8_t answer[] = {0};
  CHECK(TAVRIXCompletion_bytes(heldCompletion, answer, 1) == TAVRIX_ERROR_ALREADY_COMPLETED);
  TAVRIXOperation_free(op);
  TAVRIXNFCTag_free(holding);
  replyDestroy(&asked);
  replyDestroy(&r);

  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
}

/* ---- The engine with the host's tag supplier ------------------------------------------------- */

typedef struct Engine {
  pthread_mutex_t mutex;
  /* What getNFCTag answers with; NULL makes the run end without a tag. It is changed by the test
     between runs. */
  const TAVRIXNFCTag* tag; /* what getNFCTag answers with (NULL: none) */
  int holdTag;             /* keep the completion instead of answering */
  /* 0 stands for "no token yet". The polling loops wait until engineGetNFCTag stores one here. */
  TAVRIXCompletion held;
  void* lastParameter;
  int discovered, finished, charges, controls, progressReports, versionCalls, resultCalls;
  int finishedBeforeDone;
  TAVRIXResult lastResult;
  int lastHasValue;
  uint32_t rssi;
  int hasRssi;
  int selectErrors;
  int lastProgressComplete;
} Engine;

/* Records the parameter, then either keeps the completion for the test (holdTag) or answers at
   once with e->tag. A deliberate second answer is refused, and the run carries on with the first. */
static void engineGetNFCTag(void* user, void* parameter, TAVRIXCompletion completion) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  e->lastParameter = parameter;
  const int hold = e->holdTag;
  if (hold)
    e->held = completion;
  pthread_mutex_unlock(&e->mutex);
  if (!hold) {
    CHECK(TAVRIXCompletion_tag(completion, e->tag) == TAVRIX_OK);
    /* A misbehaving host answers again: refused, the run goes on. */
    CHECK(TAVRIXCompletion_tag(completion, e->tag) == TAVRIX_ERROR_ALREADY_COMPLETED);
  }
}

/* NFCHelper::run reports discovery only after its first identity reading, so each run with a tag
   gives one call here. rssi is NULL when the signal reading failed. */
static void engineDiscovered(void* user, const TAVRIXDeviceInfo* info, const uint32_t* rssi) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->discovered;
  CHECK(info->id == 0x0123456789ABCDEFull);
  e->hasRssi = rssi != NULL;
  if (rssi)
    e->rssi = *rssi;
  pthread_mutex_unlock(&e->mutex);
}

static void engineFinished(void* user) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->finished;
  pthread_mutex_unlock(&e->mutex);
}

static void engineCharge(void* user, TAVRIXResult result, const TAVRIXChargeLevel* level) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->charges;
  e->lastResult = result;
  e->lastHasValue = level != NULL;
  pthread_mutex_unlock(&e->mutex);
}

/* The first report of a run follows the control command and carries no progress, and every later
   one does. With ignoreProgress only that first report comes, as the lock-again step checks. */
static void engineControl(void* user, TAVRIXResult result, const TAVRIXControlProgress* p) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  CHECK(result == TAVRIXResult_OK);
  /* The first report follows the control command and carries no progress. */
  CHECK((e->controls == 0) == (p == NULL));
  ++e->controls;
  if (p) {
    ++e->progressReports;
    e->lastProgressComplete = p->complete;
  }
  pthread_mutex_unlock(&e->mutex);
}

static void engineVersion(void* user, TAVRIXResult result, const uint32_t* words, size_t count) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->versionCalls;
  e->lastResult = result;
  /* A value counts only if all four version words arrived. */
  e->lastHasValue = words != NULL && count == 4;
  pthread_mutex_unlock(&e->mutex);
}

static void engineResult(void* user, TAVRIXResult result) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->resultCalls;
  e->lastResult = result;
  pthread_mutex_unlock(&e->mutex);
}

/* Serves as the host task's select-error function and counts its calls. */
static void engineSelectError(void* user) {
  Engine* e = user;
  pthread_mutex_lock(&e->mutex);
  ++e->selectErrors;
  pthread_mutex_unlock(&e->mutex);
}

/* One run of `helper` with `task`; the run's completion is waited for. */
static void runEngine(TAVRIXNFCHelper* helper, Engine* e, const TAVRIXCommonTask* task,
                      void* parameter) {
  /* The task is handed over before process, because NFCHelper::run keeps reading the identity
     until a task is pending. A run with a tag and no task would therefore only end when the tag
     went away. */
  CHECK(TAVRIXNFCHelper_setTask(helper, task) == TAVRIX_OK);
  pthread_mutex_lock(&e->mutex);
  const int finishedBefore = e->finished;
  pthread_mutex_unlock(&e->mutex);
  Reply r;
  RUN(r, TAVRIXNFCHelper_process(helper, parameter, onDone, &r, NULL));
  CHECK(!r.hasError); /* processParameter: completed once, without an error */
  pthread_mutex_lock(&e->mutex);
  /* NFCHelper's finish step calls onFinished before process completes, so the count has grown once
     the completion has arrived. */
  CHECK(e->finished == finishedBefore + 1); /* onFinished came before the completion */
  pthread_mutex_unlock(&e->mutex);
  replyDestroy(&r);
}

static void testEngine(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);

  Engine e;
  memset(&e, 0, sizeof e);
  pthread_mutex_init(&e.mutex, NULL);
  e.tag = tag;
  const TAVRIXNFCCallbacks callbacks = {&e, engineDiscovered, engineFinished};
  TAVRIXNFCHelper* helper = NULL;
  /* The callbacks struct lists the user pointer, then the discovery and finish functions.
     engineGetNFCTag supplies each run's tag. */
  CHECK(TAVRIXNFCHelper_newWithPause(&callbacks, engineGetNFCTag, &e, 10, &helper) == TAVRIX_OK);

  TAVRIXTaskCallback *charge = NULL, *control = NULL, *version = NULL, *result = NULL;
  CHECK(TAVRIXTaskCallback_newCharge(engineCharge, &e, &charge) == TAVRIX_OK);
  CHECK(TAVRIXTaskCallback_newControl(engineControl, &e, &control) == TAVRIX_OK);
  CHECK(TAVRIXTaskCallback_newWords(engineVersion, &e, &version) == TAVRIX_OK);
  CHECK(TAVRIXTaskCallback_newResult(engineResult, &e, &result) == TAVRIX_OK);

  /* Unlock. */
  TAVRIXCommonTask* unlock = NULL;
  /* The arguments are password, user type, ctrl, ignoreProgress, then the charge and control
     callbacks. */
  CHECK(TAVRIXControlTask_new(kPassword, TAVRIXUserType_NORMAL, TAVRIXCtrl_UNLOCK, false, charge,
                              control, &unlock) == TAVRIX_OK);
  /* Only its address matters: it is passed to process and must reach getNFCTag unchanged. */
  int marker = 0;
  runEngine(helper, &e, unlock, &marker);
  bool locked = true;
  CHECK(TAVRIXSimulatedLock_isLocked(lock, &locked) == TAVRIX_OK && !locked);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.lastParameter == &marker); /* process's parameter reaches getNFCTag unchanged */
  CHECK(e.discovered == 1 && e.hasRssi && e.rssi == 0x40);
  CHECK(e.charges >= 1 && e.lastResult == TAVRIXResult_OK && e.lastHasValue);
  CHECK(e.progressReports >= 1 && e.lastProgressComplete);
  pthread_mutex_unlock(&e.mutex);

  /* Tasks compare their callbacks by identity. */
  TAVRIXCommonTask *same = NULL, *other = NULL, *copy = NULL;
  /* same is built from the same callback handles as unlock, while other swaps in charge2. charge2
     wraps the same function and user pointer, so only callback identity makes them differ. */
  CHECK(TAVRIXControlTask_new(kPassword, TAVRIXUserType_NORMAL, TAVRIXCtrl_UNLOCK, false, charge,
                              control, &same) == TAVRIX_OK);
  TAVRIXTaskCallback* charge2 = NULL;
  CHECK(TAVRIXTaskCallback_newCharge(engineCharge, &e, &charge2) == TAVRIX_OK);
  CHECK(TAVRIXControlTask_new(kPassword, TAVRIXUserType_NORMAL, TAVRIXCtrl_UNLOCK, false, charge2,
                              control, &other) == TAVRIX_OK);
  CHECK(TAVRIXCommonTask_isEqual(unlock, same));
  CHECK(TAVRIXCommonTask_hash(unlock) == TAVRIXCommonTask_hash(same));
  CHECK(!TAVRIXCommonTask_isEqual(unlock, other));
  /* The copy changes ctrl to LOCK and sets ignoreProgress, so it no longer equals unlock. */
  CHECK(TAVRIXControlTask_copy(unlock, kPassword, TAVRIXUserType_NORMAL, TAVRIXCtrl_LOCK, true,
                               charge, control, &copy) == TAVRIX_OK);
  CHECK(!TAVRIXCommonTask_isEqual(unlock, copy));
  TAVRIXCtrl ctrl = TAVRIXCtrl_NONE;
  bool ignore = false;
  CHECK(TAVRIXControlTask_ctrl(copy, &ctrl) == TAVRIX_OK && ctrl == TAVRIXCtrl_LOCK);
  CHECK(TAVRIXControlTask_ignoreProgress(copy, &ignore) == TAVRIX_OK && ignore);
  CHECK_STR(TAVRIXCommonTask_password(copy), kPassword);
  CHECK(TAVRIXCommonTask_userType(copy) == TAVRIXUserType_NORMAL);
  CHECK(TAVRIXCommonTask_kind(copy) == TAVRIXTaskKind_CONTROL);
  TAVRIXTaskCallback* got = NULL;
  CHECK(TAVRIXControlTask_chargeCallback(copy, &got) == TAVRIX_OK);
  CHECK(TAVRIXTaskCallback_isSame(got, charge) && !TAVRIXTaskCallback_isSame(got, charge2));
  TAVRIXTaskCallback_free(got); /* a handle from a getter: the callback stays alive */
  char text[256];
  TAVRIXCommonTask_description(copy, text, sizeof text);
  /* Only the description's prefix is compared; the text after ignoreProgress is not checked. */
  CHECK(strncmp(text,
                "ControlTask(password=123456, userType=NORMAL, ctrl=LOCK, ignoreProgress=true",
                strlen("ControlTask(password=123456, userType=NORMAL, ctrl=LOCK, "
                       "ignoreProgress=true")) == 0);

  /* Lock again with the copy: no progress reports, exactly one control report. */
  pthread_mutex_lock(&e.mutex);
  /* Reset so the check below counts only the copy's run. */
  e.controls = e.progressReports = 0;
  pthread_mutex_unlock(&e.mutex);
  runEngine(helper, &e, copy, NULL);
  CHECK(TAVRIXSimulatedLock_isLocked(lock, &locked) == TAVRIX_OK && locked);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.controls == 1 && e.progressReports == 0);
  pthread_mutex_unlock(&e.mutex);

  /* The version, through a GetVersionTask. */
  TAVRIXCommonTask* getVersion = NULL;
  CHECK(TAVRIXGetVersionTask_new(kPassword, TAVRIXUserType_NORMAL, version, &getVersion) ==
        TAVRIX_OK);
  runEngine(helper, &e, getVersion, NULL);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.versionCalls == 1 && e.lastResult == TAVRIXResult_OK && e.lastHasValue);
  pthread_mutex_unlock(&e.mutex);

  /* Without a user type the task reports ERROR through onSelectError, and nothing is run. */
  TAVRIXCommonTask* noUser = NULL;
  CHECK(TAVRIXSetKeyTask_new("654321", TAVRIXUserType_NONE, "supervisor", result, &noUser) ==
        TAVRIX_OK);
  /* A task with user type NONE never reaches select. The run reports through the task's
     onSelectError, which for a set-key task delivers ERROR to its result callback. */
  runEngine(helper, &e, noUser, NULL);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.resultCalls == 1 && e.lastResult == TAVRIXResult_ERROR);
  pthread_mutex_unlock(&e.mutex);

  /* A host task: the engine does not run it, the run still ends normally. */
  TAVRIXCommonTask* hostTask = NULL;
  CHECK(TAVRIXCommonTask_new(kPassword, TAVRIXUserType_NORMAL, engineSelectError, &e, &hostTask) ==
        TAVRIX_OK);
  CHECK(TAVRIXCommonTask_kind(hostTask) == TAVRIXTaskKind_HOST);
  /* selectErrors becomes 1 through this direct call. The check after the run shows the run itself
     added none. */
  CHECK(TAVRIXCommonTask_onSelectError(hostTask) == TAVRIX_OK);
  runEngine(helper, &e, hostTask, NULL);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.selectErrors == 1);
  pthread_mutex_unlock(&e.mutex);

  /* A freed callback is never called again, although a task still holds it. */
  TAVRIXTaskCallback_free(version);
  version = NULL;
  runEngine(helper, &e, getVersion, NULL);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.versionCalls == 1);
  pthread_mutex_unlock(&e.mutex);

  /* No tag: the run ends at once with onFinished. */
  e.tag = NULL;
  /* With no tag the run stops at getNFCTag, so no task is needed. */
  runEngine(helper, &e, NULL, NULL);

  /* Cancelling a run that waits for the host's tag: onFinished still comes, the completion
   * carries the cancellation, the host's late answer is refused. */
  pthread_mutex_lock(&e.mutex);
  e.holdTag = 1;
  e.held = 0;
  const int finishedBefore = e.finished;
  pthread_mutex_unlock(&e.mutex);
  Reply r;
  replyInit(&r);
  TAVRIXOperation* op = NULL;
  CHECK(TAVRIXNFCHelper_process(helper, NULL, onDone, &r, &op) == TAVRIX_OK);
  /* Polls for up to 2 s (200 times 10 ms) until the supplier has been asked and holds the token. */
  for (int i = 0; i < 200; ++i) {
    pthread_mutex_lock(&e.mutex);
    const TAVRIXCompletion held = e.held;
    pthread_mutex_unlock(&e.mutex);
    if (held != 0)
      break;
    sleepMs(10);
  }
  CHECK(TAVRIXOperation_cancel(op, "host gave up") == TAVRIX_OK);
  CHECK(replyWait(&r, 1));
  CHECK(r.hasError && r.errorCode == TAVRIX_CANCELLED);
  CHECK_STR(r.errorMessage, "host gave up");
  pthread_mutex_lock(&e.mutex);
  /* onFinished still came for the cancelled run, and the token it held is now refused. */
  CHECK(e.finished == finishedBefore + 1);
  CHECK(TAVRIXCompletion_tag(e.held, tag) == TAVRIX_ERROR_ALREADY_COMPLETED);
  pthread_mutex_unlock(&e.mutex);
  TAVRIXOperation_free(op);
  replyDestroy(&r);

  /* Freeing the engine during a run: no callback and no completion afterwards. */
  replyInit(&r);
  pthread_mutex_lock(&e.mutex);
  e.held = 0;
  pthread_mutex_unlock(&e.mutex);
  CHECK(TAVRIXNFCHelper_process(helper, NULL, onDone, &r, NULL) == TAVRIX_OK);
  for (int i = 0; i < 200; ++i) {
    pthread_mutex_lock(&e.mutex);
    const TAVRIXCompletion held = e.held;
    pthread_mutex_unlock(&e.mutex);
    if (held != 0)
      break;
    sleepMs(10);
  }
  pthread_mutex_lock(&e.mutex);
  const int finishedAtFree = e.finished;
  pthread_mutex_unlock(&e.mutex);
  TAVRIXNFCHelper_free(helper);
  /* The 100 ms wait gives any wrongly delivered completion or onFinished time to arrive before the
     counts are checked. */
  sleepMs(100);
  CHECK(r.calls == 0);
  pthread_mutex_lock(&e.mutex);
  CHECK(e.finished == finishedAtFree);
  pthread_mutex_unlock(&e.mutex);
  replyDestroy(&r);

  TAVRIXCommonTask_free(unlock);
  TAVRIXCommonTask_free(same);
  TAVRIXCommonTask_free(other);
  TAVRIXCommonTask_free(copy);
  TAVRIXCommonTask_free(getVersion);
  TAVRIXCommonTask_free(noUser);
  TAVRIXCommonTask_free(hostTask);
  TAVRIXTaskCallback_free(charge);
  TAVRIXTaskCallback_free(charge2);
  TAVRIXTaskCallback_free(control);
  TAVRIXTaskCallback_free(result);
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
  pthread_mutex_destroy(&e.mutex);
}

/* ---- The host adapter ------------------------------------------------------------------------ */

typedef struct Host {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  /* onMainThread is ORed over every callback, so a single delivery on the main thread fails the
     check. */
  int finished, discovered, onMainThread;
  char id[32];
  bool isNew;
  int32_t rssi;
  int charging;
  char lastChargeRes[16];
  int32_t lastLevel;
  int controlling;
  char lastControlRes[16], lastCtrl[16];
  int32_t lastProgress;
  int setKeys;
  char setKeyRes[16], setKeyPassword[32];
  int customDatas;
  char customRes[16];
  TAVRIXCustomDataConfig customConfig;
  TAVRIXData* customData; /* kept with TAVRIXData_copy */
  /* When set, hostDiscovered frees this adapter from inside its own callback. */
  TAVRIXIOSNFCHelper* freeMeOnDiscovered;
} Host;

static void hostRecord(Host* h) {
  h->onMainThread |= pthread_equal(pthread_self(), mainThread);
}

static void hostDiscovered(void* user, const char* id, bool isNew, int32_t rssi) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  hostRecord(h);
  ++h->discovered;
  snprintf(h->id, sizeof h->id, "%s", id);
  h->isNew = isNew;
  h->rssi = rssi;
  /* The pointer is taken and cleared under the lock, so the adapter is freed only once, and the
     free itself runs after unlocking. */
  TAVRIXIOSNFCHelper* freeMe = h->freeMeOnDiscovered;
  h->freeMeOnDiscovered = NULL;
  pthread_mutex_unlock(&h->mutex);
  if (freeMe != NULL) {
    TAVRIXIOSNFCHelper_free(freeMe); /* from inside its own callback */
  }
}

static void hostFinished(void* user) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  hostRecord(h);
  ++h->finished;
  pthread_cond_broadcast(&h->cond);
  pthread_mutex_unlock(&h->mutex);
}

static void hostCharging(void* user, const char* res, int32_t level) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->charging;
  snprintf(h->lastChargeRes, sizeof h->lastChargeRes, "%s", res);
  h->lastLevel = level;
  pthread_mutex_unlock(&h->mutex);
}

static void hostControlling(void* user, const char* res, int32_t progress, const char* ctrl) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->controlling;
  snprintf(h->lastControlRes, sizeof h->lastControlRes, "%s", res);
  snprintf(h->lastCtrl, sizeof h->lastCtrl, "%s", ctrl);
  h->lastProgress = progress;
  pthread_mutex_unlock(&h->mutex);
}

static void hostSetKey(void* user, const char* res, const char* password) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->setKeys;
  snprintf(h->setKeyRes, sizeof h->setKeyRes, "%s", res);
  snprintf(h->setKeyPassword, sizeof h->setKeyPassword, "%s", password);
  pthread_mutex_unlock(&h->mutex);
}

/* Each call drops the previously kept data, so only the latest call's data remains; a NULL `data`
   leaves none. */
static void hostCustomData(void* user, const char* res, TAVRIXCustomDataConfig config,
                           const TAVRIXData* data) {
  Host* h = user;
  pthread_mutex_lock(&h->mutex);
  ++h->customDatas;
  snprintf(h->customRes, sizeof h->customRes, "%s", res);
  h->customConfig = config;
  TAVRIXData_free(h->customData);
  h->customData = NULL;
  if (data != NULL)
    CHECK(TAVRIXData_copy(data, &h->customData) == TAVRIX_OK);
  pthread_mutex_unlock(&h->mutex);
}

static int hostWaitFinished(Host* h, int count) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&h->mutex);
  while (h->finished < count) {
    if (pthread_cond_timedwait(&h->cond, &h->mutex, &deadline) != 0)
      break;
  }
  const int ok = h->finished >= count;
  pthread_mutex_unlock(&h->mutex);
  return ok;
}

/* Opens a scan once the adapter is ready again (the re-arm wait is short here). An operation
 * handed over once `finished` has been heard is kept for the next contact. */
static void startScanWhenReady(TAVRIXIOSNFCHelper* helper) {
  /* startScan reports NOT_READY until the adapter is ready again. This tries up to 300 times, 10
     ms apart, which is about 3 s. */
  TAVRIXScanStatus status = TAVRIXScanStatus_NOT_READY;
  for (int i = 0; i < 300 && status != TAVRIXScanStatus_STARTED; ++i) {
    CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
    if (status != TAVRIXScanStatus_STARTED)
      sleepMs(10);
  }
  CHECK(status == TAVRIXScanStatus_STARTED);
}

static int sheetShows(const TAVRIXSimulatedReader* reader, const char* text) {
  size_t n = 0;
  CHECK(TAVRIXSimulatedReader_alertMessageCount(reader, &n) == TAVRIX_OK);
  for (size_t i = 0; i < n; ++i) {
    char buf[128];
    size_t length = 0;
    CHECK(TAVRIXSimulatedReader_alertMessage(reader, i, buf, sizeof buf, &length) == TAVRIX_OK);
    if (strcmp(buf, text) == 0)
      return 1;
  }
  return 0;
}

/* Only scan ends made by the owner with a message can match. */
static int scanEndedWith(const TAVRIXSimulatedReader* reader, const char* text) {
  size_t n = 0;
  CHECK(TAVRIXSimulatedReader_scanEndCount(reader, &n) == TAVRIX_OK);
  for (size_t i = 0; i < n; ++i) {
    char buf[128];
    size_t length = 0;
    TAVRIXEndedBy by;
    bool hasMessage = false;
    CHECK(TAVRIXSimulatedReader_scanEnd(reader, i, &by, &hasMessage, buf, sizeof buf, &length) ==
          TAVRIX_OK);
    if (hasMessage && by == TAVRIXEndedBy_OWNER && strcmp(buf, text) == 0)
      return 1;
  }
  return 0;
}

static void testHostAdapter(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  TAVRIXSimulatedReader* reader = NULL;
  TAVRIXReaderPlatform* platform = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_new(&reader) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_asReaderPlatform(reader, &platform) == TAVRIX_OK);

  Host h;
  memset(&h, 0, sizeof h);
  pthread_mutex_init(&h.mutex, NULL);
  pthread_cond_init(&h.cond, NULL);
  const TAVRIXIOSNFCCallbacks callbacks = {
      &h, hostDiscovered, hostFinished, hostCharging, hostControlling, hostSetKey, hostCustomData};
  TAVRIXIOSNFCHelper* helper = NULL;
  CHECK(TAVRIXIOSNFCHelper_newWithPause(&callbacks, platform, 50, &helper) == TAVRIX_OK);

  /* Unlock: operation first, then the scan, then the lock comes into the field. */
  CHECK(TAVRIXIOSNFCHelper_unlock(helper, kPassword) == TAVRIX_OK);
  TAVRIXScanStatus status;
  CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
  CHECK(status == TAVRIXScanStatus_STARTED);
  CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
  CHECK(status == TAVRIXScanStatus_NOT_READY);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  CHECK(hostWaitFinished(&h, 1));
  bool locked = true;
  CHECK(TAVRIXSimulatedLock_isLocked(lock, &locked) == TAVRIX_OK && !locked);
  pthread_mutex_lock(&h.mutex);
  CHECK(!h.onMainThread);
  /* The id reaches the host as a decimal string: 0x0123456789ABCDEF is 81985529216486895. */
  CHECK(h.discovered == 1 && h.isNew && h.rssi == 0x40);
  CHECK_STR(h.id, "81985529216486895");
  CHECK(h.charging >= 1 && h.lastLevel >= 100);
  CHECK_STR(h.lastChargeRes, "OK");
  /* At least two reports: one after the control command, then progress readings up to the last
     one. */
  CHECK(h.controlling >= 2 && h.lastProgress >= 100);
  CHECK_STR(h.lastControlRes, "OK");
  CHECK_STR(h.lastCtrl, "UNLOCK");
  pthread_mutex_unlock(&h.mutex);
  /* Sheet texts are delivered from the reader's own thread, so drain comes first to make sure the
     records are complete. */
  CHECK(TAVRIXSimulatedReader_drain(reader) == TAVRIX_OK);
  CHECK(sheetShows(reader, "请将 iPhone 靠近设备"));
  CHECK(sheetShows(reader, "检测到设备，ID = 81985529216486895"));
  CHECK(sheetShows(reader, "开锁成功"));
  /* Taking the tag away lets the next bringIntoField give the next scan a fresh detection. */
  CHECK(TAVRIXSimulatedReader_takeAway(reader) == TAVRIX_OK);

  /* Custom data: write 56 bytes, get the very same object back, read them again. */
  uint8_t block[56];
  /* The values 1, 4, 7 up to 166 are all different, so a read-back with bytes shifted or reordered
     fails memcmp. */
  for (int i = 0; i < 56; ++i)
    block[i] = (uint8_t)(3 * i + 1);
  TAVRIXData* written = NULL;
  CHECK(TAVRIXIOSNFCHelper_byteArrayToNSData(block, sizeof block, &written) == TAVRIX_OK);
  startScanWhenReady(helper);
  CHECK(TAVRIXIOSNFCHelper_customDataOperation(helper, TAVRIXCustomDataConfig_WRITE, written) ==
        TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  CHECK(hostWaitFinished(&h, 2));
  CHECK(TAVRIXSimulatedReader_takeAway(reader) == TAVRIX_OK);
  pthread_mutex_lock(&h.mutex);
  CHECK(h.customDatas == 1 && h.customConfig == TAVRIXCustomDataConfig_WRITE);
  CHECK_STR(h.customRes, "OK");
  /* A write hands the host back the very data object it passed in, not a copy with equal bytes. */
  CHECK(TAVRIXData_isSame(h.customData, written));
  pthread_mutex_unlock(&h.mutex);

  startScanWhenReady(helper);
  CHECK(TAVRIXIOSNFCHelper_customDataOperation(helper, TAVRIXCustomDataConfig_READ, NULL) ==
        TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  CHECK(hostWaitFinished(&h, 3));
  CHECK(TAVRIXSimulatedReader_takeAway(reader) == TAVRIX_OK);
  pthread_mutex_lock(&h.mutex);
  CHECK(h.customDatas == 2 && h.customConfig == TAVRIXCustomDataConfig_READ);
  CHECK_STR(h.customRes, "OK");
  uint8_t readBack[64];
  size_t length = 0;
  /* readBack is larger than 56 bytes, so length shows the true size of the data read. */
  CHECK(TAVRIXIOSNFCHelper_nsDataToByteArray(h.customData, readBack, sizeof readBack, &length) ==
        TAVRIX_OK);
  CHECK(length == 56 && memcmp(readBack, block, 56) == 0);
  pthread_mutex_unlock(&h.mutex);
  CHECK(TAVRIXSimulatedReader_drain(reader) == TAVRIX_OK);
  CHECK(sheetShows(reader, "读数据成功"));

  /* A new key, then the old password is refused. */
  startScanWhenReady(helper);
  CHECK(TAVRIXIOSNFCHelper_setKey(helper, "654321", "supervisor") == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  CHECK(hostWaitFinished(&h, 4));
  CHECK(TAVRIXSimulatedReader_takeAway(reader) == TAVRIX_OK);
  pthread_mutex_lock(&h.mutex);
  CHECK(h.setKeys == 1);
  CHECK_STR(h.setKeyRes, "OK");
  CHECK_STR(h.setKeyPassword, "654321");
  pthread_mutex_unlock(&h.mutex);

  startScanWhenReady(helper);
  /* The lock is opened with the old password after the key change. The charge step is refused, the
     lock stays unlocked, and the owner ends the scan with a failure message. */
  CHECK(TAVRIXIOSNFCHelper_lock(helper, kPassword) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  CHECK(hostWaitFinished(&h, 5));
  CHECK(TAVRIXSimulatedReader_takeAway(reader) == TAVRIX_OK);
  pthread_mutex_lock(&h.mutex);
  CHECK_STR(h.lastChargeRes, "UNAUTHORIZED");
  pthread_mutex_unlock(&h.mutex);
  CHECK(TAVRIXSimulatedLock_isLocked(lock, &locked) == TAVRIX_OK && !locked);
  CHECK(TAVRIXSimulatedReader_drain(reader) == TAVRIX_OK);
  CHECK(scanEndedWith(reader, "验证失败"));

  /* The remaining host operations, with no scan or operation open. */
  CHECK(TAVRIXIOSNFCHelper_unlock(helper, "654321") == TAVRIX_OK);
  CHECK(TAVRIXIOSNFCHelper_cancel(helper) == TAVRIX_OK);
  CHECK(TAVRIXIOSNFCHelper_endScan(helper) == TAVRIX_OK);
  CHECK(TAVRIXIOSNFCHelper_endScanErrorMessage(helper, "closed by the host") == TAVRIX_OK);

  /* No reader: the platform's reason comes with the status. */
  CHECK(TAVRIXSimulatedReader_setNoReader(reader, "no NFC here") == TAVRIX_OK);
  /* The platform refuses the scan only once the adapter is ready again, so the loop waits out
     NOT_READY. The platform's message then arrives through TAVRIXError_lastMessage. */
  for (int i = 0; i < 300; ++i) {
    CHECK(TAVRIXIOSNFCHelper_startScan(helper, &status) == TAVRIX_OK);
    if (status != TAVRIXScanStatus_NOT_READY)
      break;
    sleepMs(10);
  }
  CHECK(status == TAVRIXScanStatus_NO_READER);
  CHECK_STR(TAVRIXError_lastMessage(), "no NFC here");
  CHECK(TAVRIXSimulatedReader_setNoReader(reader, NULL) == TAVRIX_OK);

  TAVRIXIOSNFCHelper_free(helper);

  /* Freed from inside its own callback: nothing more reaches the host. */
  Host h2;
  memset(&h2, 0, sizeof h2);
  pthread_mutex_init(&h2.mutex, NULL);
  pthread_cond_init(&h2.cond, NULL);
  const TAVRIXIOSNFCCallbacks callbacks2 = {
      &h2, hostDiscovered, hostFinished, hostCharging, hostControlling, hostSetKey, hostCustomData};
  TAVRIXIOSNFCHelper* doomed = NULL;
  /* doomed is freed by hostDiscovered and so is never freed here. The waits give any later charge
     or finish callback time to arrive, and none may. */
  CHECK(TAVRIXIOSNFCHelper_newWithPause(&callbacks2, platform, 10, &doomed) == TAVRIX_OK);
  h2.freeMeOnDiscovered = doomed;
  CHECK(TAVRIXIOSNFCHelper_unlock(doomed, "654321") == TAVRIX_OK);
  startScanWhenReady(doomed);
  CHECK(TAVRIXSimulatedReader_bringIntoField(reader, tag) == TAVRIX_OK);
  for (int i = 0; i < 500; ++i) {
    pthread_mutex_lock(&h2.mutex);
    const int seen = h2.discovered;
    pthread_mutex_unlock(&h2.mutex);
    if (seen)
      break;
    sleepMs(10);
  }
  sleepMs(300);
  pthread_mutex_lock(&h2.mutex);
  CHECK(h2.discovered == 1 && h2.charging == 0 && h2.finished == 0);
  pthread_mutex_unlock(&h2.mutex);

  pthread_mutex_lock(&h.mutex);
  TAVRIXData_free(h.customData);
  pthread_mutex_unlock(&h.mutex);
  TAVRIXData_free(written);
  TAVRIXReaderPlatform_free(platform);
  TAVRIXSimulatedReader_free(reader);
  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
  pthread_mutex_destroy(&h.mutex);
  pthread_cond_destroy(&h.cond);
  pthread_mutex_destroy(&h2.mutex);
  pthread_cond_destroy(&h2.cond);
}

/* ---- Data objects and platform services ------------------------------------------------------ */

static void testDataAndPlatform(void) {
  uint8_t three[] = {1, 2, 3};
  TAVRIXData* data = NULL;
  CHECK(TAVRIXIOSNFCHelper_byteArrayToNSData(three, 3, &data) == TAVRIX_OK);
  three[0] = 9; /* the object holds its own copy */
  CHECK(TAVRIXData_length(data) == 3 && TAVRIXData_bytes(data)[0] == 1);
  uint8_t out[2];
  size_t length = 0;
  /* Only two bytes fit, yet length reports all 3. */
  CHECK(TAVRIXIOSNFCHelper_nsDataToByteArray(data, out, sizeof out, &length) == TAVRIX_OK);
  CHECK(length == 3 && out[0] == 1 && out[1] == 2);
  TAVRIXData* empty = NULL;
  /* TAVRIXData_new accepts an empty buffer, which byteArrayToNSData refuses; the empty object's
     bytes are NULL. */
  CHECK(TAVRIXData_new(NULL, 0, &empty) == TAVRIX_OK);
  CHECK(TAVRIXData_length(empty) == 0 && TAVRIXData_bytes(empty) == NULL);
  CHECK(TAVRIXIOSNFCHelper_nsDataToByteArray(empty, NULL, 0, &length) == TAVRIX_OK && length == 0);
  TAVRIXData* same = NULL;
  /* A copy counts as the same object as its source. */
  CHECK(TAVRIXData_copy(data, &same) == TAVRIX_OK);
  CHECK(TAVRIXData_isSame(data, same) && !TAVRIXData_isSame(data, empty));
  TAVRIXData_free(same);
  TAVRIXData_free(empty);
  TAVRIXData_free(data);

  /* The kit's timestamp is in milliseconds and must be within 10 s of the system clock. */
  const int64_t now = (int64_t)time(NULL) * 1000;
  const int64_t kit = TAVRIXPlatformServices_platformGetCurrentTimestamp();
  CHECK(kit > now - 10000 && kit < now + 10000);
  CHECK(strlen(TAVRIXPlatformServices_platformGetName()) > 0);
}

/* ---- Every argument error, with its message -------------------------------------------------- */

static void onWordsTaskIgnored(void* u, TAVRIXResult r, const uint32_t* w, size_t n) {
  (void)u;
  (void)r;
  (void)w;
  (void)n;
}

static void ignoreDevice(void* u, const TAVRIXError* e, TAVRIXResult r, const TAVRIXDevice* v) {
  (void)u;
  (void)e;
  (void)r;
  (void)v;
}

static void testInvalidArguments(void) {
  TAVRIXSimulatedLock* lock = NULL;
  TAVRIXNFCTag* tag = NULL;
  CHECK(TAVRIXSimulatedLock_new(NULL, &lock) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedLock_asNFCTag(lock, &tag) == TAVRIX_OK);
  const TAVRIXDevice d = TAVRIXDevice_make(0x1000);
  const TAVRIXDeviceInfo info = TAVRIXDeviceInfo_make(1, false);
  /* 17 bytes, so passing length 17 to setKey below reads only inside the array. */
  uint8_t key[17] = {0};
  uint8_t out[16];
  const int INVALID = TAVRIX_ERROR_INVALID_ARGUMENT;
  const int NUL = TAVRIX_ERROR_NULL_ARGUMENT;

  /* Synchronous operations report the kit's own message. */
  CHECK_FAILS(TAVRIXDeviceManager_enc(key, 15, &info, out), INVALID,
              "Key length must be 16 bytes (128 bits)");
  CHECK_FAILS(TAVRIXDeviceManager_enc(key, 0, &info, out), INVALID,
              "Key length must be 16 bytes (128 bits)");
  CHECK_FAILS(TAVRIXDeviceManager_enc(key, 16, NULL, out), NUL, "info must not be NULL");
  CHECK_FAILS(TAVRIXDeviceManager_toFixed16(NULL, out), NUL, "input must not be NULL");
  CHECK_FAILS(TAVRIXIOSNFCHelper_byteArrayToNSData(key, 0, NULL), NUL, "out must not be NULL");
  TAVRIXData* data = NULL;
  CHECK_FAILS(TAVRIXIOSNFCHelper_byteArrayToNSData(key, 0, &data), INVALID,
              "Byte array must not be empty");
  CHECK_FAILS(TAVRIXData_new(NULL, 3, &data), NUL, "bytes must not be NULL");

  /* The binding's own checks, before anything starts. */
  CHECK_FAILS(TAVRIXDeviceManager_init(NULL, ignoreDevice, NULL, NULL), NUL, "t must not be NULL");
  CHECK_FAILS(TAVRIXDeviceManager_init(tag, NULL, NULL, NULL), NUL, "fn must not be NULL");
  CHECK_FAILS(TAVRIXDeviceManager_getRssi(tag, NULL, onUInt, NULL, NULL), NUL,
              "d must not be NULL");
  /* UserType's only values are NORMAL and SUPERVISOR (254), so 2 is none of them. Ctrl NONE, whose
     value is 0, is no constant either. */
  CHECK_FAILS(TAVRIXDeviceManager_select(tag, &d, (TAVRIXUserType)2, onResult, NULL, NULL), INVALID,
              "type is no UserType constant: 2");
  CHECK_FAILS(TAVRIXDeviceManager_control(tag, &d, key, 16, TAVRIXCtrl_NONE, onResult, NULL, NULL),
              INVALID, "ctrl is no Ctrl constant: 0");
  const TAVRIXParameters badMethod = {(TAVRIXMet)7, TAVRIXCV_LOW, 0, 0, 0};
  CHECK_FAILS(TAVRIXDeviceManager_setParameters(tag, &d, key, 16, &badMethod, onResult, NULL, NULL),
              INVALID, "method is no Met constant: 7");
  CHECK_FAILS(TAVRIXDeviceManager_getVersion(tag, &d, NULL, 16, onWords, NULL, NULL), NUL,
              "key must not be NULL");
  CHECK_FAILS(TAVRIXNFCTag_new(NULL, NULL, NULL), NUL, "transceive must not be NULL");
  CHECK_FAILS(TAVRIXOperation_cancel(NULL, NULL), NUL, "op must not be NULL");

  /* Key lengths the kit rejects when the command runs: through the completion, nothing sent. */
  uint64_t before = 0, after = 0;
  /* Key lengths are checked only when the command runs. The error then comes through the
     completion with result ERROR, and the unchanged exchange count shows nothing was sent to the
     lock. */
  CHECK(TAVRIXSimulatedLock_exchangeCount(lock, &before) == TAVRIX_OK);
  Reply r;
  RUN(r, TAVRIXDeviceManager_getVersion(tag, &d, key, 15, onWords, &r, NULL));
  CHECK(r.hasError && r.errorCode == INVALID && r.result == TAVRIXResult_ERROR && !r.hasValue);
  CHECK_STR(r.errorMessage, "Key length must be 16 bytes (128 bits)");
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_getChargeLevel(tag, &d, NULL, 0, onCharge, &r, NULL));
  CHECK(r.hasError && r.errorCode == INVALID);
  CHECK_STR(r.errorMessage, "Key length must be 16 bytes (128 bits)");
  replyDestroy(&r);
  RUN(r, TAVRIXDeviceManager_setKey(tag, &d, &info, key, 17, key, 16, onResult, &r, NULL));
  CHECK(r.hasError && r.errorCode == INVALID);
  CHECK_STR(r.errorMessage, "Key size must be 16");
  replyDestroy(&r);
  CHECK(TAVRIXSimulatedLock_exchangeCount(lock, &after) == TAVRIX_OK && after == before);

  /* Tasks. */
  TAVRIXCommonTask* task = NULL;
  TAVRIXTaskCallback* words = NULL;
  CHECK(TAVRIXTaskCallback_newWords(onWordsTaskIgnored, NULL, &words) == TAVRIX_OK);
  CHECK_FAILS(
      TAVRIXControlTask_new(NULL, TAVRIXUserType_NORMAL, TAVRIXCtrl_LOCK, false, NULL, NULL, &task),
      NUL, "password must not be NULL");
  /* A words callback given where a charge callback is expected is refused because of its kind. */
  CHECK_FAILS(TAVRIXControlTask_new("pw", TAVRIXUserType_NORMAL, TAVRIXCtrl_LOCK, false, words,
                                    NULL, &task),
              INVALID, "chargeCallback is a callback of another kind");
  CHECK_FAILS(TAVRIXGetLogTask_new("pw", (TAVRIXUserType)3, NULL, &task), INVALID,
              "userType is no UserType constant: 3");
  CHECK_FAILS(TAVRIXTaskCallback_newResult(NULL, NULL, &words), NUL, "fn must not be NULL");
  CHECK(TAVRIXSetKeyTask_new("pw", TAVRIXUserType_SUPERVISOR, "s", NULL, &task) == TAVRIX_OK);
  TAVRIXCtrl ctrl;
  CHECK_FAILS(TAVRIXControlTask_ctrl(task, &ctrl), TAVRIX_ERROR_WRONG_KIND,
              "The task is of another kind");
  /* The failed copy leaves task as it was, so the set-key task is still the one freed below. */
  CHECK_FAILS(TAVRIXControlTask_copy(task, "pw", TAVRIXUserType_NORMAL, TAVRIXCtrl_LOCK, false,
                                     NULL, NULL, &task),
              TAVRIX_ERROR_WRONG_KIND, "The task is of another kind");
  const char* sKey = NULL;
  CHECK(TAVRIXSetKeyTask_sKey(task, &sKey) == TAVRIX_OK);
  CHECK_STR(sKey, "s");
  TAVRIXCommonTask_free(task);
  TAVRIXTaskCallback_free(words);

  /* Engines and the adapter. */
  TAVRIXNFCHelper* engine = NULL;
  CHECK_FAILS(TAVRIXNFCHelper_new(NULL, NULL, NULL, &engine), NUL, "getNFCTag must not be NULL");
  CHECK_FAILS(TAVRIXNFCHelper_process(NULL, NULL, onDone, NULL, NULL), NUL,
              "helper must not be NULL");
  /* An all-zero callbacks struct is accepted. Only the missing platform is refused here, and with
     a platform the same struct succeeds below. */
  const TAVRIXIOSNFCCallbacks none = {0};
  TAVRIXIOSNFCHelper* adapter = NULL;
  CHECK_FAILS(TAVRIXIOSNFCHelper_new(&none, NULL, &adapter), NUL, "platform must not be NULL");
  CHECK_FAILS(TAVRIXIOSNFCHelper_lock(NULL, "pw"), NUL, "helper must not be NULL");

  TAVRIXSimulatedReader* reader = NULL;
  TAVRIXReaderPlatform* platform = NULL;
  CHECK(TAVRIXSimulatedReader_new(&reader) == TAVRIX_OK);
  CHECK(TAVRIXSimulatedReader_asReaderPlatform(reader, &platform) == TAVRIX_OK);
  CHECK(TAVRIXIOSNFCHelper_new(&none, platform, &adapter) == TAVRIX_OK);
  uint8_t block[57] = {0};
  /* Sizes 55 and 57, one either side of the required 56. */
  for (int size = 55; size <= 57; size += 2) {
    TAVRIXData* wrong = NULL;
    CHECK(TAVRIXData_new(block, (size_t)size, &wrong) == TAVRIX_OK);
    CHECK_FAILS(
        TAVRIXIOSNFCHelper_customDataOperation(adapter, TAVRIXCustomDataConfig_WRITE, wrong),
        INVALID, "Custom data size must be 56");
    TAVRIXData_free(wrong);
  }
  CHECK_FAILS(TAVRIXIOSNFCHelper_customDataOperation(adapter, (TAVRIXCustomDataConfig)3, NULL),
              INVALID, "config is no CustomDataConfig constant: 3");
  CHECK_FAILS(TAVRIXIOSNFCHelper_setKey(adapter, "pw", NULL), NUL, "sKey must not be NULL");
  CHECK_FAILS(TAVRIXIOSNFCHelper_endScanErrorMessage(adapter, NULL), NUL,
              "errorMessage must not be NULL");
  CHECK_FAILS(TAVRIXSimulatedReader_setNextDetection(reader, (TAVRIXDetection)9), INVALID,
              "detection is no Detection constant: 9");
  TAVRIXIOSNFCHelper_free(adapter);
  TAVRIXReaderPlatform_free(platform);
  TAVRIXSimulatedReader_free(reader);

  /* Completions that were never issued, and a state the simulated lock cannot use. */
  CHECK_FAILS(TAVRIXCompletion_bytes(0, NULL, 0), TAVRIX_ERROR_ALREADY_COMPLETED,
              "The completion was already called, or its operation has ended");
  CHECK(TAVRIXCompletion_fail(123456789, "x") == TAVRIX_ERROR_ALREADY_COMPLETED);
  CHECK(TAVRIXSimulatedLock_setStateJson(lock, "{}") == TAVRIX_ERROR_IO);
  CHECK(strlen(TAVRIXError_lastMessage()) > 0);
  /* A successful call clears the message. */
  CHECK(TAVRIXDeviceManager_toFixed16("x", out) == TAVRIX_OK);
  CHECK_STR(TAVRIXError_lastMessage(), "");
  CHECK(strcmp(TAVRIXError_string(INVALID), "invalid argument") == 0);

  TAVRIXNFCTag_free(tag);
  TAVRIXSimulatedLock_free(lock);
}

int main(void) {
  /* Recorded before any test, since the thread checks in replyBegin and hostRecord compare against
     it. */
  mainThread = pthread_self();
  testEnumerations();
  testValues();
  testDataAndPlatform();
  testInvalidArguments();
  testCommands();
  testHostTags();
  testCancellation();
  testEngine();
  testHostAdapter();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
