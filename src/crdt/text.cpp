// Local text edits with formatting, placed the way yjs's insertText, formatText and deleteText
// place them: format items open changed attributes before the content and restore them after
// it, and a delete drops the format items it leaves without effect.
#include <algorithm>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "crdt/store.hpp"

namespace crdt::detail {
namespace {

// Arrays and byte strings count as objects here: equal_attrs compares them member by member
// instead of by identity.
bool object_like(const Any& v) { return v.is_object() || v.is_array() || v.is_bytes(); }

// JavaScript ===, for values that are not objects.
bool strict_eq(const Any& a, const Any& b) {
  // Values of different kinds are never equal, so a number never equals a string that reads the
  // same. Numbers compare with the C++ ==, so NaN is unequal to itself, as in JavaScript.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return true;
    case Any::Kind::Number: return a.as_number() == b.as_number();
    case Any::Kind::Bool: return a.as_bool() == b.as_bool();
    case Any::Kind::BigInt: return a.as_bigint() == b.as_bigint();
    case Any::Kind::String: return a.as_string() == b.as_string();
    default: return false;  // distinct objects
  }
}

// yjs's attribute equality: === or, for two objects, equal own members compared with ===.
bool equal_attrs(const Any& a, const Any& b) {
  // Two object-like values match when their own members match one level deep with strict_eq. So
  // {bold: true} equals {bold: true}, but two nested objects inside them never match. Arrays and
  // byte strings are keyed by index text, so [1, 2] equals {"0": 1, "1": 2}.
  if (strict_eq(a, b)) return true;
  if (!object_like(a) || !object_like(b)) return false;
  auto members = [](const Any& v) {
    std::vector<std::pair<std::string, Any>> out;
    if (v.is_object()) {
      for (const auto& [k, e] : v.as_object()) out.emplace_back(k, e);
    } else if (v.is_array()) {
      const auto& arr = v.as_array();
      for (std::size_t i = 0; i < arr.size(); ++i) out.emplace_back(std::to_string(i), arr[i]);
    } else {
      const auto& b = v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) out.emplace_back(std::to_string(i), Any(static_cast<double>(b[i])));
    }
    return out;
  };
  auto ma = members(a), mb = members(b);
  // With the sizes equal, finding every member of a in b under the same key is enough when keys
  // are unique.
  if (ma.size() != mb.size()) return false;
  for (const auto& m : ma) {
    auto it = std::find_if(mb.begin(), mb.end(), [&](const auto& e) { return e.first == m.first; });
    if (it == mb.end() || !strict_eq(m.second, it->second)) return false;
  }
  return true;
}

// A static null lets the lookups below return a reference for an absent key.
const Any kNull = Any::null();

// attributes[key] ?? null
const Any& attr_or_null(const Any::Object& attrs, const std::string& key) {
  // A member set to undefined reads as absent, so it yields null. The first member with the key
  // wins.
  for (const auto& [k, v] : attrs)
    if (k == key) return v.is_undefined() ? kNull : v;
  return kNull;
}

// Unlike attr_or_null, this tells an attribute that is named apart from one that is not, and again
// treats undefined as not named.
const Any* attr_find(const Any::Object& attrs, const std::string& key) {
  for (const auto& [k, v] : attrs)
    if (k == key) return v.is_undefined() ? nullptr : &v;
  return nullptr;
}

}  // namespace

// A JavaScript Map of attributes: insertion order kept, values remember the format item they
// came from (=== on two object values is true only for the same item's value).
struct Store::Attrs {
  // One entry per key. source is the format item whose value this is (kNone when none is known),
  // so object values can be compared by identity later.
  struct Entry {
    std::string key;
    Any value;
    std::uint32_t source = kNone;
  };
  std::vector<Entry> entries;

  Entry* find(const std::string& key) {
    for (auto& e : entries)
      if (e.key == key) return &e;
    return nullptr;
  }
  // The non-const find changes nothing, so casting const away only reuses it.
  const Entry* find(const std::string& key) const { return const_cast<Attrs*>(this)->find(key); }
  // An existing key keeps its position and takes the new value and source, as Map.set does.
  void set(const std::string& key, const Any& value, std::uint32_t source) {
    if (Entry* e = find(key)) {
      e->value = value;
      e->source = source;
    } else {
      entries.push_back(Entry{key, value, source});
    }
  }
  void erase(const std::string& key) {
    std::erase_if(entries, [&](const Entry& e) { return e.key == key; });
  }
  // get(key) ?? null
  const Any& get_or_null(const std::string& key) const {
    const Entry* e = find(key);
    return e ? e->value : kNull;
  }
};

