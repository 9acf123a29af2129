/*
 * Reads the v1 update format into UpdateData, which keeps its structs in encoded order with
 * per-client group ranges and puts all content in one ContentArena, and writes structs back, whole
 * or from a unit offset. LazyWriter collects written structs into per-client parts and emits the
 * group counts only at finish, so a struct count is known before its bytes are copied. StateVector
 * and DeleteSet keep clients sorted and encode them in descending client order. The free functions
 * work on encoded updates without a document: merging several into one, dropping what a state
 * vector already covers, and deriving state vectors or clock ranges.
 */
#include "crdt/update.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "crdt/detail.hpp"

namespace crdt {
namespace detail {
namespace {

// Clocks are kept within the largest integer a JavaScript number holds exactly, so decoded clock +
// len never leaves that range.
constexpr std::uint64_t kMaxClock = lib0::kMaxSafeInteger;

// Byte position within s (`len` UTF-16 units long) of the UTF-16 offset `units`; sets
// `mid_pair` when it falls between the two halves of an astral character (then the position
// is that character's start). ASCII text maps one to one; otherwise the scan starts from the
// nearer end, so encoding the tail of a long merged run costs only the tail.
std::size_t utf16_to_byte(std::string_view s, std::uint64_t len, std::uint64_t units, bool& mid_pair) {
  mid_pair = false;
  // Byte size equals unit length only for all-ASCII text, since every other character takes more
  // bytes than UTF-16 units.
  if (s.size() == len) return static_cast<std::size_t>(std::min<std::uint64_t>(units, len));
  if (units >= len) return s.size();
  if (units > len / 2) {
    const std::uint64_t want = len - units;
    std::size_t i = s.size();
    std::uint64_t r = 0;
    while (r < want) {
      // Steps back over continuation bytes (10xxxxxx) to the character's lead byte.
      std::size_t j = i - 1;
      while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
      // A lead byte of 0xF0 or more starts a 4-byte character, which is two UTF-16 units.
      if (static_cast<unsigned char>(s[j]) >= 0xF0) {
        if (r + 1 == want) {
          mid_pair = true;
          return j;
        }
        r += 2;
      } else {
        r += 1;
      }
      i = j;
    }
    return i;
  }
  std::size_t i = 0;
  std::uint64_t u = 0;
  while (i < s.size() && u < units) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      if (u + 1 == units) {
        mid_pair = true;
        return i;
      }
      u += 2;
      i += 4;
    } else {
      u += 1;
      // The character's byte count follows from the lead byte: below 0x80 one byte, below 0xE0
      // two, otherwise three.
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
    }
  }
  return i;
}

// The UTF-8 bytes of U+FFFD, which stands in for a surrogate half cut off by a split.
const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

// Deleted and format content take clock space but do not add to a type's visible length.
bool countable(ContentKind k) { return k != ContentKind::Deleted && k != ContentKind::Format; }

// Only these kinds have runs that can be joined into one item.
bool mergeable(ContentKind k) {
  return k == ContentKind::String || k == ContentKind::Any || k == ContentKind::Json || k == ContentKind::Deleted;
}

// Offsets are 32-bit, so an append that would pass that range throws before anything is written.
std::uint32_t ContentArena::add_text(std::string_view s) {
  if (text.size() + s.size() > std::numeric_limits<std::uint32_t>::max()) throw Error("document text too large");
  auto off = static_cast<std::uint32_t>(text.size());
  text.append(s);
  return off;
}

namespace {

// room maps the end offset of a run that has spare units after it to how many spare units there
// are. If the first run has enough room, the second run is copied into it and off is kept.
// Otherwise both runs are copied to the end, followed by as many filler units again, which become
// the new run's room. Example: n 3 and more_n 2 with no room append 5 units plus 5 spare; a later
// join of 2 fits in place and leaves 3 spare.
template <class Units, class Filler>
std::uint32_t join_run(Units& units, std::unordered_map<std::uint32_t, std::uint32_t>& room, std::uint32_t off,
                       std::uint32_t n, std::uint32_t more_off, std::uint32_t more_n, Filler filler, const char* what) {
  const std::uint32_t end = off + n;
  auto it = room.find(end);
  if (it != room.end() && it->second >= more_n) {
    // The joined units never overlap the room: they belong to a run of their own.
    std::copy_n(units.begin() + more_off, more_n, units.begin() + end);
    const std::uint32_t left = it->second - more_n;
    room.erase(it);
    if (left > 0) room.emplace(end + more_n, left);
    return off;
  }
  // Room too small for this join is dropped from the map.
  if (it != room.end()) room.erase(it);
  const std::uint64_t joined = static_cast<std::uint64_t>(n) + more_n;
  if (units.size() + 2 * joined > std::numeric_limits<std::uint32_t>::max()) throw Error(what);
  const auto start = static_cast<std::uint32_t>(units.size());
  // Reserving first keeps the vector from reallocating while push_back copies from its own
  // elements.
  units.reserve(units.size() + 2 * joined);
  for (std::uint32_t i = 0; i < n; ++i) units.push_back(units[off + i]);
  for (std::uint32_t i = 0; i < more_n; ++i) units.push_back(units[more_off + i]);
  units.resize(units.size() + joined, filler);
  room.emplace(static_cast<std::uint32_t>(start + joined), static_cast<std::uint32_t>(joined));
  return start;
}

}  // namespace

std::uint32_t ContentArena::join_text(std::uint32_t off, std::uint32_t n, std::uint32_t more_off, std::uint32_t more_n) {
  return join_run(text, text_room_, off, n, more_off, more_n, '\0', "document text too large");
}

std::uint32_t ContentArena::join_anys(std::uint32_t off, std::uint32_t n, std::uint32_t more_off, std::uint32_t more_n) {
  return join_run(anys, any_room_, off, n, more_off, more_n, Any(), "document too large");
}

// A split on a character boundary only divides the byte range, with no copy. Splitting inside an
// astral character writes two new strings, each with U+FFFD in place of its half of the 4-byte
// character.
void ContentArena::split_text(std::uint32_t off, std::uint32_t bytes, std::uint64_t utf16_len, std::uint64_t utf16_offset,
                              std::uint32_t& left_off, std::uint32_t& left_bytes, std::uint32_t& right_off,
                              std::uint32_t& right_bytes) {
  bool mid = false;
  std::size_t pos = utf16_to_byte(str(off, bytes), utf16_len, utf16_offset, mid);
  if (!mid) {
    left_off = off;
    left_bytes = static_cast<std::uint32_t>(pos);
    right_off = off + static_cast<std::uint32_t>(pos);
    right_bytes = bytes - static_cast<std::uint32_t>(pos);
    return;
  }
  std::string left(str(off, static_cast<std::uint32_t>(pos)));
  left += kReplacement;
  std::string right(kReplacement);
  right.append(str(off + static_cast<std::uint32_t>(pos) + 4, bytes - static_cast<std::uint32_t>(pos) - 4));
  left_off = add_text(left);
  left_bytes = static_cast<std::uint32_t>(left.size());
  right_off = add_text(right);
  right_bytes = static_cast<std::uint32_t>(right.size());
}

// Writes the content from unit offset onward. Deleted, Any and Json write the remaining count; the
// remaining kinds have length 1 and ignore offset.
void write_content(lib0::Encoder& enc, const ContentArena& arena, const ContentRef& c, std::uint64_t len,
                   std::uint64_t offset) {
  switch (c.kind) {
    case ContentKind::Deleted: enc.write_var_uint(len - offset); return;
    case ContentKind::String: {
      std::string_view s = arena.str(c.a, c.b);
      // At offset 0 the stored bytes are written unchanged.
      if (offset == 0) {
        enc.write_var_string(s);
        return;
      }
      bool mid = false;
      std::size_t pos = utf16_to_byte(s, len, offset, mid);
      if (mid) {
        // The lone low surrogate left at the start is written as U+FFFD.
        std::string r(kReplacement);
        r.append(s.substr(pos + 4));
        enc.write_var_string(r);
      } else {
        enc.write_var_string(s.substr(pos));
      }
      return;
    }
    case ContentKind::Any:
      enc.write_var_uint(len - offset);
      for (std::uint64_t i = offset; i < len; ++i) enc.write_any(arena.anys[c.a + i]);
      return;
    case ContentKind::Json:
      enc.write_var_uint(len - offset);
      for (std::uint64_t i = offset; i < len; ++i) enc.write_var_string(arena.anys[c.a + i].to_json());
      return;
    case ContentKind::Binary: enc.write_var_bytes(arena.heavy[c.a].value.as_bytes()); return;
    case ContentKind::Embed: enc.write_var_string(arena.heavy[c.a].value.to_json()); return;
    case ContentKind::Format:
      enc.write_var_string(arena.heavy[c.a].name);
      enc.write_var_string(arena.heavy[c.a].value.to_json());
      return;
    case ContentKind::Type: {
      const Heavy& h = arena.heavy[c.a];
      enc.write_var_uint(static_cast<std::uint64_t>(h.type));
      if (h.type == TypeKind::XmlElement || h.type == TypeKind::XmlHook) enc.write_var_string(h.name);
      return;
    }
    case ContentKind::Doc: {
      const Heavy& h = arena.heavy[c.a];
      enc.write_var_string(h.doc.guid);
      enc.write_any(h.doc.opts());
      return;
    }
  }
}

namespace {

// Null or undefined options throw; undefined members count as absent. should_load is true when
// shouldLoad is truthy or when autoLoad is set.
SubDoc subdoc_from_opts(std::string guid, const Any& opts) {
  if (opts.is_null() || opts.is_undefined()) throw Error("sub-document options must be an object");
  SubDoc d;
  d.guid = std::move(guid);
  auto member = [&](std::string_view k) -> const Any* {
    const Any* v = opts.get(k);
    return v && !v->is_undefined() ? v : nullptr;
  };
  if (auto v = member("gc")) d.gc = v->truthy();
  if (auto v = member("autoLoad")) d.auto_load = v->truthy();
  if (auto v = member("meta")) d.meta = *v;
  const Any* sl = member("shouldLoad");
  d.should_load = (sl && sl->truthy()) || d.auto_load;
  return d;
}

std::uint32_t checked_u32(std::uint64_t v, const char* what) {
  if (v > std::numeric_limits<std::uint32_t>::max()) throw Error(std::string(what) + " too large");
  return static_cast<std::uint32_t>(v);
}

// ref is the low five bits of the info byte, with 1 to 9 selecting the content kind; anything else
// throws. s.len becomes the item's clock length: an element count, the UTF-16 length for a string,
// or 1.
void read_content(lib0::Decoder& dec, ContentArena& arena, std::uint8_t ref, DStruct& s) {
  ContentRef& c = s.content;
  switch (ref) {
    case 1: {
      c.kind = ContentKind::Deleted;
      s.len = dec.read_var_uint();
      return;
    }
    case 2: {
      c.kind = ContentKind::Json;
      auto n = dec.read_var_uint();
      // Each element takes at least one byte, so a count above the bytes left can't be valid;
      // rejecting it early avoids a huge loop.
      if (n > dec.remaining()) throw Error("unexpected end of input");
      c.a = checked_u32(arena.anys.size(), "update");
      for (std::uint64_t i = 0; i < n; ++i) {
        auto text = dec.read_var_string_view();
        // The JSON text "undefined" decodes to an undefined value instead of going through the
        // JSON parser.
        arena.anys.push_back(text == "undefined" ? Any() : Any::from_json(text));
      }
      s.len = n;
      return;
    }
    case 3: {
      c.kind = ContentKind::Binary;
      c.a = checked_u32(arena.heavy.size(), "update");
      arena.heavy.push_back(Heavy{Any(dec.read_var_bytes()), {}, {}, TypeKind::Unknown});
      s.len = 1;
      return;
    }
    case 4: {
      c.kind = ContentKind::String;
      auto text = dec.read_var_string_view();
      c.a = arena.add_text(text);
      c.b = static_cast<std::uint32_t>(text.size());
      s.len = lib0::utf16_length(text);
      return;
    }
    case 5: {
      c.kind = ContentKind::Embed;
      c.a = checked_u32(arena.heavy.size(), "update");
      arena.heavy.push_back(Heavy{Any::from_json(dec.read_var_string_view()), {}, {}, TypeKind::Unknown});
      s.len = 1;
      return;
    }
    case 6: {
      c.kind = ContentKind::Format;
      Heavy h;
      h.name = dec.read_var_string();
      h.value = Any::from_json(dec.read_var_string_view());
      c.a = checked_u32(arena.heavy.size(), "update");
      arena.heavy.push_back(std::move(h));
      s.len = 1;
      return;
    }
    case 7: {
      c.kind = ContentKind::Type;
      Heavy h;
      auto tr = dec.read_var_uint();
      // Only type refs 0 to 6 are known here.
      if (tr > 6) throw Error("unknown type ref " + std::to_string(tr));
      h.type = static_cast<TypeKind>(tr);
      if (h.type == TypeKind::XmlElement || h.type == TypeKind::XmlHook) h.name = dec.read_var_string();
      c.a = checked_u32(arena.heavy.size(), "update");
      arena.heavy.push_back(std::move(h));
      s.len = 1;
      return;
    }
    case 8: {
      c.kind = ContentKind::Any;
      auto n = dec.read_var_uint();
      if (n > dec.remaining()) throw Error("unexpected end of input");
      c.a = checked_u32(arena.anys.size(), "update");
      for (std::uint64_t i = 0; i < n; ++i) arena.anys.push_back(dec.read_any());
      s.len = n;
      return;
    }
    case 9: {
      c.kind = ContentKind::Doc;
      std::string guid = dec.read_var_string();
      Any opts = dec.read_any();
      Heavy h;
      h.doc = subdoc_from_opts(std::move(guid), opts);
      c.a = checked_u32(arena.heavy.size(), "update");
      arena.heavy.push_back(std::move(h));
      s.len = 1;
      return;
    }
    default: throw Error("unknown content ref " + std::to_string(ref));
  }
}

Id read_id(lib0::Decoder& dec) {
  Id id;
  id.client = dec.read_var_uint();
  id.clock = dec.read_var_uint();
  return id;
}

}  // namespace

// Each group is a struct count, a client and a starting clock. Each struct's clock follows on from
// the previous one, and a struct of length 0 or a clock past kMaxClock throws.
UpdateData UpdateData::decode(ByteView v1) {
  UpdateData u;
  lib0::Decoder dec(v1);
  // Strings copied into the arena while decoding are slices of the input, so the input size is
  // enough room for them.
  u.arena.text.reserve(v1.size());
  auto groups = dec.read_var_uint();
  // Every group takes at least one byte, so a larger count can't be valid.
  if (groups > dec.remaining()) throw Error("unexpected end of input");
  for (std::uint64_t g = 0; g < groups; ++g) {
    auto n = dec.read_var_uint();
    ClientId client = dec.read_var_uint();
    Clock clock = dec.read_var_uint();
    if (n > dec.remaining()) throw Error("unexpected end of input");
    Group grp{client, clock, static_cast<std::uint32_t>(u.structs.size()), 0};
    // Capacity grows at least twofold, keeping reserve from reallocating for every group.
    if (u.structs.capacity() < u.structs.size() + n)
      u.structs.reserve(std::max(u.structs.capacity() * 2, u.structs.size() + static_cast<std::size_t>(n)));
    for (std::uint64_t i = 0; i < n; ++i) {
      DStruct s;
      s.client = client;
      s.clock = clock;
      // The info byte's high bits flag an origin (0x80), a right origin (0x40) and a parent sub
      // key (0x20); ref 0 is a GC struct and ref 10 a skip.
      std::uint8_t info = dec.read_u8();
      std::uint8_t ref = info & 0x1F;
      if (ref == 0) {
        s.kind = BlockKind::Gc;
        s.len = dec.read_var_uint();
      } else if (ref == 10) {
        s.kind = BlockKind::Skip;
        s.len = dec.read_var_uint();
      } else {
        s.kind = BlockKind::Item;
        s.has_origin = (info & 0x80) != 0;
        s.has_right_origin = (info & 0x40) != 0;
        s.has_sub_flag = (info & 0x20) != 0;
        if (s.has_origin) s.origin = read_id(dec);
        if (s.has_right_origin) s.right_origin = read_id(dec);
        // Parent and key are encoded only when neither origin is, since either origin identifies
        // the parent.
        if (!s.has_origin && !s.has_right_origin) {
          if (dec.read_var_uint() == 1) {
            s.parent = ParentKind::Root;
            auto name = dec.read_var_string_view();
            s.parent_name = u.arena.add_text(name);
            s.parent_name_bytes = static_cast<std::uint32_t>(name.size());
          } else {
            s.parent = ParentKind::Id;
            s.parent_id = read_id(dec);
          }
          if (s.has_sub_flag) {
            auto key = dec.read_var_string_view();
            s.sub = u.arena.add_text(key);
            s.sub_bytes = static_cast<std::uint32_t>(key.size());
          }
        }
        read_content(dec, u.arena, ref, s);
      }
      if (s.len == 0) throw Error("struct of length zero");
      // Written as a subtraction so clock + len can't overflow.
      if (s.len > kMaxClock - clock) throw Error("clock out of range");
      clock += s.len;
      u.structs.push_back(s);
    }
    // A group's structs are the range [begin, end) of u.structs.
    grp.end = static_cast<std::uint32_t>(u.structs.size());
    u.groups.push_back(grp);
  }
  u.ds = DeleteSet::decode(dec);
  return u;
}

// With offset > 0 the struct is written from its offset-th unit. Its origin becomes the unit just
// before that in the same struct, so no parent information is written.
void UpdateData::write_struct(lib0::Encoder& enc, const DStruct& s, std::uint64_t offset, bool keep_info) const {
  if (s.kind == BlockKind::Gc) {
    enc.write_u8(0);
    enc.write_var_uint(s.len - offset);
    return;
  }
  if (s.kind == BlockKind::Skip) {
    enc.write_u8(10);
    enc.write_var_uint(s.len - offset);
    return;
  }
  // Example: a struct at clock 10 written from offset 3 gets origin (client, 12).
  bool has_origin = s.has_origin || offset > 0;
  Id origin = offset > 0 ? Id{s.client, s.clock + offset - 1} : s.origin;
  std::uint8_t info = static_cast<std::uint8_t>(s.content.kind) | (has_origin ? 0x80 : 0) |
                      (s.has_right_origin ? 0x40 : 0) | (s.sub != kNone || (keep_info && s.has_sub_flag) ? 0x20 : 0);
  enc.write_u8(info);
  if (has_origin) {
    enc.write_var_uint(origin.client);
    enc.write_var_uint(origin.clock);
  }
  if (s.has_right_origin) {
    enc.write_var_uint(s.right_origin.client);
    enc.write_var_uint(s.right_origin.clock);
  }
  if (!has_origin && !s.has_right_origin) {
    if (s.parent == ParentKind::Root) {
      enc.write_var_uint(1);
      enc.write_var_string(arena.str(s.parent_name, s.parent_name_bytes));
    } else if (s.parent == ParentKind::Id) {
      enc.write_var_uint(0);
      enc.write_var_uint(s.parent_id.client);
      enc.write_var_uint(s.parent_id.clock);
    } else {
      // A struct with neither origin nor parent can't be encoded.
      throw Error("item without parent information");
    }
    if (s.sub != kNone) enc.write_var_string(arena.str(s.sub, s.sub_bytes));
  }
  write_content(enc, arena, s.content, s.len, offset);
}

// The slice starts diff units in, with the unit just before as its origin. Strings are split
// through the arena, which may add copies; Any and Json move their element offset by diff; GC and
// skip structs change only clock and length.
DStruct UpdateData::slice(const DStruct& s, std::uint64_t diff) {
  DStruct r = s;
  r.clock = s.clock + diff;
  r.len = s.len - diff;
  if (s.kind != BlockKind::Item) return r;
  r.has_origin = true;
  r.origin = Id{s.client, s.clock + diff - 1};
  switch (s.content.kind) {
    case ContentKind::String: {
      std::uint32_t lo, lb, ro, rb;
      arena.split_text(s.content.a, s.content.b, s.len, diff, lo, lb, ro, rb);
      r.content.a = ro;
      r.content.b = rb;
      break;
    }
    case ContentKind::Any:
    case ContentKind::Json: r.content.a = s.content.a + static_cast<std::uint32_t>(diff); break;
    default: break;
  }
  return r;
}

// A part stores its struct count with its bytes so the count can be written ahead of them in
// finish.
void LazyWriter::flush() {
  if (written_ > 0) {
    parts_.emplace_back(written_, cur_.take());
    cur_ = lib0::Encoder();
    written_ = 0;
  }
}

// A change of client closes the current part. A new part starts with the client and the clock of
// its first written unit, clock + offset.
void LazyWriter::write(const UpdateData& src, const DStruct& s, std::uint64_t offset) {
  if (written_ > 0 && client_ != s.client) flush();
  if (written_ == 0) {
    client_ = s.client;
    cur_.write_var_uint(s.client);
    cur_.write_var_uint(s.clock + offset);
  }
  src.write_struct(cur_, s, offset);
  ++written_;
}

// Writes the number of parts, then each part's struct count followed by its bytes, and leaves the
// writer empty.
void LazyWriter::finish(lib0::Encoder& out) {
  flush();
  out.write_var_uint(parts_.size());
  for (auto& [n, bytes] : parts_) {
    out.write_var_uint(n);
    out.write_raw(bytes);
  }
  parts_.clear();
}

}  // namespace detail

