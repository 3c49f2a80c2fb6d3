/* Soak run of the C binding's IOSNFCHelper on the simulated reader: many contacts in a row, with
 * random trouble (the tag leaves in the middle, an answer is lost, the connection fails), and the
 * process's memory, threads and descriptors measured before and after.
 *
 *   tavrix_helper_soak [contacts [seed]]      (defaults: 10000 contacts, seed 1)
 *
 * Prints the figures on stdout. Exits 1 when a run's callbacks went missing, when threads or file
 * descriptors grew, or when a contact did not end in time. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tavrix.h>

static const char* const kPassword = "123456";
/* A thread of the host-call set that has been idle this long has ended. */
static const long kIdleWaitMs = 2500;
/* The engine's final pause and the re-arm wait: long enough for a run's last steps to end before
 * the next scan can open, on a loaded machine. */
static const uint32_t kPauseMs = 5;
/* Contacts with one lock, reader and adapter. */
static const long kContactsPerSetUp = 1000;
/* The reader's error code for a tag that did not answer. */
static const int32_t kTagLost = 100;

typedef struct Host {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  long finished;
  long controlling;
  long discovered;
} Host;

static void hostCount(Host* h, long* counter) {
  pthread_mutex_lock(&h->mutex);
  ++*counter;
  pthread_cond_broadcast(&h->changed);
  pthread_mutex_unlock(&h->mutex);
}

static void onDiscovered(void* user, const char* id, bool isNew, int32_t rssi) {
  (void)id, (void)isNew, (void)rssi;
  Host* h = user;
  hostCount(h, &h->discovered);
}
static void onFinished(void* user) {
  Host* h = user;
  hostCount(h, &h->finished);
}
static void onControlling(void* user, const char* res, int32_t progress, const char* ctrl) {
  (void)res, (void)progress, (void)ctrl;
  Host* h = user;
  hostCount(h, &h->controlling);
}

enum Wait { FINISHED, NO_RUN, LATE };

/* Waits for `finished` to reach `n`: FINISHED; NO_RUN when after 3 s not even `discovered` has
 * gone past `discoveredBefore` (the contact met the previous run's last steps, and the engine,
 * which admits one run at a time, let it go); LATE after `seconds`. */
static enum Wait waitFinished(Host* h, long n, long discoveredBefore, long seconds) {
  struct timespec now, until, noRun;
  clock_gettime(CLOCK_REALTIME, &now);
  until = noRun = now;
  until.tv_sec += seconds;
  noRun.tv_sec += 3;
  enum Wait result = LATE;
  pthread_mutex_lock(&h->mutex);
  for (;;) {
    if (h->finished >= n) {
      result = FINISHED;
      break;
    }
    const int silent = h->discovered == discoveredBefore;
    if (pthread_cond_timedwait(&h->changed, &h->mutex, silent ? &noRun : &until) != 0) {
      result = silent ? NO_RUN : LATE;
      break;
    }
  }
  pthread_mutex_unlock(&h->mutex);
  return result;
}

static void sleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

typedef struct Usage {
  long rssKiB;
  long threads;
  long fds;
} Usage;

static Usage usage(void) {
  Usage u = {0, 0, 0};
  FILE* status = fopen("/proc/self/status", "r");
  if (status != NULL) {
    char line[256];
    while (fgets(line, sizeof line, status) != NULL) {
      if (strncmp(line, "VmRSS:", 6) == 0) {
        u.rssKiB = strtol(line + 6, NULL, 10);
      } else if (strncmp(line, "Threads:", 8) == 0) {
        u.threads = strtol(line + 8, NULL, 10);
      }
    }
    fclose(status);
  }
  DIR* fds = opendir("/proc/self/fd");
  if (fds != NULL) {
    for (const struct dirent* e = readdir(fds); e != NULL; e = readdir(fds)) {
      if (e->d_name[0] != '.') {
        ++u.fds;
      }
    }
    closedir(fds);
    --u.fds; /* the directory itself */
  }
  return u;
}

static size_t scanEnds(const TAVRIXSimulatedReader* reader) {
  size_t n = 0;
  TAVRIXSimulatedReader_scanEndCount(reader, &n);
  return n;
}

/* Opens a scan once the adapter is ready again; whether it did within 10 s. */
static int startScan(TAVRIXIOSNFCHelper* helper) {
  for (int i = 0; i < 10000; ++i) {
    TAVRIXScanStatus status = TAVRIXScanStatus_NOT_READY;
    if (TAVRIXIOSNFCHelper_startScan(helper, &status) != TAVRIX_OK) {
      return 0;
    }
    if (status == TAVRIXScanStatus_STARTED) {
      return 1;
    }
    sleepMs(1);
  }
  return 0;
}

enum Trouble { NONE, TAG_LOST, ANSWER_LOST, CONNECTION_ERROR, TROUBLE_KINDS };
static const char* const kTroubleNames[TROUBLE_KINDS] = {"none", "tag lost", "answer lost",
                                                         "connection error"};

