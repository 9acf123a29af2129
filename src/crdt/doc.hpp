#pragma once
// crdt: our own implementation of the Yjs CRDT (update encoding v1).
//
// API notes for users of this header (changes are announced here):
// - Every failure throws crdt::Error (decoding, applying, misuse such as a second write
//   transaction). Nothing else is thrown except std::bad_alloc.
// - A Doc is single-threaded: one write transaction at a time, no reads while it is open;
//   readers may overlap each other. Type handles stay valid as long as the Doc lives.
// - Reads take the transaction to make the rule visible; a handle read outside any
//   transaction throws.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/any.hpp"
#include "crdt/error.hpp"
#include "crdt/update.hpp"

namespace crdt {
namespace detail {
struct TypeAccess;
}

class Doc;
class Value;
class Prelim;
class ReadTxn;
class WriteTxn;

// A sub-document as its Doc item carries it; never loaded by this library.
struct SubDoc {
  std::string guid;
  bool gc = true;
  bool auto_load = false;
  bool should_load = false;
  Any meta = Any::null();
  // The options as Yjs re-encodes them: gc:false (only if off), autoLoad:true (only if
  // set), meta (if not null).
  Any opts() const;
  bool operator==(const SubDoc&) const = default;
};

// A shared type inside a document (root or nested). A cheap handle.
class Type {
 public:
  TypeKind kind() const;
  bool is_root() const;
  // Root types: the name. Nested: empty.
  std::string root_name() const;
  // Nested types: the id of the item that holds the type.
  std::optional<Id> item_id() const;
  // XmlElement: node name; XmlHook: hook name; otherwise empty.
  std::string tag_name() const;

  // Map view (maps, XML attributes, the map half of a root). Deleted keys are absent.
  std::optional<Value> get(const ReadTxn& txn, std::string_view key) const;
  std::vector<std::pair<std::string, Value>> entries(const ReadTxn& txn) const;

  // List view (arrays, text, XML children): countable, undeleted content in order.
  std::size_t length(const ReadTxn& txn) const;
  std::vector<Value> values(const ReadTxn& txn) const;

  // Text view: the string content (formats skipped, embeds and types skipped).
  std::string text(const ReadTxn& txn) const;
  struct Delta;
  std::vector<Delta> delta(const ReadTxn& txn) const;

  // XML view.
  std::vector<Type> children(const ReadTxn& txn) const;  // shared-type children in order
  // Yjs toString of the type read as its kind (XML element/fragment/text; text for Text).
  std::string xml_string(const ReadTxn& txn) const;

  // ---- local edits, made with the document's own client id; they throw crdt::Error on a
  // kind that does not take them or an index past the end, before changing anything ----

  // Map entries (maps, XML attributes): the value under key replaced; returns what is stored
  // now (for a new type, its handle).
  Value set(WriteTxn& txn, std::string_view key, Prelim value) const;
  void remove(WriteTxn& txn, std::string_view key) const;

  // Lists (arrays, XML children): consecutive plain values are packed into one item.
  void insert(WriteTxn& txn, std::size_t index, std::vector<Prelim> values) const;
  // Arrays: after the last item, deleted ones included (not always insert at length, as in
  // yjs); XML children: insert at length.
  void push(WriteTxn& txn, std::vector<Prelim> values) const;
  // Lists and texts: `length` elements from `index` (texts count UTF-16 code units).
  void remove(WriteTxn& txn, std::size_t index, std::size_t length) const;

  // Texts (Text, XmlText), positions in UTF-16 code units. Without attributes the text takes
  // the formatting in effect at index; with them, exactly those (a null value unsets).
  void insert_text(WriteTxn& txn, std::size_t index, std::string_view text,
                   std::optional<Any::Object> attributes = std::nullopt) const;
  // An embed is a plain value or a new shared type; without attributes it is unformatted.
  void insert_embed(WriteTxn& txn, std::size_t index, Prelim embed,
                    std::optional<Any::Object> attributes = std::nullopt) const;
  // Sets (a null value: removes) the attributes on `length` units from index.
  void format(WriteTxn& txn, std::size_t index, std::size_t length, const Any::Object& attributes) const;

  bool operator==(const Type& o) const { return store_ == o.store_ && index_ == o.index_; }

 private:
  friend class detail::Store;
  friend struct detail::TypeAccess;
  friend class ReadTxn;
  friend class WriteTxn;
  Type(const detail::Store* store, std::uint32_t index) : store_(store), index_(index) {}
  detail::Store& edit_store(WriteTxn& txn) const;
  Value value_of_item(std::uint32_t item) const;
  const detail::Store* store_ = nullptr;
  std::uint32_t index_ = 0;
};

// What a map entry or list element holds: a plain value, a shared type or a sub-document.
class Value {
 public:
  Value(Any a) : v_(std::move(a)) {}
  Value(Type t) : v_(t) {}
  Value(SubDoc d) : v_(std::move(d)) {}
  bool is_any() const { return v_.index() == 0; }
  bool is_type() const { return v_.index() == 1; }
  bool is_doc() const { return v_.index() == 2; }
  const Any& any() const;       // throws unless is_any()
  const Type& type() const;     // throws unless is_type()
  const SubDoc& doc() const;    // throws unless is_doc()
  bool operator==(const Value& o) const = default;

