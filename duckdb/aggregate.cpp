// tarnwick_agg(value, capacity[, error]) and tarnwick_union(filter).
//
// Each thread fills a filter of its own for its share of the rows; DuckDB
// then combines the partial states, here with the exact union (a bit is set
// in the union exactly when an element of either part set it), so the
// result's bytes are those of one filter built from every value, whatever
// the number of threads or the order of the rows.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "functions.h"

namespace tarnwick_duckdb {

namespace {

// Supplies the callbacks behind two DuckDB aggregates, one building a filter from column values
// and the other merging serialized filters, and registers both on a connection. For a group,
// DuckDB sizes and initialises a state, feeds it chunks of rows through update, joins partial
// states through combine, writes a BLOB in finalize and releases the state in destroy. Both kinds
// of state hold a filter pointer that stays null until a row supplies one, and a null pointer
// finalizes to SQL NULL. A callback that fails sets an error on the function info and returns
// early; whatever the state owns by then is left for destroy.
constexpr double kDefaultError = 0.01;

// Describes one registered overload, so that the same callbacks serve them all. With `any` set,
// `kind` is only a starting value and agg_update works out the real one from each chunk's column
// type; `has_error` says whether a third argument column exists.
struct AggInfo {
  bool any = false;
  bool has_error = false;
  KeyKind kind = KeyKind::bytes;
};

void delete_agg_info(void *info) { delete static_cast<AggInfo *>(info); }

// The state DuckDB keeps per group: plain memory, zeroed by init.
struct AggState {
  // Owned by the state: created in size_state, freed in agg_destroy. `capacity` and `error` mean
  // something only while this is not null.
  sbbf *filter;
  std::uint64_t capacity;
  double error;
};

// The handle itself is the address of the agg_size() bytes DuckDB set aside, so it is cast
// directly, with no inner pointer to follow.
AggState &agg_state(duckdb_aggregate_state state) { return *reinterpret_cast<AggState *>(state); }

idx_t agg_size(duckdb_function_info /*info*/) { return sizeof(AggState); }

void agg_init(duckdb_function_info /*info*/, duckdb_aggregate_state state) {
  std::memset(static_cast<void *>(state), 0, sizeof(AggState));
}

// Finalize only reads the states, so this is the one place where their filters are freed.
void agg_destroy(duckdb_aggregate_state *states, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    sbbf_free(agg_state(states[i]).filter);
    agg_state(states[i]).filter = nullptr;
  }
}

void agg_error(duckdb_function_info info, const std::string &text) {
  duckdb_aggregate_function_set_error(info, ("tarnwick_agg: " + text).c_str());
}

// Gives the state its filter on the group's first row; every later row must
// ask for the same sizing, or the group's filters could not be combined.
bool size_state(duckdb_function_info info, AggState &state, std::int64_t capacity, double error) {
  // A state that already has a filter is only compared, never resized. Exact comparison of the
  // doubles is enough, since both sides are unmodified copies of argument values.
  if (state.filter != nullptr) {
    if (state.capacity == static_cast<std::uint64_t>(capacity) && state.error == error) return true;
    agg_error(info, "the capacity and error must be the same in every row of a group");
    return false;
  }
  // Must come before the cast to unsigned, which would turn -1 into 18446744073709551615.
  if (capacity <= 0) {
    agg_error(info, "the capacity must be at least 1, not " + std::to_string(capacity));
    return false;
  }
  const int code = sbbf_init(&state.filter, static_cast<std::uint64_t>(capacity), error);
  if (code != BLOOM_OK) {
    char text[160];
    // 17 significant digits identify a double exactly, so the message shows the very value that
    // was refused.
    std::snprintf(text, sizeof text, "capacity %lld and error %.17g: %s",
                  static_cast<long long>(capacity), error, bloom_strerror(code));
    agg_error(info, text);
    return false;
  }
  // Recorded only once the filter exists; later rows and agg_combine compare against these values.
  state.capacity = static_cast<std::uint64_t>(capacity);
  state.error = error;
  return true;
}

void add_run(sbbf *filter, const KeyBatch &keys, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  // A nonzero width means keys of equal size packed end to end: with width 8 and begin 3, the run
  // starts at byte 24. Otherwise each row has its own pointer and length.
  if (keys.width != 0) {
    sbbf_add_fixed(filter, keys.fixed + begin * keys.width, keys.width, end - begin, nullptr);
  } else {
    sbbf_add_batch(filter, keys.data.data() + begin, keys.lens.data() + begin, end - begin,
                   nullptr);
  }
}

// The rows of [begin, end) whose value is not NULL, in runs.
void add_valid(sbbf *filter, const KeyBatch &keys, const std::uint64_t *valid, std::size_t begin,
               std::size_t end) {
  // DuckDB returns a null validity mask when no row of the vector is NULL, so the whole range is
  // one run.
  if (valid == nullptr) {
    add_run(filter, keys, begin, end);
    return;
  }
  // For validity 1 1 0 1 0 the runs are [0,2) and [3,4); the last pass skips row 4 and ends with
  // the empty run [5,5), which add_run ignores.
  std::size_t i = begin;
  while (i < end) {
    while (i < end && !row_valid(valid, i)) ++i;
    std::size_t j = i;
    while (j < end && row_valid(valid, j)) ++j;
    add_run(filter, keys, i, j);
    i = j;
  }
}

void agg_update(duckdb_function_info info, duckdb_data_chunk input,
                duckdb_aggregate_state *states) {
  const auto &fn = *static_cast<const AggInfo *>(duckdb_aggregate_function_get_extra_info(info));
  const std::size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector values = duckdb_data_chunk_get_vector(input, 0);
  duckdb_vector capacities = duckdb_data_chunk_get_vector(input, 1);
  KeyKind kind = fn.kind;
  // The overload taking any type learns the actual one only here. A type without a key encoding
  // fails the query before any row is added.
  if (fn.any) {
    const Type type(duckdb_vector_get_column_type(values));
    const char *refused = nullptr;
    if (!key_kind(type.get(), kind, refused)) {
      agg_error(info, refusal(refused));
      return;
    }
  }
  // One buffer per thread, reused from chunk to chunk; update runs on several threads at once, so
  // it cannot be shared. Key i belongs to row i of the chunk.
  thread_local KeyBatch keys;
  keys.encode(kind, values, rows);
  const std::uint64_t *value_valid = duckdb_vector_get_validity(values);
  const auto *capacity = static_cast<const std::int64_t *>(duckdb_vector_get_data(capacities));
  const std::uint64_t *capacity_valid = duckdb_vector_get_validity(capacities);
  const double *error = nullptr;
  const std::uint64_t *error_valid = nullptr;
  // Column 2 exists only in the three-argument overload. From here on, a null `error` pointer
  // stands for the default error.
  if (fn.has_error) {
    duckdb_vector errors = duckdb_data_chunk_get_vector(input, 2);
    error = static_cast<const double *>(duckdb_vector_get_data(errors));
    error_valid = duckdb_vector_get_validity(errors);
  }
  std::size_t i = 0;
  while (i < rows) {
    if (!row_valid(capacity_valid, i) || (error != nullptr && !row_valid(error_valid, i))) {
      agg_error(info, "the capacity and error must not be NULL");
      return;
    }
    AggState &state = agg_state(states[i]);
    const double e = error != nullptr ? error[i] : kDefaultError;
    // Sizing happens before the value's own NULL check, so a group whose values are all NULL still
    // gets a filter and finalizes to an empty one, not to NULL.
    if (!size_state(info, state, capacity[i], e)) return;
    // The rows of one state with its sizing: every row, in an ungrouped
    // aggregate of a constant sizing.
    std::size_t end = i + 1;
    // With states A A B A and equal sizings the runs are [0,2), [2,3) and [3,4). A row whose
    // sizing differs also ends the run, and size_state then judges it at the start of the next
    // one.
    while (end < rows && states[end] == states[i] && row_valid(capacity_valid, end) &&
           capacity[end] == capacity[i] &&
           (error == nullptr || (row_valid(error_valid, end) && error[end] == e))) {
      ++end;
    }
    add_valid(state.filter, keys, value_valid, i, end);
    i = end;
  }
}

void agg_combine(duckdb_function_info info, duckdb_aggregate_state *source,
                 duckdb_aggregate_state *target, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    const AggState &from = agg_state(source[i]);
    AggState &to = agg_state(target[i]);
    // A source that saw no rows adds nothing; if the target is empty too, the result stays NULL.
    if (from.filter == nullptr) continue;
    // The source is left as it was: a window's segment tree combines one
    // state into several.
    if (!size_state(info, to, static_cast<std::int64_t>(from.capacity), from.error)) return;
    // An empty target has just been given a filter of the source's sizing, so one merge covers
    // both the first source and later ones.
    if (sbbf_merge(to.filter, from.filter) != BLOOM_OK) {
      agg_error(info, "the capacity and error must be the same in every row of a group");
      return;
    }
  }
}

