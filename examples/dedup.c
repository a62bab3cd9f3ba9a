/*
 * dedup: copies standard input to standard output, leaving out every line that
 * has probably been seen before.
 *
 *     dedup ENTRIES [ERROR] < input > output
 *
 * Unlike `sort -u` it keeps the input order and streams: memory is fixed by
 * ENTRIES (the number of distinct lines expected) and ERROR (the chance that a
 * line never seen before is taken for a repeat and dropped, 0.000001 unless
 * given), about 29 bits per entry at the default.  A repeated line is always
 * dropped.  Past ENTRIES distinct lines the filter fills up and new lines are
 * dropped more often than ERROR; dedup says so once on standard error.
 *
 * Every line is written with a newline, also a last line that had none.
 * Exit status: 0 on success, 1 on a read, write or memory failure, 2 on bad
 * arguments.
 */
#define _POSIX_C_SOURCE 200809L /* getline */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/bloom.h>

static const char usage[] =
    "usage: dedup ENTRIES [ERROR] < input > output\n"
    "  writes each line of standard input that it has probably not seen before\n"
    "  ENTRIES  number of distinct lines expected, 1 to 2147483647\n"
    "  ERROR    chance of dropping a new line, above 0 and below 1 (default 0.000001)\n";

/* Whole-string conversions: "100x", "" or an out-of-range value is an error. */
static int parse_entries(const char *s, int *out) {
  char *end;
  long v;
  errno = 0;
  v = strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX) return 0;
  *out = (int)v;
  return 1;
}

static int parse_error(const char *s, double *out) {
  char *end;
  double v;
  errno = 0;
  v = strtod(s, &end);
  /* Written so that NaN fails too. */
  if (end == s || *end != '\0' || errno != 0 || !(v > 0.0 && v < 1.0)) return 0;
  *out = v;
  return 1;
}

static int bad_arguments(const char *what, const char *arg) {
  fprintf(stderr, "dedup: %s: '%s'\n%s", what, arg, usage);
  return 2;
}

/* Filters standard input into standard output; returns the exit status. */
static int dedup(struct bloom *seen, int entries) {
  char *line = NULL;
  size_t capacity = 0;
  ssize_t got;
  long long distinct = 0;
  int status = 0;

  while ((got = getline(&line, &capacity, stdin)) != -1) {
    size_t len = (size_t)got;
    if (len > 0 && line[len - 1] == '\n') len--;
    if (len > INT_MAX) {
      fprintf(stderr, "dedup: a line is longer than %d bytes\n", INT_MAX);
      status = 1;
      break;
    }
    if (bloom_add(seen, line, (int)len) != 0) continue; /* probably seen */
    if (++distinct == (long long)entries + 1) {
      fprintf(stderr,
              "dedup: more than %d distinct lines; new lines are now dropped more "
              "often than asked\n",
              entries);
    }
    fwrite(line, 1, len, stdout);
    putchar('\n');
  }
  if (status == 0 && ferror(stdin)) {
    fprintf(stderr, "dedup: cannot read standard input: %s\n", strerror(errno));
    status = 1;
  }
  free(line);
  return status;
}

int main(int argc, char **argv) {
  int entries;
  double error = 0.000001;
  struct bloom seen;
  int status;

  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    fputs(usage, stderr);
    return 2;
  }
  if (!parse_entries(argv[1], &entries)) return bad_arguments("bad ENTRIES", argv[1]);
  if (argc == 3 && !parse_error(argv[2], &error)) return bad_arguments("bad ERROR", argv[2]);

  if (bloom_init(&seen, entries, error) != 0) {
    fprintf(stderr,
            "dedup: cannot make a filter for %d lines at error %g: it would exceed 256 MiB, "
            "or memory is short\n",
            entries, error);
    return 1;
  }
  status = dedup(&seen, entries);
  bloom_free(&seen);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "dedup: cannot write standard output: %s\n", strerror(errno));
    status = 1;
  }
  return status;
}
