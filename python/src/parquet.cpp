// tarnwick._parquet: the Parquet reader's calls for tarnwick.parquet (see
// python/tarnwick/parquet.py).  Each call releases the GIL while it reads
// files; filters cross into Python as serialized split-block filters, which
// tarnwick.Filter.from_bytes() takes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tarnwick/parquet.h>
#include <tarnwick/parquet_tools.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Lets a unique_ptr close the handle on every way out of a function, also when check() or
// find_column() throws halfway.
struct FileCloser {
  void operator()(tarnwick_parquet *f) const { tarnwick_parquet_close(f); }
};
using ParquetFile = std::unique_ptr<tarnwick_parquet, FileCloser>;
// Not called for an empty pointer, so a Filter can also stand for a row group that has none.
struct FilterDeleter {
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using Filter = std::unique_ptr<sbbf, FilterDeleter>;

// A result code as the built-in exception Python code expects; errno is
// the one the failing call left.
[[noreturn]] void raise(int code, const std::string &message, int error_number) {
  if (code == BLOOM_E_IO) {
    // A tuple set as the exception value becomes the constructor's arguments, so this raises
    // OSError(errno, message), and Python picks the subclass from errno, FileNotFoundError for
    // ENOENT for example.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error_number, message).ptr());
    throw py::error_already_set();
  }
  // pybind11 turns std::bad_alloc into MemoryError, and the two exceptions below into KeyError and
  // ValueError.
  if (code == BLOOM_E_NOMEM) throw std::bad_alloc();
  if (code == TARNWICK_PARQUET_E_NOT_FOUND) throw py::key_error(message);
  throw py::value_error(message);
}

// Must run with the GIL held, as raise() creates Python exceptions; callers therefore close their
// unlocked scope first.
void check(int code, const tarnwick_parquet_error &why) {
  // Copied before anything else runs here: building the std::string for raise() may allocate, and
  // that may change errno.
  const int error_number = errno;
  if (code != BLOOM_OK) raise(code, why.message, error_number);
}

ParquetFile open_file(const std::string &path) {
  tarnwick_parquet *raw = nullptr;
  tarnwick_parquet_error why{};
  int code = 0;
  {
    // Only the library call sits in this scope. Nothing inside it may touch a Python object, and
    // the GIL is back before check() can raise.
    const py::gil_scoped_release unlocked;
    code = tarnwick_parquet_open(&raw, path.c_str(), 0, &why);
  }
  check(code, why);
  return ParquetFile(raw);
}

// Every failure of the lookup becomes a KeyError; `path` serves only to name the file in its
// message.
std::size_t find_column(const tarnwick_parquet *file, const std::string &path,
                        const std::string &column) {
  std::size_t index = 0;
  if (tarnwick_parquet_find_column(file, column.c_str(), &index) != BLOOM_OK) {
    throw py::key_error(path + ": no column " + column);
  }
  return index;
}

// Asks for the size first, fills a string of that size, then copies it into a bytes object, so it
// needs the GIL and a filter that is not null. A failing sbbf_serialize() surfaces as MemoryError.
py::bytes serialized(const sbbf *filter) {
  std::string bytes(sbbf_serialized_size(filter), '\0');
  if (sbbf_serialize(filter, bytes.data(), bytes.size()) != BLOOM_OK) throw std::bad_alloc();
  return py::bytes(bytes);
}

// Nests dictionaries as file, row groups, columns and filter. The filter of each non-boolean chunk
// is really read, so the cost grows with row groups times columns.
py::dict info(const std::string &path) {
  const ParquetFile file = open_file(path);
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file.get(), &f);
  py::dict out;
  out["path"] = path;
  out["rows"] = f.num_rows;
  out["bytes"] = f.file_size;
  // The py::object conversion gives both branches of the conditional one type; a null created_by
  // becomes None.
  out["created_by"] = f.created_by ? py::object(py::str(f.created_by)) : py::none();
  py::list groups;
  for (std::size_t r = 0; r < f.row_groups; r++) {
    tarnwick_parquet_row_group_info g{};
    tarnwick_parquet_row_group(file.get(), r, &g);
    py::list columns;
    for (std::size_t c = 0; c < f.columns; c++) {
      tarnwick_parquet_column_info column{};
      tarnwick_parquet_chunk_info k{};
      tarnwick_parquet_column(file.get(), c, &column);
      tarnwick_parquet_chunk(file.get(), r, c, &k);
      py::dict chunk;
      chunk["path"] = column.path;
      chunk["type"] = tarnwick_parquet_type_name(column.physical_type);
      chunk["codec"] = tarnwick_parquet_codec_name(k.codec);
      py::list encodings;
      // Never reads more than 16 entries of k.encodings, even when encoding_count is larger.
      for (std::size_t e = 0; e < std::min<std::size_t>(k.encoding_count, 16); e++) {
        encodings.append(tarnwick_parquet_encoding_name(k.encodings[e]));
      }
      chunk["encodings"] = encodings;
      chunk["values"] = k.num_values;
      chunk["compressed_bytes"] = k.total_compressed_size;
      // A negative count becomes None, while 0 is kept as a real count.
      chunk["distinct_count"] =
          k.distinct_count >= 0 ? py::object(py::int_(k.distinct_count)) : py::none();
      py::object filter = py::none();
      // For a boolean column the reader is not asked at all and the entry stays None.
      if (column.physical_type != TARNWICK_PARQUET_BOOLEAN) {
        sbbf *raw = nullptr;
        tarnwick_parquet_error why{};
        int code = 0;
        {
          const py::gil_scoped_release unlocked;
          code = tarnwick_parquet_chunk_filter(file.get(), r, c, &raw, &why);
        }
        check(code, why);
        const Filter held(raw);
        // Success with a null filter means the chunk has none, and the entry stays None. Otherwise
        // `held` frees the filter at the end of this pass, after its figures are copied out.
        if (held) {
          std::size_t bytes = 0;
          // Called only for the byte count it stores; the returned pointer is not used.
          sbbf_bitset(held.get(), &bytes);
          py::dict d;
          d["offset"] = k.bloom_filter_offset;
          d["bytes"] = bytes;
          d["blocks"] = sbbf_blocks(held.get());
          d["fpr"] = sbbf_estimate_fpr(held.get());
          filter = d;
        }
      }
      chunk["filter"] = filter;
      columns.append(chunk);
    }
    py::dict group;
    group["rows"] = g.num_rows;
    group["bytes"] = g.total_byte_size;
    group["columns"] = columns;
    groups.append(group);
  }
  out["row_groups"] = groups;
  return out;
}

