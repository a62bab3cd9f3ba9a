// The probe's and the index writer's way of failing: the result code and a
// formatted message in the caller's tarnwick_parquet_error.
#ifndef TARNWICK_PARQUET_TOOLS_COMMON_H
#define TARNWICK_PARQUET_TOOLS_COMMON_H

#include <tarnwick/parquet.h>

#include <cstdarg>
#include <cstdio>

namespace tarnwick::parquet::tools {

// Returns `code`, so a failure is one statement.
__attribute__((format(printf, 3, 4))) inline int report(tarnwick_parquet_error *error, int code,
                                                        const char *format, ...) {
  if (error != nullptr) {
    error->code = code;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error->message, sizeof error->message, format, arguments);
    va_end(arguments);
  }
  return code;
}

}  // namespace tarnwick::parquet::tools

#endif