typedef struct Soak {
  Host host;
  TAVRIXSimulatedLock* lock;
  TAVRIXNFCTag* tag;
  TAVRIXSimulatedReader* reader;
  TAVRIXIOSNFCHelper* helper;
  long runs;     /* contacts that reached a run, so owe a `finished` */
  long late;     /* contacts that did not end within 10 s */
  long noRun;    /* contacts the engine let go while the previous run ended */
  long reissued; /* contacts whose operation had to be handed over again */
  long troubles[TROUBLE_KINDS];
  unsigned seed;
} Soak;

/* The contact's operation: unlock and lock in turn. */
static void operation(Soak* s, long i) {
  if (i % 2 == 0) {
    TAVRIXIOSNFCHelper_unlock(s->helper, kPassword);
  } else {
    TAVRIXIOSNFCHelper_lock(s->helper, kPassword);
  }
}

/* One contact: an operation, a scan, the lock brought in (with this contact's trouble), the end
 * of the contact waited for, the lock taken away. */
static void contact(Soak* s, long i) {
  const enum Trouble trouble =
      (enum Trouble)(rand_r(&s->seed) % 8 < 5 ? NONE : 1 + rand_r(&s->seed) % 3);
  ++s->troubles[trouble];
  const size_t endsBefore = scanEnds(s->reader);
  if (!startScan(s->helper)) {
    fprintf(stderr, "soak: contact %ld: no scan could be opened\n", i);
    ++s->late;
    return;
  }
  /* Handed over as soon as the previous run's `finished` has been heard: it is kept for this
   * contact. */
  operation(s, i);
  const unsigned at = 1 + rand_r(&s->seed) % 8; /* the exchange of the contact it strikes */
  switch (trouble) {
    case TAG_LOST: {
      uint64_t exchanges = 0;
      TAVRIXSimulatedLock_exchangeCount(s->lock, &exchanges);
      TAVRIXSimulatedLock_setLeaveFieldAt(s->lock, exchanges + at);
      break;
    }
    case ANSWER_LOST: {
      size_t sends = 0;
      TAVRIXSimulatedReader_sends(s->reader, &sends);
      TAVRIXSimulatedReader_failSendAt(s->reader, sends + at, kTagLost, "Tag connection lost");
      break;
    }
    case CONNECTION_ERROR:
      TAVRIXSimulatedReader_failNextConnection(s->reader, kTagLost, "Tag connection lost");
      break;
    default:
      break;
  }
  if (trouble != CONNECTION_ERROR) {
    ++s->runs;
  }
  pthread_mutex_lock(&s->host.mutex);
  const long discoveredBefore = s->host.discovered;
  pthread_mutex_unlock(&s->host.mutex);
  TAVRIXSimulatedReader_bringIntoField(s->reader, s->tag);
  enum Wait wait =
      trouble == CONNECTION_ERROR ? FINISHED : waitFinished(&s->host, s->runs, discoveredBefore, 2);
  if (wait == LATE) {
    /* The run found no operation (the previous run's end took it after all) and waits for one. */
    ++s->reissued;
    operation(s, i);
    wait = waitFinished(&s->host, s->runs, discoveredBefore, 10);
  }
  if (wait == NO_RUN) {
    --s->runs;
    ++s->noRun;
    TAVRIXIOSNFCHelper_endScan(s->helper);
  }
  const int finished = wait != LATE;
  for (int w = 0; finished && w < 10000 && scanEnds(s->reader) <= endsBefore; ++w) {
    sleepMs(1);
  }
  if (!finished || scanEnds(s->reader) <= endsBefore) {
    fprintf(stderr, "soak: contact %ld (%s at %u) did not end in time: %s\n", i,
            kTroubleNames[trouble], at, finished ? "the scan is still open" : "no finished");
    ++s->late;
    size_t texts = 0;
    TAVRIXSimulatedReader_alertMessageCount(s->reader, &texts);
    for (size_t t = texts > 3 ? texts - 3 : 0; t < texts; ++t) {
      char text[128] = "";
      size_t length = 0;
      TAVRIXSimulatedReader_alertMessage(s->reader, t, text, sizeof text, &length);
      fprintf(stderr, "soak:   sheet: %s\n", text);
    }
  }
  TAVRIXSimulatedReader_takeAway(s->reader);
  TAVRIXSimulatedLock_setLeaveFieldAt(s->lock, 0);
}

