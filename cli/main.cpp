// tarnwick: builds, queries, merges and inspects Bloom filter files from the
// shell.  This file is the command line; the commands are in commands.cpp.
#include <malloc.h>
#include <tarnwick/bloom.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "process.h"

namespace {

using tarnwick_cli::rate;
using tarnwick_cli::tell;

using tarnwick_cli::ReadOptions;
using tarnwick_cli::Sizing;

// A record count: a whole number from 1 to 2^63 - 1, written as digits or in
// a floating form that is whole (1e6, 2.5e3), as counts are often written.
// Whether the layout takes that many is the sizing's to say, with a reason.
const CLI::Validator record_count = CLI::Validator(
    [](std::string &text) {
      std::string bad = "must be a whole number of records from 1 to 9223372036854775807";
      if (text.empty() || text.find_first_not_of("0123456789.eE+") != std::string::npos) return bad;
      errno = 0;
      char *end = nullptr;
      if (text.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0 || value == 0 || value >= (1ULL << 63)) return bad;
        return std::string();
      }
      const double value = std::strtod(text.c_str(), &end);
      // Below 2^63: the largest double below it is whole, and converts exactly.
      if (*end != '\0' || !(value >= 1 && value < 0x1p63) || value != std::floor(value)) {
        return bad;
      }
      // Kept as digits, so the option's integer conversion takes it.
      text = std::to_string(static_cast<unsigned long long>(value));
      return std::string();
    },
    "COUNT");

// The library's bucket sizes: a power of two from 4 to 128 MiB.
const CLI::Validator bucket_size = CLI::Validator(
    [](std::string &text) {
      unsigned long long value = 0;
      if (!CLI::detail::lexical_cast(text, value) || value < 4 || value > (1ULL << 27) ||
          (value & (value - 1)) != 0) {
        return std::string("must be a power of two from 4 to 134217728");
      }
      return std::string();
    },
    "POWER OF 2");

// The options that size a filter; the ones only the blocked layout has are
// kept so that a split-block request giving them can be refused.
struct SizingOptions {
  std::string layout_word;
  bool grow = false;
  CLI::Option *layout = nullptr;
  CLI::Option *bucket_bytes = nullptr;
  CLI::Option *exact = nullptr;
};

void add_sizing(CLI::App *command, Sizing &sizing, SizingOptions &options) {
  options.layout =
      command
          ->add_option("--layout", options.layout_word,
                       "sbbf (split-block, the default: faster) or blocked (read by every "
                       "tarnwick; implied by -b and --exact)")
          ->check(CLI::IsMember({"blocked", "sbbf"}));
  command->add_flag("--grow", options.grow,
                    "A split-block filter that grows as records are added, keeping its rate at "
                    "any size; -n sizes its first slice");
  command->add_option("-e,--error", sizing.error, "Target false-positive rate")
      ->check(rate)
      ->default_val(0.001);
  options.bucket_bytes =
      command->add_option("-b,--bucket-bytes", sizing.bucket_bytes, "Bytes per bucket (blocked)")
          ->check(bucket_size)
          ->default_val(32768);
  options.exact = command->add_flag(
      "--exact", sizing.exact,
      "Size by the formula alone (bloom_init_size) rather than for the rate (blocked)");
}

void add_reading(CLI::App *command, ReadOptions &read) {
  command->add_flag("-z,--null", read.null_terminated, "Records end at NUL, not newline");
  command->add_flag("-q,--quiet", read.quiet, "No progress line on a terminal");
}

void add_jobs(CLI::App *command, ReadOptions &read) {
  command
      ->add_option("-j,--jobs", read.threads,
                   "Threads adding to a split-block filter (default: the processors available)")
      ->check(CLI::Range(1U, 1024U));
}

struct Arguments {
  std::string file;
  std::vector<std::string> inputs;
  Sizing sizing;
  ReadOptions read;
  bool invert = false;
  bool count = false;
  bool json = false;
  bool intersect = false;
  CLI::Option *entries = nullptr;
  SizingOptions create_sizing;
  SizingOptions build_sizing;
};

// A split-block filter has one block size and one sizing: the blocked
// layout's bucket size and formula-only sizing do not apply to it, nor to a
// growing one, which is split-block whatever --layout says.
bool blocked_only_options_refused(const std::string &command, const Arguments &a) {
  if (a.sizing.layout == tarnwick_cli::Layout::blocked) return false;
  const SizingOptions &given = command == "create" ? a.create_sizing : a.build_sizing;
  const char *which = given.grow ? "--grow" : "--layout sbbf";
  if (given.grow && given.layout->count() > 0) {
    std::fprintf(stderr,
                 "tarnwick: %s: --grow makes a split-block filter of its own; it takes no "
                 "--layout\nRun 'tarnwick --help' for usage.\n",
                 command.c_str());
    return true;
  }
  for (const CLI::Option *option : {given.bucket_bytes, given.exact}) {
    if (option->count() > 0) {
      std::fprintf(stderr,
                   "tarnwick: %s: %s applies to the blocked layout only, not %s\n"
                   "Run 'tarnwick --help' for usage.\n",
                   command.c_str(), option->get_name().c_str(), which);
      return true;
    }
  }
  return false;
}

