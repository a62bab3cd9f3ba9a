// What every tarnwick program does first: standard streams held, saves
// cleaned up on signals; and how the tool hands a command to a program of
// its own installed beside it.
#ifndef TARNWICK_CLI_PROCESS_H
#define TARNWICK_CLI_PROCESS_H

namespace tarnwick_cli {

// Holds each of descriptors 0-2 that the caller closed (<&-, >&-) with
// /dev/null, before anything else is opened.  False when one cannot be held.
bool hold_closed_standard_streams();

// Ignores SIGPIPE (a closed pipe then shows as EPIPE, which the output ends
// on quietly) and makes SIGINT, SIGTERM, SIGHUP and SIGXFSZ remove the
// library's named temporaries, then `also_remove` (may be null), before the
// process dies by the signal.  `also_remove` must be async-signal-safe.
void clean_up_saves_on_signals(void (*also_remove)());

// Replaces the process with the program NAME kept with this one (beside it
// in the build tree, under the libexec directory in an install), with this
// argv.  Returns only on failure, after a "tarnwick: ..." line: status 2.
int run_companion(const char *name, char **argv);

// Runs `body`, turning what it throws into a "tarnwick: ..." line and
// status 2: memory running out, a thread that cannot be started, and what
// else the standard library throws (a command line's strings, a buffer).
int run_guarded(int (*body)(int, char **), int argc, char **argv);

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_PROCESS_H
