// A byte stream decoded as init, add, check, print and free calls on one
// record, checked against the plain model of the tests (tests/reference) and
// against the set of elements added since the last successful initialisation.
//
// - Initialisation succeeds exactly when the model's sizing does, with the
//   same fields; the filters span every probe count the library treats apart
//   (1 to 5, 7, 10, 14, 20), and one initialisation in 51 asks for an array
//   of 2 MiB or a little more (where the library asks for huge pages).
// - Every addition and check, single or in a batch, answers what the model
//   answers for the same calls in order, and the bit arrays stay identical
//   byte for byte, so a check that wrote anything is caught too: small arrays
//   are compared whole after every operation, large ones in the buckets that
//   the operation's elements select (which is where the probes must go), so
//   that an input's run stays short.
// - No false negatives: an element of the set always answers 1.
// - A record that is not ready answers -1 and prints exactly its not-ready
//   line; a ready one prints nothing from add or check.  A batch on a record
//   that is not ready returns -1, prints one not-ready line and sets every
//   result to -1; a count of 0 or less does nothing at all, not even on a
//   record that is not ready.
// - No leak: the harness releases the record as a caller must (before each
//   initialisation of a ready record, and at the end), and LeakSanitizer
//   reports any block the library lost.
#include <tarnwick/bloom.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "reference.h"

namespace {

// An element: its length and, for a length above 0, exactly that many bytes.
// A negative length is a distinct element that is hashed without reading.
using Element = std::pair<int, std::vector<unsigned char>>;

// Probe counts 2, 7, 10, 14, 20, 2, 4, 1, 5 and 3; the large arrays take
// errors[1] to errors[5].
const double errors[] = {0.5, 0.01, 0.001, 1e-4, 1e-6, 0.3, 0.1, 0.7, 0.05, 0.15};
// Valid bucket sizes, and some the library must refuse.
const unsigned cache_sizes[] = {0,     4, 8, 16, 64,         256,         4096,       32768,
                                65536, 1, 3, 12, 268435456U, 2147483648U, 4294967295U};

// Arrays below this size are compared whole after every operation.
constexpr int compare_whole_below = 1 << 20;

// Standard output goes to a memory stream, so that each call's output can be
// read back and compared without a system call.
char *out_text = nullptr;
std::size_t out_size = 0;

// What the calls since the last look have printed; the stream is rewound.
std::string captured() {
  std::fflush(stdout);
  std::string s(out_text, out_size);
  if (out_size != 0) std::fseek(stdout, 0, SEEK_SET);
  return s;
}

std::string not_ready_line(bloom *b) {
  char line[64];
  std::snprintf(line, sizeof line, "bloom at %p not initialized!\n", static_cast<void *>(b));
  return line;
}

struct Harness {
  bloom main{};
  reference::filter plain{};
  bool ready = false;
  std::set<Element> added;
  std::vector<Element> seen;  // earlier elements, so that the stream can repeat one

  void init(Stream &in) {
    int entries = 1 + static_cast<int>(in.u16());
    const std::uint8_t how = in.byte();
    const double error = errors[how % std::size(errors)];
    const unsigned cache_size = cache_sizes[in.byte() % std::size(cache_sizes)];
    if (how >= 0xfb) {
      // 2 to 2.1 MiB (2^24 bits and up) at one of the five errors that give 7,
      // 10, 14, 20 and 2 probes.  Kept rare (one initialisation in 51), as such
      // an input runs about ten times longer.
      const double bits = 16777216.0 + 16.0 * (entries - 1);
      entries = 1 + static_cast<int>(bits / (-std::log(error) / 0.480453013918201));
    }
    release();
    const int got = bloom_init_size(&main, entries, error, cache_size);
    const bool sized = reference::init(&plain, entries, error, cache_size);
    FUZZ_REQUIRE(got == (sized ? 0 : 1));
    FUZZ_REQUIRE(main.ready == (sized ? 1 : 0));
    ready = sized;
    if (sized) {
      FUZZ_REQUIRE(main.entries == plain.entries && main.error == plain.error);
      FUZZ_REQUIRE(main.bits == plain.bits && main.bytes == plain.bytes);
      FUZZ_REQUIRE(main.hash_functions == plain.hash_functions);
      FUZZ_REQUIRE(main.buckets == plain.buckets && main.bucket_bytes == plain.bucket_bytes);
      FUZZ_REQUIRE(main.bucket_bytes_exponent == plain.bucket_bytes_exponent);
      FUZZ_REQUIRE(main.bucket_bits_fast_mod_operand == plain.bucket_bits_fast_mod_operand);
      FUZZ_REQUIRE(main.bits_per_elem == plain.bits_per_elem);
      FUZZ_REQUIRE(how < 0xfb || main.bytes >= 2 << 20);
    }
    added.clear();
    FUZZ_REQUIRE(captured().empty());
  }

  bool same_arrays() const {
    return std::memcmp(main.bit_array, plain.bit_array, static_cast<std::size_t>(main.bytes)) == 0;
  }

  // After an operation on a ready record: the whole array when it is small;
  // else the bucket the element's probes went to, so that a large array's
  // pages are touched only where the input put elements.
  void compare(const Element &e) const {
    if (main.bytes < compare_whole_below) {
      FUZZ_REQUIRE(same_arrays());
      return;
    }
    const std::uint32_t first =
        reference::murmurhash2(e.second.data(), e.first, reference::first_seed);
    const std::size_t at = std::size_t{first % plain.buckets} << plain.bucket_bytes_exponent;
    FUZZ_REQUIRE(std::memcmp(main.bit_array + at, plain.bit_array + at, plain.bucket_bytes) == 0);
  }

