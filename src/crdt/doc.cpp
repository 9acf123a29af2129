#include "crdt/doc.hpp"

#include "crdt/detail.hpp"

namespace crdt {
namespace detail {
class Store {};
}  // namespace detail

namespace {
[[noreturn]] void todo() { throw Error("document integration is not built yet"); }
}  // namespace

Any SubDoc::opts() const {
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

TypeKind Type::kind() const { todo(); }
bool Type::is_root() const { todo(); }
std::string Type::root_name() const { todo(); }
std::optional<Id> Type::item_id() const { todo(); }
std::string Type::tag_name() const { todo(); }
std::optional<Value> Type::get(const ReadTxn&, std::string_view) const { todo(); }
std::vector<std::pair<std::string, Value>> Type::entries(const ReadTxn&) const { todo(); }
std::size_t Type::length(const ReadTxn&) const { todo(); }
std::vector<Value> Type::values(const ReadTxn&) const { todo(); }
std::string Type::text(const ReadTxn&) const { todo(); }
std::vector<Type::Delta> Type::delta(const ReadTxn&) const { todo(); }
std::vector<Type> Type::children(const ReadTxn&) const { todo(); }
std::string Type::xml_string(const ReadTxn&) const { todo(); }

ReadTxn::ReadTxn(const Doc* doc, bool write) : doc_(doc), write_(write) {}
ReadTxn::ReadTxn(ReadTxn&& o) noexcept : doc_(o.doc_), write_(o.write_) { o.doc_ = nullptr; }
ReadTxn::~ReadTxn() = default;
StateVector ReadTxn::state_vector() const { todo(); }
Bytes ReadTxn::encode_state_vector() const { todo(); }
Bytes ReadTxn::encode_state_as_update(const StateVector&) const { todo(); }
Bytes ReadTxn::encode_diff(ByteView) const { todo(); }
DeleteSet ReadTxn::delete_set() const { todo(); }
bool ReadTxn::has_pending() const { todo(); }
std::optional<Type> ReadTxn::root(std::string_view) const { todo(); }
std::vector<std::string> ReadTxn::root_names() const { todo(); }
std::vector<SubDoc> ReadTxn::subdocs() const { todo(); }

WriteTxn::WriteTxn(Doc* doc) : ReadTxn(doc, true) {}
WriteTxn::~WriteTxn() = default;
void WriteTxn::apply_update(const Update&) { todo(); }
void WriteTxn::apply_update(Update&&) { todo(); }
void WriteTxn::apply_update(ByteView) { todo(); }
void WriteTxn::commit() { todo(); }

Doc::Doc() : Doc(DocOptions{}) {}
Doc::Doc(DocOptions) : store_(std::make_unique<detail::Store>()) {}
Doc::~Doc() = default;
ClientId Doc::client_id() const { todo(); }
const std::string& Doc::guid() const { todo(); }
bool Doc::gc() const { todo(); }
ReadTxn Doc::read() const { return ReadTxn(this, false); }
WriteTxn Doc::write() { return WriteTxn(this); }
void Doc::apply_update(ByteView) { todo(); }
Bytes Doc::encode_state_as_update(const StateVector&) const { todo(); }
Bytes Doc::encode_state_vector() const { todo(); }

}  // namespace crdt