// A cursor between left and right. index counts the visible countable units before right, and
// attrs holds the formatting that the format items stepped over have put in effect.
struct Store::TextPos {
  std::uint32_t left = kNone;
  std::uint32_t right = kNone;
  std::uint64_t index = 0;
  Attrs attrs;
};

namespace {

bool is_format(const Item& it) { return it.ck == ContentKind::Format; }

}  // namespace

// Precondition: pos.right is not kNone. A live format item with a null value ends its attribute
// and any other value sets it. Deleted format items and deleted content change neither attrs nor
// index.
void Store::text_forward(TextPos& pos) const {
  const Item& r = items_[pos.right];
  if (is_format(r)) {
    if (!r.deleted()) {
      const Heavy& f = arena_.heavy[r.ca];
      if (f.value.is_null()) pos.attrs.erase(f.name);
      else pos.attrs.set(f.name, f.value, value_identity(pos.right));
    }
  } else if (!r.deleted()) {
    pos.index += r.len;
  }
  pos.left = pos.right;
  pos.right = r.right;
}

// Stops early at the end of the list. When the target lies inside a live content item, that item
// is split first so the cursor lands on an item boundary. For example, count 3 against "hello"
// leaves "hel" consumed and "lo" as pos.right.
void Store::text_find_next(TextPos& pos, std::uint64_t count) {
  while (pos.right != kNone && count > 0) {
    const Item& r = items_[pos.right];
    if (!is_format(r) && !r.deleted() && count < r.len) clean_start_at(pos.right, count);
    // items_ is read again because clean_start_at may allocate and move the arena. The length and
    // the counts flag are taken before text_forward moves pos.right.
    const std::uint64_t len = items_[pos.right].len;
    const bool counts = !is_format(items_[pos.right]) && !items_[pos.right].deleted();
    text_forward(pos);
    if (counts) count -= len;
  }
}

// With a marker the walk starts there and knows none of the attributes set before it: yjs
// does the same for inserts without attributes and for deletes.
Store::TextPos Store::text_position(std::uint32_t type, std::uint64_t index, bool use_marker) {
  TextPos pos;
  // The marker route sets left from the marked item and counts on from the marker's index. attrs
  // starts empty, so attributes set before the marker stay unknown.
  if (Marker* m = use_marker ? find_marker(type, index) : nullptr) {
    pos.left = items_[m->p].left;
    pos.right = m->p;
    pos.index = m->index;
    text_find_next(pos, index - m->index);
  } else {
    pos.right = types_[type].start;
    text_find_next(pos, index);
  }
  return pos;
}

void Store::text_minimize(TextPos& pos, const Any::Object& attributes) const {
  while (pos.right != kNone) {
    const Item& r = items_[pos.right];
    if (!r.deleted() &&
        !(is_format(r) && equal_attrs(attr_or_null(attributes, arena_.heavy[r.ca].name), arena_.heavy[r.ca].value)))
      break;
    text_forward(pos);
  }
}

// A format item inserted to restore an earlier value carries that value's identity in
// same_value_as. Any other item is its own identity.
std::uint32_t Store::value_identity(std::uint32_t format_item) const {
  const std::uint32_t v = arena_.heavy[items_[format_item].ca].same_value_as;
  return v == kNone ? format_item : v;
}

// The new item has length 1 and is stepped over at once, so pos.attrs includes its value and the
// cursor ends up after it. An undefined value is stored as null.
std::uint32_t Store::insert_format(std::uint32_t parent, TextPos& pos, const std::string& key, const Any& value,
                                   std::uint32_t same_value_as) {
  auto a = static_cast<std::uint32_t>(arena_.heavy.size());
  Heavy hv;
  hv.name = key;
  hv.same_value_as = same_value_as;
  hv.value = value.is_undefined() ? Any::null() : value;
  arena_.heavy.push_back(std::move(hv));
  std::uint32_t h = insert_local(parent, kNone, pos.left, pos.right, ContentKind::Format, 1, a, 0);
  pos.right = h;
  text_forward(pos);
  return h;
}

