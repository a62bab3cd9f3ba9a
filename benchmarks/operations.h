// The operations every filter's benchmark rows time, and their names in the
// row names (OPERATION/call|batch/FILTER/LENGTH).
#ifndef TARNWICK_BENCHMARKS_OPERATIONS_H
#define TARNWICK_BENCHMARKS_OPERATIONS_H

enum class op { add, check_present, check_absent };

inline const char *op_name(op o) {
  switch (o) {
    case op::add:
      return "add";
    case op::check_present:
      return "check_present";
    case op::check_absent:
      return "check_absent";
  }
  return "?";
}

#endif  // TARNWICK_BENCHMARKS_OPERATIONS_H
