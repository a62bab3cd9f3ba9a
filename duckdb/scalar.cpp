// tarnwick_contains(filter, value), tarnwick_merge(a, b), tarnwick_info(filter).
//
// The stable C API has no bind step for scalar functions, so nothing is known
// about the filter argument before the rows arrive.  A constant filter is
// recognised from the rows instead: a constant argument reaches the function
// as the same string in every row (the same pointer and length), and a blob
// equal to the last one has its length and 64-byte header, checksum included,
// equal too.  Either way it is decoded once, and the rows that share it are
// probed with one batch call.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "functions.h"

namespace tarnwick_duckdb {

namespace {

// Made by the register functions, one per overload, and read back by the function bodies as extra
// info. The overloads hold the same cache through a shared_ptr, so it lives as long as the last of
// them.
struct ScalarInfo {
  std::shared_ptr<FilterCache> cache;
  bool path = false;  // the filter argument is a file name, not the bytes
  bool any = false;   // the value's type is read from its vector (DECIMAL, refusals)
  // Used as it stands only when any is false; value_kind() otherwise replaces it with the kind it
  // reads from the vector.
  KeyKind kind = KeyKind::bytes;
};

void delete_info(void *info) { delete static_cast<ScalarInfo *>(info); }

// Whether two rows hold the same string: inline ones by their bytes, others
// by their pointer (a constant argument's rows all point at one copy).
bool same_string(const duckdb_string_t &a, const duckdb_string_t &b) {
  if (a.value.inlined.length != b.value.inlined.length) return false;
  // Up to 12 bytes sit inside the string itself. All 12 are compared, so a 5-byte name also has
  // the 7 bytes behind it compared; a difference there only sends get() on to matches(), which
  // goes by content.
  if (a.value.inlined.length <= 12) {
    return std::memcmp(a.value.inlined.inlined, b.value.inlined.inlined, 12) == 0;
  }
  return a.value.pointer.ptr == b.value.pointer.ptr;
}

void set_null(duckdb_vector vector, std::size_t row) {
  // DuckDB may keep no validity mask while every row is valid, so the mask has to be made before
  // its pointer is fetched.
  duckdb_vector_ensure_validity_writable(vector);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// The filter a row names, remembered so that the next row naming the same
// one costs a comparison: for a BLOB its length and header, for a path its
// text (the file is looked at again, by the cache, in each new vector).
class Resolver {
 public:
  Resolver(const ScalarInfo &info, const char *function) : info_(info), function_(function) {}

  // The row's filter, or nullptr with the SQL error text in error().
  const Filter *get(const duckdb_string_t &s) {
    const char *data = string_data(s);
    const std::size_t size = s.value.inlined.length;
    // The test of filter_ matters on the first row: last_ starts zeroed, which looks like an
    // inline string of length 0 and would equal an empty argument. It also makes a row after a
    // failed lookup try again.
    if (filter_ && same_string(s, last_)) return filter_.get();
    // Catches equal content at another address, as when a column repeats one filter. Storing the
    // new string in last_ lets the rows that share this copy pass the cheaper test above.
    if (filter_ && size == size_ && matches(data, size)) {
      last_ = s;
      return filter_.get();
    }
    int code = BLOOM_OK;
    if (info_.path) {
      // A DuckDB string carries a length and no promise of a closing zero, so the name is copied
      // before c_str() is used on it.
      name_.assign(data, size);
      // Cleared so that the error text cannot pick up a value left by some earlier call.
      errno = 0;
      filter_ = info_.cache->from_path(name_, &code);
      if (!filter_) error_ = filter_error(function_, name_.c_str(), code, errno);
    } else {
      filter_ = info_.cache->from_blob(data, size, &code);
      if (!filter_) error_ = filter_error(function_, "the filter BLOB", code, 0);
      // Kept only for a filter that decoded, since matches() is asked only while filter_ is set.
      if (filter_) header_.assign(data, size < kHeaderBytes ? size : kHeaderBytes);
    }
    last_ = s;
    size_ = size;
    return filter_.get();
  }
  const std::string &error() const { return error_; }

 private:
  // The caller has already found size equal to size_. For a blob of at least kHeaderBytes, header_
  // therefore holds that many bytes and the comparison stays inside both buffers; a shorter blob
  // never matches.
  bool matches(const char *data, std::size_t size) const {
    if (info_.path) return name_.size() == size && std::memcmp(name_.data(), data, size) == 0;
    return size >= kHeaderBytes && std::memcmp(header_.data(), data, kHeaderBytes) == 0;
  }

  // A reference, so the ScalarInfo must outlive the resolver. Both bodies create the resolver on
  // the stack for one call.
  const ScalarInfo &info_;
  const char *function_;
  // Shared ownership keeps the pointer that get() returned usable until the next get() replaces
  // it, whatever the cache does meanwhile.
  std::shared_ptr<const Filter> filter_;
  // For a long string this is DuckDB's pointer, not a copy of the bytes, so it means something
  // only while the input chunk is alive.
  duckdb_string_t last_{};
  std::size_t size_ = 0;
  std::string name_;
  std::string header_;
  std::string error_;
};

// The value's key kind: fixed by the overload, or read from the vector's type
// by the ANY overload, which refuses a type with no Parquet counterpart.
bool value_kind(duckdb_function_info info, const ScalarInfo &fn, duckdb_vector values,
                const char *function, KeyKind &kind) {
  // On false the SQL error is already set, and the caller has only to return.
  kind = fn.kind;
  if (!fn.any) return true;
  const Type type(duckdb_vector_get_column_type(values));
  const char *refused = nullptr;
  if (key_kind(type.get(), kind, refused)) return true;
  const std::string text = std::string(function) + ": " + refusal(refused);
  duckdb_scalar_function_set_error(info, text.c_str());
  return false;
}

struct ContainsScratch {
  KeyBatch keys;
  std::vector<int> results;
};

// Works in runs of neighbouring rows that name the same filter. With filters A, A, NULL, A, rows 0
// and 1 are probed together, row 2 becomes NULL, and row 3 is a new run that the resolver answers
// from memory.
void contains(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto &fn = *static_cast<const ScalarInfo *>(duckdb_scalar_function_get_extra_info(info));
  const std::size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector filters = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector values = duckdb_data_chunk_get_vector(input, 1);
  KeyKind kind{};
  if (!value_kind(info, fn, values, "tarnwick_contains", kind)) return;

  // One per thread, because DuckDB may run the function on several threads at once; keeping it
  // between calls lets later chunks reuse the results buffer.
  thread_local ContainsScratch scratch;
  // The keys depend on the values alone, so the whole chunk is encoded once, however many filters
  // its rows name.
  scratch.keys.encode(kind, values, rows);
  scratch.results.resize(rows);
  const auto *names = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(filters));
  const std::uint64_t *filter_valid = duckdb_vector_get_validity(filters);
  const std::uint64_t *value_valid = duckdb_vector_get_validity(values);
  auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
  Resolver resolver(fn, "tarnwick_contains");

  std::size_t i = 0;
  while (i < rows) {
    if (!row_valid(filter_valid, i)) {
      set_null(output, i++);
      continue;
    }
    const Filter *filter = resolver.get(names[i]);
    if (filter == nullptr) {
      duckdb_scalar_function_set_error(info, resolver.error().c_str());
      return;
    }
    // Starting one past i means that each run has at least one row, so the outer loop always moves
    // on.
    std::size_t end = i + 1;
    while (end < rows && row_valid(filter_valid, end) && same_string(names[end], names[i])) ++end;
    // Takes the half-open range from i to end. Results are indexed by row in the chunk, not by
    // place in the run, as the loop below reads them.
    if (!filter->check(scratch.keys, i, end, scratch.results.data())) {
      duckdb_scalar_function_set_error(
          info, "tarnwick_contains: a blocked filter takes keys of at most 2147483647 bytes");
      return;
    }
    for (; i < end; ++i) {
      out[i] = scratch.results[i] == 1;
      // A NULL value is probed with its run rather than splitting it; its answer is then hidden by
      // marking the row NULL.
      if (!row_valid(value_valid, i)) set_null(output, i);
    }
  }
}

// tarnwick_merge(a, b): the union of two filters of one layout and size.
void merge(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const std::size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector a = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector b = duckdb_data_chunk_get_vector(input, 1);
  const auto *as = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(a));
  const auto *bs = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(b));
  const std::uint64_t *a_valid = duckdb_vector_get_validity(a);
  const std::uint64_t *b_valid = duckdb_vector_get_validity(b);
  FileBytes bytes;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!row_valid(a_valid, i) || !row_valid(b_valid, i)) {
      set_null(output, i);
      continue;
    }
    // Both filters are decoded afresh for each row, without the cache: merge() changes the left
    // one, while the cache hands out shared const filters.
    Filter left;
    Filter right;
    int code = left.deserialize(string_data(as[i]), as[i].value.inlined.length);
    // Set ahead of each step, so that when code turns bad it names the argument or step that
    // failed. Every later step is skipped once code is not BLOOM_OK.
    const char *which = "the first filter";
    if (code == BLOOM_OK) {
      which = "the second filter";
      code = right.deserialize(string_data(bs[i]), bs[i].value.inlined.length);
    }
    if (code == BLOOM_OK) {
      which = "the filters";
      code = left.merge(right);
      if (code == BLOOM_E_ARGUMENT) which = "growing filters cannot be merged";
    }
    if (code == BLOOM_OK) code = left.serialize(bytes);
    if (code != BLOOM_OK) {
      duckdb_scalar_function_set_error(info,
                                       filter_error("tarnwick_merge", which, code, 0).c_str());
      return;
    }
    duckdb_vector_assign_string_element_len(output, i, reinterpret_cast<const char *>(bytes.data()),
                                            bytes.size());
  }
}