// For each requested attribute that differs from the one in effect, the old value and its source
// go into the returned negation set and a format item is inserted. For example, bold absent with
// bold: true requested records bold: null and inserts bold=true.
Store::Attrs Store::text_insert_attributes(std::uint32_t parent, TextPos& pos, const Any::Object& attributes) {
  Attrs negated;
  for (const auto& [key, val] : attributes) {
    const Any& v = val.is_undefined() ? kNull : val;
    const Attrs::Entry* cur = pos.attrs.find(key);
    const Any current = cur ? cur->value : Any::null();
    const std::uint32_t source = cur ? cur->source : kNone;
    if (!equal_attrs(current, v)) {
      negated.set(key, current, source);
      insert_format(parent, pos, key, v, kNone);
    }
  }
  return negated;
}

// Format items already in the list that restore a negated value are walked over and dropped from
// the set, so they are not duplicated. The walk stops at visible content or at a format item that
// does not match. What remains is inserted with its source, keeping object identity.
void Store::text_insert_negated(std::uint32_t parent, TextPos& pos, Attrs& negated) {
  while (pos.right != kNone) {
    const Item& r = items_[pos.right];
    if (!r.deleted()) {
      if (!is_format(r)) break;
      const Heavy& f = arena_.heavy[r.ca];
      const Attrs::Entry* n = negated.find(f.name);
      if (!n || !equal_attrs(n->value, f.value)) break;
      negated.erase(f.name);
    }
    text_forward(pos);
  }
  for (const auto& e : negated.entries) insert_format(parent, pos, e.key, e.value, e.source);
}

void Store::text_insert_content(std::uint32_t parent, TextPos& pos, const Prelim* embed, std::string_view text,
                                Any::Object attributes) {
  // Attributes in effect but not named are unset.
  for (const auto& e : pos.attrs.entries)
    if (!attr_find(attributes, e.key)) {
      // A key named with undefined is overwritten with null in place; any other key is appended as
      // null.
      auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& m) { return m.first == e.key; });
      if (it != attributes.end()) it->second = Any::null();
      else attributes.emplace_back(e.key, Any::null());
    }
  attributes = Any::object(std::move(attributes)).as_object();
  text_minimize(pos, attributes);
  Attrs negated = text_insert_attributes(parent, pos, attributes);
  // Markers shift by the inserted UTF-16 length before the item exists; an embed counts as 1.
  if (has_markers(parent)) {
    const std::uint64_t len = embed ? 1 : lib0::utf16_length(text);
    update_markers(parent, pos.index, static_cast<std::int64_t>(len));
  }
  std::uint32_t h;
  // The text item's length is in UTF-16 units, while cb keeps its byte count in the arena.
  if (!embed) {
    const auto off = arena_.add_text(text);
    h = insert_local(parent, kNone, pos.left, pos.right, ContentKind::String, lib0::utf16_length(text), off,
                     static_cast<std::uint32_t>(text.size()));
  } else if (embed->is_type()) {
    h = insert_one(parent, kNone, pos.left, pos.right, *embed);
  } else {
    // A sub-document can't be embedded: only plain values and shared types are, plain ones as a
    // single Embed item of length 1.
    if (embed->is_doc()) throw Error("a text embeds plain values and shared types");
    auto a = static_cast<std::uint32_t>(arena_.heavy.size());
    Heavy hv;
    hv.value = embed->any();
    arena_.heavy.push_back(std::move(hv));
    h = insert_local(parent, kNone, pos.left, pos.right, ContentKind::Embed, 1, a, 0);
  }
  // The cursor steps over the new item so the negations are inserted after it and close its
  // formatting.
  pos.right = h;
  text_forward(pos);
  text_insert_negated(parent, pos, negated);
}

// The checks run in order: index, then UTF-8, so an empty invalid string still throws. A marker is
// used only when no attributes are given.
void Store::text_insert(std::uint32_t type, std::uint64_t index, std::string_view text, const Any::Object* attributes) {
  if (index > types_[type].length) throw Error("index out of range");
  if (!lib0::valid_utf8(text)) throw Error("text is not valid UTF-8");
  if (text.empty()) return;
  TextPos pos = text_position(type, index, attributes == nullptr);
  Any::Object attrs;
  if (attributes) {
    attrs = *attributes;
  } else {
    // With no attributes given, the text takes exactly the attributes met on the walk to index.
    for (const auto& e : pos.attrs.entries) attrs.emplace_back(e.key, e.value);
  }
  text_insert_content(type, pos, nullptr, text, std::move(attrs));
}