// Reads the filters of all row groups in one stretch without the GIL and makes Python objects
// afterwards. The list has one entry per row group, in file order, with None where there is no
// filter.
py::list filters(const std::string &path, const std::string &column) {
  const ParquetFile file = open_file(path);
  const std::size_t index = find_column(file.get(), path, column);
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file.get(), &f);
  std::vector<Filter> found(f.row_groups);
  tarnwick_parquet_error why{};
  int code = BLOOM_OK;
  {
    const py::gil_scoped_release unlocked;
    // Stops after the first failure, so `why` still describes that call when check() reads it.
    // Filters read before it are freed by `found` as the exception passes.
    for (std::size_t r = 0; r < f.row_groups && code == BLOOM_OK; r++) {
      sbbf *raw = nullptr;
      code = tarnwick_parquet_chunk_filter(file.get(), r, index, &raw, &why);
      found[r].reset(raw);
    }
  }
  check(code, why);
  py::list out;
  for (const Filter &filter : found)
    out.append(filter ? py::object(serialized(filter.get())) : py::none());
  return out;
}

// Values as tarnwick_parquet_encode_text() takes them: bytes as they are,
// anything else as its str().
std::vector<std::string> texts(const py::sequence &values) {
  std::vector<std::string> out;
  for (const py::handle v : values) {
    // Tested first because str() of a bytes object would give its printed form, b'ab' for the two
    // bytes ab.
    if (py::isinstance<py::bytes>(v)) {
      out.push_back(v.cast<std::string>());
    } else if (py::isinstance<py::bool_>(v)) {
      // str(True) would give "True", so the lower-case words are written out.
      out.emplace_back(v.cast<bool>() ? "true" : "false");
    } else {
      out.push_back(py::str(v).cast<std::string>());
    }
  }
  return out;
}

