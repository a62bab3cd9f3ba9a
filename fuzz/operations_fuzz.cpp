// A byte stream decoded as init, add, check, print and free calls on one
// record, checked against a plain model: the set of elements added since the
// last successful initialisation.
//
// - No false negatives: an element of the set always answers 1.
// - bloom_check never changes a later result: a twin record gets the same
//   initialisations and additions but no checks; every addition must answer
//   alike on both, and after each check both bit arrays must be identical.
// - A record that is not ready answers -1 and prints exactly its not-ready
//   line; a ready one prints nothing from add or check.
// - A batch answers, element by element, what the calls in order answer: an
//   addition batch on the main record against single additions on the twin, a
//   check batch against single checks on the main record (checks are
//   invisible, so their order cannot matter).  Its return is the count of 1s,
//   or -1 with one not-ready line and every result -1; a count of 0 or less
//   does nothing at all, not even on a record that is not ready.
// - No leak: the harness releases the record as a caller must (before each
//   initialisation of a ready record, and at the end), and LeakSanitizer
//   reports any block the library lost.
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

#include <tarnwick/bloom.h>
#include "fuzz_check.h"

namespace {

class Stream {
 public:
  Stream(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    size_--;
    return *data_++;
  }
  // Little-endian; the reads are sequenced so that every compiler decodes alike.
  std::uint32_t u16() {
    const std::uint32_t low = byte();
    return low | (static_cast<std::uint32_t>(byte()) << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (u16() << 16);
  }
  std::vector<unsigned char> bytes(std::size_t n) {
    n = n < size_ ? n : size_;
    std::vector<unsigned char> v(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return v;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
};

// An element: its length and, for a length above 0, exactly that many bytes.
// A negative length is a distinct element that is hashed without reading.
using Element = std::pair<int, std::vector<unsigned char>>;

const double errors[] = {0.5, 0.1, 0.01, 0.001, 1e-6, 0.7};
// Valid bucket sizes, and some the library must refuse.
const unsigned cache_sizes[] = {0,     4, 8, 16, 64,         256,         4096,       32768,
                                65536, 1, 3, 12, 268435456U, 2147483648U, 4294967295U};

bool valid_cache_size(unsigned c) {
  return c == 0 || (c >= 4 && c <= (1U << 27) && (c & (c - 1)) == 0);
}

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
  bloom twin{};
  bool ready = false;
  std::set<Element> added;
  std::vector<Element> seen;  // earlier elements, so that the stream can repeat one

  void init(Stream &in) {
    const int entries = 1 + static_cast<int>(in.u16());
    const double error = errors[in.byte() % std::size(errors)];
    const unsigned cache_size = cache_sizes[in.byte() % std::size(cache_sizes)];
    release();
    const int got = bloom_init_size(&main, entries, error, cache_size);
    FUZZ_REQUIRE(bloom_init_size(&twin, entries, error, cache_size) == got);
    const bool valid = valid_cache_size(cache_size) &&
                       static_cast<double>(entries) * (-std::log(error) / 0.480453013918201) >= 1.0;
    FUZZ_REQUIRE(got == (valid ? 0 : 1));
    FUZZ_REQUIRE(main.ready == (valid ? 1 : 0));
    ready = valid;
    added.clear();
    FUZZ_REQUIRE(captured().empty());
  }

  void release() {
    bloom_free(&main);
    bloom_free(&twin);
    FUZZ_REQUIRE(main.ready == 0 && twin.ready == 0);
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
  // record that is not ready (then false is returned), else 0 or 1, and 1 for
  // anything added before.
  bool answered(const Element &e, int got) {
    if (!ready) {
      FUZZ_REQUIRE(got == -1);
      FUZZ_REQUIRE(captured() == not_ready_line(&main));
      return false;
    }
    FUZZ_REQUIRE(got == 0 || got == 1);
    if (added.count(e) != 0) FUZZ_REQUIRE(got == 1);
    return true;
  }

  void add(Stream &in) {
    const Element e = element(in);
    const int got = call(bloom_add, &main, e);
    if (!answered(e, got)) return;
    FUZZ_REQUIRE(call(bloom_add, &twin, e) == got);
    FUZZ_REQUIRE(captured().empty());
    added.insert(e);
  }

  void check(Stream &in) {
    const Element e = element(in);
    const int got = call(bloom_check, &main, e);
    if (!answered(e, got)) return;
    FUZZ_REQUIRE(
        std::memcmp(main.bit_array, twin.bit_array, static_cast<std::size_t>(main.bytes)) == 0);
    FUZZ_REQUIRE(captured().empty());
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
      const int single =
          adding ? call(bloom_add, &twin, elems[i]) : call(bloom_check, &main, elems[i]);
      if (out != nullptr) FUZZ_REQUIRE(results[i] == single);
      if (added.count(elems[i]) != 0) FUZZ_REQUIRE(single == 1);
      if (adding) added.insert(elems[i]);
      ones += single;
    }
    FUZZ_REQUIRE(got == ones);
    FUZZ_REQUIRE(
        std::memcmp(main.bit_array, twin.bit_array, static_cast<std::size_t>(main.bytes)) == 0);
    FUZZ_REQUIRE(captured().empty());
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