// The STRUCT tarnwick_info() returns, in field order.
enum InfoField { kLayout, kBytes, kBlocks, kEntries, kError, kCount, kRate, kFields };
const char *const kInfoNames[kFields] = {"layout", "bytes",           "blocks",        "entries",
                                         "error",  "estimated_count", "estimated_rate"};

// The members follow the order of InfoField, and describe() fills them by position, so a change to
// one order must be made in all. The layout text is a string literal and needs no release.
struct InfoRow {
  const char *layout;
  std::int64_t bytes, blocks, entries;
  double error, count, rate;
};

InfoRow describe(const Filter &f) {
  if (f.split() != nullptr) {
    const sbbf *s = f.split();
    // The block count is widened before it is multiplied: 134217728 blocks of 32 bytes make
    // 4294967296, which does not fit in 32 bits.
    return {"sbbf",
            static_cast<std::int64_t>(sbbf_blocks(s)) * 32,
            sbbf_blocks(s),
            static_cast<std::int64_t>(sbbf_entries(s)),
            sbbf_error(s),
            sbbf_estimate_count(s),
            sbbf_estimate_fpr(s)};
  }
  if (f.growing() != nullptr) {
    const sbbf_grow *g = f.growing();
    // Summed over all slices: slices of 8, 16 and 32 blocks give 56. The entries reported further
    // down are sbbf_grow_initial(), not a sum.
    std::int64_t blocks = 0;
    for (std::uint32_t i = 0; i < sbbf_grow_slices(g); ++i)
      blocks += sbbf_blocks(sbbf_grow_slice(g, i));
    return {"grow",
            static_cast<std::int64_t>(sbbf_grow_bytes(g)),
            blocks,
            static_cast<std::int64_t>(sbbf_grow_initial(g)),
            sbbf_grow_error(g),
            sbbf_grow_estimate_count(g),
            sbbf_grow_estimate_fpr(g)};
  }
  // Reached only when split() and growing() are both null; blocked() must then be non-null, as its
  // fields are read directly.
  const bloom *b = f.blocked();
  return {"blocked",
          b->bytes,
          b->buckets,
          b->entries,
          b->error,
          bloom_estimate_count(b),
          bloom_estimate_fpr(b)};
}

