// tarnwick parquet: inspects, probes, adds and extracts Parquet files' Bloom
// filters.  Built only where the Parquet reader is.
#ifndef TARNWICK_CLI_PARQUET_COMMANDS_H
#define TARNWICK_CLI_PARQUET_COMMANDS_H

namespace tarnwick_cli {

// argv[0] is "parquet"; returns the exit status: 0, 1 (probe: no row group
// may hold a value) or 2 after "tarnwick: FILE: reason" lines.
int parquet_command(int argc, char **argv);

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_PARQUET_COMMANDS_H
