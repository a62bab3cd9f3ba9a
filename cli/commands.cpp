#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "distinct.h"
#include "file_lock.h"
#include "mapped.h"
#include "output.h"
#include "progress.h"
#include "records.h"
#include "spool.h"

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

const char *const file_changed =
    "the filter file changed while it was read (another program wrote to it in place); the "
    "answers may be wrong";

int load(Filter &filter, const std::string &path, bool mapped = false) {
  const int code = filter.load(path.c_str(), mapped);
  if (code == BLOOM_OK) return 0;
  return fail(path, code == Filter::empty ? "an empty file, not a filter" : reason(code, errno));
}

// Loads the filter of `path` for a command that only reads it, mapped
// where its layout allows.  A name that another command replaced while it
// was opened is followed (the rename is tarnwick's save, and the new file
// is as whole as the old); the watch stays on the file the filter maps.
int load_watched(Filter &filter, MappedFileWatch &watch, const std::string &path) {
  for (int attempt = 0;; ++attempt) {
    watch.watch(path);
    if (load(filter, path, true) != 0) return 2;
    if (!filter.mapped()) {
      watch.stop();
      return 0;
    }
    if (watch.same_file(path)) return 0;
    if (attempt == 3) return fail(path, file_changed);
    filter.clear();
    watch.stop();
  }
}

// Takes the lock that serializes updates of `path` (see file_lock.h): waits
// while another command updates it.
int lock(FileLock &held, const std::string &path) {
  const int error = held.acquire(path);
  if (error == 0) return 0;
  const std::string why = std::string("cannot lock it for the update: ") + std::strerror(error);
  return fail(path, why.c_str());
}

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

// Why a filter's estimated rate is over twice its target, if it is.  A
// split-block filter sized by its block count has no target (NaN) to be
// over.
enum class Overshoot { none, over_filled, even_buckets };

Overshoot overshoot(const Facts &f) {
  if (std::isnan(f.error) || f.estimated_error <= 2 * f.error) return Overshoot::none;
  // A blocked filter with an even bucket count (which only --exact's
  // formula-only sizing gives unchecked) has a rate 3.4 times its target and
  // more at any fill: the bucket is first % buckets, so the low bits of every
  // probe's start are fixed.  The fill alone predicts fill^k, the rate of
  // probes spread evenly; while that is within twice the target, the fill is
  // not what raises the rate.
  if (f.layout == Layout::blocked && f.buckets % 2 == 0 &&
      std::pow(f.fill, f.hash_functions) <= 2 * f.error) {
    return Overshoot::even_buckets;
  }
  return Overshoot::over_filled;
}

// The warning `info` shows and every command that leaves such a filter
// prints on standard error; "" when there is none.
std::string overshoot_warning(const Facts &f) {
  switch (overshoot(f)) {
    case Overshoot::none:
      return "";
    case Overshoot::even_buckets:
      return "warning: the estimated error is over twice the target, and not from over-filling: "
             "the bucket count (" +
             std::to_string(f.buckets) +
             ") is even, which crowds probes into part of each bucket; build it without "
             "--exact for a count that meets the rate\n";
    case Overshoot::over_filled:
      break;
  }
  return "warning: the estimated error is over twice the target: the filter holds more than it "
         "was sized for; build a larger one\n";
}

