// The driver's number conversion against plain models of atoi and atof.
//
// to_int must equal atoi wherever the number fits an int and give the nearest
// int limit where it does not; to_double must equal atof everywhere and, for
// decimal and hexadecimal forms, the correctly rounded value that
// std::from_chars finds independently.  The argument's terminator is the last
// byte before an inaccessible page, so a read past it faults even inside the
// C library, which ASan does not instrument.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "convert.h"
#include "fuzz_check.h"

namespace {

bool c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool digit(char c) { return c >= '0' && c <= '9'; }

// Leading white space, then an optional sign; returns where the number starts.
const char *skip_space_and_sign(const char *s, bool &negative) {
  while (c_space(*s)) s++;
  negative = *s == '-';
  if (*s == '+' || *s == '-') s++;
  return s;
}

void check_int(const char *s) {
  bool negative = false;
  const char *p = skip_space_and_sign(s, negative);
  const std::int64_t cap = std::int64_t{1} << 40;  // far beyond int, no overflow
  std::int64_t magnitude = 0;
  for (; digit(*p); p++) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > cap) magnitude = cap;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  const int got = tarnwick::driver::to_int(s);
  if (value >= INT_MIN && value <= INT_MAX) {
    FUZZ_REQUIRE(got == static_cast<int>(value));
    FUZZ_REQUIRE(got == std::atoi(s));
  } else {
    FUZZ_REQUIRE(got == (negative ? INT_MIN : INT_MAX));
  }
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool starts_with_nocase(const char *s, const char *word) {
  for (; *word != '\0'; s++, word++) {
    if ((*s | 0x20) != *word) return false;
  }
  return true;
}

void check_double(const char *s) {
  const double got = tarnwick::driver::to_double(s);
  const double libc = std::atof(s);
  FUZZ_REQUIRE(same_bits(got, libc) || (std::isnan(got) && std::isnan(libc)));

  bool negative = false;
  const char *p = skip_space_and_sign(s, negative);
  if (starts_with_nocase(p, "inf")) {
    FUZZ_REQUIRE(std::isinf(got) && std::signbit(got) == negative);
    return;
  }
  if (starts_with_nocase(p, "nan")) {
    FUZZ_REQUIRE(std::isnan(got));
    return;
  }

  // from_chars is given neither the sign, which is taken above, nor the "0x" prefix.
  const bool hex = p[0] == '0' && (p[1] | 0x20) == 'x';
  const char *digits = hex ? p + 2 : p;
  const char *end = digits + std::strlen(digits);
  double value = 0.0;
  std::from_chars_result r{digits, std::errc::invalid_argument};
  // from_chars would also read "inf", "nan" or a sign after "0x"; strtod stops at the "x".
  const bool hex_digit_next =
      std::isxdigit(static_cast<unsigned char>(digits[0])) != 0 ||
      (digits[0] == '.' && std::isxdigit(static_cast<unsigned char>(digits[1])) != 0);
  if (hex ? hex_digit_next : *digits != '-') {
    r = std::from_chars(digits, end, value,
                        hex ? std::chars_format::hex : std::chars_format::general);
  }
  if (r.ec == std::errc::invalid_argument) {
    // No number at all yields +0; a bare "0x" is the number 0 before the "x".
    FUZZ_REQUIRE(same_bits(got, hex ? (negative ? -0.0 : 0.0) : 0.0));
  } else if (r.ec == std::errc::result_out_of_range) {
    // Saturates: overflow to an infinity, underflow to zero or a subnormal.
    FUZZ_REQUIRE(std::signbit(got) == negative);
    FUZZ_REQUIRE(std::isinf(got) || std::fabs(got) <= DBL_MIN);
  } else {
    FUZZ_REQUIRE(same_bits(got, negative ? -value : value));
  }
}

// Room for the argument, followed by one page that may not be touched.
constexpr std::size_t area_bytes = 1 << 16;
char *area = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *map =
      mmap(nullptr, area_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FUZZ_REQUIRE(map != MAP_FAILED);
  area = static_cast<char *>(map);
  FUZZ_REQUIRE(mprotect(area + area_bytes, page, PROT_NONE) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The argument ends at the first NUL, as a command-line string would.
  const auto *first_nul = static_cast<const std::uint8_t *>(std::memchr(data, 0, size));
  std::size_t len = first_nul != nullptr ? static_cast<std::size_t>(first_nul - data) : size;
  if (len > area_bytes - 1) len = area_bytes - 1;
  char *arg = area + area_bytes - (len + 1);
  if (len > 0) std::memcpy(arg, data, len);
  arg[len] = '\0';
  check_int(arg);
  check_double(arg);
  return 0;
}
