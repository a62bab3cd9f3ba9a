/*
 * parquet-filters: lists a Parquet file's row groups and the split-block
 * Bloom filter each holds for one column, and, given values, whether each row
 * group may hold them.
 *
 *     parquet-filters FILE COLUMN [VALUE...]
 *
 * One line a row group: its index, its rows, and the filter's blocks (32
 * bytes each) or "none"; then per VALUE, for a BYTE_ARRAY column, the row
 * groups whose filter may hold it ("-" when none may).  A row group without a
 * filter may hold any value.  COLUMN is the dot-joined schema path.
 *
 * Exit status: 0 on success; 1 when the file cannot be read, the column is
 * missing or a VALUE is given for a column that is not BYTE_ARRAY; 2 on bad
 * arguments (usage on standard output and status 0 for --help).
 */
#include <stdio.h>
#include <string.h>
#include <tarnwick/parquet.h>

static const char usage[] =
    "usage: parquet-filters FILE COLUMN [VALUE...]\n"
    "  per row group of the Parquet FILE: its index, rows and COLUMN's filter blocks or none;\n"
    "  per VALUE (a BYTE_ARRAY column's): the row groups that may hold it, - when none may\n";

static int fail(const char *text) {
  fprintf(stderr, "parquet-filters: %s\n", text);
  return 1;
}

int main(int argc, char **argv) {
  tarnwick_parquet *file = NULL;
  tarnwick_parquet_error why;
  tarnwick_parquet_file_info info;
  tarnwick_parquet_column_info column_info;
  size_t column, group;
  int status = 0, value;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf("%s", usage);
    return 0;
  }
  if (argc < 3) {
    fprintf(stderr, "%s", usage);
    return 2;
  }
  if (tarnwick_parquet_open(&file, argv[1], 0, &why) != BLOOM_OK) return fail(why.message);
  if (tarnwick_parquet_find_column(file, argv[2], &column) != BLOOM_OK) {
    tarnwick_parquet_close(file);
    fprintf(stderr, "parquet-filters: %s: no column %s\n", argv[1], argv[2]);
    return 1;
  }
  tarnwick_parquet_file(file, &info);
  tarnwick_parquet_column(file, column, &column_info);
  if (argc > 3 && column_info.physical_type != TARNWICK_PARQUET_BYTE_ARRAY) {
    tarnwick_parquet_close(file);
    return fail("values are taken for BYTE_ARRAY columns only");
  }
  for (group = 0; group < info.row_groups; group++) {
    tarnwick_parquet_row_group_info rows;
    sbbf *filter = NULL;
    tarnwick_parquet_row_group(file, group, &rows);
    if (tarnwick_parquet_chunk_filter(file, group, column, &filter, &why) != BLOOM_OK) {
      status = fail(why.message);
      break;
    }
    if (filter != NULL) {
      printf("%zu %lld %u\n", group, (long long)rows.num_rows, sbbf_blocks(filter));
    } else {
      printf("%zu %lld none\n", group, (long long)rows.num_rows);
    }
    sbbf_free(filter);
  }
  /* A second pass per value keeps the listing above in one block; each pass
   * costs the filters' two small reads a row group. */
  for (value = 3; status == 0 && value < argc; value++) {
    int any = 0;
    printf("%s:", argv[value]);
    for (group = 0; group < info.row_groups; group++) {
      sbbf *filter = NULL;
      if (tarnwick_parquet_chunk_filter(file, group, column, &filter, &why) != BLOOM_OK) {
        status = fail(why.message);
        break;
      }
      if (filter == NULL || sbbf_check(filter, argv[value], strlen(argv[value])) == 1) {
        printf(" %zu", group);
        any = 1;
      }
      sbbf_free(filter);
    }
    printf("%s\n", any ? "" : " -");
  }
  tarnwick_parquet_close(file);
  if (fflush(stdout) != 0 || ferror(stdout)) return fail("cannot write standard output");
  return status;
}
