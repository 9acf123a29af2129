/*
 * Reads and transactions for a document whose contents live in one detail::Store. Type handles
 * walk the store's item chains and map slots and turn item content into Values. xml_string turns
 * them into text with JavaScript-style string conversion. Every read first checks that its
 * transaction is open and belongs to the same store. A read transaction adds to the store's reader
 * count, while a write transaction needs no readers and no other writer. Committing runs the
 * store's commit, then fetches that transaction's update by generation and passes it to observers.
 * Doc owns the Store and creates both kinds of transaction.
 */
#include "crdt/doc.hpp"

#include <algorithm>
#include <cmath>

#include "crdt/detail.hpp"
#include "crdt/lib0.hpp"
#include "crdt/store.hpp"

namespace crdt {

using detail::Item;
using detail::kNone;
using detail::Store;
using detail::TypeRec;

namespace {

// The UTF-16 code units of valid UTF-8, each as its own string (a surrogate half in its
// 3-byte form), as JS String#split('') gives them.
std::vector<std::string> utf16_units(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The step length comes from the lead byte alone, so the input must be valid UTF-8, where a
    // continuation byte is never at i.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n < 4) {
      out.emplace_back(s.substr(i, n));
    } else {
      unsigned cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                    ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      // Example: a 4-byte code point 0x1F600 gives 0xF600 here, then the high half 0xD800 + 0x3D =
      // 0xD83D and the low half 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      std::string hi, lo;
      lib0::append_utf8(hi, 0xD800 + (cp >> 10));
      lib0::append_utf8(lo, 0xDC00 + (cp & 0x3FF));
      out.push_back(std::move(hi));
      out.push_back(std::move(lo));
    }
    i += n;
  }
  return out;
}

// Declared ahead because js_join and js_string call each other for nested arrays.
std::string js_string(const Any& v);

// Like Array#join: null and undefined elements become empty text between the commas, so [1, null,
// "a"] gives "1,,a", and nested arrays flatten into the same comma list.
std::string js_join(const Any::Array& a) {
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ',';
    if (!a[i].is_null() && !a[i].is_undefined()) out += js_string(a[i]);
  }
  return out;
}

// JavaScript String(value).
std::string js_string(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined: return "undefined";
    case Any::Kind::Null: return "null";
    case Any::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Any::Kind::Number: {
      std::string s;
      detail::append_js_number(s, v.as_number());
      return s;
    }
    case Any::Kind::BigInt: return std::to_string(v.as_bigint());
    case Any::Kind::String: return v.as_string();
    // Bytes print like a Uint8Array, as comma-separated decimals, so {1, 255} gives "1,255".
    case Any::Kind::Bytes: {
      std::string s;
      const auto& b = v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(b[i]);
      }
      return s;
    }
    case Any::Kind::Array: return js_join(v.as_array());
    case Any::Kind::Object: return "[object Object]";
  }
  return {};
}

// JavaScript `for (const key in value)` keys with their values.
std::vector<std::pair<std::string, Any>> js_for_in(const Any& v) {
  // Objects give their keys in stored order. Arrays and bytes give "0", "1" and so on. A string
  // gives one entry per UTF-16 code unit, and every other kind gives no entries.
  std::vector<std::pair<std::string, Any>> out;
  switch (v.kind()) {
    case Any::Kind::Object:
      for (const auto& [k, e] : v.as_object()) out.emplace_back(k, e);
      break;
    case Any::Kind::Array: {
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) out.emplace_back(std::to_string(i), a[i]);
      break;
    }
    case Any::Kind::String: {
      auto units = utf16_units(v.as_string());
      for (std::size_t i = 0; i < units.size(); ++i) out.emplace_back(std::to_string(i), Any(units[i]));
      break;
    }
    case Any::Kind::Bytes: {
      const auto& b = v.as_bytes();
      for (std::size_t i = 0; i < b.size(); ++i) out.emplace_back(std::to_string(i), Any(static_cast<double>(b[i])));
      break;
    }
    default: break;
  }
  return out;
}

// Only A to Z change. Bytes of multi-byte UTF-8 are all 0x80 or above, so they are left as they
// are.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---- SubDoc / Value ----

Any SubDoc::opts() const {
  // Defaults are left out, so gc on, autoLoad off and a null meta give an empty object.
  Any::Object o;
  if (!gc) o.emplace_back("gc", Any(false));
  if (auto_load) o.emplace_back("autoLoad", Any(true));
  if (!meta.is_null()) o.emplace_back("meta", meta);
  return Any(std::move(o));
}