// For each file, for each value, the row groups that may hold it.
py::list probe(const std::vector<std::string> &paths, const std::string &column,
               const py::sequence &values, bool statistics) {
  // The Python values are converted once, before a file is opened. The encoding below is repeated
  // per file, because it depends on that file's column.
  const std::vector<std::string> text = texts(values);
  // Indexed as answers[file][value], each holding row group numbers in rising order.
  std::vector<std::vector<std::vector<int>>> answers(paths.size());
  for (std::size_t p = 0; p < paths.size(); p++) {
    const ParquetFile file = open_file(paths[p]);
    const std::size_t index = find_column(file.get(), paths[p], column);
    std::vector<std::vector<unsigned char>> encoded(text.size());
    std::vector<const void *> data(text.size());
    std::vector<std::size_t> lengths(text.size());
    tarnwick_parquet_error why{};
    for (std::size_t i = 0; i < text.size(); i++) {
      // Room beyond the text's own length: "7" gets 17 bytes, more than an 8-byte integer needs.
      // The buffer must not be resized after its address goes into `data`.
      encoded[i].resize(text[i].size() + 16);
      check(tarnwick_parquet_encode_text(file.get(), index, text[i].data(), text[i].size(),
                                         encoded[i].data(), encoded[i].size(), &lengths[i], &why),
            why);
      data[i] = encoded[i].data();
    }
    tarnwick_parquet_file_info f{};
    tarnwick_parquet_file(file.get(), &f);
    // One byte per pair, value by value: with 2 values and 3 row groups, value 1 in group 2 is
    // byte 1 * 3 + 2 = 5.
    std::vector<unsigned char> may_hold(text.size() * f.row_groups);
    int code = 0;
    {
      const py::gil_scoped_release unlocked;
      code = tarnwick_parquet_probe(file.get(), index, data.data(), lengths.data(), text.size(),
                                    statistics ? 0 : TARNWICK_PARQUET_NO_STATISTICS,
                                    may_hold.data(), &why);
    }
    check(code, why);
    // Gives every value an entry, so one that no row group may hold answers with an empty list.
    answers[p].resize(text.size());
    for (std::size_t i = 0; i < text.size(); i++) {
      for (std::size_t r = 0; r < f.row_groups; r++) {
        if (may_hold[i * f.row_groups + r] != 0) answers[p][i].push_back(static_cast<int>(r));
      }
    }
  }
  // Reached only when every file succeeded; one failing file raises and drops the answers gathered
  // before it.
  py::list out;
  for (std::size_t p = 0; p < paths.size(); p++) out.append(py::cast(answers[p]));
  return out;
}

py::dict index_file(const std::string &path, const std::vector<std::string> &columns, double error,
                    const std::optional<std::string> &out, bool replace) {
  std::vector<const char *> names;
  names.reserve(columns.size());
  // The pointers borrow from `columns`, which outlives the call. These are C++ strings, not Python
  // memory, so they may be read without the GIL.
  for (const std::string &c : columns) names.push_back(c.c_str());
  // Starts at zero, so an option not set below is passed as 0.
  tarnwick_parquet_index_options options{};
  options.columns = names.data();
  options.column_count = names.size();
  options.fpr = error;
  options.flags = replace ? TARNWICK_PARQUET_REPLACE : 0;
  options.threads = 1;
  tarnwick_parquet_index_result result{};
  tarnwick_parquet_error why{};
  int code = 0;
  {
    const py::gil_scoped_release unlocked;
    // Without `out` the library gets a null output path.
    code =
        tarnwick_parquet_index(path.c_str(), out ? out->c_str() : nullptr, &options, &result, &why);
  }
  check(code, why);
  py::dict d;
  d["filters_added"] = result.filters_added;
  d["chunks_kept"] = result.chunks_skipped;
  d["bytes_added"] = result.bytes_added;
  return d;
}

// Unlike filters(), returns a single serialized filter for the whole column, made to the given
// error rate.
py::bytes column_filter(const std::string &path, const std::string &column, double error) {
  const ParquetFile file = open_file(path);
  const std::size_t index = find_column(file.get(), path, column);
  sbbf *raw = nullptr;
  tarnwick_parquet_error why{};
  int code = 0;
  {
    const py::gil_scoped_release unlocked;
    code = tarnwick_parquet_column_filter(file.get(), index, error, &raw, nullptr, &why);
  }
  check(code, why);
  const Filter filter(raw);
  return serialized(filter.get());
}

}  // namespace

PYBIND11_MODULE(_parquet, m) {
  m.doc() = "The Parquet reader's calls behind tarnwick.parquet.";
  m.def("info", &info, py::arg("path"));
  m.def("filters", &filters, py::arg("path"), py::arg("column"));
  m.def("probe", &probe, py::arg("paths"), py::arg("column"), py::arg("values"),
        py::arg("statistics"));
  // No argument has a default, so Python callers pass all five; None for `out` arrives as an empty
  // optional.
  m.def("index", &index_file, py::arg("path"), py::arg("columns"), py::arg("error"), py::arg("out"),
        py::arg("replace"));
  m.def("column_filter", &column_filter, py::arg("path"), py::arg("column"), py::arg("error"));
}