// Takes one of two sources: `split` when it is not null, else `filter`, which must then be set.
// The local bytes can go when this returns because DuckDB copies them into the vector.
void put_filter(duckdb_function_info info, const Filter *filter, const sbbf *split,
                duckdb_vector result, idx_t row, const char *function) {
  FileBytes bytes;
  const int code = split != nullptr ? serialize_split(split, bytes) : filter->serialize(bytes);
  if (code != BLOOM_OK) {
    duckdb_aggregate_function_set_error(
        info, (std::string(function) + ": " + bloom_strerror(code)).c_str());
    return;
  }
  duckdb_vector_assign_string_element_len(result, row, reinterpret_cast<const char *>(bytes.data()),
                                          bytes.size());
}

void set_null(duckdb_vector vector, idx_t row) {
  // The mask may not exist until this call, so its pointer has to be fetched afterwards.
  duckdb_vector_ensure_validity_writable(vector);
  duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// Results start at row `offset` while states start at 0: with offset 2048, state 2 goes to row
// 2050.
void agg_finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result,
                  idx_t count, idx_t offset) {
  for (idx_t i = 0; i < count; ++i) {
    const AggState &state = agg_state(source[i]);
    if (state.filter == nullptr) {  // no rows
      set_null(result, offset + i);
    } else {
      put_filter(info, nullptr, state.filter, result, offset + i, "tarnwick_agg");
    }
  }
}

