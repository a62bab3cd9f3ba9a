/*
 * Decodes a Thrift struct into flat arrays and encodes it again with chosen values replaced. The
 * constructor drives everything through parse_struct() and skip_value(), which call each other and
 * pass one position forward; they fill structs_, fields_ and children_, which refer to each other
 * by index. The typed readers then open a Cursor at a field's recorded offset and decode on each
 * call. Setters leave the parsed arrays' fields alone: they store an encoded override and mark the
 * path to the root dirty, and write() merges the two.
 */
#include "thrift.h"

#include <tarnwick/bloom.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "error.h"

namespace tarnwick::parquet::thrift {

namespace {

// Being noreturn, this lets value-returning functions end in a call to it without a return
// statement.
[[noreturn]] void corrupt(const char *what) { fail(BLOOM_E_CORRUPT, what); }

}  // namespace

uint8_t Cursor::byte() {
  if (pos_ >= bytes_.size()) corrupt("Thrift struct cut short");
  return bytes_[pos_++];
}

// A varint of up to ten bytes; one that runs longer, or sets bits above 64,
// is damage, not a value to wrap.
uint64_t Cursor::varint() {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    uint8_t b = byte();
    // The tenth byte lands at shift 63, where only its lowest bit still fits. If its continuation
    // bit is set instead, the loop ends and the length error below is raised.
    if (shift == 63 && (b & 0x7e) != 0) corrupt("Thrift varint overflows 64 bits");
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  corrupt("Thrift varint longer than ten bytes");
}

void Cursor::skip(size_t n) {
  // Comparing with left() rather than testing pos_ + n keeps a huge decoded length from wrapping
  // the sum and passing.
  if (n > left()) corrupt("Thrift value runs past its buffer");
  pos_ += n;
}

Tree::Tree(std::span<const uint8_t> bytes) : bytes_(bytes) {
  // Offsets are stored as uint32_t in Struct and Field, so a larger buffer would have them
  // truncated.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) corrupt("Thrift buffer too large");
  size_t pos = 0;
  // The root has depth 0 and parent -1, the value that ends the upward walk in set(). Bytes after
  // its stop byte are not examined.
  parse_struct(pos, 0, -1);
}

uint32_t Tree::parse_struct(size_t &pos, int depth, int32_t parent) {
  // Depths 0 to 31 pass. The limit also bounds the recursion, and so the stack used.
  if (depth >= kMaxDepth) corrupt("Thrift structs nested too deep");
  auto index = static_cast<uint32_t>(structs_.size());
  // The node is added before its children are parsed, so the root gets index 0 and a parent's
  // index is lower than its children's. The zeros are filled in once the stop byte is found.
  structs_.push_back(Struct{static_cast<uint32_t>(pos), 0, 0, 0, parent, false});
  // The struct's fields are gathered apart and appended once it is complete,
  // so that its fields stay contiguous though its children's fields are
  // parsed in between.
  std::vector<Field> own;
  int16_t last = 0;
  for (;;) {
    Cursor c(bytes_, pos);
    uint8_t header = c.byte();
    if (header == kStop) {
      pos = c.pos();
      break;
    }
    auto type = static_cast<uint8_t>(header & 0x0f);
    int delta = header >> 4;
    // A nonzero high nibble is the step from the previous id; zero means the full id follows as a
    // zigzag varint. After id 3, header 0x26 gives delta 2 and type 6, so an i64 field with id 5.
    // The sum is kept wide so that the range check comes before narrowing.
    int64_t id = delta != 0 ? last + delta : c.zigzag_varint();
    if (id < std::numeric_limits<int16_t>::min() || id > std::numeric_limits<int16_t>::max()) {
      corrupt("Thrift field id out of range");
    }
    // begin is taken after the header, so a value can later be copied behind a newly encoded
    // header.
    Field f{static_cast<int16_t>(id), type, static_cast<uint32_t>(c.pos()), 0};
    pos = c.pos();
    skip_value(pos, type, depth, f, false, static_cast<int32_t>(index));
    f.end = static_cast<uint32_t>(pos);
    last = f.id;
    own.push_back(f);
  }
  // The reference is taken only now because parsing children may grow structs_ and move its
  // elements.
  Struct &s = structs_[index];
  s.end = static_cast<uint32_t>(pos);
  s.first_field = static_cast<uint32_t>(fields_.size());
  s.field_count = static_cast<uint32_t>(own.size());
  fields_.insert(fields_.end(), own.begin(), own.end());
  return index;
}

// Moves pos past one value of `type`.  Structs (alone or as list elements)
// become nodes of the tree; every other value is only skipped.
void Tree::skip_value(size_t &pos, uint8_t type, int depth, Field &f, bool in_list, int32_t owner) {
  // This cursor works on a copy of the position. Branches that recurse hand over to pos, let the
  // nested calls advance it and return; the others fall through to the assignment at the end.
  Cursor c(bytes_, pos);
  switch (type) {
    case kTrue:
    case kFalse:
      if (in_list) c.byte();
      break;
    case kByte:
      c.byte();
      break;
    case kI16:
    case kI32:
    case kI64:
      c.varint();
      break;
    case kDouble:
      c.skip(8);
      break;
    case kBinary:
      c.skip(c.varint());
      break;
    case kStruct: {
      pos = c.pos();
      auto child = parse_struct(pos, depth + 1, owner);
      // With in_list set, reached here for structs in maps, f is a scratch field shared by the
      // entries, so no child range is recorded in it.
      if (!in_list) {
        f.first_child = static_cast<uint32_t>(children_.size());
        f.child_count = 1;
      }
      children_.push_back(child);
      return;
    }
    case kList:
    case kSet: {
      if (in_list) corrupt("Thrift lists of lists are not part of Parquet's footer");
      uint8_t header = c.byte();
      // The high nibble holds counts up to 14, and 15 says a varint count follows: 0x3c is three
      // structs, 0xf5 an i32 list whose count comes next.
      uint64_t count = header >> 4;
      if (count == 15) count = c.varint();
      auto element = static_cast<uint8_t>(header & 0x0f);
      // Every element takes at least one byte, so no list can claim more
      // elements than the bytes left.
      if (count > c.left()) corrupt("Thrift list longer than its buffer");
      // An empty list never reaches the type switch for its elements, so a zero element type has
      // to be refused here.
      if (element == kStop) corrupt("Thrift list of an invalid type");
      pos = c.pos();
      if (element == kStruct) {
        // Element structs are appended now; their indices are gathered so
        // that the list's elements are contiguous in children_.
        std::vector<uint32_t> elements;
        elements.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; i++)
          elements.push_back(parse_struct(pos, depth + 1, owner));
        f.first_child = static_cast<uint32_t>(children_.size());
        f.child_count = static_cast<uint32_t>(count);
        children_.insert(children_.end(), elements.begin(), elements.end());
      } else {
        Field scratch{};
        for (uint64_t i = 0; i < count; i++)
          skip_value(pos, element, depth + 1, scratch, true, owner);
      }
      return;
    }
    case kMap: {
      if (in_list) corrupt("Thrift maps are not part of Parquet's footer");
      uint64_t count = c.varint();
      // A key and a value take at least one byte each. Dividing the bytes left avoids the overflow
      // that doubling count could cause.
      if (count > c.left() / 2) corrupt("Thrift map longer than its buffer");
      // An empty map is just its zero count, with no byte of key and value types after it.
      if (count == 0) break;
      uint8_t types = c.byte();
      pos = c.pos();
      Field scratch{};
      for (uint64_t i = 0; i < count; i++) {
        skip_value(pos, static_cast<uint8_t>(types >> 4), depth + 1, scratch, true, owner);
        skip_value(pos, static_cast<uint8_t>(types & 0x0f), depth + 1, scratch, true, owner);
      }
      return;
    }
    default:
      corrupt("Thrift field of an unknown type");
  }
  pos = c.pos();
}

