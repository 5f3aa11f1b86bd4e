/* Randomness for the post-quantum reference code: the kernel's random source. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(output, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort(); /* no safe way to continue key generation without entropy */
    }
    output += got;
    n -= (size_t)got;
  }
  return 0;
}
