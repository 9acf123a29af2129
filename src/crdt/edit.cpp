// Local map and list edits: new items of the document's own client placed the way yjs places
// them, so that a write transaction's update is the one yjs would emit.
#include <utility>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "crdt/store.hpp"

namespace crdt {

// ---- Prelim ----

Prelim Prelim::map(Entries entries) {
  // Each factory uses the private kind constructor, which sets the form to Type. fill_type later
  // reads only the fields that belong to that kind.
  Prelim p(TypeKind::Map);
  p.entries_ = std::move(entries);
  return p;
}

Prelim Prelim::array(std::vector<Prelim> values) {
  Prelim p(TypeKind::Array);
  p.items_ = std::move(values);
  return p;
}

Prelim Prelim::text(std::string initial) {
  Prelim p(TypeKind::Text);
  p.text_ = std::move(initial);
  return p;
}

Prelim Prelim::xml_fragment(std::vector<Prelim> children) {
  Prelim p(TypeKind::XmlFragment);
  p.items_ = std::move(children);
  return p;
}

Prelim Prelim::xml_element(std::string name, Entries attributes, std::vector<Prelim> children) {
  Prelim p(TypeKind::XmlElement);
  p.name_ = std::move(name);
  p.entries_ = std::move(attributes);
  p.items_ = std::move(children);
  return p;
}

Prelim Prelim::xml_text(std::string initial) {
  Prelim p(TypeKind::XmlText);
  p.text_ = std::move(initial);
  return p;
}

}  // namespace crdt