  void release() {
    bloom_free(&main);
    reference::release(&plain);
    FUZZ_REQUIRE(main.ready == 0);
    ready = false;
    added.clear();
  }

  Element element(Stream &in) {
    const std::uint8_t how = in.byte();
    if (how >= 0xf0 && !seen.empty()) return seen[in.u16() % seen.size()];
    Element e;
    if (how == 0xef) {
      e.first = static_cast<int>(in.u32() | 0x80000000U);
    } else {
      e.second = in.bytes(how % 48);
      e.first = static_cast<int>(e.second.size());
    }
    seen.push_back(e);
    return e;
  }

  // A heap copy of exactly the element's bytes, so any over-read is reported;
  // null for the lengths that must read nothing.
  static int call(int (*op)(bloom *, const void *, int), bloom *b, const Element &e) {
    if (e.first <= 0) return op(b, nullptr, e.first);
    const std::vector<unsigned char> copy(e.second);
    return op(b, copy.data(), e.first);
  }

  // What every add or check must give: -1 and exactly the not-ready line on a
  // record that is not ready (then false is returned), else the model's
  // answer, which is 1 for anything added before.
  bool answered(const Element &e, int got, int (*model)(reference::filter *, const void *, int)) {
    if (!ready) {
      FUZZ_REQUIRE(got == -1);
      FUZZ_REQUIRE(captured() == not_ready_line(&main));
      return false;
    }
    FUZZ_REQUIRE(got == model(&plain, e.second.data(), e.first));
    if (added.count(e) != 0) FUZZ_REQUIRE(got == 1);
    FUZZ_REQUIRE(captured().empty());
    compare(e);
    return true;
  }

  void add(Stream &in) {
    const Element e = element(in);
    if (answered(e, call(bloom_add, &main, e), reference::add)) added.insert(e);
  }

  void check(Stream &in) {
    const Element e = element(in);
    answered(e, call(bloom_check, &main, e), reference::check);
  }

  // A batch of up to 32 elements (a repeat inside it included), sometimes with
  // a count of 0 or below, sometimes without a results array.
  void batch(Stream &in, bool adding) {
    const std::uint8_t how = in.byte();
    // Bit 7: a count of 0 or below; bit 6: no results array; then the count.
    const int count = (how & 0x80) != 0 ? -static_cast<int>(how & 0x0f) : (how & 0x3f) % 33;
    const bool want_results = (how & 0x40) == 0;
    std::vector<Element> elems;
    elems.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; i++) elems.push_back(element(in));
    // Heap copies of exactly each element's bytes, as for single calls.
    std::vector<std::vector<unsigned char>> copies(elems.size());
    std::vector<const void *> pointers(elems.size(), nullptr);
    std::vector<int> lengths(elems.size());
    for (std::size_t i = 0; i < elems.size(); i++) {
      copies[i] = elems[i].second;
      if (elems[i].first > 0) pointers[i] = copies[i].data();
      lengths[i] = elems[i].first;
    }
    std::vector<int> results(elems.size() + 1, 7);
    int *out = want_results ? results.data() : nullptr;
    const int got = adding ? bloom_add_batch(&main, pointers.data(), lengths.data(), count, out)
                           : bloom_check_batch(&main, pointers.data(), lengths.data(), count, out);
    FUZZ_REQUIRE(results.back() == 7);  // nothing written past the batch
    if (count <= 0) {
      FUZZ_REQUIRE(got == 0);
      FUZZ_REQUIRE(captured().empty());
      return;
    }
    if (!ready) {
      FUZZ_REQUIRE(got == -1);
      if (out != nullptr) {
        FUZZ_REQUIRE(
            std::all_of(results.begin(), results.end() - 1, [](int r) { return r == -1; }));
      }
      FUZZ_REQUIRE(captured() == not_ready_line(&main));
      return;
    }
    FUZZ_REQUIRE(captured().empty());
    int ones = 0;
    for (std::size_t i = 0; i < elems.size(); i++) {
      const Element &e = elems[i];
      const int want = adding ? reference::add(&plain, e.second.data(), e.first)
                              : reference::check(&plain, e.second.data(), e.first);
      if (out != nullptr) FUZZ_REQUIRE(results[i] == want);
      if (added.count(e) != 0) FUZZ_REQUIRE(want == 1);
      if (adding) added.insert(e);
      ones += want;
    }
    FUZZ_REQUIRE(got == ones);
    for (const Element &e : elems) compare(e);
  }

  void print() {
    bloom_print(&main);
    const std::string out = captured();
    char first[48];
    std::snprintf(first, sizeof first, "bloom at %p\n", static_cast<void *>(&main));
    FUZZ_REQUIRE(out.compare(0, std::strlen(first), first) == 0);
    FUZZ_REQUIRE(std::count(out.begin(), out.end(), '\n') == 11);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::fflush(stdout);
  stdout = open_memstream(&out_text, &out_size);
  FUZZ_REQUIRE(stdout != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  captured();
  Stream in(data, size);
  Harness h;
  while (!in.empty()) {
    switch (in.byte() % 7) {
      case 0:
        h.init(in);
        break;
      case 1:
        h.add(in);
        break;
      case 2:
        h.check(in);
        break;
      case 3:
        h.print();
        break;
      case 4:
        h.batch(in, true);
        break;
      case 5:
        h.batch(in, false);
        break;
      default:
        h.release();
        break;
    }
  }
  h.release();
  return 0;
}