// ---- StateVector ----

Clock StateVector::get(ClientId client) const {
  // A client with no entry is at clock 0.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), client,
                             [](const Entry& e, ClientId c) { return e.first < c; });
  return it != entries_.end() && it->first == client ? it->second : 0;
}

bool StateVector::contains(ClientId client) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), client,
                             [](const Entry& e, ClientId c) { return e.first < c; });
  return it != entries_.end() && it->first == client;
}

void StateVector::set(ClientId client, Clock clock) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), client,
                             [](const Entry& e, ClientId c) { return e.first < c; });
  if (it != entries_.end() && it->first == client) it->second = clock;
  else entries_.insert(it, Entry{client, clock});
}

// Entries are kept ascending by client and written in descending order.
void StateVector::encode(lib0::Encoder& enc) const {
  enc.write_var_uint(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    enc.write_var_uint(it->first);
    enc.write_var_uint(it->second);
  }
}

Bytes StateVector::encode() const {
  lib0::Encoder enc;
  encode(enc);
  return enc.take();
}

StateVector StateVector::decode(lib0::Decoder& dec) {
  StateVector sv;
  auto n = dec.read_var_uint();
  if (n > dec.remaining()) throw Error("unexpected end of input");
  for (std::uint64_t i = 0; i < n; ++i) {
    ClientId c = dec.read_var_uint();
    Clock k = dec.read_var_uint();
    sv.set(c, k);  // a repeated client keeps its last clock, as a JS Map would
  }
  return sv;
}

