/* Randomness for the post-quantum reference code.
 *
 * By default every draw comes from the kernel's random source. A caller may instead script the
 * draws of its own thread: with a fed buffer, the reference code's draws consume exactly those
 * bytes in order (this is how keys are derived from their seeds: ML-DSA-65 key generation draws
 * its 32-byte seed in one call, ML-KEM-768 key generation draws d || z, 64 bytes, in one call,
 * and ML-KEM-768 encapsulation draws its 32-byte message in one call); in zero mode every draw
 * yields zero bytes (deterministic ML-DSA signing, whose per-signature randomness is all zeros).
 * The script is thread-local, so concurrent users on other threads keep the kernel's source. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

enum { SCRIPT_NONE = 0, SCRIPT_FEED = 1, SCRIPT_ZEROS = 2 };

static _Thread_local int script_mode = SCRIPT_NONE;
static _Thread_local const uint8_t *script_bytes = NULL;
static _Thread_local size_t script_left = 0;
static _Thread_local int script_overrun = 0;

/* The next draws on this thread consume `bytes[0..len)` in order. */
void dadur_pqclean_rng_feed(const uint8_t *bytes, size_t len) {
  script_mode = SCRIPT_FEED;
  script_bytes = bytes;
  script_left = len;
  script_overrun = 0;
}

/* The next draws on this thread yield zero bytes. */
void dadur_pqclean_rng_zeros(void) {
  script_mode = SCRIPT_ZEROS;
  script_bytes = NULL;
  script_left = 0;
  script_overrun = 0;
}

/* Ends the script of this thread. Returns 0 when a fed buffer was consumed exactly (or in zero
 * mode), and -1 when bytes were left over or a draw asked for more than was left. */
int dadur_pqclean_rng_end(void) {
  int exact = script_mode != SCRIPT_FEED || (script_left == 0 && !script_overrun);
  script_mode = SCRIPT_NONE;
  script_bytes = NULL;
  script_left = 0;
  script_overrun = 0;
  return exact ? 0 : -1;
}

static void from_kernel(uint8_t *output, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(output, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort(); /* no safe way to continue key generation without entropy */
    }
    output += got;
    n -= (size_t)got;
  }
}

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
  switch (script_mode) {
    case SCRIPT_ZEROS:
      memset(output, 0, n);
      return 0;
    case SCRIPT_FEED:
      if (n > script_left) {
        /* The reference code asked for more than the caller supplied: never hand out bytes
         * that were not meant for this draw. The caller sees the overrun at the end. */
        script_overrun = 1;
        memset(output, 0, n);
        return 0;
      }
      memcpy(output, script_bytes, n);
      script_bytes += n;
      script_left -= n;
      return 0;
    default:
      from_kernel(output, n);
      return 0;
  }
}