void Store::text_insert_embed(std::uint32_t type, std::uint64_t index, const Prelim& embed, const Any::Object* attributes) {
  if (index > types_[type].length) throw Error("index out of range");
  TextPos pos = text_position(type, index, attributes == nullptr);
  // A null attributes pointer becomes an empty object, and text_insert_content then unsets every
  // attribute in effect at the cursor.
  text_insert_content(type, pos, &embed, {}, attributes ? *attributes : Any::Object{});
}

// Formatting runs over length units from index. Format items inside the range for keys being set
// are deleted, and the old values are restored after the range.
void Store::text_format(std::uint32_t type, std::uint64_t index, std::uint64_t length, const Any::Object& attributes_in) {
  if (length == 0) return;
  if (index > types_[type].length) throw Error("index out of range");
  // The walk starts from the list's head so pos.attrs is complete. At the very end of the text
  // there is nothing to format.
  TextPos pos = text_position(type, index, false);
  if (pos.right == kNone) return;
  const Any::Object attributes = Any::object(attributes_in).as_object();
  text_minimize(pos, attributes);
  Attrs negated = text_insert_attributes(type, pos, attributes);
  while (pos.right != kNone) {
    const Item& r = items_[pos.right];
    // After the range is used up, the walk still goes on through deleted and format items while
    // negations remain, so matching format items just past the range can absorb them.
    if (!(length > 0 || (!negated.entries.empty() && (r.deleted() || is_format(r))))) break;
    if (!r.deleted()) {
      if (is_format(r)) {
        const Heavy& f = arena_.heavy[r.ca];
        const std::string key = f.name;
        const Any value = f.value;
        // A format item for a key being set is deleted either way. If its value equals the new
        // one, no restore is needed. Otherwise its value becomes the one to restore, unless the
        // range is already used up.
        if (const Any* attr = attr_find(attributes, key)) {
          if (equal_attrs(*attr, value)) {
            negated.erase(key);
          } else {
            if (length == 0) break;
            negated.set(key, value, value_identity(pos.right));
          }
          delete_item(pos.right);
        } else {
          // A format item for another key stays and updates the attributes in effect.
          pos.attrs.set(key, value, value_identity(pos.right));
        }
      } else {
        // Content reaching past the range is split so only length units are formatted.
        if (length < r.len) clean_start_at(pos.right, length);
        length -= std::min<std::uint64_t>(length, items_[pos.right].len);
      }
    }
    text_forward(pos);
  }
  if (length > 0) {
    // Formatting past the end adds newlines, as Quill expects a text to end with one.
    std::string newlines(length, '\n');
    // For example, formatting 3 units from index 4 of a 5-unit text walks 1 unit and appends
    // "\n\n". Each newline is one byte and one unit, so length serves for both.
    const auto off = arena_.add_text(newlines);
    std::uint32_t h = insert_local(type, kNone, pos.left, pos.right, ContentKind::String, length, off,
                                   static_cast<std::uint32_t>(length));
    pos.right = h;
    text_forward(pos);
  }
  // Restores the old values after the formatted range, reusing matching format items found there.
  text_insert_negated(type, pos, negated);
}

void Store::text_remove(std::uint32_t type, std::uint64_t index, std::uint64_t length) {
  if (length == 0) return;
  // The range check subtracts instead of adding, so index + length can't overflow.
  if (index > types_[type].length || length > types_[type].length - index) throw Error("index out of range");
  TextPos pos = text_position(type, index, true);
  const Attrs start_attrs = pos.attrs;
  const std::uint32_t start = pos.right;
  const std::uint64_t total = length;
  while (length > 0 && pos.right != kNone) {
    const Item& r = items_[pos.right];
    // Only content is deleted and counted. Format items are stepped over, so pos.attrs tracks the
    // formatting in effect at the end of the removal.
    if (!r.deleted() && (r.ck == ContentKind::String || r.ck == ContentKind::Embed || r.ck == ContentKind::Type)) {
      if (length < r.len) clean_start_at(pos.right, length);
      // After the split the item is no longer than length, so this can't underflow.
      length -= items_[pos.right].len;
      delete_item(pos.right);
    }
    text_forward(pos);
  }
  // Only texts that ever held a format item can have format items left in the gap.
  if (start != kNone && types_[type].holds_formats) cleanup_formatting_gap(start, pos.right, start_attrs, pos.attrs);
  // Markers shift by the units actually removed; fewer than asked are removed when the list ends
  // first.
  if (has_markers(type)) update_markers(type, pos.index, -static_cast<std::int64_t>(total - std::min(total, length)));
}