StateVector StateVector::decode(ByteView v1) {
  lib0::Decoder dec(v1);
  return decode(dec);
}

// ---- DeleteSet ----

void DeleteSet::add(ClientId client, Clock clock, std::uint64_t len) { clients_[client].push_back({clock, len}); }

// Ranges are sorted by clock, then overlapping or touching ranges are folded in place. For
// example, [0,3) and [3,5) become [0,5), and [0,5) with [2,4) stays [0,5) thanks to max.
void DeleteSet::sort_and_merge() {
  for (auto& [client, dels] : clients_) {
    std::sort(dels.begin(), dels.end(), [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    std::size_t j = 1;
    for (std::size_t i = 1; i < dels.size(); ++i) {
      DeleteRange& left = dels[j - 1];
      const DeleteRange& right = dels[i];
      if (left.clock + left.len >= right.clock) {
        left.len = std::max(left.len, right.clock + right.len - left.clock);
      } else {
        if (j < i) dels[j] = right;
        ++j;
      }
    }
    // An empty list is left alone, since resize(1) would add a range.
    if (!dels.empty()) dels.resize(j);
  }
}

// Needs sorted, merged ranges. upper_bound finds the first range starting after the clock, so only
// the range before it can contain the clock.
bool DeleteSet::contains(Id id) const {
  auto it = clients_.find(id.client);
  if (it == clients_.end()) return false;
  const auto& dels = it->second;
  auto r = std::upper_bound(dels.begin(), dels.end(), id.clock,
                            [](Clock c, const DeleteRange& d) { return c < d.clock; });
  if (r == dels.begin()) return false;
  --r;
  return id.clock < r->clock + r->len;
}

void DeleteSet::encode(lib0::Encoder& enc) const {
  enc.write_var_uint(clients_.size());
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    enc.write_var_uint(it->first);
    enc.write_var_uint(it->second.size());
    for (const auto& d : it->second) {
      enc.write_var_uint(d.clock);
      enc.write_var_uint(d.len);
    }
  }
}

DeleteSet DeleteSet::decode(lib0::Decoder& dec) {
  DeleteSet ds;
  auto n = dec.read_var_uint();
  if (n > dec.remaining()) throw Error("unexpected end of input");
  for (std::uint64_t i = 0; i < n; ++i) {
    ClientId client = dec.read_var_uint();
    auto ranges = dec.read_var_uint();
    if (ranges > dec.remaining()) throw Error("unexpected end of input");
    // A client with no ranges gets no entry, so empty entries don't appear.
    if (ranges == 0) continue;
    auto& dels = ds.clients_[client];
    for (std::uint64_t r = 0; r < ranges; ++r) {
      Clock clock = dec.read_var_uint();
      std::uint64_t len = dec.read_var_uint();
      if (len > lib0::kMaxSafeInteger - clock) throw Error("clock out of range");
      dels.push_back({clock, len});
    }
  }
  return ds;
}

// ---- Update ----

Update::Update() : d_(std::make_unique<detail::UpdateData>()) {}
Update::~Update() = default;
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;
// Copies deep-copy the decoded update, arena included.
Update::Update(const Update& o) : d_(std::make_unique<detail::UpdateData>(*o.d_)) {}
Update& Update::operator=(const Update& o) {
  if (this != &o) d_ = std::make_unique<detail::UpdateData>(*o.d_);
  return *this;
}

Update Update::decode(ByteView v1) {
  Update u;
  *u.d_ = detail::UpdateData::decode(v1);
  return u;
}

// GC and skip blocks report Deleted as their content kind.
std::vector<Block> Update::blocks() const {
  std::vector<Block> out;
  out.reserve(d_->structs.size());
  for (const auto& s : d_->structs)
    out.push_back(Block{s.kind, s.kind == BlockKind::Item ? s.content.kind : ContentKind::Deleted, s.client, s.clock, s.len});
  return out;
}

const DeleteSet& Update::delete_set() const { return d_->ds; }

bool Update::empty() const { return d_->structs.empty() && d_->ds.empty(); }

// Re-encodes the decoded groups as they are, keeping each struct's decoded sub flag.
Bytes Update::encode() const {
  lib0::Encoder enc;
  enc.write_var_uint(d_->groups.size());
  for (const auto& g : d_->groups) {
    enc.write_var_uint(g.end - g.begin);
    enc.write_var_uint(g.client);
    enc.write_var_uint(g.clock);
    for (auto i = g.begin; i < g.end; ++i) d_->write_struct(enc, d_->structs[i], 0, true);
  }
  d_->ds.encode(enc);
  return enc.take();
}

// ---- update-level functions ----

namespace {

// Walks the structs of one decoded update in encoded order.
struct Reader {
  detail::UpdateData* u;
  std::size_t i = 0;
  // With filter_skips set, skip structs are passed over, so cur is never a skip.
  bool filter_skips;
  detail::DStruct cur;  // valid when !done
  bool done = false;
  // The constructor loads the first struct, so cur is ready or done is set.
  Reader(detail::UpdateData* data, bool filter) : u(data), filter_skips(filter) { next(); }
  void next() {
    for (;;) {
      if (i >= u->structs.size()) {
        done = true;
        return;
      }
      cur = u->structs[i++];
      if (!(filter_skips && cur.kind == BlockKind::Skip)) return;
    }
  }
};

// The order Yjs's merge compares readers in: client descending, clock ascending, skips last.
// Two different non-skip kinds at the same clock compare "less" both ways in Yjs, so the
// result depends on the engine's sort; V8's binary insertion sort is reproduced for that.
int js_compare(const Reader* a, const Reader* b) {
  if (a->cur.client == b->cur.client) {
    if (a->cur.clock == b->cur.clock) {
      if (a->cur.kind == b->cur.kind) return 0;
      // Structs of different kinds at the same client and clock compare as -1 both ways unless one
      // is a skip.
      return a->cur.kind == BlockKind::Skip ? 1 : -1;
    }
    return a->cur.clock < b->cur.clock ? -1 : 1;
  }
  return a->cur.client > b->cur.client ? -1 : 1;
}

// Fewer than 2 readers need no sort. Below 64 the first run is found and then binary insertion
// sorts the rest. At 64 or more a stable sort counts a pair as less only when the compare agrees
// both ways.
void js_sort(std::vector<Reader*>& a) {
  std::size_t n = a.size();
  if (n < 2) return;
  if (n >= 64) {
    std::stable_sort(a.begin(), a.end(), [](Reader* x, Reader* y) { return js_compare(x, y) < 0 && js_compare(y, x) > 0; });
    return;
  }
  // V8 TimSort for a single short run: make the first run, then binary insertion.
  std::size_t run = 2;
  // A run counts as descending only when its second element is strictly less than its first; a
  // descending run is reversed before insertion.
  bool descending = js_compare(a[1], a[0]) < 0;
  for (std::size_t i = 2; i < n; ++i) {
    int order = js_compare(a[i], a[i - 1]);
    if (descending ? order >= 0 : order < 0) break;
    ++run;
  }
  if (descending) std::reverse(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(run));
  for (std::size_t start = run; start < n; ++start) {
    std::size_t left = 0, right = start;
    Reader* pivot = a[start];
    while (left < right) {
      std::size_t mid = left + ((right - left) >> 1);
      // An element that compares equal goes to the right of its equals, so insertion stays stable.
      if (js_compare(pivot, a[mid]) < 0) right = mid;
      else left = mid + 1;
    }
    for (std::size_t p = start; p > left; --p) a[p] = a[p - 1];
    a[left] = pivot;
  }
}

// Each round drops finished readers, sorts the rest and takes the front one, the highest client at
// its lowest clock. cw holds the struct not yet written, so following structs can extend, trim or
// follow it. Delete sets from all inputs are concatenated, then sorted and merged.
Bytes merge_decoded(std::vector<detail::UpdateData>& ups) {
  std::vector<Reader> readers;
  readers.reserve(ups.size());
  for (auto& u : ups) readers.emplace_back(&u, true);
  std::vector<Reader*> live;
  for (auto& r : readers) live.push_back(&r);

  struct Current {
    detail::DStruct s;
    const detail::UpdateData* src;
    std::uint64_t offset;
  };
  std::optional<Current> cw;
  detail::LazyWriter writer;
  auto emit = [&](const Current& c) { writer.write(*c.src, c.s, c.offset); };

  for (;;) {
    std::erase_if(live, [](Reader* r) { return r->done; });
    js_sort(live);
    if (live.empty()) break;
    Reader* rd = live.front();
    ClientId first_client = rd->cur.client;
    if (cw) {
      bool iterated = false;
      // Structs of the front reader that end at or before cw's end are already covered and are
      // stepped over.
      while (!rd->done && rd->cur.clock + rd->cur.len <= cw->s.clock + cw->s.len && rd->cur.client >= cw->s.client) {
        rd->next();
        iterated = true;
      }
      // If the reader ran out, moved to another client, or jumped past a gap after skipping, the
      // readers are sorted again.
      if (rd->done || rd->cur.client != first_client ||
          (iterated && rd->cur.clock > cw->s.clock + cw->s.len)) {
        continue;
      }
      detail::DStruct curr = rd->cur;
      // A new client ends cw, and the front reader's struct becomes the new cw.
      if (first_client != cw->s.client) {
        emit(*cw);
        cw = Current{curr, rd->u, 0};
        rd->next();
      } else if (cw->s.clock + cw->s.len < curr.clock) {
        // A pending skip grows to cover curr's range without consuming curr. The next round finds
        // curr inside the skip, steps over it, and the skip is emitted when the next struct starts
        // a new cw.
        if (cw->s.kind == BlockKind::Skip) {
          cw->s.len = curr.clock + curr.len - cw->s.clock;
        } else {
          emit(*cw);
          // Example: cw at clock 0 with length 3 and curr at clock 5 give a skip at clock 3 of
          // length 2.
          std::uint64_t diff = curr.clock - cw->s.clock - cw->s.len;
          detail::DStruct skip;
          skip.kind = BlockKind::Skip;
          skip.client = first_client;
          skip.clock = cw->s.clock + cw->s.len;
          skip.len = diff;
          cw = Current{skip, rd->u, 0};
        }
      } else {
        // diff is the overlap. Example: cw at clock 0 with length 5 and curr at clock 3 with
        // length 4 give diff 2, so curr is sliced to clock 5, length 2.
        std::uint64_t diff = cw->s.clock + cw->s.len - curr.clock;
        if (diff > 0) {
          if (cw->s.kind == BlockKind::Skip) cw->s.len -= diff;
          else curr = rd->u->slice(curr, diff);
        }
        // Only GC+GC and Skip+Skip merge here; items never do.
        bool merged = false;
        if (cw->s.kind == curr.kind && cw->s.kind != BlockKind::Item) {
          cw->s.len += curr.len;
          merged = true;
        }
        // When merged, the reader is not advanced. Its struct now ends where cw ends, so the
        // covering loop steps past it next round.
        if (!merged) {
          emit(*cw);
          cw = Current{curr, rd->u, 0};
          rd->next();
        }
      }
    } else {
      cw = Current{rd->cur, rd->u, 0};
      rd->next();
    }
    // Structs of the same reader that follow on directly are emitted in turn without sorting
    // again.
    while (!rd->done && rd->cur.client == first_client && rd->cur.clock == cw->s.clock + cw->s.len &&
           rd->cur.kind != BlockKind::Skip) {
      emit(*cw);
      cw = Current{rd->cur, rd->u, 0};
      rd->next();
    }
  }
  if (cw) emit(*cw);
  lib0::Encoder out;
  writer.finish(out);
  DeleteSet merged;
  for (auto& u : ups)
    for (const auto& [client, dels] : u.ds.clients())
      for (const auto& d : dels) merged.add(client, d.clock, d.len);
  merged.sort_and_merge();
  merged.encode(out);
  return out.take();
}

}  // namespace

// A single update is checked by decoding it and returned byte for byte.
Bytes merge_updates(std::span<const ByteView> updates) {
  if (updates.size() == 1) {
    detail::UpdateData::decode(updates[0]);  // still reject what does not decode
    return Bytes(updates[0].begin(), updates[0].end());
  }
  std::vector<detail::UpdateData> ups;
  ups.reserve(updates.size());
  for (auto u : updates) ups.push_back(detail::UpdateData::decode(u));
  return merge_decoded(ups);
}

Bytes merge_updates(const std::vector<Bytes>& updates) {
  std::vector<ByteView> views(updates.begin(), updates.end());
  return merge_updates(std::span<const ByteView>(views));
}

// For each client run, the first struct ending past the state vector's clock is written from that
// clock, and every later struct of the run follows whole. Example: clock 4 against a struct at
// clock 2 of length 5 writes from offset 2. Structs fully covered are dropped, skips are never
// written, and the delete set is kept whole.
Bytes diff_update(ByteView update, ByteView state_vector) {
  StateVector sv = StateVector::decode(state_vector);
  auto u = detail::UpdateData::decode(update);
  detail::LazyWriter writer;
  std::size_t i = 0;
  const auto& st = u.structs;
  while (i < st.size()) {
    const auto& curr = st[i];
    ClientId client = curr.client;
    Clock sv_clock = sv.get(client);
    if (curr.kind == BlockKind::Skip) {
      ++i;
      continue;
    }
    if (curr.clock + curr.len > sv_clock) {
      writer.write(u, curr, sv_clock > curr.clock ? sv_clock - curr.clock : 0);
      ++i;
      while (i < st.size() && st[i].client == client) writer.write(u, st[i++], 0);
    } else {
      while (i < st.size() && st[i].client == client && st[i].clock + st[i].len <= sv_clock) ++i;
    }
  }
  lib0::Encoder out;
  writer.finish(out);
  u.ds.encode(out);
  return out.take();
}

// For each client run, the clock counts only from 0 up to the first skip. A run that doesn't start
// at 0 gets no entry. Example: [0,3) [3,5) skip [8,9) gives 5. When a client's runs are repeated,
// the last one's entry wins.
StateVector state_vector_of_update(ByteView update) {
  auto u = detail::UpdateData::decode(update);
  StateVector sv;
  const auto& st = u.structs;
  if (st.empty()) return sv;
  ClientId cur_client = st[0].client;
  bool stop = st[0].clock != 0;
  Clock cur_clock = stop ? 0 : st[0].clock + st[0].len;
  std::vector<std::pair<ClientId, Clock>> out;
  for (const auto& s : st) {
    if (cur_client != s.client) {
      if (cur_clock != 0) out.emplace_back(cur_client, cur_clock);
      cur_client = s.client;
      cur_clock = 0;
      stop = s.clock != 0;
    }
    // After a skip, later structs of the same run can't extend the clock.
    if (s.kind == BlockKind::Skip) stop = true;
    if (!stop) cur_clock = s.clock + s.len;
  }
  if (cur_clock != 0) out.emplace_back(cur_client, cur_clock);
  for (auto& [c, k] : out) sv.set(c, k);
  return sv;
}

Bytes encode_state_vector_from_update(ByteView update) {
  // Yjs writes the entries in update order (not sorted), repeated clients included.
  auto u = detail::UpdateData::decode(update);
  const auto& st = u.structs;
  lib0::Encoder body;
  std::uint64_t size = 0;
  if (!st.empty()) {
    ClientId cur_client = st[0].client;
    bool stop = st[0].clock != 0;
    Clock cur_clock = stop ? 0 : st[0].clock + st[0].len;
    for (const auto& s : st) {
      if (cur_client != s.client) {
        if (cur_clock != 0) {
          ++size;
          body.write_var_uint(cur_client);
          body.write_var_uint(cur_clock);
        }
        cur_client = s.client;
        cur_clock = 0;
        stop = s.clock != 0;
      }
      if (s.kind == BlockKind::Skip) stop = true;
      if (!stop) cur_clock = s.clock + s.len;
    }
    if (cur_clock != 0) {
      ++size;
      body.write_var_uint(cur_client);
      body.write_var_uint(cur_clock);
    }
  }
  lib0::Encoder out;
  out.write_var_uint(size);
  out.write_raw(body.data());
  return out.take();
}

// from is the first clock of each client run and to is the end of its last struct, skips included.
// A repeated client keeps the values of its last run.
UpdateMeta parse_update_meta(ByteView update) {
  auto u = detail::UpdateData::decode(update);
  UpdateMeta m;
  const auto& st = u.structs;
  if (st.empty()) return m;
  ClientId cur_client = st[0].client;
  Clock cur_clock = st[0].clock;
  m.from.set(cur_client, cur_clock);
  for (const auto& s : st) {
    if (cur_client != s.client) {
      m.to.set(cur_client, cur_clock);
      m.from.set(s.client, s.clock);
      cur_client = s.client;
    }
    cur_clock = s.clock + s.len;
  }
  m.to.set(cur_client, cur_clock);
  return m;
}

}  // namespace crdt
