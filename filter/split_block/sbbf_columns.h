// What every split-block batch refuses before it touches the filter, private
// to the library: the single-writer, concurrent and parallel forms (sbbf.cpp,
// sbbf_parallel.cpp) apply the same rules, so one column gets one answer from
// all of them.  Not installed.
#ifndef TARNWICK_SBBF_COLUMNS_H
#define TARNWICK_SBBF_COLUMNS_H

#include <cstddef>
#include <cstdint>

namespace tarnwick::detail {

// A batch the call cannot serve: nothing is read or written but `results`.
inline std::size_t refuse_all(int *results, std::size_t count) {
  if (results != nullptr)
    for (std::size_t i = 0; i < count; i++) results[i] = -1;
  return 0;
}

// Arrow's offsets are signed; a column is served only when they start at 0 or
// above and never decrease, so that every element is a span of the data
// buffer, and when the last one fits a size_t.  One pass over count + 1
// integers, before the filter is touched: a refused column changes nothing.
template <class Offset>
bool offsets_usable(const void *data, const Offset *offsets, std::size_t count) {
  if (count == 0) return true;  // nothing is read, not even offsets[0]
  if (offsets == nullptr || offsets[0] < 0) return false;
  bool ordered = true;
  for (std::size_t i = 0; i < count; i++) ordered &= offsets[i + 1] >= offsets[i];
  if (!ordered) return false;
  if (static_cast<std::uint64_t>(offsets[count]) > SIZE_MAX) return false;
  // Without data only empty elements at offset 0 can be read.
  return data != nullptr || offsets[count] == 0;
}

// What every fixed-width call refuses: no filter, or a column that cannot
// exist (no bytes, or more than the address space).
inline bool fixed_usable(const void *data, std::size_t width, std::size_t count) {
  if (width == 0) return true;
  return data != nullptr && count <= SIZE_MAX / width;
}

}  // namespace tarnwick::detail

#endif  // TARNWICK_SBBF_COLUMNS_H
