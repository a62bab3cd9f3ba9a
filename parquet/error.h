// The reader's one failure path: a ParquetError carries a result code and the
// cause; the C calls catch it and fill the caller's tarnwick_parquet_error.
#ifndef TARNWICK_PARQUET_ERROR_H
#define TARNWICK_PARQUET_ERROR_H

#include <string>
#include <utility>

namespace tarnwick::parquet {

struct ParquetError {
  int code;
  std::string message;
};

[[noreturn]] inline void fail(int code, std::string message) {
  throw ParquetError{code, std::move(message)};
}

}  // namespace tarnwick::parquet

#endif