// The first loop finds end, the first visible countable item after start, and records the last
// live format item for each key in the gap. The second loop deletes each format item in the gap
// that is not its key's last one, or whose value equals the attribute in effect at start.
// curr_attrs has already absorbed the items before curr, so it is corrected for each item deleted
// there.
void Store::cleanup_formatting_gap(std::uint32_t start, std::uint32_t curr, const Attrs& start_attrs, Attrs& curr_attrs) {
  std::uint32_t end = start;
  std::vector<std::pair<std::string, std::uint32_t>> end_formats;  // key -> the last format item
  while (end != kNone && (!items_[end].countable() || items_[end].deleted())) {
    const Item& e = items_[end];
    if (!e.deleted() && is_format(e)) {
      const std::string& key = arena_.heavy[e.ca].name;
      auto it = std::find_if(end_formats.begin(), end_formats.end(), [&](const auto& p) { return p.first == key; });
      if (it != end_formats.end()) it->second = end;
      else end_formats.emplace_back(key, end);
    }
    end = e.right;
  }
  // === between an attribute value and a format item's value: objects only when the same item.
  auto same = [](const Any& a, std::uint32_t a_source, const Any& b, std::uint32_t b_item) {
    if (object_like(a) || object_like(b)) return a_source != kNone && a_source == b_item;  // b_item: identity
    return strict_eq(a, b);
  };
  bool reached_curr = false;
  while (start != end) {
    if (curr == start) reached_curr = true;
    if (!items_[start].deleted() && is_format(items_[start])) {
      const Heavy& f = arena_.heavy[items_[start].ca];
      const std::string key = f.name;
      const Any value = f.value;
      const Attrs::Entry* se = start_attrs.find(key);
      const Any& start_value = se ? se->value : kNull;
      const std::uint32_t start_source = se ? se->source : kNone;
      auto ef = std::find_if(end_formats.begin(), end_formats.end(), [&](const auto& p) { return p.first == key; });
      const bool is_end_format = ef != end_formats.end() && ef->second == start;
      const std::uint32_t identity = value_identity(start);
      const bool start_same = same(start_value, start_source, value, identity);
      // A deleted item before curr had set curr_attrs to its own value. Where that value is still
      // current, the start value is put back (null erases the key).
      if (!is_end_format || start_same) {
        delete_item(start);
        const Attrs::Entry* ce = curr_attrs.find(key);
        const bool curr_same = same(ce ? ce->value : kNull, ce ? ce->source : kNone, value, identity);
        if (!reached_curr && curr_same && !start_same) {
          if (start_value.is_null()) curr_attrs.erase(key);
          else curr_attrs.set(key, start_value, start_source);
        }
      }
      // A surviving item before curr is reapplied, since a later deletion of the same key may have
      // changed curr_attrs.
      if (!reached_curr && !items_[start].deleted()) {
        if (value.is_null()) curr_attrs.erase(key);
        else curr_attrs.set(key, value, identity);
      }
    }
    start = items_[start].right;
  }
}

}  // namespace crdt::detail

namespace crdt {

namespace {
// Only Text and XmlText accept these edits; any other kind throws before the store is changed.
void check_text(TypeKind k) {
  if (k != TypeKind::Text && k != TypeKind::XmlText) throw Error("text edits need a text or an XML text");
}
}  // namespace

void Type::insert_text(WriteTxn& txn, std::size_t index, std::string_view text, std::optional<Any::Object> attributes) const {
  auto& s = edit_store(txn);
  check_text(kind());
  // An absent attribute object is passed as null, which makes text_insert inherit the attributes
  // at the index.
  s.text_insert(index_, index, text, attributes ? &*attributes : nullptr);
}

void Type::insert_embed(WriteTxn& txn, std::size_t index, Prelim embed, std::optional<Any::Object> attributes) const {
  auto& s = edit_store(txn);
  check_text(kind());
  s.text_insert_embed(index_, index, embed, attributes ? &*attributes : nullptr);
}

void Type::format(WriteTxn& txn, std::size_t index, std::size_t length, const Any::Object& attributes) const {
  auto& s = edit_store(txn);
  check_text(kind());
  s.text_format(index_, index, length, attributes);
}

}  // namespace crdt