void info_function(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const auto &fn = *static_cast<const ScalarInfo *>(duckdb_scalar_function_get_extra_info(info));
  const std::size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector filters = duckdb_data_chunk_get_vector(input, 0);
  const auto *names = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(filters));
  const std::uint64_t *valid = duckdb_vector_get_validity(filters);
  duckdb_vector child[kFields];
  for (int f = 0; f < kFields; ++f)
    child[f] = duckdb_struct_vector_get_child(output, static_cast<idx_t>(f));
  Resolver resolver(fn, "tarnwick_info");
  for (std::size_t i = 0; i < rows; ++i) {
    if (!row_valid(valid, i)) {
      set_null(output, i);
      // Each child of a STRUCT vector has its own validity mask, so marking the parent row alone
      // would leave its fields looking valid.
      for (duckdb_vector c : child) set_null(c, i);
      continue;
    }
    const Filter *filter = resolver.get(names[i]);
    if (filter == nullptr) {
      duckdb_scalar_function_set_error(info, resolver.error().c_str());
      return;
    }
    // Worked out again for every row, even when the resolver returned the same filter as for the
    // row before.
    const InfoRow row = describe(*filter);
    duckdb_vector_assign_string_element(child[kLayout], i, row.layout);
    static_cast<std::int64_t *>(duckdb_vector_get_data(child[kBytes]))[i] = row.bytes;
    static_cast<std::int64_t *>(duckdb_vector_get_data(child[kBlocks]))[i] = row.blocks;
    static_cast<std::int64_t *>(duckdb_vector_get_data(child[kEntries]))[i] = row.entries;
    static_cast<double *>(duckdb_vector_get_data(child[kError]))[i] = row.error;
    static_cast<double *>(duckdb_vector_get_data(child[kCount]))[i] = row.count;
    static_cast<double *>(duckdb_vector_get_data(child[kRate]))[i] = row.rate;
  }
}