const Any& Value::any() const {
  if (auto p = std::get_if<Any>(&v_)) return *p;
  throw Error("value is not a plain value");
}
const Type& Value::type() const {
  if (auto p = std::get_if<Type>(&v_)) return *p;
  throw Error("value is not a shared type");
}
const SubDoc& Value::doc() const {
  if (auto p = std::get_if<SubDoc>(&v_)) return *p;
  throw Error("value is not a sub-document");
}

// ---- Type ----

}  // namespace crdt

namespace crdt::detail {

// Builds handles and reads items on behalf of Type (which alone may construct handles).
struct TypeAccess {
  // Lets the anonymous helpers in this file build a Type through its private constructor.
  static Type make(const Store* s, std::uint32_t t) { return Type(s, t); }
  static const Store* store(const Type& t) { return t.store_; }
  static std::uint32_t index(const Type& t) { return t.index_; }
};

}  // namespace crdt::detail

namespace crdt {
namespace {

// Element i of an item's content. Any and Json content index the arena's value slots from ca.
// String content is split into UTF-16 units again on each call, and an index past them gives an
// empty string. Binary, Embed and Doc content use heavy slot ca and ignore i. Type content gives a
// handle to type ca. Other kinds give a default Any.
Value element_of(const Store& s, const Item& it, std::uint64_t i) {
  const auto& a = s.arena();
  switch (it.ck) {
    case ContentKind::Any:
    case ContentKind::Json: return Value(a.anys[it.ca + i]);
    case ContentKind::String: {
      auto units = utf16_units(a.str(it.ca, it.cb));
      return Value(Any(i < units.size() ? units[i] : std::string()));
    }
    case ContentKind::Binary:
    case ContentKind::Embed: return Value(a.heavy[it.ca].value);
    case ContentKind::Type: return Value(detail::TypeAccess::make(&s, it.ca));
    case ContentKind::Doc: return Value(a.heavy[it.ca].doc);
    default: return Value(Any());
  }
}

}  // namespace

Value Type::value_of_item(std::uint32_t h) const {
  const Item& it = store_->item(h);
  // The last element is the current one. A map entry made by map_set has length 1, so this is its
  // only element.
  return element_of(*store_, it, it.len - 1);
}

TypeKind Type::kind() const { return store_->type(index_).kind; }
// A root has no item holding it; a nested type records the item that holds it when it is inserted.
bool Type::is_root() const { return store_->type(index_).item == kNone; }
std::string Type::root_name() const {
  const TypeRec& t = store_->type(index_);
  return t.item == kNone ? t.name : std::string();
}
std::optional<Id> Type::item_id() const {
  const TypeRec& t = store_->type(index_);
  if (t.item == kNone) return std::nullopt;
  const Item& it = store_->item(t.item);
  // The item stores a client slot, which is mapped back to the client id here.
  return Id{store_->client_id_of(it.client), it.clock};
}
std::string Type::tag_name() const {
  const TypeRec& t = store_->type(index_);
  return t.item != kNone && (t.kind == TypeKind::XmlElement || t.kind == TypeKind::XmlHook) ? t.name : std::string();
}

namespace {
// The first check runs first, so the macro below reads the document's store only when doc_ is
// non-null. A moved-from or committed transaction has a null doc_.
void check_txn(const void* store, const ReadTxn& txn, const Doc* doc, const void* doc_store) {
  if (!doc) throw Error("transaction is closed");
  if (store != doc_store) throw Error("transaction belongs to another document");
}
}  // namespace

#define CRDT_CHECK_TXN(txn) \
  check_txn(store_, txn, txn.doc_, txn.doc_ ? static_cast<const void*>(txn.doc_->store_.get()) : nullptr)

std::optional<Value> Type::get(const ReadTxn& txn, std::string_view key) const {
  CRDT_CHECK_TXN(txn);
  auto h = store_->map_get(index_, key);
  if (!h) return std::nullopt;
  const Item& it = store_->item(*h);
  // A deleted current item means the key was removed.
  if (it.deleted()) return std::nullopt;
  return element_of(*store_, it, it.len - 1);
}

std::vector<std::pair<std::string, Value>> Type::entries(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  std::vector<std::pair<std::string, Value>> out;
  // Keys come in the order the type records them, and removed keys are skipped.
  for (auto k : store_->type(index_).keys) {
    const std::string& name = store_->key_name(k);
    auto h = store_->map_get(index_, name);
    if (!h) continue;
    const Item& it = store_->item(*h);
    if (it.deleted()) continue;
    out.emplace_back(name, element_of(*store_, it, it.len - 1));
  }
  return out;
}

std::size_t Type::length(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  // A counter kept by the store, so this does not walk the items.
  return static_cast<std::size_t>(store_->type(index_).length);
}

std::vector<Value> Type::values(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  std::vector<Value> out;
  // Walks the item chain left to right, skipping deleted items and uncountable ones such as
  // formats.
  for (auto h = store_->type(index_).start; h != kNone; h = store_->item(h).right) {
    const Item& it = store_->item(h);
    if (it.deleted() || !it.countable()) continue;
    // A string item is split once here instead of once per index through element_of.
    if (it.ck == ContentKind::String) {
      for (auto& u : utf16_units(store_->arena().str(it.ca, it.cb))) out.emplace_back(Any(std::move(u)));
      continue;
    }
    for (std::uint64_t i = 0; i < it.len; ++i) out.push_back(element_of(*store_, it, i));
  }
  return out;
}

std::string Type::text(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  std::string out;
  for (auto h = store_->type(index_).start; h != kNone; h = store_->item(h).right) {
    const Item& it = store_->item(h);
    // Format, embed and type items add nothing, so the result is only the UTF-8 text.
    if (!it.deleted() && it.ck == ContentKind::String) out.append(store_->arena().str(it.ca, it.cb));
  }
  return out;
}

// Consecutive strings gather in str until a format, embed or type closes the run. Example: "ab",
// then a format bold:true, then "c" gives {"ab", {}} and {"c", {bold:true}}. Deleted items,
// deleted formats included, are skipped entirely.
std::vector<Type::Delta> Type::delta(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  std::vector<Delta> ops;
  std::vector<std::pair<std::string, Any>> attrs;  // a JS Map: set keeps the position
  std::string str;
  auto attributes = [&]() { return Any::object(Any::Object(attrs.begin(), attrs.end())).as_object(); };
  auto pack = [&]() {
    // Two formats in a row with no text between them make no empty op.
    if (str.empty()) return;
    ops.push_back(Delta{std::move(str), attributes()});
    // Brings the moved-from string back to a known empty state.
    str.clear();
  };
  const auto& arena = store_->arena();
  for (auto h = store_->type(index_).start; h != kNone; h = store_->item(h).right) {
    const Item& it = store_->item(h);
    if (it.deleted()) continue;
    switch (it.ck) {
      case ContentKind::String: str.append(arena.str(it.ca, it.cb)); break;
      case ContentKind::Type:
      case ContentKind::Embed: {
        pack();
        Delta d;
        if (it.ck == ContentKind::Type) d.insert = Type(store_, it.ca);
        else d.insert = arena.heavy[it.ca].value;
        d.attributes = attributes();
        ops.push_back(std::move(d));
        break;
      }
      case ContentKind::Format: {
        pack();
        const auto& f = arena.heavy[it.ca];
        auto pos = std::find_if(attrs.begin(), attrs.end(), [&](const auto& e) { return e.first == f.name; });
        // A null format value unsets the key. An existing key keeps its position with the new
        // value, and a new key goes at the end.
        if (f.value.is_null()) {
          if (pos != attrs.end()) attrs.erase(pos);
        } else if (pos != attrs.end()) {
          pos->second = f.value;
        } else {
          attrs.emplace_back(f.name, f.value);
        }
        break;
      }
      default: break;
    }
  }
  // Closes the last run of text.
  pack();
  return ops;
}

std::vector<Type> Type::children(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  std::vector<Type> out;
  for (auto h = store_->type(index_).start; h != kNone; h = store_->item(h).right) {
    const Item& it = store_->item(h);
    if (!it.deleted() && it.ck == ContentKind::Type) out.push_back(Type(store_, it.ca));
  }
  return out;
}

std::string Type::xml_string(const ReadTxn& txn) const {
  CRDT_CHECK_TXN(txn);
  // Plain values use JS String(), nested types recurse, and sub-documents print as "[object
  // Object]".
  auto value_string = [&](const Value& v) -> std::string {
    if (v.is_any()) return js_string(v.any());
    if (v.is_type()) return v.type().xml_string(txn);
    return "[object Object]";
  };
  auto list_string = [&]() {
    std::string out;
    for (const auto& v : values(txn)) out += value_string(v);
    return out;
  };
  switch (kind()) {
    case TypeKind::Text: return text(txn);
    case TypeKind::XmlFragment: return list_string();
    case TypeKind::XmlElement: {
      auto attrs = entries(txn);
      // Attributes are sorted by key and the tag name is lowercased. Example: element "P" with
      // b="y", a="x" and one child "hi" gives <p a="x" b="y">hi</p>.
      std::sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string name = lower_ascii(store_->type(index_).name);
      std::string out = "<" + name;
      for (const auto& [k, v] : attrs) out += " " + k + "=\"" + value_string(v) + "\"";
      out += ">" + list_string() + "</" + name + ">";
      return out;
    }
    case TypeKind::XmlText: {
      std::string out;
      for (const auto& d : delta(txn)) {
        struct Node {
          std::string name;
          std::vector<std::pair<std::string, Any>> attrs;
        };
        std::vector<Node> nodes;
        // Each op is wrapped in one tag per attribute, sorted by name, with the outermost tag
        // first. The for-in entries of the attribute's value become the tag's sorted XML
        // attributes. Example: "hi" with {bold:true, a:{href:"u"}} gives <a
        // href="u"><bold>hi</bold></a>, because true has no for-in keys.
        for (const auto& [name, val] : d.attributes) {
          Node n{name, js_for_in(val)};
          std::sort(n.attrs.begin(), n.attrs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          nodes.push_back(std::move(n));
        }
        std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
        for (const auto& n : nodes) {
          out += "<" + n.name;
          for (const auto& [k, v] : n.attrs) out += " " + k + "=\"" + js_string(v) + "\"";
          out += ">";
        }
        if (auto s = std::get_if<std::string>(&d.insert)) out += *s;
        else if (auto a = std::get_if<Any>(&d.insert)) out += js_string(*a);
        else out += std::get<Type>(d.insert).xml_string(txn);
        for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) out += "</" + n->name + ">";
      }
      return out;
    }
    // Maps and arrays print like plain JavaScript objects.
    default: return "[object Object]";
  }
}

// ---- transactions ----

ReadTxn::ReadTxn(const Doc* doc, bool write) : doc_(doc), write_(write) {
  // The base of a WriteTxn passes write=true and adds nothing to the reader count, so only real
  // readers are counted and refused while a writer is open.
  if (!write) {
    if (doc->store_->writing) throw Error("a write transaction is open");
    ++doc->store_->readers;
  }
}

// Nulls the source so only one destructor gives back the reader count.
ReadTxn::ReadTxn(ReadTxn&& o) noexcept : doc_(o.doc_), write_(o.write_) { o.doc_ = nullptr; }

ReadTxn::~ReadTxn() {
  if (doc_ && !write_) --doc_->store_->readers;
}

StateVector ReadTxn::state_vector() const {
  if (!doc_) throw Error("transaction is closed");
  return doc_->store_->state_vector();
}

Bytes ReadTxn::encode_state_vector() const { return state_vector().encode(); }

Bytes ReadTxn::encode_state_as_update(const StateVector& sv) const {
  if (!doc_) throw Error("transaction is closed");
  return doc_->store_->encode_state_as_update(sv);
}

Bytes ReadTxn::encode_diff(ByteView state_vector_v1) const {
  return encode_state_as_update(StateVector::decode(state_vector_v1));
}

DeleteSet ReadTxn::delete_set() const {
  if (!doc_) throw Error("transaction is closed");
  DeleteSet ds = doc_->store_->delete_set();
  return ds;
}

bool ReadTxn::has_pending() const {
  if (!doc_) throw Error("transaction is closed");
  return doc_->store_->has_pending();
}

std::optional<Type> ReadTxn::root(std::string_view name) const {
  if (!doc_) throw Error("transaction is closed");
  auto t = doc_->store_->root(name);
  if (!t) return std::nullopt;
  return Type(doc_->store_.get(), *t);
}

std::vector<std::string> ReadTxn::root_names() const {
  if (!doc_) throw Error("transaction is closed");
  return doc_->store_->root_names();
}

std::vector<SubDoc> ReadTxn::subdocs() const {
  if (!doc_) throw Error("transaction is closed");
  return doc_->store_->subdocs();
}

// If a check below throws, the base destructor runs with write_ true and leaves readers alone.
WriteTxn::WriteTxn(Doc* doc) : ReadTxn(doc, true) {
  Store& s = *doc->store_;
  if (s.writing) throw Error("a write transaction is already open");
  if (s.readers > 0) throw Error("read transactions are open");
  s.begin_write();
}

// The destructor swallows commit failures, and commit has already cleared writing in that case.
WriteTxn::~WriteTxn() {
  if (doc_ && open_) {
    try {
      commit();
    } catch (...) {
      // A failing cleanup must not escape a destructor; the document stays usable.
      const_cast<Doc*>(doc_)->store_->writing = false;
    }
  }
}

void WriteTxn::apply_update(const Update& update) {
  if (!doc_ || !open_) throw Error("transaction is closed");
  // Copies, so the caller's Update stays intact. The rvalue overload below moves out of it
  // instead.
  detail::UpdateData copy = *update.d_;
  const_cast<Doc*>(doc_)->store_->apply(std::move(copy));
}

void WriteTxn::apply_update(Update&& update) {
  if (!doc_ || !open_) throw Error("transaction is closed");
  const_cast<Doc*>(doc_)->store_->apply(std::move(*update.d_));
}

void WriteTxn::apply_update(ByteView v1) {
  if (!doc_ || !open_) throw Error("transaction is closed");
  const_cast<Doc*>(doc_)->store_->apply(detail::UpdateData::decode(v1));
}

std::uint64_t WriteTxn::changes() const {
  if (!doc_ || !open_) throw Error("transaction is closed");
  return doc_->store_->txn_changes();
}

void WriteTxn::commit() {
  if (!doc_ || !open_) return;
  // Closes the transaction before the store's commit, so a throw still leaves it closed and a
  // second commit does nothing. committed_ and generation_ let update() find this transaction's
  // result later.
  open_ = false;
  Store& s = *const_cast<Doc*>(doc_)->store_;
  committed_ = doc_;
  generation_ = s.txn_generation;
  doc_ = nullptr;
  try {
    s.commit();
  } catch (...) {
    s.writing = false;
    throw;
  }
  // The update is only computed when someone observes it. An empty update means nothing changed,
  // and then no observer is called.
  if (s.observers.empty()) return;
  const Bytes& u = update();
  if (u.empty()) return;
  // Observers iterate over a copy. Each one is called only if its id is still in the live list, so
  // one removed by an earlier callback is skipped, and ones added during callbacks wait for the
  // next commit.
  auto observers = s.observers;  // an observer may remove itself or others
  for (const auto& ob : observers)
    if (std::any_of(s.observers.begin(), s.observers.end(), [&](const auto& o) { return o.first == ob.first; })) ob.second(u);
}

const Bytes& WriteTxn::update() const {
  // Computed once from the store by generation and cached in the mutable optional.
  if (!update_) {
    if (!committed_) throw Error("the transaction is not committed");
    update_ = committed_->store_->last_update(generation_);
  }
  return *update_;
}

// ---- Doc ----

Doc::Doc() : Doc(DocOptions{}) {}
Doc::Doc(DocOptions options) : store_(std::make_unique<Store>(std::move(options))) {}
Doc::~Doc() = default;
ClientId Doc::client_id() const { return *store_->options.client_id; }
const std::string& Doc::guid() const { return store_->options.guid; }
bool Doc::gc() const { return store_->options.gc; }
ReadTxn Doc::read() const { return ReadTxn(this, false); }
WriteTxn Doc::write() { return WriteTxn(this); }

// write() throws while any transaction is open. The explicit commit lets commit failures reach the
// caller instead of being swallowed by the destructor, and observers run before this returns.
void Doc::apply_update(ByteView v1) {
  auto t = write();
  t.apply_update(v1);
  t.commit();
}

std::uint64_t Doc::on_update(UpdateObserver observer) {
  // Ids come from a counter that only grows, so an id is not handed out twice while the counter
  // does not wrap.
  const std::uint64_t id = store_->next_observer++;
  store_->observers.emplace_back(id, std::move(observer));
  return id;
}

void Doc::off_update(std::uint64_t id) {
  // An unknown id removes nothing.
  std::erase_if(store_->observers, [&](const auto& o) { return o.first == id; });
}

// Each runs in a temporary read transaction, so they throw while a write transaction is open.
Bytes Doc::encode_state_as_update(const StateVector& sv) const { return read().encode_state_as_update(sv); }
Bytes Doc::encode_state_vector() const { return read().encode_state_vector(); }

}  // namespace crdt
