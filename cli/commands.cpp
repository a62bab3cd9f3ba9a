#include "commands.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "progress.h"
#include "records.h"

namespace tarnwick_cli {
namespace {

int fail(const std::string &name, const char *reason) {
  std::fprintf(stderr, "tarnwick: %s: %s\n", name.c_str(), reason);
  return 2;
}

// The text for a library result, read right after the call: BLOOM_E_IO
// leaves the cause in errno.
const char *reason(int code, int saved_errno) {
  return code == BLOOM_E_IO ? std::strerror(saved_errno) : bloom_strerror(code);
}

int load(Filter &filter, const std::string &path) {
  const int code = filter.load(path.c_str());
  return code == BLOOM_OK ? 0 : fail(path, reason(code, errno));
}

int save(const Filter &filter, const std::string &path) {
  const int code = filter.save(path.c_str());
  return code == BLOOM_OK ? 0 : fail(path, reason(code, errno));
}

std::vector<std::string> or_standard_input(const std::vector<std::string> &inputs) {
  return inputs.empty() ? std::vector<std::string>{"-"} : inputs;
}

long long input_size(const std::vector<std::string> &inputs) {
  std::vector<const char *> names;
  names.reserve(inputs.size());
  for (const std::string &name : inputs) names.push_back(name.c_str());
  return total_input_size(names.data(), static_cast<int>(names.size()));
}

enum class Read { done, input_failed, stopped };

// Feeds every record of `inputs` to the sink.  A failing input is reported;
// with keep_going the others are still read (as grep does), else reading ends
// there.  `stopped` means the sink asked to stop.
Read read_inputs(const std::vector<std::string> &inputs, const ReadOptions &options,
                 Progress &progress, const RecordReader::Sink &sink, bool keep_going,
                 std::uint64_t *records = nullptr) {
  RecordReader reader(options.null_terminated ? '\0' : '\n', &progress);
  Read result = Read::done;
  for (const std::string &name : inputs) {
    const ReadStatus status = reader.read_input(name.c_str(), sink);
    if (status.kind == ReadStatus::stopped) return Read::stopped;
    if (status.kind != ReadStatus::ok) {
      const std::string shown = name == "-" ? "standard input" : name;
      fail(shown, status.kind == ReadStatus::too_long ? "record longer than 2147483647 bytes"
                                                      : std::strerror(status.error));
      result = Read::input_failed;
      if (!keep_going) break;
    }
  }
  if (records != nullptr) *records = reader.records();
  progress.finish();
  return result;
}

// Adds the inputs' records; false after reporting a failed input.
bool add_inputs(Filter &filter, const std::vector<std::string> &inputs, const ReadOptions &read,
                std::uint64_t *records, std::uint64_t *present) {
  Progress progress(!read.quiet, input_size(inputs));
  std::uint64_t ones = 0;
  const Read got = read_inputs(
      inputs, read, progress,
      [&](const Batch &batch) {
        ones += static_cast<std::uint64_t>(filter.add(batch));
        return true;
      },
      false, records);
  *present = ones;
  return got == Read::done;
}

void report_added(const std::string &file, std::uint64_t records, std::uint64_t present) {
  std::fprintf(stderr, "tarnwick: %s: %llu records read, %llu new\n", file.c_str(),
               static_cast<unsigned long long>(records),
               static_cast<unsigned long long>(records - present));
}

int create_filter(Filter &filter, const std::string &file, const Sizing &sizing) {
  const Filter::Created created = filter.create(sizing);
  if (created == Filter::Created::ok) return 0;
  char why[200];
  if (created == Filter::Created::unreachable) {
    std::snprintf(why, sizeof why,
                  "no filter with %u-byte buckets reaches a rate of %g for %d entries "
                  "(larger buckets reach lower rates; --exact sizes by the formula alone)",
                  sizing.bucket_bytes, sizing.error, sizing.entries);
  } else {
    std::snprintf(why, sizeof why, "cannot size a filter for %d entries at a rate of %g",
                  sizing.entries, sizing.error);
  }
  return fail(file, why);
}

}  // namespace

int create_command(const std::string &file, const Sizing &sizing) {
  Filter filter;
  if (create_filter(filter, file, sizing) != 0) return 2;
  return save(filter, file);
}

int add_command(const std::string &file, const std::vector<std::string> &inputs,
                const ReadOptions &read) {
  Filter filter;
  if (load(filter, file) != 0) return 2;
  std::uint64_t records = 0;
  std::uint64_t present = 0;
  // A failed input leaves the file as it was: half an input is no state to save.
  if (!add_inputs(filter, or_standard_input(inputs), read, &records, &present)) return 2;
  if (save(filter, file) != 0) return 2;
  if (read.verbose) report_added(file, records, present);
  return 0;
}

int build_command(const std::string &file, const std::vector<std::string> &inputs, Sizing sizing,
                  bool entries_given, const ReadOptions &read) {
  const std::vector<std::string> names = or_standard_input(inputs);
  if (!entries_given) {
    for (const std::string &name : names) {
      if (name == "-") {
        return fail("build", "standard input can be read only once: give its record count with -n");
      }
    }
    Progress progress(!read.quiet, input_size(names));
    std::uint64_t counted = 0;
    if (read_inputs(
            names, read, progress, [](const Batch &) { return true; }, false, &counted) !=
        Read::done) {
      return 2;
    }
    if (counted > INT_MAX) return fail(file, "more records than one filter holds (2147483647)");
    // An empty input still gets a filter, of the smallest size.
    sizing.entries = counted == 0 ? 1 : static_cast<int>(counted);
  }
  Filter filter;
  if (create_filter(filter, file, sizing) != 0) return 2;
  std::uint64_t records = 0;
  std::uint64_t present = 0;
  if (!add_inputs(filter, names, read, &records, &present)) return 2;
  if (save(filter, file) != 0) return 2;
  if (read.verbose) report_added(file, records, present);
  return 0;
}

int query_command(const std::string &file, const std::vector<std::string> &inputs,
                  const ReadOptions &read, bool invert, bool count_only) {
  Filter filter;
  if (load(filter, file) != 0) return 2;
  const std::vector<std::string> names = or_standard_input(inputs);
  const char terminator = read.null_terminated ? '\0' : '\n';
  Output out;
  std::vector<int> results;
  std::uint64_t selected = 0;
  Progress progress(!read.quiet, input_size(names));
  const Read got = read_inputs(
      names, read, progress,
      [&](const Batch &batch) {
        results.resize(static_cast<std::size_t>(batch.count));
        const int present = filter.check(batch, results.data());
        if (count_only) {
          selected += static_cast<std::uint64_t>(invert ? batch.count - present : present);
          return true;
        }
        for (int i = 0; i < batch.count; ++i) {
          if ((results[static_cast<std::size_t>(i)] == 1) == invert) continue;
          ++selected;
          out.write(batch.records[i], static_cast<std::size_t>(batch.lengths[i]));
          out.put(terminator);
        }
        return !out.failed();
      },
      true);
  if (count_only) {
    char line[32];
    std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(selected));
    out.print(line);
  }
  if (!out.flush()) {
    // The reader of a pipe left (| head): end quietly, as other filters do.
    if (out.broken_pipe()) return got == Read::input_failed ? 2 : 0;
    return fail("standard output", std::strerror(out.error()));
  }
  if (got == Read::input_failed) return 2;
  return selected > 0 ? 0 : 1;
}

