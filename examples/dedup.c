/*
 * dedup: copies standard input to standard output, leaving out every line that
 * has probably been seen before.
 *
 *     dedup ENTRIES [ERROR] < input > output
 *
 * Unlike `sort -u` it keeps the input order and streams: memory is fixed by
 * ENTRIES (the number of distinct lines expected) and ERROR (the chance that a
 * line never seen before is taken for a repeat and dropped, 0.00001 unless
 * given), about 25 bits per entry at the default.  The filter comes from
 * bloom_init_accurate, so a full filter really drops new lines at about
 * ERROR; far below the default that costs much more memory per entry (three
 * times as much at 0.000001), because the few lines whose probes fall on very
 * few bits of their bucket set a floor under the rate.  A filter holds at most
 * 2^31 - 1 bits (256 MiB), so the largest ENTRIES depends on ERROR; dedup
 * names it when ENTRIES is beyond it.  A repeated line is always dropped.
 * Past ENTRIES distinct lines the filter fills up and new lines are dropped
 * more often than ERROR; dedup says so once on standard error.
 *
 * Every line is written with a newline, also a last line that had none.
 * Exit status: 0 on success; 1 on a read, write or memory failure, or for an
 * ENTRIES and ERROR that no filter of 256 MiB serves (the message says which
 * limit, and what would do); 2 on bad arguments.
 */
#define _POSIX_C_SOURCE 200809L /* getline */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/bloom.h>

/* The default ERROR as text, so that messages show it exactly as written. */
static const char default_error[] = "0.00001";

/* The one place the filter is sized: the explanations below ask the very
 * question that main() asked.  bloom_init_accurate sizes for the rate the
 * layout really gives, which bloom_init's formula misses by a factor of up to
 * hundreds for some sizes. */
static int make_filter(struct bloom *filter, int entries, double error) {
  return bloom_init_accurate(filter, entries, error, 0);
}

/* Whether `init` accepts `entries` at `error`, memory aside.  A refusal for
 * memory leaves the computed sizing in the record; any other refusal leaves
 * its fields as they were, so a byte count still 0 tells the two apart. */
static int accepts(int (*init)(struct bloom *, int, double), int entries, double error) {
  struct bloom probe;
  memset(&probe, 0, sizeof probe);
  if (init(&probe, entries, error) == 0) {
    bloom_free(&probe);
    return 1;
  }
  return probe.bytes != 0;
}

static int sizing_accepts(int entries, double error) {
  return accepts(make_filter, entries, error);
}

/* Between an accepted `yes` and a refused `no` lies one boundary when the
 * answer changes once from one to the other; returns the accepted side of it.
 * The formula's bits grow with ENTRIES, so it accepts from some ENTRIES on up
 * to a largest; make_filter accepts the same or a narrower range, since a
 * rate close to 1 leaves it few bits to spend even on more ENTRIES. */
static int boundary(int (*init)(struct bloom *, int, double), int yes, int no, double error) {
  while (yes - no > 1 || no - yes > 1) {
    int mid = yes + (no - yes) / 2;
    if (accepts(init, mid, error)) {
      yes = mid;
    } else {
      no = mid;
    }
  }
  return yes;
}

/* The most ENTRIES one filter holds at `error`, or 0 when it holds not even
 * one. */
static int largest_entries(double error) {
  if (!sizing_accepts(1, error)) return 0;
  if (sizing_accepts(INT_MAX, error)) return INT_MAX;
  return boundary(make_filter, 1, INT_MAX, error);
}

static void print_usage(FILE *to) {
  double error = strtod(default_error, NULL);
  fprintf(to,
          "usage: dedup ENTRIES [ERROR] < input > output\n"
          "  writes each line of standard input that it has probably not seen before\n"
          "  ENTRIES  number of distinct lines expected, from 1 to what a filter of 256 MiB\n"
          "           holds at ERROR (%d at the default)\n"
          "  ERROR    chance of dropping a new line, above 0 and below 1 (default %s)\n",
          largest_entries(error), default_error);
}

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
  fprintf(stderr, "dedup: %s: '%s'\n", what, arg);
  print_usage(stderr);
  return 2;
}

/* The fewest ENTRIES the formula gives a bit for at `error`, or 0 when it
 * gives one for no ENTRIES at all; `refused` is a count it refuses. */
static int fewest_entries(int refused, double error) {
  if (!accepts(bloom_init, INT_MAX, error)) return 0;
  return boundary(bloom_init, INT_MAX, refused, error);
}

/* Says why make_filter() refused `entries` at `error` (given as `error_text`). */
static void explain_refusal(int entries, double error, const char *error_text) {
  int fewest;
  if (sizing_accepts(entries, error)) {
    fprintf(stderr, "dedup: not enough memory for a filter of %d lines at error %s\n", entries,
            error_text);
  } else if (sizing_accepts(1, error)) {
    fprintf(stderr,
            "dedup: a filter of %d lines at error %s would exceed 256 MiB; at that error "
            "ENTRIES can be at most %d\n",
            entries, error_text, boundary(make_filter, 1, entries, error));
  } else if (accepts(bloom_init, 1, error)) {
    /* The formula gives a filter, but none within 256 MiB meets the rate. */
    fprintf(stderr,
            "dedup: no filter of 256 MiB drops new lines as rarely as error %s; make ERROR "
            "larger\n",
            error_text);
  } else if (entries < (fewest = fewest_entries(entries, error)) && sizing_accepts(fewest, error)) {
    fprintf(stderr,
            "dedup: a filter of %d lines at error %s would have less than one bit; at that "
            "error ENTRIES must be at least %d, or ERROR smaller\n",
            entries, error_text, fewest);
  } else {
    fprintf(stderr, "dedup: at error %s no filter of 256 MiB suits; make ERROR smaller\n",
            error_text);
  }
}

/* Filters standard input into standard output; returns the exit status. */
static int dedup(struct bloom *seen, int entries) {
  char *line = NULL;
  size_t capacity = 0;
  ssize_t got;
  long long distinct = 0;
  int status = 0;
  int read_errno = 0;

  for (;;) {
    size_t len;
    errno = 0;
    got = getline(&line, &capacity, stdin);
    if (got == -1) {
      read_errno = errno;
      break;
    }
    len = (size_t)got;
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
  /* getline() also fails when it cannot grow its buffer (ENOMEM) without
   * setting either flag: only the end-of-file flag means the input is done. */
  if (status == 0 && !feof(stdin)) {
    fprintf(stderr, "dedup: cannot read standard input: %s\n",
            read_errno != 0 ? strerror(read_errno) : "read failed");
    status = 1;
  }
  free(line);
  return status;
}

int main(int argc, char **argv) {
  int entries;
  const char *error_text = default_error;
  double error;
  struct bloom seen;
  int status;

  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    print_usage(stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  if (argc < 2 || argc > 3) {
    print_usage(stderr);
    return 2;
  }
  if (!parse_entries(argv[1], &entries)) return bad_arguments("bad ENTRIES", argv[1]);
  if (argc == 3) error_text = argv[2];
  if (!parse_error(error_text, &error)) return bad_arguments("bad ERROR", error_text);

  if (make_filter(&seen, entries, error) != 0) {
    explain_refusal(entries, error, error_text);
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