namespace crdt::detail {
namespace {

// A plain value that joins its neighbours in one Any item (bytes at the top do not).
bool packs(const Prelim& v) { return v.is_any() && !v.any().is_bytes(); }

// XmlElement is both a list here and a map kind below, holding children and attributes.
bool is_list_kind(TypeKind k) {
  return k == TypeKind::Array || k == TypeKind::XmlFragment || k == TypeKind::XmlElement;
}

}  // namespace

// A root seen so far only by name in updates has kind Unknown and takes the first kind asked for.
std::uint32_t Store::root_of_kind(std::string_view name, TypeKind kind) {
  std::uint32_t t = get_or_create_root(name);
  TypeKind& k = types_[t].kind;
  if (k == TypeKind::Unknown) {
    // yjs makes a fresh typed instance here: it starts with markers even over formats.
    k = kind;
    types_[t].formatted = false;
  } else if (k != kind) throw Error("root \"" + std::string(name) + "\" exists with another kind");
  return t;
}

// Splits item h so that a piece starts diff units into it. Example: an item at clock 10 with diff
// 2 is split at clock 12.
std::uint32_t Store::clean_start_at(std::uint32_t h, std::uint64_t diff) {
  const Item& it = items_[h];
  return clean_start(Id{clients_[it.client].id, it.clock + diff});
}

std::uint32_t Store::insert_local(std::uint32_t parent, std::uint32_t sub, std::uint32_t left, std::uint32_t right,
                                  ContentKind kind, std::uint64_t len, std::uint32_t ca, std::uint32_t cb) {
  // The new item takes this client's next clock from its slot state.
  const std::uint32_t sl = slot(*options.client_id);
  const Clock clock = slot_state(sl);
  const std::uint32_t h = alloc();
  Item& it = items_[h];
  it.clock = clock;
  it.len = len;
  it.client = sl;
  if (left != kNone) {
    const Item& l = items_[left];
    it.origin_client = l.client;
    // The left origin is the last unit of left: clock 10 with len 3 gives origin clock 12. The
    // right origin is the first unit of right.
    it.origin_clock = l.clock + l.len - 1;
  }
  if (right != kNone) {
    it.ro_client = items_[right].client;
    it.ro_clock = items_[right].clock;
  }
  it.parent = parent;
  it.sub = sub;
  it.ck = kind;
  it.ca = ca;
  it.cb = cb;
  if (countable(kind)) it.flags |= kCountable;
  // Records the holding item, so the new type no longer counts as a root.
  if (kind == ContentKind::Type) types_[ca].item = h;
  link(h, left);
  return h;
}

std::uint32_t Store::insert_one(std::uint32_t parent, std::uint32_t sub, std::uint32_t left, std::uint32_t right,
                                const Prelim& v) {
  // A lone plain value becomes an Any item of length 1. Top-level bytes become Binary content in a
  // heavy slot instead, and a sub-document becomes Doc content.
  if (v.is_any() && !v.any().is_bytes()) {
    auto a = static_cast<std::uint32_t>(arena_.anys.size());
    arena_.anys.push_back(v.any());
    return insert_local(parent, sub, left, right, ContentKind::Any, 1, a, 0);
  }
  if (v.is_any() || v.is_doc()) {
    auto a = static_cast<std::uint32_t>(arena_.heavy.size());
    Heavy hv;
    if (v.is_doc()) hv.doc = v.doc();
    else hv.value = v.any();
    arena_.heavy.push_back(std::move(hv));
    return insert_local(parent, sub, left, right, v.is_doc() ? ContentKind::Doc : ContentKind::Binary, 1, a, 0);
  }
  // Throws before the type record is added or anything is inserted.
  if (v.type_kind() == TypeKind::Unknown) throw Error("a new shared type needs a kind");
  auto t = static_cast<std::uint32_t>(types_.size());
  TypeRec rec;
  rec.kind = v.type_kind();
  rec.name = v.name();
  types_.push_back(std::move(rec));
  // The item is inserted before it is filled, so the new type is already in place when its own
  // content items are added.
  std::uint32_t h = insert_local(parent, sub, left, right, ContentKind::Type, 1, t, 0);
  fill_type(t, v);
  return h;
}

void Store::fill_type(std::uint32_t t, const Prelim& v) {
  switch (v.type_kind()) {
    case TypeKind::Map:
      for (const auto& [k, e] : v.entries()) map_set(t, k, e);
      break;
    case TypeKind::Array:
    case TypeKind::XmlFragment:
      list_insert(t, 0, v.items());
      break;
    case TypeKind::XmlElement:
      // Children go in before attributes, in the order the header gives for yjs.
      list_insert(t, 0, v.items());
      for (const auto& [k, e] : v.entries()) map_set(t, k, e);
      break;
    case TypeKind::Text:
    case TypeKind::XmlText:
      // An empty initial text adds no item.
      if (!v.initial_text().empty()) text_insert(t, 0, v.initial_text(), nullptr);
      break;
    default: break;
  }
}

// Runs of packable values become one Any item whose elements sit in consecutive arena slots. Other
// values get an item each. Example: [1, 2, bytes, 3] gives Any of length 2, then Binary, then Any
// of length 1. left moves forward so the order holds, and right stays the right origin for all of
// them. The result is the last item inserted, or the given left when values is empty.
std::uint32_t Store::insert_values_after(std::uint32_t parent, std::uint32_t left, std::uint32_t right,
                                         const std::vector<Prelim>& values) {
  std::size_t i = 0;
  while (i < values.size()) {
    if (!packs(values[i])) {
      left = insert_one(parent, kNone, left, right, values[i]);
      ++i;
      continue;
    }
    const auto first = static_cast<std::uint32_t>(arena_.anys.size());
    std::size_t n = 0;
    for (; i < values.size() && packs(values[i]); ++i, ++n) arena_.anys.push_back(values[i].any());
    left = insert_local(parent, kNone, left, right, ContentKind::Any, n, first, 0);
  }
  return left;
}

std::uint32_t Store::map_set(std::uint32_t type, std::string_view key, const Prelim& value) {
  const std::uint32_t sub = intern_key(key);
  auto m = map_.find(map_slot(type, sub));
  // The key's current item, live or deleted, becomes the left origin of the new item. It has no
  // right origin.
  const std::uint32_t left = m == map_.end() ? kNone : m->second;
  // A lone plain value is one Any item of length 1, bytes included as binary.
  return insert_one(type, sub, left, kNone, value);
}

void Store::map_remove(std::uint32_t type, std::string_view key) {
  // An unknown key is not interned and changes nothing, and an already deleted entry is left
  // alone.
  auto k = key_ids_.find(std::string(key));
  if (k == key_ids_.end()) return;
  auto m = map_.find(map_slot(type, k->second));
  if (m != map_.end() && !items_[m->second].deleted()) delete_item(m->second);
}

void Store::list_insert(std::uint32_t type, std::uint64_t index, const std::vector<Prelim>& values) {
  // Throws before markers or items change.
  if (index > types_[type].length) throw Error("index out of range");
  const bool markers = has_markers(type);
  const auto count = static_cast<std::int64_t>(values.size());
  if (index == 0) {
    if (markers) update_markers(type, 0, count);
    insert_values_after(type, kNone, types_[type].start, values);
    return;
  }
  const std::uint64_t start_index = index;
  std::uint32_t n = types_[type].start;
  // A marker gives an item and its list index, so the walk can start there instead of at the first
  // item.
  if (Marker* m = find_marker(type, index)) {
    n = m->p;
    index -= m->index;
    if (index == 0) {
      // Step back to the previous live item so that the walk can count it.
      do n = items_[n].left;
      while (n != kNone && items_[n].deleted());
      // Adding the previous item's length makes the loop stop on it with index equal to its
      // length, so the insert goes right after it.
      if (n != kNone && items_[n].countable()) index += items_[n].len;
    }
  }
  for (; n != kNone; n = items_[n].right) {
    const Item& it = items_[n];
    if (it.deleted() || !it.countable()) continue;
    // Stops at the first live countable item that reaches the position. If the position falls
    // inside it, the split leaves n ending exactly there. Example: "abc" then "de" at index 4
    // leaves index 1 in "de", which is split after "d".
    if (index <= it.len) {
      if (index < it.len) clean_start_at(n, index);
      break;
    }
    index -= it.len;
  }
  // Markers are shifted by the inserted count before the new items are linked.
  if (markers) update_markers(type, start_index, count);
  // n is kNone only when no item was found to stand left of the position, so the values go in
  // front of the first item.
  const std::uint32_t right = n == kNone ? types_[type].start : items_[n].right;
  insert_values_after(type, n, right, values);
}

void Store::list_push(std::uint32_t type, const std::vector<Prelim>& values) {
  // Goes to the very last item, deleted ones included, and does no index check.
  std::uint32_t n = types_[type].start;
  if (n != kNone)
    while (items_[n].right != kNone) n = items_[n].right;
  insert_values_after(type, n, kNone, values);
}

void Store::list_remove(std::uint32_t type, std::uint64_t index, std::uint64_t length) {
  // Returns before the range check, so a zero length never throws.
  if (length == 0) return;
  // Written as a subtraction so that index plus length cannot overflow. Example: index 2 and
  // length 3 on length 4 throws, since 3 > 2.
  if (index > types_[type].length || length > types_[type].length - index) throw Error("index out of range");
  const std::uint64_t start_index = index;
  std::uint32_t n = types_[type].start;
  if (Marker* m = find_marker(type, index)) {
    n = m->p;
    index -= m->index;
  }
  for (; n != kNone && index > 0; n = items_[n].right) {
    const Item& it = items_[n];
    if (it.deleted() || !it.countable()) continue;
    // A split inside an item leaves index at 0 after the subtraction below, and n then steps to
    // the piece that starts at the position. items_[n] is read again because the split shortened
    // n.
    if (index < it.len) clean_start_at(n, index);
    index -= items_[n].len;
  }
  const std::uint64_t total = length;
  while (length > 0 && n != kNone) {
    if (!items_[n].deleted()) {
      // The last item is split so that only length units of it are deleted.
      if (length < items_[n].len) clean_start_at(n, length);
      delete_item(n);
      length -= items_[n].len;
    }
    n = items_[n].right;
  }
  // Markers move back by the full removed length, after the items are gone.
  if (has_markers(type)) update_markers(type, start_index, -static_cast<std::int64_t>(total));
}

}  // namespace crdt::detail

