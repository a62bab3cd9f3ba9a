// What the command lines of tarnwick and tarnwick-parquet share: the
// validator of a false-positive rate and the way a parse ends with --help,
// --version or an error.
#ifndef TARNWICK_CLI_OPTIONS_H
#define TARNWICK_CLI_OPTIONS_H

#include <CLI/CLI.hpp>

namespace tarnwick_cli {

// A rate strictly between 0 and 1, as the sizing requires.
extern const CLI::Validator rate;

// Ends a parse that CLI11 stopped (help, version, or an error): its text on
// the stream CLI11 chose, standard output flushed and its failure reported.
// The status to exit with: CLI11's, or 2 when standard output failed.
int tell(CLI::App &app, const CLI::Error &e);

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_OPTIONS_H
