// tarnwick-parquet: `tarnwick parquet ...`, as its own program.  The tool
// execs it from beside itself, so that the page codecs' libraries (and the
// shared C++ runtime that one of them needs) load only into the commands
// that read Parquet files, not into every query.
#include <tarnwick/parquet_tools.h>

#include <cstdio>
#include <cstring>

#include "parquet_commands.h"
#include "process.h"

int main(int argc, char **argv) {
  if (!tarnwick_cli::hold_closed_standard_streams()) return 2;
  tarnwick_cli::clean_up_saves_on_signals(tarnwick_parquet_remove_temporaries);
  if (argc < 2 || std::strcmp(argv[1], "parquet") != 0) {
    std::fputs("tarnwick-parquet: run as 'tarnwick parquet ...'\n", stderr);
    return 2;
  }
  return tarnwick_cli::run_guarded(tarnwick_cli::parquet_command, argc - 1, argv + 1);
}