 private:
  std::variant<Any, Type, SubDoc> v_;
};

// What a local edit stores: a plain value, a sub-document or a new shared type with its first
// content. Bytes at the top become binary content (as a Uint8Array does in yjs); plain values
// nested in arrays and objects stay plain. A new type is filled right after it is inserted, in
// yjs's order: maps key by key, lists from index 0, XML elements children then attributes.
class Prelim {
 public:
  using Entries = std::vector<std::pair<std::string, Prelim>>;
  Prelim(Any v) : any_(std::move(v)) {}
  template <class T>
    requires(std::is_constructible_v<Any, T> && !std::is_same_v<std::remove_cvref_t<T>, Any>)
  Prelim(T&& v) : any_(Any(std::forward<T>(v))) {}
  Prelim(SubDoc d) : form_(Form::Doc), doc_(std::move(d)) {}

  static Prelim map(Entries entries = {});
  static Prelim array(std::vector<Prelim> values = {});
  static Prelim text(std::string initial = {});
  static Prelim xml_fragment(std::vector<Prelim> children = {});
  static Prelim xml_element(std::string name, Entries attributes = {}, std::vector<Prelim> children = {});
  static Prelim xml_text(std::string initial = {});

  bool is_any() const { return form_ == Form::Any; }
  bool is_doc() const { return form_ == Form::Doc; }
  bool is_type() const { return form_ == Form::Type; }
  const Any& any() const { return any_; }
  const SubDoc& doc() const { return doc_; }
  TypeKind type_kind() const { return kind_; }
  const std::string& name() const { return name_; }      // XML element name
  const Entries& entries() const { return entries_; }    // map entries, XML attributes
  const std::vector<Prelim>& items() const { return items_; }  // list values, XML children
  const std::string& initial_text() const { return text_; }

 private:
  enum class Form : std::uint8_t { Any, Doc, Type };
  Prelim(TypeKind kind) : form_(Form::Type), kind_(kind) {}
  Form form_ = Form::Any;
  Any any_;
  SubDoc doc_;
  TypeKind kind_ = TypeKind::Unknown;
  std::string name_;
  Entries entries_;
  std::vector<Prelim> items_;
  std::string text_;
};

// One run of a formatted text: a string, an embed (plain value) or a shared type,
// with the formatting attributes in effect (in the order they were set).
struct Type::Delta {
  std::variant<std::string, Any, Type> insert;
  Any::Object attributes;
  bool operator==(const Delta&) const = default;
};

struct DocOptions {
  std::optional<ClientId> client_id;  // random uint32 when absent
  std::string guid;                   // random when empty
  bool gc = true;
};

class ReadTxn {
 public:
  ReadTxn(ReadTxn&& o) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  virtual ~ReadTxn();

  const Doc& doc() const { return *doc_; }

  StateVector state_vector() const;
  Bytes encode_state_vector() const;
  // Everything not covered by `sv` (the empty vector gives the whole document), with the
  // document's whole delete set and any pending structs and deletes merged in.
  Bytes encode_state_as_update(const StateVector& sv = {}) const;
  // The same, from a v1-encoded state vector (throws on a bad one).
  Bytes encode_diff(ByteView state_vector_v1) const;
  // The delete set of the integrated structs.
  DeleteSet delete_set() const;
  // Whether structs or deletes wait for missing updates.
  bool has_pending() const;

  // A root type by name, without creating it.
  std::optional<Type> root(std::string_view name) const;
  std::vector<std::string> root_names() const;
  // Every sub-document item present (not deleted) in the document.
  std::vector<SubDoc> subdocs() const;

 protected:
  friend class Doc;
  friend class Type;
  ReadTxn(const Doc* doc, bool write);
  const Doc* doc_;
  bool write_;
};

class WriteTxn : public ReadTxn {
 public:
  WriteTxn(WriteTxn&& o) noexcept = default;
  ~WriteTxn() override;  // commits if still open

  // Integrates a decoded update (or v1 bytes, decoded first). Structs and deletes that
  // depend on missing updates wait and are retried on later updates.
  void apply_update(const Update& update);
  void apply_update(Update&& update);
  void apply_update(ByteView v1);
  // Grows with every struct integrated and every item deleted in this transaction, so two
  // readings tell whether what happened between them changed the document.
  std::uint64_t changes() const;

  // Ends the transaction: delete-set merge, garbage collection, struct merging.
  // Idempotent; the transaction cannot be used afterwards except for update().
  void commit();
  // After commit: the v1 update this transaction produced, empty when it changed nothing.
  // Computed on first use; throws once another write transaction has begun.
  const Bytes& update() const;

  // A root type of that kind, created when absent. A root known so far only by name (from
  // updates) takes the kind; a root of another kind throws, as in yjs.
  Type get_or_create_root(std::string_view name, TypeKind kind);

 private:
  friend class Doc;
  friend class Type;
  explicit WriteTxn(Doc* doc);
  bool open_ = true;
  const Doc* committed_ = nullptr;
  std::uint64_t generation_ = 0;
  mutable std::optional<Bytes> update_;
};

class Doc {
 public:
  Doc();
  explicit Doc(DocOptions options);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  ClientId client_id() const;
  const std::string& guid() const;
  bool gc() const;

  // Throws crdt::Error while a write transaction is open.
  ReadTxn read() const;
  // Throws crdt::Error while any transaction is open.
  WriteTxn write();

  // Observers of committed write transactions: called after each commit that changed
  // something, with that transaction's update, in the order they were added. An observer may
  // read the document and remove observers; it must not throw.
  using UpdateObserver = std::function<void(const Bytes& update)>;
  std::uint64_t on_update(UpdateObserver observer);
  void off_update(std::uint64_t id);

  // Convenience, each in its own transaction.
  void apply_update(ByteView v1);
  Bytes encode_state_as_update(const StateVector& sv = {}) const;
  Bytes encode_state_vector() const;

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  friend class Type;
  std::unique_ptr<detail::Store> store_;
};

}  // namespace crdt