// Saves the filter over `path` (under the caller's lock), then tells on
// standard error when it is left over twice its target rate; the status
// stays 0, as the save itself succeeded.
int save(const Filter &filter, const std::string &path) {
  const int code = filter.save(path.c_str());
  if (code != BLOOM_OK) return fail(path, reason(code, errno));
  const std::string warning = overshoot_warning(filter.facts());
  if (!warning.empty()) std::fprintf(stderr, "tarnwick: %s: %s", path.c_str(), warning.c_str());
  return 0;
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

// A failed input is reported as "tarnwick: NAME: reason"; false for one.
bool read_ok(const std::string &name, const ReadStatus &status) {
  if (status.kind == ReadStatus::ok || status.kind == ReadStatus::stopped) return true;
  const std::string shown = name == "-" ? "standard input" : name;
  std::string why;
  if (status.kind == ReadStatus::too_long) {
    why = "record longer than 2147483647 bytes";
  } else if (status.kind == ReadStatus::copy_failed) {
    why = std::string("cannot keep its records for the second pass in a temporary file (") +
          std::strerror(status.error) +
          "); give its record count with -n to read it once, or set TMPDIR";
  } else {
    why = std::strerror(status.error);
  }
  fail(shown, why.c_str());
  return false;
}

struct Read {
  bool input_failed = false;
  bool stopped = false;  // the sink asked to stop
};

// Feeds every record of `inputs` to the sink.  A failing input is reported;
// with keep_going the others are still read (as grep does), else reading ends
// there.  A failure is kept when the sink stops the reading afterwards.
// For the split-block layouts the records come hashed (Batch::hashes): a
// growing filter's slices all take the one hash.
Read read_inputs(const std::vector<std::string> &inputs, const ReadOptions &options,
                 Progress &progress, const RecordReader::Sink &sink, bool keep_going, Layout layout,
                 std::uint64_t *records = nullptr) {
  RecordReader reader(options.null_terminated ? '\0' : '\n', &progress);
  if (layout != Layout::blocked) reader.hash_records();
  Read result;
  for (const std::string &name : inputs) {
    const ReadStatus status = reader.read_input(name.c_str(), sink);
    if (status.kind == ReadStatus::stopped) {
      result.stopped = true;
      break;
    }
    if (!read_ok(name, status)) {
      result.input_failed = true;
      if (!keep_going) break;
    }
  }
  if (records != nullptr) *records = reader.records();
  progress.finish();
  return result;
}

// Adds one batch, counting the records present before; false (the reading
// stops) after reporting that a growing filter could not make its next
// slice.
bool add_batch(Filter &filter, const Batch &batch, std::uint64_t *ones, bool *grown) {
  const int present = filter.add(batch);
  if (present >= 0) {
    *ones += static_cast<std::uint64_t>(present);
    return true;
  }
  std::fputs("tarnwick: out of memory for the growing filter's next slice\n", stderr);
  *grown = false;
  return false;
}

// Adds the inputs' records; false after reporting a failed input.
bool add_inputs(Filter &filter, const std::vector<std::string> &inputs, const ReadOptions &read,
                std::uint64_t *records, std::uint64_t *present) {
  Progress progress(!read.quiet, input_size(inputs));
  std::uint64_t ones = 0;
  bool grown = true;
  filter.set_threads(read.threads);
  const Read got = read_inputs(
      inputs, read, progress,
      [&](const Batch &batch) { return add_batch(filter, batch, &ones, &grown); }, false,
      filter.layout(), records);
  ones += static_cast<std::uint64_t>(filter.flush());
  *present = ones;
  return !got.input_failed && grown;
}

void report_added(const std::string &file, std::uint64_t records, std::uint64_t present) {
  std::fprintf(stderr, "tarnwick: %s: %llu %s read, %llu new\n", file.c_str(),
               static_cast<unsigned long long>(records), records == 1 ? "record" : "records",
               static_cast<unsigned long long>(records - present));
}

int create_filter(Filter &filter, const std::string &file, const Sizing &sizing) {
  const Filter::Created created = filter.create(sizing);
  if (created == Filter::Created::ok) return 0;
  const auto entries = static_cast<unsigned long long>(sizing.entries);
  const std::string rate = exact_number(sizing.error);
  char why[300];
  switch (created) {
    case Filter::Created::unreachable:
      std::snprintf(why, sizeof why,
                    "no filter with %u-byte buckets reaches a rate of %s for %llu entries "
                    "(larger buckets reach lower rates; --exact sizes by the formula alone)",
                    sizing.bucket_bytes, rate.c_str(), entries);
      break;
    case Filter::Created::too_small:
      std::snprintf(why, sizeof why,
                    "a rate of %s for %llu entries needs less than one bit: ask a lower rate "
                    "(or more entries)",
                    rate.c_str(), entries);
      break;
    case Filter::Created::no_memory:
      std::snprintf(why, sizeof why, "out of memory for a filter of %llu entries at a rate of %s",
                    entries, rate.c_str());
      break;
    default:
      if (sizing.layout == Layout::growing) {
        std::snprintf(why, sizeof why,
                      "a growing filter's first slice holds at most 2147483647 blocks (64 GiB), "
                      "too few for %llu entries at a quarter of a rate of %s; start it smaller",
                      entries, rate.c_str());
      } else if (sizing.layout == Layout::split_block) {
        std::snprintf(why, sizeof why,
                      "a split-block filter holds at most 2147483647 blocks (64 GiB), too few "
                      "for %llu entries at a rate of %s",
                      entries, rate.c_str());
      } else if (sizing.entries > INT_MAX) {
        std::snprintf(why, sizeof why,
                      "the blocked layout sizes for at most 2147483647 entries, not %llu; "
                      "--layout sbbf takes more",
                      entries);
      } else {
        std::snprintf(why, sizeof why,
                      "a blocked filter holds at most 2147483647 bits (256 MiB), too few for "
                      "%llu entries at a rate of %s; --layout sbbf makes larger ones",
                      entries, rate.c_str());
      }
      break;
  }
  return fail(file, why);
}

// How the adding pass reads an input again that the counting pass read.
struct Replay {
  enum Kind { reopen, rewind, spooled } kind = reopen;
  off_t offset = 0;          // rewind: standard input's; spooled: the start in the spool
  std::uint64_t length = 0;  // spooled
};

// The counting pass of `build`: the distinct records of the inputs, each
// input read once.  A regular file is read again by the adding pass; any
// other input's bytes are kept in the spool as they are read.
bool count_inputs(const std::vector<std::string> &names, const ReadOptions &read, Spool &spool,
                  std::vector<Replay> &replays, std::uint64_t *records, double *distinct) {
  Progress progress(!read.quiet, input_size(names));
  RecordReader reader(read.null_terminated ? '\0' : '\n', &progress);
  auto counter = std::make_unique<DistinctCounter>();
  const RecordReader::Sink sink = [&](const Batch &batch) {
    for (int i = 0; i < batch.count; ++i) {
      counter->add(batch.records[i], static_cast<std::size_t>(batch.lengths[i]));
    }
    return true;
  };
  const RecordReader::Copy copy = [&](const unsigned char *bytes, std::size_t length) {
    return spool.append(bytes, length);
  };
  for (const std::string &name : names) {
    const bool standard_input = name == "-";
    const int fd = standard_input ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_ok(name, ReadStatus{ReadStatus::io, errno});
    struct stat st {};
    Replay replay;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      replay.kind = standard_input ? Replay::rewind : Replay::reopen;
      replay.offset = standard_input ? lseek(fd, 0, SEEK_CUR) : 0;
    }
    if (replay.offset < 0 || !S_ISREG(st.st_mode)) {
      replay.kind = Replay::spooled;
      replay.offset = static_cast<off_t>(spool.size());
    }
    const ReadStatus status = reader.read_descriptor(
        fd, sink, UINT64_MAX, replay.kind == Replay::spooled ? &copy : nullptr);
    if (!standard_input) close(fd);
    if (!read_ok(name, status)) return false;
    replay.length = spool.size() - static_cast<std::uint64_t>(replay.offset);
    replays.push_back(replay);
  }
  progress.finish();
  *records = reader.records();
  *distinct = counter->estimate();
  return true;
}