namespace {

// The shortest %g form that reads back as the same double, so scripts see
// 0.001 and not 0.00100000000000000002.
std::string exact_number(double value) {
  char text[40];
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string json_number(double value) {
  return std::isfinite(value) ? exact_number(value) : "null";
}

std::string json_string(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Over twice the target: the filter holds clearly more than it was sized for.
// A split-block filter sized by its block count has no target (NaN) to be
// over.
bool over_full(const Facts &f) {
  return !std::isnan(f.error) && !(f.estimated_error <= 2 * f.error);
}

std::string info_json(const std::string &file, const Facts &f) {
  std::string j = "{\"file\":" + json_string(file);
  j += ",\"layout\":" + json_string(layout_key(f.layout));
  j += ",\"entries\":" + std::to_string(f.entries);
  j += ",\"error\":" + json_number(f.error);
  j += ",\"bits\":" + std::to_string(f.bits);
  j += ",\"bytes\":" + std::to_string(f.bytes);
  if (f.layout == Layout::blocked) {
    j += ",\"hash_functions\":" + std::to_string(f.hash_functions);
    j += ",\"buckets\":" + std::to_string(f.buckets);
    j += ",\"bucket_bytes\":" + std::to_string(f.bucket_bytes);
  } else {
    j += ",\"blocks\":" + std::to_string(f.blocks);
  }
  j += ",\"bits_set\":" + std::to_string(f.bits_set);
  j += ",\"fill\":" + json_number(f.fill);
  j += ",\"estimated_count\":" + json_number(f.estimated_count);
  j += ",\"estimated_error\":" + json_number(f.estimated_error);
  j += ",\"over_full\":";
  j += over_full(f) ? "true" : "false";
  return j + "}\n";
}

std::string info_text(const std::string &file, const Facts &f) {
  char t[1024];
  int n = 0;
  if (f.layout == Layout::blocked) {
    n = std::snprintf(
        t, sizeof t,
        "file:            %s\nlayout:          %s\nentries:         %llu\nerror:           %s\n"
        "bits:            %lld\nbytes:           %lld\nhash functions:  %d\nbuckets:         %u\n"
        "bucket bytes:    %u\nbits set:        %lld (%.3g%% full)\nestimated count: %.0f\n"
        "estimated error: %.3g (%.3g times the target)\n",
        file.c_str(), layout_name(f.layout), static_cast<unsigned long long>(f.entries),
        exact_number(f.error).c_str(), f.bits, f.bytes, f.hash_functions, f.buckets, f.bucket_bytes,
        f.bits_set, 100 * f.fill, f.estimated_count, f.estimated_error,
        f.estimated_error / f.error);
  } else {
    // Without a target (sized by block count) there is nothing to compare with.
    char against[64] = "";
    if (!std::isnan(f.error)) {
      std::snprintf(against, sizeof against, " (%.3g times the target)",
                    f.estimated_error / f.error);
    }
    n = std::snprintf(
        t, sizeof t,
        "file:            %s\nlayout:          %s\nentries:         %llu\nerror:           %s\n"
        "bits:            %lld\nbytes:           %lld\nblocks:          %u\n"
        "bits set:        %lld (%.3g%% full)\nestimated count: %.0f\n"
        "estimated error: %.3g%s\n",
        file.c_str(), layout_name(f.layout), static_cast<unsigned long long>(f.entries),
        std::isnan(f.error) ? "none (sized by its block count)" : exact_number(f.error).c_str(),
        f.bits, f.bytes, f.blocks, f.bits_set, 100 * f.fill, f.estimated_count, f.estimated_error,
        against);
  }
  std::string text(t, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (over_full(f)) {
    text +=
        "warning: the estimated error is over twice the target: the filter holds more "
        "than it was sized for; build a larger one\n";
  }
  return text;
}

}  // namespace

int info_command(const std::string &file, bool json) {
  Filter filter;
  if (load(filter, file) != 0) return 2;
  const Facts facts = filter.facts();
  Output out;
  out.print((json ? info_json(file, facts) : info_text(file, facts)).c_str());
  if (out.flush() || out.broken_pipe()) return 0;
  return fail("standard output", std::strerror(out.error()));
}

int merge_command(const std::string &out, const std::vector<std::string> &ins, bool intersect) {
  Filter result;
  if (load(result, ins.front()) != 0) return 2;
  for (std::size_t i = 1; i < ins.size(); ++i) {
    Filter next;
    if (load(next, ins[i]) != 0) return 2;
    if (next.layout() != result.layout()) {
      const std::string why = std::string("a filter of the ") + layout_name(next.layout()) +
                              " layout, not the " + layout_name(result.layout()) + " layout of " +
                              ins.front() + " (layouts cannot be mixed)";
      return fail(ins[i], why.c_str());
    }
    const int code = result.combine(next, intersect);
    if (code == BLOOM_E_MISMATCH) {
      const std::string why =
          "a filter of another shape than " + ins.front() +
          (result.layout() == Layout::blocked ? " (its bits, hash functions or buckets differ)"
                                              : " (its number of blocks differs)");
      return fail(ins[i], why.c_str());
    }
    if (code != BLOOM_OK) return fail(ins[i], bloom_strerror(code));
  }
  return save(result, out);
}

}  // namespace tarnwick_cli
