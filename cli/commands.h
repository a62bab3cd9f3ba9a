// The commands of the tarnwick program.  Each returns the process's exit
// status: 0 done (query: a record selected), 1 (query: none selected), 2 on
// any error, after a "tarnwick: NAME: reason" line on standard error.
#ifndef TARNWICK_CLI_COMMANDS_H
#define TARNWICK_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "filter.h"

namespace tarnwick_cli {

struct ReadOptions {
  bool null_terminated = false;  // -z: records end at NUL instead of newline
  bool quiet = false;            // -q: no progress line
  bool verbose = false;          // add, build -v: counts on standard error
  unsigned threads = 0;          // add, build -j: threads adding (0: the processors available)
};

int create_command(const std::string &file, const Sizing &sizing);
int add_command(const std::string &file, const std::vector<std::string> &inputs,
                const ReadOptions &read);
// entries_given: -n was given and `sizing.entries` holds it; else the inputs
// are counted first.
int build_command(const std::string &file, const std::vector<std::string> &inputs, Sizing sizing,
                  bool entries_given, const ReadOptions &read);
int query_command(const std::string &file, const std::vector<std::string> &inputs,
                  const ReadOptions &read, bool invert, bool count_only);
int info_command(const std::string &file, bool json);
int merge_command(const std::string &out, const std::vector<std::string> &ins, bool intersect);

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_COMMANDS_H
