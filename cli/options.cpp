/*
 * Checks a rate while options are parsed, and ends a stopped parse by capturing CLI11's text in
 * memory and sending it through stdio and Output, so a failed standard output changes the exit
 * status.
 */
#include "options.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "output.h"

namespace tarnwick_cli {

const CLI::Validator rate = CLI::Validator(
    [](std::string &text) {
      double value = 0;
      // The negated test also refuses NaN, for which both comparisons are false.
      if (!CLI::detail::lexical_cast(text, value) || !(value > 0 && value < 1)) {
        return std::string("must be a number between 0 and 1 (exclusive)");
      }
      return std::string();
    },
    "RATE in (0,1)");

int tell(CLI::App &app, const CLI::Error &e) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = app.exit(e, out, err);
  std::fputs(err.str().c_str(), stderr);
  Output output;
  output.print(out.str().c_str());
  if (output.flush() || output.broken_pipe()) return status;
  std::fprintf(stderr, "tarnwick: standard output: %s\n", std::strerror(output.error()));
  return 2;
}

}  // namespace tarnwick_cli
