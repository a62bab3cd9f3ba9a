// Number conversion of tarnwick-test's command line.  Private to the driver
// (and its fuzz target): header-only so that both use the very same code.
#ifndef TARNWICK_DRIVER_CONVERT_H
#define TARNWICK_DRIVER_CONVERT_H

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarnwick::driver {

// atoi() is undefined when the number does not fit an int.  This gives the
// same value wherever it fits (leading white space, optional sign, decimal
// digits up to the first other character, 0 when there are none) and the
// nearest int limit where it does not.  errno is left as it was, as atoi()
// reports nothing.
inline int to_int(const char *s) {
  const int saved = errno;
  const long v = std::strtol(s, nullptr, 10);
  errno = saved;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// atof() is strtod() without error reporting; strtod() is defined on overflow
// (it gives +-HUGE_VAL), so it is used directly.
inline double to_double(const char *s) { return std::strtod(s, nullptr); }

}  // namespace tarnwick::driver

#endif  // TARNWICK_DRIVER_CONVERT_H