// tarnwick_union: the state owns a decoded filter (split-block or blocked).
struct UnionState {
  // Owned by the state; null until the first BLOB that is not NULL.
  Filter *filter;
};

UnionState &union_state(duckdb_aggregate_state state) {
  return *reinterpret_cast<UnionState *>(state);
}

idx_t union_size(duckdb_function_info /*info*/) { return sizeof(UnionState); }

void union_init(duckdb_function_info /*info*/, duckdb_aggregate_state state) {
  union_state(state).filter = nullptr;
}

void union_destroy(duckdb_aggregate_state *states, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    delete union_state(states[i]).filter;
    union_state(states[i]).filter = nullptr;
  }
}

// The result is false in every case, so a caller can report and fail in one expression.
bool union_error(duckdb_function_info info, const char *what, int code) {
  duckdb_aggregate_function_set_error(info, filter_error("tarnwick_union", what, code, 0).c_str());
  return false;
}

// Folds a filter file's bytes into the state: the first filter becomes the
// state's, the rest are merged into it.
bool union_into(duckdb_function_info info, UnionState &state, const void *bytes, std::size_t size) {
  // Held by a unique_ptr so that each early return frees it; only release() below hands it to the
  // state.
  auto filter = std::make_unique<Filter>();
  int code = filter->deserialize(bytes, size);
  if (code != BLOOM_OK) return union_error(info, "the filter BLOB", code);
  // Tested before the state is looked at, so a growing filter is refused even when it is the
  // group's only one.
  if (filter->growing() != nullptr) {
    return union_error(info, "growing filters cannot be merged", BLOOM_E_ARGUMENT);
  }
  if (state.filter == nullptr) {
    state.filter = filter.release();
    return true;
  }
  code = state.filter->merge(*filter);
  return code == BLOOM_OK || union_error(info, "the filters", code);
}

void union_update(duckdb_function_info info, duckdb_data_chunk input,
                  duckdb_aggregate_state *states) {
  const std::size_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector filters = duckdb_data_chunk_get_vector(input, 0);
  const auto *blobs = static_cast<const duckdb_string_t *>(duckdb_vector_get_data(filters));
  const std::uint64_t *valid = duckdb_vector_get_validity(filters);
  for (std::size_t i = 0; i < rows; ++i) {
    if (!row_valid(valid, i)) continue;
    // The length sits at the same place in both layouts of a DuckDB string, so the inlined member
    // gives it for long BLOBs as well.
    if (!union_into(info, union_state(states[i]), string_data(blobs[i]),
                    blobs[i].value.inlined.length)) {
      return;
    }
  }
}