int run(CLI::App &app, Arguments &a) {
  using namespace tarnwick_cli;
  const std::string command = app.get_subcommands().front()->get_name();
  if (command == "create" || command == "build") {
    const SizingOptions &given = command == "create" ? a.create_sizing : a.build_sizing;
    // The split-block layout unless asked otherwise; -b and --exact size only
    // the blocked one, so they choose it when no --layout is given (as every
    // command line written before the split-block default meant).
    const bool blocked_options = given.bucket_bytes->count() > 0 || given.exact->count() > 0;
    a.sizing.layout =
        given.layout_word == "blocked" || (given.layout->count() == 0 && blocked_options)
            ? Layout::blocked
            : Layout::split_block;
    if (given.grow) a.sizing.layout = Layout::growing;
    if (blocked_only_options_refused(command, a)) return 2;
  }
  if (command == "create") return create_command(a.file, a.sizing);
  if (command == "add") return add_command(a.file, a.inputs, a.read);
  if (command == "build")
    return build_command(a.file, a.inputs, a.sizing, a.entries->count() > 0, a.read);
  if (command == "query") return query_command(a.file, a.inputs, a.read, a.invert, a.count);
  if (command == "info") return info_command(a.file, a.json);
  return merge_command(a.file, a.inputs, a.intersect);
}

// --help and --version: CLI11's text goes through Output, so that text
// lost (> /dev/full, >&-) is a failure like any other write.
int parse_and_run(int argc, char **argv) {
  // A closed pipe shows as EPIPE from write(2), which the output ends on
  // quietly; the default SIGPIPE would end the process before any cleanup.
  tarnwick_cli::clean_up_saves_on_signals(nullptr);
#ifdef TARNWICK_CLI_PARQUET
  // Its own program: the codec libraries stay out of every other command.
  if (argc > 1 && std::strcmp(argv[1], "parquet") == 0) {
    return tarnwick_cli::run_companion("tarnwick-parquet", argv);
  }
#endif

  CLI::App app("Builds, queries, merges and inspects tarnwick Bloom filter files.", "tarnwick");
  app.set_version_flag("--version", TARNWICK_VERSION_STRING);
  app.require_subcommand(1, 1);
  Arguments a;

  CLI::App *create =
      app.add_subcommand("create", "Write an empty filter file sized for ENTRIES records");
  create->add_option("FILE", a.file, "Filter file to write")->required();
  create->add_option("-n,--entries", a.sizing.entries, "Records the filter is sized for")
      ->required()
      ->transform(record_count);
  add_sizing(create, a.sizing, a.create_sizing);

  CLI::App *add = app.add_subcommand("add", "Add every record of the inputs to a filter file");
  add->add_option("FILE", a.file, "Filter file to update")->required();
  add->add_option("INPUT", a.inputs, "Input files (standard input when none, or -)");
  add->add_flag("-v,--verbose", a.read.verbose,
                "Tell how many records were read and how many were new");
  add_reading(add, a.read);
  add_jobs(add, a.read);

  CLI::App *build =
      app.add_subcommand("build", "Create a filter sized for the inputs and add them");
  build->add_option("FILE", a.file, "Filter file to write")->required();
  build->add_option("INPUT", a.inputs, "Input files (standard input when none, or -)");
  a.entries = build
                  ->add_option("-n,--entries", a.sizing.entries,
                               "Records to size for, instead of counting the inputs first")
                  ->transform(record_count);
  add_sizing(build, a.sizing, a.build_sizing);
  build->add_flag("-v,--verbose", a.read.verbose,
                  "Tell how many records were read and how many were new");
  add_reading(build, a.read);
  add_jobs(build, a.read);

  CLI::App *query = app.add_subcommand("query", "Write the records the filter may hold");
  query->add_option("FILE", a.file, "Filter file to read")->required();
  query->add_option("INPUT", a.inputs, "Input files (standard input when none, or -)");
  query->add_flag("-v,--invert-match", a.invert, "Write the records it certainly does not hold");
  query->add_flag("-c,--count", a.count, "Write only the number of records selected");
  add_reading(query, a.read);

  CLI::App *info = app.add_subcommand("info", "Describe a filter file: sizing, fill, estimates");
  info->add_option("FILE", a.file, "Filter file to read")->required();
  info->add_flag("--json", a.json, "One JSON object instead of text");

  CLI::App *merge =
      app.add_subcommand("merge", "Write the union (or intersection) of filter files");
  merge->add_option("OUT", a.file, "Filter file to write")->required();
  merge->add_option("IN", a.inputs, "Filter files of one shape")->required();
  merge->add_flag("--intersect", a.intersect, "The intersection instead of the union");

#ifdef TARNWICK_CLI_PARQUET
  // Run before parsing (see above); listed here for --help.
  app.add_subcommand("parquet",
                     "Parquet files' Bloom filters: info, probe, index, extract "
                     "(tarnwick parquet --help)");
#endif

  const auto known = [&app](const char *word) {
    for (const CLI::App *command : app.get_subcommands({})) {
      if (command->get_name() == word) return true;
    }
    return false;
  };
  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    std::fprintf(stderr,
                 "tarnwick: '%s' is not a command: create, add, build, query, info or merge\n"
                 "Run 'tarnwick --help' for usage.\n",
                 argv[1]);
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return tell(app, e);
  } catch (const CLI::CallForAllHelp &e) {
    return tell(app, e);
  } catch (const CLI::CallForVersion &e) {
    return tell(app, e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "tarnwick: %s\nRun 'tarnwick --help' for usage.\n", e.what());
    return 2;
  }
  return run(app, a);
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything else is opened.
  if (!tarnwick_cli::hold_closed_standard_streams()) return 2;
#ifdef M_ARENA_MAX
  // The reading and hashing threads allocate their record lists once and
  // reuse them: one heap for all serves them as fast, where an arena of
  // their own each would hold some 150 KB more.
  mallopt(M_ARENA_MAX, 1);
#endif
  return tarnwick_cli::run_guarded(parse_and_run, argc, argv);
}
