/*
 * Turns a footer's parsed Thrift tree into Metadata, throwing on a footer that cannot describe a
 * file, on encryption and on chunks kept in other files. read_metadata goes over the schema first,
 * where SchemaWalk flattens the nested elements into m.columns, and only then over the row groups,
 * because read_chunk checks each chunk against the column at the same position. Fields are looked
 * up by Thrift field id: required throws when one is absent, while the _or lookups put a default
 * such as -1 or 0 in its place.
 */
#include "metadata.h"

#include <tarnwick/parquet.h>

#include <string>

#include "error.h"

namespace tarnwick::parquet {

namespace {

using thrift::Field;
using thrift::Tree;

[[noreturn]] void corrupt(const std::string &what) { fail(BLOOM_E_CORRUPT, what); }

// Checks presence only, not the field's type, so callers that need a struct or a list test the
// type themselves before using its children.
const Field &required(const Tree &t, uint32_t owner, int16_t id, const char *what) {
  const Field *f = t.find(owner, id);
  if (f == nullptr) corrupt(std::string("footer lacks ") + what);
  return *f;
}

// A schema nests no deeper than this; Parquet's own nested types need three
// levels a list or map, so real schemas stay far below it.
constexpr int kMaxSchemaDepth = 64;

// The schema is a flat list in depth-first order, each group followed by its descendants. All
// recursive calls share next as their cursor, so a group's children are found by walking on from
// wherever the last one stopped.
struct SchemaWalk {
  const Tree &t;
  const Field &list;
  std::vector<Column> &columns;
  uint32_t next = 1;  // element 0 is the root

  // LogicalType is a Thrift union: the id of its first field is the annotation itself, and that
  // field's struct holds the parameters. An absent or empty union leaves c as walk set it.
  void logical(uint32_t element, Column &c) const {
    const Field *f = t.find(element, 10);
    if (f == nullptr || f->type != thrift::kStruct) return;
    uint32_t u = t.child(*f);
    auto kinds = t.fields(u);
    if (kinds.empty()) return;
    const Field &kind = kinds[0];
    c.logical = kind.id;
    if (kind.type != thrift::kStruct) return;
    uint32_t detail = t.child(kind);
    if (kind.id == 5) {  // DECIMAL {scale, precision}
      // Replaces the scale and precision walk took from the element's own fields 7 and 8, which is
      // why walk calls logical after setting them.
      c.scale = static_cast<int32_t>(t.integer_or(detail, 1, 0));
      c.precision = static_cast<int32_t>(t.integer_or(detail, 2, 0));
    } else if (kind.id == 7 || kind.id == 8) {  // TIME, TIMESTAMP {utc, unit}
      const Field *unit = t.find(detail, 2);
      if (unit != nullptr && unit->type == thrift::kStruct) {
        auto units = t.fields(t.child(*unit));
        if (!units.empty()) c.unit = units[0].id;
      }
    } else if (kind.id == 10) {  // INTEGER {bitWidth, isSigned}
      c.bit_width = static_cast<int>(t.integer_or(detail, 1, 0));
      const Field *s = t.find(detail, 2);
      // && binds tighter than ?:, so a missing flag gives 0, unsigned.
      c.is_signed = s != nullptr && t.boolean(*s) ? 1 : 0;
    }
  }