void union_combine(duckdb_function_info info, duckdb_aggregate_state *source,
                   duckdb_aggregate_state *target, idx_t count) {
  FileBytes bytes;
  for (idx_t i = 0; i < count; ++i) {
    const Filter *from = union_state(source[i]).filter;
    UnionState &to = union_state(target[i]);
    if (from == nullptr) continue;
    if (to.filter != nullptr) {  // the source stays as it was (see agg_combine)
      const int code = to.filter->merge(*from);
      if (code != BLOOM_OK) {
        union_error(info, "the filters", code);
        return;
      }
      continue;
    }
    // The source keeps its filter, so an empty target cannot take over the pointer. A round trip
    // through the file format makes an independent copy.
    const int code = from->serialize(bytes);
    if (code != BLOOM_OK) {
      union_error(info, "the filters", code);
      return;
    }
    if (!union_into(info, to, bytes.data(), bytes.size())) return;
  }
}

void union_finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result,
                    idx_t count, idx_t offset) {
  for (idx_t i = 0; i < count; ++i) {
    const Filter *filter = union_state(source[i]).filter;
    if (filter == nullptr) {
      set_null(result, offset + i);
    } else {
      put_filter(info, filter, nullptr, result, offset + i, "tarnwick_union");
    }
  }
}

// Uses up `f`: the set keeps its own copy, and the handle is destroyed whether or not adding
// worked.
bool add(duckdb_aggregate_function_set set, duckdb_aggregate_function f) {
  const bool ok = duckdb_add_aggregate_function_to_set(set, f) == DuckDBSuccess;
  duckdb_destroy_aggregate_function(&f);
  return ok;
}

bool register_agg(duckdb_connection connection) {
  duckdb_aggregate_function_set set = duckdb_create_aggregate_function_set("tarnwick_agg");
  const Type blob(DUCKDB_TYPE_BLOB);
  const Type bigint(DUCKDB_TYPE_BIGINT);
  const Type dbl(DUCKDB_TYPE_DOUBLE);
  bool ok = true;
  for (const bool has_error : {false, true}) {
    // The pass after the last key type registers the overload for any type; with and without the
    // error argument, that makes 2 * (kKeyTypeCount + 1) overloads.
    for (std::size_t t = 0; t <= kKeyTypeCount; ++t) {
      const bool any = t == kKeyTypeCount;
      const Type value(any ? DUCKDB_TYPE_ANY : kKeyTypes[t].type);
      duckdb_aggregate_function f = duckdb_create_aggregate_function();
      duckdb_aggregate_function_set_name(f, "tarnwick_agg");
      duckdb_aggregate_function_add_parameter(f, value.get());
      duckdb_aggregate_function_add_parameter(f, bigint.get());
      if (has_error) duckdb_aggregate_function_add_parameter(f, dbl.get());
      duckdb_aggregate_function_set_return_type(f, blob.get());
      duckdb_aggregate_function_set_functions(f, agg_size, agg_init, agg_update, agg_combine,
                                              agg_finalize);
      duckdb_aggregate_function_set_destructor(f, agg_destroy);
      // DuckDB takes ownership along with the deleter, so each overload needs an allocation of its
      // own.
      auto *info = new AggInfo{any, has_error, any ? KeyKind::bytes : kKeyTypes[t].kind};
      duckdb_aggregate_function_set_extra_info(f, info, delete_agg_info);
      // The call stands left of && so that it still runs, and destroys `f`, after an earlier
      // failure.
      ok = add(set, f) && ok;
    }
  }
  ok = duckdb_register_aggregate_function_set(connection, set) == DuckDBSuccess && ok;
  duckdb_destroy_aggregate_function_set(&set);
  return ok;
}

bool register_union(duckdb_connection connection) {
  const Type blob(DUCKDB_TYPE_BLOB);
  duckdb_aggregate_function f = duckdb_create_aggregate_function();
  duckdb_aggregate_function_set_name(f, "tarnwick_union");
  duckdb_aggregate_function_add_parameter(f, blob.get());
  duckdb_aggregate_function_set_return_type(f, blob.get());
  duckdb_aggregate_function_set_functions(f, union_size, union_init, union_update, union_combine,
                                          union_finalize);
  duckdb_aggregate_function_set_destructor(f, union_destroy);
  const bool ok = duckdb_register_aggregate_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_aggregate_function(&f);
  return ok;
}

}  // namespace

// If the first registration fails, the second is not tried.
bool register_aggregates(duckdb_connection connection) {
  return register_agg(connection) && register_union(connection);
}

}  // namespace tarnwick_duckdb