namespace crdt {

using detail::kNone;
using detail::Store;

namespace {

bool is_map_kind(TypeKind k) {
  return k == TypeKind::Map || k == TypeKind::XmlElement || k == TypeKind::XmlText || k == TypeKind::XmlHook;
}

}  // namespace

// Handles hold a const Store. Editing is allowed only through an open write transaction of the
// same document.
Store& Type::edit_store(WriteTxn& txn) const {
  if (!txn.doc_ || !txn.open_) throw Error("transaction is closed");
  if (txn.doc_->store_.get() != store_) throw Error("transaction belongs to another document");
  return *const_cast<Store*>(store_);
}

Value Type::set(WriteTxn& txn, std::string_view key, Prelim value) const {
  Store& s = edit_store(txn);
  if (!is_map_kind(kind())) throw Error("set needs a map, an XML element or an XML text");
  std::uint32_t h = s.map_set(index_, key, value);
  // For a new shared type this is the handle to the inserted type.
  return value_of_item(h);
}

void Type::remove(WriteTxn& txn, std::string_view key) const {
  Store& s = edit_store(txn);
  if (!is_map_kind(kind())) throw Error("remove by key needs a map, an XML element or an XML text");
  s.map_remove(index_, key);
}

void Type::insert(WriteTxn& txn, std::size_t index, std::vector<Prelim> values) const {
  Store& s = edit_store(txn);
  if (!detail::is_list_kind(kind())) throw Error("insert needs an array or an XML fragment or element");
  s.list_insert(index_, index, values);
}

void Type::push(WriteTxn& txn, std::vector<Prelim> values) const {
  Store& s = edit_store(txn);
  if (!detail::is_list_kind(kind())) throw Error("push needs an array or an XML fragment or element");
  // yjs pushes XML children at the end index, array values after the very last item.
  if (kind() == TypeKind::Array) s.list_push(index_, values);
  else s.list_insert(index_, s.type(index_).length, values);
}

void Type::remove(WriteTxn& txn, std::size_t index, std::size_t length) const {
  Store& s = edit_store(txn);
  const TypeKind k = kind();
  // Texts count their positions in UTF-16 code units.
  if (k == TypeKind::Text || k == TypeKind::XmlText) s.text_remove(index_, index, length);
  else if (detail::is_list_kind(k)) s.list_remove(index_, index, length);
  else throw Error("remove by index needs a list or a text");
}

Type WriteTxn::get_or_create_root(std::string_view name, TypeKind kind) {
  if (!doc_ || !open_) throw Error("transaction is closed");
  // Element and hook types need a holding item for their name, so they cannot be roots.
  if (kind == TypeKind::Unknown || kind == TypeKind::XmlElement || kind == TypeKind::XmlHook)
    throw Error("a root type is a map, an array, a text, an XML fragment or an XML text");
  Store& s = *const_cast<Doc*>(doc_)->store_;
  return Type(&s, s.root_of_kind(name, kind));
}

}  // namespace crdt