// A linear search that returns the first match if an id is repeated, or nullptr if it is absent.
const Field *Tree::find(uint32_t owner, int16_t id) const {
  for (const Field &f : fields(owner)) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

std::span<const Field> Tree::fields(uint32_t owner) const {
  const Struct &s = structs_[owner];
  return {fields_.data() + s.first_field, s.field_count};
}

int64_t Tree::integer(const Field &f) const {
  Cursor c(bytes_, f.begin);
  switch (f.type) {
    case kByte:
      // Going through int8_t extends the sign: 0xff reads as -1, not 255.
      return static_cast<int8_t>(c.byte());
    case kI16:
    case kI32:
    case kI64:
      return c.zigzag_varint();
    default:
      corrupt("Thrift field is not an integer");
  }
}

bool Tree::boolean(const Field &f) const {
  if (f.type != kTrue && f.type != kFalse) corrupt("Thrift field is not a bool");
  return f.type == kTrue;
}

// The result is a view into the parsed buffer, not a copy, and string() passes on the same view.
std::span<const uint8_t> Tree::binary(const Field &f) const {
  if (f.type != kBinary) corrupt("Thrift field is not a binary");
  Cursor c(bytes_, f.begin);
  uint64_t n = c.varint();
  return bytes_.subspan(c.pos(), static_cast<size_t>(n));  // bounded when parsed
}

std::string_view Tree::string(const Field &f) const {
  auto b = binary(f);
  return {reinterpret_cast<const char *>(b.data()), b.size()};
}

std::vector<int64_t> Tree::integers(const Field &f) const {
  if (f.type != kList && f.type != kSet) corrupt("Thrift field is not a list");
  Cursor c(bytes_, f.begin);
  uint8_t header = c.byte();
  uint64_t count = header >> 4;
  if (count == 15) count = c.varint();
  uint8_t element = header & 0x0f;
  if (element != kI32 && element != kI64 && element != kI16)
    corrupt("Thrift list is not of integers");
  std::vector<int64_t> out;
  // The parser has already held count to the bytes that followed the header, so this reservation
  // is bounded by the buffer's size.
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; i++) out.push_back(c.zigzag_varint());
  return out;
}