  // def and rep arrive by value as the parent's levels, so what one child adds is not seen by its
  // siblings. An optional group holding a repeated group holding an optional leaf gives that leaf
  // max_def 3 and max_rep 1.
  void walk(const std::string &prefix, int def, int rep, int depth) {
    if (depth > kMaxSchemaDepth) corrupt("schema nested too deep");
    if (next >= list.child_count) corrupt("schema ends inside a group");
    uint32_t element = t.child(list, next++);
    std::string name(t.string(required(t, element, 4, "a schema element's name")));
    std::string path = prefix.empty() ? name : prefix + "." + name;
    int64_t repetition = t.integer_or(element, 3, 0);
    if (repetition == 1) def++;
    if (repetition == 2) {
      def++;
      rep++;
    }
    int64_t children = t.integer_or(element, 5, 0);
    if (children < 0) corrupt("schema element with a negative child count");
    if (children > 0) {
      // next is already past this element and at most child_count, so the subtraction cannot wrap.
      // With 5 elements and next at 3, two remain and a group claiming 3 is refused.
      if (static_cast<uint64_t>(children) > list.child_count - next) {
        corrupt("schema group has more children than the schema has elements");
      }
      for (int64_t i = 0; i < children; i++) walk(path, def, rep, depth + 1);
      return;
    }
    Column c;
    c.path = path;
    c.type = static_cast<int>(t.integer(required(t, element, 1, "a leaf column's type")));
    if (c.type < kBoolean || c.type > kFixed)
      corrupt("leaf column " + path + " of an unknown type");
    c.type_length = static_cast<int32_t>(t.integer_or(element, 2, 0));
    if (c.type == kFixed && c.type_length <= 0) {
      corrupt("FIXED_LEN_BYTE_ARRAY column " + path + " without a positive length");
    }
    // Clears a length that means nothing for this type, so a nonzero type_length implies kFixed.
    if (c.type != kFixed) c.type_length = 0;
    // -1 stands for no annotation, since 0 is itself a converted type.
    c.converted = static_cast<int>(t.integer_or(element, 6, -1));
    c.scale = static_cast<int32_t>(t.integer_or(element, 7, 0));
    c.precision = static_cast<int32_t>(t.integer_or(element, 8, 0));
    logical(element, c);
    c.max_def = def;
    c.max_rep = rep;
    columns.push_back(std::move(c));
  }
};

// Fields 5 and 6 are the newer bounds, 1 and 2 the older pair. One newer bound is enough to ignore
// both older ones, so min and max never come from different pairs.
void read_statistics(const Tree &t, uint32_t stats, Chunk &c) {
  const Field *max = t.find(stats, 5);
  const Field *min = t.find(stats, 6);
  c.stats_exact = max != nullptr || min != nullptr;
  if (!c.stats_exact) {
    max = t.find(stats, 1);
    min = t.find(stats, 2);
  }
  if (min != nullptr) {
    c.min = t.binary(*min);
    c.has_min = true;
  }
  if (max != nullptr) {
    c.max = t.binary(*max);
    c.has_max = true;
  }
  c.null_count = t.integer_or(stats, 3, -1);
  c.distinct_count = t.integer_or(stats, 4, -1);
}

Chunk read_chunk(const Tree &t, uint32_t chunk, const Column &column) {
  if (t.find(chunk, 1) != nullptr) {
    fail(TARNWICK_PARQUET_E_UNSUPPORTED,
         "column " + column.path + " keeps its chunks in another file (file_path)");
  }
  if (t.find(chunk, 8) != nullptr || t.find(chunk, 9) != nullptr) {
    fail(TARNWICK_PARQUET_E_UNSUPPORTED, "column " + column.path + " is encrypted");
  }
  const Field &meta_field = required(t, chunk, 3, "a column chunk's metadata");
  if (meta_field.type != thrift::kStruct) corrupt("column chunk metadata is not a struct");
  Chunk c;
  c.meta = t.child(meta_field);
  c.type = static_cast<int>(t.integer(required(t, c.meta, 1, "a column chunk's type")));
  if (c.type != column.type) corrupt("column " + column.path + "'s chunk has another type");
  for (int64_t e : t.integers(required(t, c.meta, 2, "a column chunk's encodings"))) {
    c.encodings.push_back(static_cast<int>(e));
  }
  c.codec = static_cast<int>(t.integer(required(t, c.meta, 4, "a column chunk's codec")));
  c.num_values = t.integer(required(t, c.meta, 5, "a column chunk's value count"));
  c.total_uncompressed = t.integer(required(t, c.meta, 6, "a column chunk's size"));
  c.total_compressed = t.integer(required(t, c.meta, 7, "a column chunk's size"));
  c.data_page_offset = t.integer(required(t, c.meta, 9, "a column chunk's data page offset"));
  c.dictionary_page_offset = t.integer_or(c.meta, 11, -1);
  if (c.num_values < 0 || c.total_compressed < 0 || c.total_uncompressed < 0 ||
      c.data_page_offset < 0) {
    corrupt("column " + column.path + " has a negative size or offset");
  }
  if (const Field *stats = t.find(c.meta, 12); stats != nullptr && stats->type == thrift::kStruct) {
    read_statistics(t, t.child(*stats), c);
  }
  if (const Field *es = t.find(c.meta, 13); es != nullptr) {
    if (es->type != thrift::kList) corrupt("encoding stats are not a list");
    c.has_encoding_stats = true;
    for (uint32_t i = 0; i < t.list_structs(*es); i++) {
      uint32_t s = t.child(*es, i);
      // The defaults lean toward reporting a fallback: an entry without a count is taken as one
      // page, and a missing encoding, -1, is not a dictionary's. A missing page type matches
      // neither data page kind and is passed over. Three data pages of encoding 8 and one of
      // encoding 0 set stats_fallback.
      int64_t page = t.integer_or(s, 1, -1);
      int64_t encoding = t.integer_or(s, 2, -1);
      int64_t count = t.integer_or(s, 3, 1);
      if ((page == kDataPage || page == kDataPageV2) && count > 0 && encoding != kPlainDictionary &&
          encoding != kRleDictionary) {
        c.stats_fallback = true;
      }
    }
  }
  c.bloom_offset = t.integer_or(c.meta, 14, -1);
  c.bloom_length = static_cast<int32_t>(t.integer_or(c.meta, 15, -1));
  return c;
}

}  // namespace

Metadata read_metadata(const Tree &t) {
  Metadata m;
  uint32_t root = t.root();
  const Field &schema = required(t, root, 2, "a schema");
  if (schema.type != thrift::kList || schema.child_count == 0)
    corrupt("footer has an empty schema");
  SchemaWalk walk{t, schema, m.columns};
  int64_t top = t.integer_or(t.child(schema, 0), 5, 0);
  // The root takes one element itself, so a 5-element schema allows it at most 4 children.
  if (top < 0 || static_cast<uint64_t>(top) >= schema.child_count) {
    corrupt("schema root has more children than the schema has elements");
  }
  for (int64_t i = 0; i < top; i++) walk.walk("", 0, 0, 1);
  // Leftover elements mean the child counts and the list disagree: a root with one leaf in a
  // 3-element list stops with next at 2.
  if (walk.next != schema.child_count) corrupt("schema has elements outside its root");
  if (t.find(root, 8) != nullptr) {
    fail(TARNWICK_PARQUET_E_UNSUPPORTED, "the file's columns are encrypted");
  }
  m.num_rows = t.integer(required(t, root, 3, "a row count"));
  const Field &groups = required(t, root, 4, "row groups");
  if (groups.type != thrift::kList) corrupt("row groups are not a list");
  for (uint32_t g = 0; g < t.list_structs(groups); g++) {
    uint32_t group = t.child(groups, g);
    RowGroup r;
    const Field &columns = required(t, group, 1, "a row group's columns");
    // Chunks have to match leaf columns one to one, which also keeps m.columns[i] in range in the
    // loop below.
    if (columns.type != thrift::kList || columns.child_count != m.columns.size()) {
      corrupt("row group " + std::to_string(g) + " has " + std::to_string(columns.child_count) +
              " column chunks for " + std::to_string(m.columns.size()) + " columns");
    }
    r.total_byte_size = t.integer(required(t, group, 2, "a row group's size"));
    r.num_rows = t.integer(required(t, group, 3, "a row group's row count"));
    r.total_compressed = t.integer_or(group, 6, -1);
    if (r.num_rows < 0) corrupt("row group " + std::to_string(g) + " has a negative row count");
    for (uint32_t i = 0; i < columns.child_count; i++) {
      r.chunks.push_back(read_chunk(t, t.child(columns, i), m.columns[i]));
    }
    m.row_groups.push_back(std::move(r));
  }
  if (const Field *orders = t.find(root, 7); orders != nullptr && orders->type == thrift::kList) {
    // A list shorter than the columns leaves the rest at order 0, and entries past the last column
    // are ignored.
    for (uint32_t i = 0; i < t.list_structs(*orders) && i < m.columns.size(); i++) {
      auto kinds = t.fields(t.child(*orders, i));
      if (!kinds.empty()) m.columns[i].order = kinds[0].id;
    }
  }
  if (const Field *kv = t.find(root, 5); kv != nullptr) {
    if (kv->type != thrift::kList) corrupt("key-value metadata is not a list");
    for (uint32_t i = 0; i < t.list_structs(*kv); i++) {
      uint32_t e = t.child(*kv, i);
      Metadata::KeyValue pair;
      pair.key = t.binary(required(t, e, 1, "a metadata key"));
      if (const Field *v = t.find(e, 2); v != nullptr) {
        pair.value = t.binary(*v);
        pair.has_value = true;
      }
      m.key_values.push_back(pair);
    }
  }
  if (const Field *by = t.find(root, 6); by != nullptr) {
    m.created_by = std::string(t.string(*by));
    m.has_created_by = true;
  }
  return m;
}

}  // namespace tarnwick::parquet
