// The operations every filter's benchmark rows time, and their names in the
// row names (OPERATION/call|batch/FILTER/LENGTH); and the main() of the
// benchmark programs, once their rows are registered.
#ifndef TARNWICK_BENCHMARKS_OPERATIONS_H
#define TARNWICK_BENCHMARKS_OPERATIONS_H

#include <benchmark/benchmark.h>

#include <cstdio>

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

// Runs the rows the command line selects; `program` names the warning of a
// build without optimisation, whose figures mean nothing.
inline int run_benchmarks(int argc, char **argv, const char *program) {
#if !defined(__OPTIMIZE__)
  std::fprintf(stderr, "warning: %s was built without optimisation\n", program);
#else
  (void)program;
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#endif  // TARNWICK_BENCHMARKS_OPERATIONS_H