// The adding pass of `build` after count_inputs.
bool add_counted(Filter &filter, const std::vector<std::string> &names,
                 const std::vector<Replay> &replays, const Spool &spool, const ReadOptions &read,
                 std::uint64_t *records, std::uint64_t *present) {
  Progress progress(!read.quiet, input_size(names));
  RecordReader reader(read.null_terminated ? '\0' : '\n', &progress);
  if (filter.layout() != Layout::blocked) reader.hash_records();
  std::uint64_t ones = 0;
  bool grown = true;
  filter.set_threads(read.threads);
  const RecordReader::Sink sink = [&](const Batch &batch) {
    return add_batch(filter, batch, &ones, &grown);
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Replay &replay = replays[i];
    ReadStatus status;
    // An input that gave no bytes has nothing kept to read again (the spool
    // may not even exist).
    if (replay.kind == Replay::spooled && replay.length == 0) continue;
    if (replay.kind == Replay::reopen) {
      status = reader.read_input(names[i].c_str(), sink);
    } else {
      const int fd = replay.kind == Replay::rewind ? STDIN_FILENO : spool.fd();
      status = lseek(fd, replay.offset, SEEK_SET) < 0
                   ? ReadStatus{ReadStatus::io, errno}
                   : reader.read_descriptor(
                         fd, sink, replay.kind == Replay::spooled ? replay.length : UINT64_MAX);
    }
    if (!read_ok(names[i], status)) return false;
    if (!grown) return false;
  }
  progress.finish();
  *records = reader.records();
  *present = ones + static_cast<std::uint64_t>(filter.flush());
  return true;
}

}  // namespace