std::vector<std::span<const uint8_t>> Tree::binaries(const Field &f) const {
  if (f.type != kList && f.type != kSet) corrupt("Thrift field is not a list");
  Cursor c(bytes_, f.begin);
  uint8_t header = c.byte();
  uint64_t count = header >> 4;
  if (count == 15) count = c.varint();
  if ((header & 0x0f) != kBinary) corrupt("Thrift list is not of strings");
  std::vector<std::span<const uint8_t>> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; i++) {
    auto n = static_cast<size_t>(c.varint());
    size_t at = c.pos();
    c.skip(n);
    out.push_back(bytes_.subspan(at, n));
  }
  return out;
}

// Only absence yields `otherwise`; a field present with a non-integer type still throws.
int64_t Tree::integer_or(uint32_t owner, int16_t id, int64_t otherwise) const {
  const Field *f = find(owner, id);
  return f != nullptr ? integer(*f) : otherwise;
}

void put_varint(std::vector<uint8_t> &out, uint64_t value) {
  while (value >= 0x80) {
    // Low seven bits go first, with the high bit marking that more follow: 300 becomes 0xac 0x02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void put_field_header(std::vector<uint8_t> &out, int16_t last_id, int16_t id, uint8_t type) {
  int delta = id - last_id;
  // Steps of zero, backwards or above 15 need the long form. From id 1 to 20, the type byte is
  // followed by zigzag(20), which is 40.
  if (delta > 0 && delta <= 15) {
    out.push_back(static_cast<uint8_t>((delta << 4) | type));
  } else {
    out.push_back(type);
    put_varint(out, zigzag(id));
  }
}

void Tree::set(uint32_t owner, int16_t id, uint8_t type, std::vector<uint8_t> value) {
  // Reusing an existing entry keeps at most one override per owner and id, so the last value set
  // wins.
  auto same = std::find_if(overrides_.begin(), overrides_.end(),
                           [&](const Override &o) { return o.owner == owner && o.id == id; });
  if (same != overrides_.end()) {
    same->type = type;
    same->value = std::move(value);
  } else {
    overrides_.push_back(Override{owner, id, type, std::move(value)});
  }
  // Each ancestor must be marked too, since write() copies a clean struct whole and would never
  // descend to the change. The signed 64-bit index holds both any uint32_t owner and the final -1.
  for (int64_t s = owner; s >= 0; s = structs_[static_cast<size_t>(s)].parent) {
    structs_[static_cast<size_t>(s)].dirty = true;
  }
}

void Tree::set_i64(uint32_t owner, int16_t id, int64_t value) {
  std::vector<uint8_t> v;
  put_varint(v, zigzag(value));
  set(owner, id, kI64, std::move(v));
}

void Tree::set_i32(uint32_t owner, int16_t id, int32_t value) {
  std::vector<uint8_t> v;
  // The value widens to int64_t with its sign kept, so small negatives stay short: -1 encodes as
  // 1.
  put_varint(v, zigzag(value));
  set(owner, id, kI32, std::move(v));
}

void Tree::write(uint32_t owner, std::vector<uint8_t> &out) const {
  const Struct &s = structs_[owner];
  if (!s.dirty) {
    // The copied range already ends with the stop byte, so this path must not add another.
    out.insert(out.end(), bytes_.begin() + s.begin, bytes_.begin() + s.end);
    return;
  }
  std::vector<const Override *> pending;
  for (const Override &o : overrides_) {
    if (o.owner == owner) pending.push_back(&o);
  }
  std::sort(pending.begin(), pending.end(),
            [](const Override *a, const Override *b) { return a->id < b->id; });
  // Ids are delta-encoded afresh within each struct, so this must track the field last written,
  // not the one last parsed.
  int16_t last = 0;
  auto put_override = [&](const Override &o) {
    put_field_header(out, last, o.id, o.type);
    out.insert(out.end(), o.value.begin(), o.value.end());
    last = o.id;
  };
  size_t next = 0;
  for (const Field &f : fields(owner)) {
    // A new field goes before the first existing one of a higher id, so a
    // footer whose fields are in id order stays so.
    for (; next < pending.size() && pending[next]->id < f.id; next++) {
      // An override whose id already exists is left for its field's own position, even when the
      // fields are out of id order, so it is not written twice.
      if (find(owner, pending[next]->id) == nullptr) put_override(*pending[next]);
    }
    auto replaced = std::find_if(pending.begin(), pending.end(),
                                 [&](const Override *o) { return o->id == f.id; });
    if (replaced != pending.end()) {
      put_override(**replaced);
      continue;
    }
    // The header is encoded again because an insertion changes the delta. With fields 1 and 4 and
    // a new 2, field 4's delta falls from 3 to 2.
    put_field_header(out, last, f.id, f.type);
    last = f.id;
    if (f.type == kStruct) {
      write(child(f), out);
    } else if ((f.type == kList || f.type == kSet) && f.child_count > 0) {
      // Copies the list's header, which lies between the field's start and its first element. It
      // stays valid because overrides change elements but not their number.
      out.insert(out.end(), bytes_.begin() + f.begin, bytes_.begin() + structs_[child(f, 0)].begin);
      for (uint32_t i = 0; i < f.child_count; i++) write(child(f, i), out);
    } else {
      out.insert(out.end(), bytes_.begin() + f.begin, bytes_.begin() + f.end);
    }
  }
  // What remains has ids that no existing field exceeded, so new ones go last, before the stop
  // byte.
  for (; next < pending.size(); next++) {
    if (find(owner, pending[next]->id) == nullptr) put_override(*pending[next]);
  }
  out.push_back(kStop);
}

}  // namespace tarnwick::parquet::thrift
