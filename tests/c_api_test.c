/* Compiled as C: proves the public headers are C and the library links from C. */
#include <stdio.h>
#include <string.h>

/* clang-format off: first, to show that it stands alone */
#include <tarnwick/common.h>
/* clang-format on */
#include <tarnwick/MurmurHash2.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>
#ifdef TARNWICK_TEST_PARQUET
#include <tarnwick/parquet.h>
#endif

/* Drives the library through its C interface in one pass, each block taking a filter kind from
   creation through adds and checks to release. The blocked filter made first lives across several
   blocks: its adds decide the later batch results, and its serialized bytes feed both ways of
   reading it back. Failed checks only add to a shared counter, which becomes the exit status at
   the end. */
static int failures = 0;

/* Evaluates the condition once and carries on after a failure, so later checks run on whatever
   state the failed one left. The do/while makes it a single statement. */
#define EXPECT(cond)                                             \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                \
    }                                                            \
  } while (0)

int main(void) {
  struct bloom b;
  EXPECT(murmurhash2("hello world", 11, 0x9747b28cU) == 0x48d0c363U);
  EXPECT(bloom_init_size(&b, 0, 0.01, 0) == 1);
  EXPECT(b.ready == 0);
  EXPECT(bloom_init_size(&b, 1000, 0.01, 64) == 0);
  /* 1000 entries at 1% need about 9585 bits, or 1199 bytes; rounded up to whole 64-byte buckets
     that is 19 * 64 = 1216. */
  EXPECT(b.bucket_bytes == 64U && b.bytes == 1216 && b.hash_functions == 7);
  EXPECT(bloom_add(&b, "hello", 5) == 0);
  EXPECT(bloom_check(&b, "hello", 5) == 1);
  EXPECT(bloom_check(&b, "hello", 4) == 0);
  {
    const void *elements[3] = {"hello", "world", "hello"};
    const int lengths[3] = {5, 5, 5};
    int results[3];
    /* The return value counts elements already present: "hello" was added above, so both its
       copies count and only "world" is new. */
    EXPECT(bloom_add_batch(&b, elements, lengths, 3, results) == 2);
    EXPECT(results[0] == 1 && results[1] == 0 && results[2] == 1);
    EXPECT(bloom_check_batch(&b, elements, lengths, 3, NULL) == 3);
  }
  {
    unsigned char file[64 + 1216];
    struct bloom copy;
    EXPECT(bloom_serialized_size(&b) == sizeof file);
    EXPECT(bloom_serialize(&b, file, sizeof file) == BLOOM_OK);
    EXPECT(bloom_file_layout(file, sizeof file) == 1);
    EXPECT(bloom_deserialize(&copy, file, sizeof file) == BLOOM_OK);
    EXPECT(bloom_check(&copy, "hello", 5) == 1);
    bloom_free(&copy);
    /* One byte short must be refused, and the struct left not ready, so there is nothing to free
       here. */
    EXPECT(bloom_deserialize(&copy, file, sizeof file - 1) == BLOOM_E_CORRUPT);
    EXPECT(copy.ready == 0);
    {
      tarnwick_filter any;
      EXPECT(tarnwick_deserialize(&any, file, sizeof file) == BLOOM_OK);
      EXPECT(any.layout == BLOOM_LAYOUT_BLOCKED && any.blocked != NULL);
      EXPECT(any.blocked != NULL && bloom_check(any.blocked, "hello", 5) == 1);
      tarnwick_close(&any);
      EXPECT(any.blocked == NULL && any.layout == 0);
    }
  }
  bloom_free(&b);
  EXPECT(b.ready == 0);
  EXPECT(strcmp(bloom_version(), "BLOOM_VERSION") == 0);
  {
    sbbf *s = NULL;
    size_t bytes = 0;
    EXPECT(sbbf_init_blocks(&s, 4) == BLOOM_OK);
    EXPECT(sbbf_add(s, "hello", 5) == 0 && sbbf_check(s, "hello", 5) == 1);
    EXPECT(sbbf_bitset(s, &bytes) != NULL && bytes == 128);
    sbbf_free(s);
    /* s still holds the freed pointer, so this also shows that a failed init overwrites it with
       NULL. */
    EXPECT(sbbf_init(&s, 0, 0.01) == BLOOM_E_ARGUMENT && s == NULL);
  }
  {
    sbbf_grow *g = NULL;
    unsigned char file[1024];
    EXPECT(sbbf_grow_init(&g, 1, 0.01, 0) == BLOOM_OK);
    /* Room for one entry makes the second add open a second slice. */
    EXPECT(sbbf_grow_add(g, "a", 1) == 0 && sbbf_grow_add(g, "b", 1) == 0);
    EXPECT(sbbf_grow_slices(g) == 2 && sbbf_grow_check(g, "b", 1) == 1);
    EXPECT(sbbf_grow_serialized_size(g) <= sizeof file);
    EXPECT(sbbf_grow_serialize(g, file, sizeof file) == BLOOM_OK);
    EXPECT(bloom_file_layout(file, sbbf_grow_serialized_size(g)) == BLOOM_LAYOUT_GROWING);
    sbbf_grow_free(g);
    EXPECT(sbbf_grow_init(&g, 1, 0.01, 3) == BLOOM_E_ARGUMENT && g == NULL);
  }
#ifdef TARNWICK_TEST_PARQUET
  {
    tarnwick_parquet *file = NULL;
    tarnwick_parquet_error why;
    unsigned char header[32];
    size_t length = 0;
    EXPECT(tarnwick_parquet_open(&file, "/nonexistent.parquet", 0, &why) == BLOOM_E_IO);
    EXPECT(file == NULL && why.code == BLOOM_E_IO && strstr(why.message, "/nonexistent") != NULL);
    EXPECT(tarnwick_parquet_filter_header(32, header, sizeof header, &length) == BLOOM_OK);
    /* In Thrift's compact encoding 0x15 opens field 1 as an i32, and 0x40 is 32 zigzag-encoded (32
       * 2 = 64). */
    EXPECT(length == 15 && header[0] == 0x15 && header[1] == 0x40);
    EXPECT(strcmp(tarnwick_parquet_codec_name(6), "ZSTD") == 0);
    tarnwick_parquet_close(NULL);
  }
#endif
  /* Not the count itself: an exit status keeps 8 bits, so 256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