int create_command(const std::string &file, const Sizing &sizing) {
  Filter filter;
  if (create_filter(filter, file, sizing) != 0) return 2;
  FileLock held;
  if (lock(held, file) != 0) return 2;
  return save(filter, file);
}

int add_command(const std::string &file, const std::vector<std::string> &inputs,
                const ReadOptions &read) {
  FileLock held;
  if (lock(held, file) != 0) return 2;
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
  Filter filter;
  std::uint64_t records = 0;
  std::uint64_t present = 0;
  if (entries_given) {
    if (create_filter(filter, file, sizing) != 0) return 2;
    if (!add_inputs(filter, names, read, &records, &present)) return 2;
  } else {
    Spool spool;
    std::vector<Replay> replays;
    double distinct = 0;
    if (!count_inputs(names, read, spool, replays, &records, &distinct)) return 2;
    // Two standard errors over the estimate, so that the filter is rarely
    // sized under its contents; never more than the records read, and an
    // empty input still gets a filter, of the smallest size.
    const auto margin = static_cast<std::uint64_t>(std::ceil(distinct * 1.016));
    sizing.entries = std::max<std::uint64_t>(1, std::min(records, margin));
    if (create_filter(filter, file, sizing) != 0) return 2;
    if (!add_counted(filter, names, replays, spool, read, &records, &present)) return 2;
  }
  FileLock held;
  if (lock(held, file) != 0 || save(filter, file) != 0) return 2;
  if (read.verbose) report_added(file, records, present);
  return 0;
}

namespace {

// Writes the records of the batch whose result is 1 (0 with invert), each
// with its terminator, and returns how many.  Records next to each other in
// the input are separated by exactly their terminator, so a run of selected
// neighbours is written as one range of the input's bytes: half the copies
// when half the stream is selected.
std::uint64_t write_selected(Output &out, const Batch &batch, const int *results, bool invert,
                             char terminator) {
  std::uint64_t selected = 0;
  const auto bytes = [&](int i) { return static_cast<const char *>(batch.records[i]); };
  for (int i = 0; i < batch.count;) {
    if ((results[i] == 1) == invert) {
      ++i;
      continue;
    }
    const char *start = bytes(i);
    const char *end = start + batch.lengths[i];
    for (++i; i < batch.count && (results[i] == 1) != invert && bytes(i) == end + 1; ++i) {
      end = bytes(i) + batch.lengths[i];
      ++selected;
    }
    ++selected;
    out.write(start, static_cast<std::size_t>(end - start));
    out.put(terminator);
  }
  return selected;
}

}  // namespace