/* A simulated lock, a simulated reader and an adapter over it, the host holding no reader. */
static int setUp(Soak* s) {
  static const TAVRIXIOSNFCCallbacks callbacks = {NULL,          onDiscovered, onFinished, NULL,
                                                  onControlling, NULL,         NULL};
  TAVRIXIOSNFCCallbacks mine = callbacks;
  mine.user = &s->host;
  TAVRIXReaderPlatform* platform = NULL;
  const int ok =
      TAVRIXSimulatedLock_new(NULL, &s->lock) == TAVRIX_OK &&
      TAVRIXSimulatedLock_asNFCTag(s->lock, &s->tag) == TAVRIX_OK &&
      TAVRIXSimulatedReader_new(&s->reader) == TAVRIX_OK &&
      TAVRIXSimulatedReader_asReaderPlatform(s->reader, &platform) == TAVRIX_OK &&
      TAVRIXIOSNFCHelper_newWithPause(&mine, platform, kPauseMs, &s->helper) == TAVRIX_OK;
  TAVRIXReaderPlatform_free(platform);
  return ok;
}

static void tearDown(Soak* s) {
  TAVRIXIOSNFCHelper_free(s->helper);
  TAVRIXSimulatedReader_free(s->reader);
  TAVRIXNFCTag_free(s->tag);
  TAVRIXSimulatedLock_free(s->lock);
  s->helper = NULL;
  s->reader = NULL;
  s->tag = NULL;
  s->lock = NULL;
}

int main(int argc, char** argv) {
  const long contacts = argc > 1 ? strtol(argv[1], NULL, 10) : 10000;
  Soak s;
  memset(&s, 0, sizeof s);
  s.seed = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 1U;
  pthread_mutex_init(&s.host.mutex, NULL);
  pthread_cond_init(&s.host.changed, NULL);

  if (!setUp(&s)) {
    fprintf(stderr, "soak: setting up failed: %s\n", TAVRIXError_lastMessage());
    return 1;
  }

  /* A few contacts first, so that every pool has started; then its idle threads are let go. */
  for (long i = 0; i < 10; ++i) {
    contact(&s, i);
  }
  sleepMs(kIdleWaitMs);
  const Usage start = usage();
  const long finishedBefore = s.host.finished, runsBefore = s.runs;
  const long controllingBefore = s.host.controlling;
  memset(s.troubles, 0, sizeof s.troubles);
  s.late = 0;
  s.noRun = 0;
  s.reissued = 0;

  const clock_t cpu = clock();
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  Usage middle = start;
  for (long i = 0; i < contacts; ++i) {
    /* A new lock, reader and adapter now and then: the simulator's own records (every sheet
     * text, every end of a scan, the lock's log) grow with each contact, the binding's must not. */
    if (i > 0 && i % kContactsPerSetUp == 0) {
      tearDown(&s);
      if (!setUp(&s)) {
        fprintf(stderr, "soak: setting up again failed: %s\n", TAVRIXError_lastMessage());
        return 1;
      }
    }
    if (i == contacts / 2) {
      middle = usage();
    }
    contact(&s, i);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  sleepMs(kIdleWaitMs);
  const Usage end = usage();

  pthread_mutex_lock(&s.host.mutex);
  const long heard = s.host.finished - finishedBefore;
  const long controlling = s.host.controlling - controllingBefore;
  pthread_mutex_unlock(&s.host.mutex);
  const long runs = s.runs - runsBefore;

  printf("contacts %ld in %.1f s (%.2f ms each, %.1f s of CPU)\n", contacts, seconds,
         contacts > 0 ? seconds * 1000.0 / (double)contacts : 0.0,
         (double)(clock() - cpu) / CLOCKS_PER_SEC);
  printf("trouble:");
  for (int k = 0; k < TROUBLE_KINDS; ++k) {
    printf(" %s %ld%s", kTroubleNames[k], s.troubles[k], k + 1 < TROUBLE_KINDS ? "," : "\n");
  }
  printf("start: rss %ld KiB, threads %ld, fds %ld\n", start.rssKiB, start.threads, start.fds);
  printf("half:  rss %ld KiB, threads %ld, fds %ld\n", middle.rssKiB, middle.threads, middle.fds);
  printf("end:   rss %ld KiB, threads %ld, fds %ld\n", end.rssKiB, end.threads, end.fds);
  printf(
      "callbacks: finished heard %ld of %ld runs; controlling %ld; contacts late %ld; "
      "contacts that met the end of the previous run %ld; operations handed over again %ld\n",
      heard, runs, controlling, s.late, s.noRun, s.reissued);

  tearDown(&s);

  int failed = 0;
  if (heard != runs || s.late != 0) {
    fprintf(stderr, "soak: %ld of %ld runs heard, %ld contacts late\n", heard, runs, s.late);
    failed = 1;
  }
  if (s.reissued != 0) {
    fprintf(stderr, "soak: %ld operations handed over after `finished` were dropped\n",
            s.reissued);
    failed = 1;
  }
  if (end.threads > start.threads || end.fds > start.fds) {
    fprintf(stderr, "soak: threads %ld -> %ld, fds %ld -> %ld\n", start.threads, end.threads,
            start.fds, end.fds);
    failed = 1;
  }
  pthread_cond_destroy(&s.host.changed);
  pthread_mutex_destroy(&s.host.mutex);
  return failed;
}