// Ownership of info passes to the function, and delete_info frees it, so the caller must not. The
// logical types stay the caller's, and the returned handle has to be destroyed by the caller or
// handed to add().
duckdb_scalar_function make_scalar(const char *name, duckdb_scalar_function_t body,
                                   const std::vector<duckdb_logical_type> &params,
                                   duckdb_logical_type result, ScalarInfo *info) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, name);
  for (duckdb_logical_type p : params) duckdb_scalar_function_add_parameter(f, p);
  duckdb_scalar_function_set_return_type(f, result);
  duckdb_scalar_function_set_function(f, body);
  if (info != nullptr) duckdb_scalar_function_set_extra_info(f, info, delete_info);
  return f;
}

// Adds the function to the set (which takes a copy) and releases it.
bool add(duckdb_scalar_function_set set, duckdb_scalar_function f) {
  const bool ok = duckdb_add_scalar_function_to_set(set, f) == DuckDBSuccess;
  // Done whether or not the set accepted it. The handle came by value, so the caller's copy is
  // dead after this call.
  duckdb_destroy_scalar_function(&f);
  return ok;
}

bool register_contains(duckdb_connection connection, const std::shared_ptr<FilterCache> &cache) {
  duckdb_scalar_function_set set = duckdb_create_scalar_function_set("tarnwick_contains");
  const Type boolean(DUCKDB_TYPE_BOOLEAN);
  bool ok = true;
  for (const bool path : {false, true}) {
    const Type filter(path ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BLOB);
    // Goes one step past the table for the ANY overload. With 10 key types there would be 11
    // overloads per filter type, 22 in all.
    for (std::size_t t = 0; t <= kKeyTypeCount; ++t) {
      const bool any = t == kKeyTypeCount;
      const Type value(any ? DUCKDB_TYPE_ANY : kKeyTypes[t].type);
      auto *info = new ScalarInfo{cache, path, any, any ? KeyKind::bytes : kKeyTypes[t].kind};
      // The call stands before ok so that it runs even after an earlier failure; skipped, it would
      // leave the info just allocated with no owner.
      ok = add(set, make_scalar("tarnwick_contains", contains, {filter.get(), value.get()},
                                boolean.get(), info)) &&
           ok;
    }
  }
  // Registration is tried even when an overload was refused, and the set is destroyed on both
  // outcomes; ok still reports the earlier failure.
  ok = duckdb_register_scalar_function_set(connection, set) == DuckDBSuccess && ok;
  duckdb_destroy_scalar_function_set(&set);
  return ok;
}

bool register_info(duckdb_connection connection, const std::shared_ptr<FilterCache> &cache) {
  const Type varchar(DUCKDB_TYPE_VARCHAR);
  const Type bigint(DUCKDB_TYPE_BIGINT);
  const Type dbl(DUCKDB_TYPE_DOUBLE);
  // One type per InfoField, in that order. info_function() writes the children as raw int64 or
  // double arrays, so a type changed here must change there too.
  duckdb_logical_type members[kFields] = {varchar.get(), bigint.get(), bigint.get(), bigint.get(),
                                          dbl.get(),     dbl.get(),    dbl.get()};
  const char *names[kFields];
  // The names are copied because the C API takes a pointer to non-const elements, which kInfoNames
  // does not convert to.
  for (int f = 0; f < kFields; ++f) names[f] = kInfoNames[f];
  const Type result(duckdb_create_struct_type(members, names, kFields));
  duckdb_scalar_function_set set = duckdb_create_scalar_function_set("tarnwick_info");
  bool ok = true;
  for (const bool path : {false, true}) {
    const Type filter(path ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BLOB);
    // There is no value argument here, so any and kind are never read; info_function() uses only
    // the cache and path.
    auto *info = new ScalarInfo{cache, path, false, KeyKind::bytes};
    ok =
        add(set, make_scalar("tarnwick_info", info_function, {filter.get()}, result.get(), info)) &&
        ok;
  }
  ok = duckdb_register_scalar_function_set(connection, set) == DuckDBSuccess && ok;
  duckdb_destroy_scalar_function_set(&set);
  return ok;
}

bool register_merge(duckdb_connection connection) {
  const Type blob(DUCKDB_TYPE_BLOB);
  // A single signature needs no function set, and merge() never asks for extra info, so none is
  // attached.
  duckdb_scalar_function f =
      make_scalar("tarnwick_merge", merge, {blob.get(), blob.get()}, blob.get(), nullptr);
  const bool ok = duckdb_register_scalar_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_scalar_function(&f);
  return ok;
}

}  // namespace

bool register_scalars(duckdb_connection connection, const std::shared_ptr<FilterCache> &cache) {
  // Stops at the first failure; functions registered before it are not withdrawn here.
  return register_contains(connection, cache) && register_info(connection, cache) &&
         register_merge(connection);
}

}  // namespace tarnwick_duckdb