int query_command(const std::string &file, const std::vector<std::string> &inputs,
                  const ReadOptions &read, bool invert, bool count_only) {
  Filter filter;
  MappedFileWatch watch;
  if (load_watched(filter, watch, file) != 0) return 2;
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
        selected += write_selected(out, batch, results.data(), invert, terminator);
        if (batch.input_paused) out.push();
        return !out.failed();
      },
      true, filter.layout());
  if (count_only) {
    char line[32];
    std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(selected));
    out.print(line);
  }
  const bool flushed = out.flush();
  if (watch.changed()) return fail(file, file_changed);
  if (!flushed) {
    // The reader of a pipe left (| head): end quietly, as other filters do,
    // but a missing input reported before still makes the status 2.
    if (out.broken_pipe()) return got.input_failed ? 2 : 0;
    return fail("standard output", std::strerror(out.error()));
  }
  if (got.input_failed) return 2;
  return selected > 0 ? 0 : 1;
}

namespace {

std::string json_number(double value) {
  return std::isfinite(value) ? exact_number(value) : "null";
}

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong form, no surrogate, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence(const std::string &text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80;   // the second byte's range, narrowed where the
  unsigned char high = 0xbf;  // lead alone would allow an invalid code point
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// A JSON string of `text`: well-formed UTF-8 kept as it is, each byte that
// is not part of one (a file name in Latin-1, say) replaced by U+FFFD, so
// the object is always valid JSON; control characters escaped.
std::string json_string(const std::string &text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t length = utf8_sequence(text, i);
    if (length == 0) {
      quoted += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted.append(text, i, length);
    }
    i += length;
  }
  return quoted + "\"";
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
  if (f.layout == Layout::growing) {
    j += ",\"growth\":" + std::to_string(f.growth);
    j += ",\"slices\":" + std::to_string(f.slices);
    j += ",\"count\":" + std::to_string(f.count);
  }
  j += ",\"bits_set\":" + std::to_string(f.bits_set);
  j += ",\"fill\":" + json_number(f.fill);
  j += ",\"estimated_count\":" + json_number(f.estimated_count);
  j += ",\"estimated_error\":" + json_number(f.estimated_error);
  const Overshoot over = overshoot(f);
  j += ",\"over_full\":";
  j += over != Overshoot::none ? "true" : "false";
  j += ",\"warning\":";
  j += over == Overshoot::none          ? "null"
       : over == Overshoot::over_filled ? "\"over-filled\""
                                        : "\"even-buckets\"";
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
  } else if (f.layout == Layout::growing) {
    n = std::snprintf(
        t, sizeof t,
        "file:            %s\nlayout:          %s\nentries:         %llu (the first slice's; it "
        "grows)\nerror:           %s (at most, at any size)\ngrowth:          %u\n"
        "slices:          %u\ncount:           %llu\nbits:            %lld\nbytes:           %lld\n"
        "blocks:          %u\nbits set:        %lld (%.3g%% full)\nestimated count: %.0f\n"
        "estimated error: %.3g (%.3g times the target)\n",
        file.c_str(), layout_name(f.layout), static_cast<unsigned long long>(f.entries),
        exact_number(f.error).c_str(), f.growth, f.slices, static_cast<unsigned long long>(f.count),
        f.bits, f.bytes, f.blocks, f.bits_set, 100 * f.fill, f.estimated_count, f.estimated_error,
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
  return std::string(t, n > 0 ? static_cast<std::size_t>(n) : 0) + overshoot_warning(f);
}

}  // namespace

int info_command(const std::string &file, bool json) {
  Filter filter;
  MappedFileWatch watch;
  if (load_watched(filter, watch, file) != 0) return 2;
  const Facts facts = filter.facts();
  if (watch.changed()) return fail(file, file_changed);
  Output out;
  out.print((json ? info_json(file, facts) : info_text(file, facts)).c_str());
  if (out.flush() || out.broken_pipe()) return 0;
  return fail("standard output", std::strerror(out.error()));
}

int merge_command(const std::string &out, const std::vector<std::string> &ins, bool intersect) {
  // OUT may be one of the inputs: it is locked before any input is read.
  FileLock held;
  if (lock(held, out) != 0) return 2;
  Filter result;
  if (load(result, ins.front()) != 0) return 2;
  if (result.layout() == Layout::growing) {
    return fail(ins.front(),
                "a growing filter cannot be merged: the union of two full slices holds twice "
                "what they were sized for; add the other filter's records to it instead");
  }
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
