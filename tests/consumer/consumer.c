/* A C program of a tarnwick user, built against the library as a consumer would. */
#include <stdio.h>
#include <string.h>
#include <tarnwick/bloom.h>
#include <tarnwick/version.h>

/* A consumer's include path holds the public headers only. */
#if defined(__has_include)
#if __has_include("murmurhash2_inline.h") || __has_include("bloom.h") || __has_include(<bloom.h>)
#error "tarnwick's private headers or sources are on the consumer's include path"
#endif
#endif

#define TEXT(x) #x
#define NUMBER_TEXT(x) TEXT(x)

int main(void) {
  struct bloom b;
  const char *parts = NUMBER_TEXT(TARNWICK_VERSION_MAJOR) "." NUMBER_TEXT(
      TARNWICK_VERSION_MINOR) "." NUMBER_TEXT(TARNWICK_VERSION_PATCH);
  double ratio = 1.5;
  int truncated = ratio; /* NOLINT: -Wconversion warns here on purpose; see CMakeLists.txt */

  if (strcmp(TARNWICK_VERSION_STRING, EXPECTED_VERSION) != 0 ||
      strcmp(parts, EXPECTED_VERSION) != 0) {
    fprintf(stderr, "version macros say %s and %s, the package %s\n", TARNWICK_VERSION_STRING,
            parts, EXPECTED_VERSION);
    return 1;
  }
  if (bloom_init(&b, 1000, 0.01) != 0) return 1;
  if (bloom_add(&b, "alice", 5) != 0 || bloom_check(&b, "alice", 5) != 1 ||
      bloom_check(&b, "bob", 3) != 0) {
    bloom_free(&b);
    return 1;
  }
  bloom_free(&b);
  printf("tarnwick %s: ok (%s, %d)\n", TARNWICK_VERSION_STRING, bloom_version(), truncated);
  return 0;
}
