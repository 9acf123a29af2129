#pragma once
// The document store: items in one arena addressed by 32-bit handles, per-client struct
// lists sorted by clock, shared types with their lists and maps.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/detail.hpp"

namespace crdt::detail {

enum ItemFlag : std::uint8_t {
  kGc = 1,  // a GC struct: no content, no parent, not linked
  kDeleted = 2,
  kKeep = 4,
  kCountable = 8,
  kMarker = 16,    // a search marker points here (yjs's marker bit)
  kMarkTarget = 32,  // some marker may point here: merges look for markers only then
};

// A remembered (item, index) pair of a list, so that a local edit near a recent one does not
// walk the list from its start. Kept exactly as yjs keeps its search markers: where a text
// edit lands among format items depends on them.
struct Marker {
  std::uint32_t p = 0;
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;
};

struct Item {
  Clock clock = 0;
  std::uint64_t len = 0;
  Clock origin_clock = 0;
  Clock ro_clock = 0;
  std::uint32_t client = 0;  // client slot
  std::uint32_t origin_client = kNone;
  std::uint32_t ro_client = kNone;
  std::uint32_t left = kNone;
  std::uint32_t right = kNone;
  std::uint32_t parent = kNone;  // type index
  std::uint32_t sub = kNone;     // key index
  std::uint32_t ca = 0;          // content payload (see ContentRef; Type: type index)
  std::uint32_t cb = 0;
  ContentKind ck = ContentKind::Deleted;
  std::uint8_t flags = 0;

  bool gc() const { return flags & kGc; }
  bool deleted() const { return flags & kDeleted; }
  bool countable() const { return flags & kCountable; }
};

struct TypeRec {
  TypeKind kind = TypeKind::Unknown;
  std::uint32_t item = kNone;  // kNone for roots
  std::string name;            // root name, or XmlElement/XmlHook node name
  std::uint32_t start = kNone;
  std::uint64_t length = 0;
  std::vector<std::uint32_t> keys;  // map keys in first-set order
  std::vector<Marker> markers;      // arrays and texts only
  bool formatted = false;           // a format item was ever integrated: no more markers
  bool holds_formats = false;       // the same, never reset
};

struct ClientSlot {
  ClientId id = 0;
  std::vector<std::uint32_t> structs;
};

struct Pending {
  std::map<ClientId, Clock> missing;
  Bytes update;
};

class Store {
 public:
  explicit Store(DocOptions opts);

  DocOptions options;
  std::vector<std::pair<std::uint64_t, std::function<void(const Bytes&)>>> observers;
  std::uint64_t next_observer = 1;

  // ---- transactions ----
  int readers = 0;
  bool writing = false;
  std::uint64_t txn_generation = 0;
  std::uint64_t txn_changes() const { return txn_changes_; }
  void begin_write();
  void apply(UpdateData&& u);
  void commit();
  // The update of the last committed write transaction (empty if it changed nothing),
  // while no other write transaction has begun since.
  Bytes last_update(std::uint64_t generation) const;

  // ---- encoding ----
  StateVector state_vector() const;
  Bytes encode_state_as_update(const StateVector& sv) const;
  DeleteSet delete_set() const;
  bool has_pending() const { return pending_.has_value() || pending_ds_.has_value(); }

  // ---- reading ----
  std::optional<std::uint32_t> root(std::string_view name) const;
  std::vector<std::string> root_names() const;
  const TypeRec& type(std::uint32_t t) const { return types_[t]; }
  const Item& item(std::uint32_t h) const { return items_[h]; }
  ClientId client_id_of(std::uint32_t slot) const { return clients_[slot].id; }
  std::optional<std::uint32_t> map_get(std::uint32_t type, std::string_view key) const;
  const std::string& key_name(std::uint32_t k) const { return keys_[k]; }
  const ContentArena& arena() const { return arena_; }
  std::vector<SubDoc> subdocs() const;

  // ---- local edits (own client id; see edit.cpp, text.cpp) ----
  std::uint32_t root_of_kind(std::string_view name, TypeKind kind);
  // Returns the item that holds the value.
  std::uint32_t map_set(std::uint32_t type, std::string_view key, const Prelim& value);
  void map_remove(std::uint32_t type, std::string_view key);
  void list_insert(std::uint32_t type, std::uint64_t index, const std::vector<Prelim>& values);
  void list_push(std::uint32_t type, const std::vector<Prelim>& values);
  void list_remove(std::uint32_t type, std::uint64_t index, std::uint64_t length);
  // attributes null: the text takes the attributes in effect at index.
  void text_insert(std::uint32_t type, std::uint64_t index, std::string_view text, const Any::Object* attributes);
  void text_insert_embed(std::uint32_t type, std::uint64_t index, const Prelim& embed, const Any::Object* attributes);
  void text_format(std::uint32_t type, std::uint64_t index, std::uint64_t length, const Any::Object& attributes);
  void text_remove(std::uint32_t type, std::uint64_t index, std::uint64_t length);

 private:
  // ---- struct store ----
  std::uint32_t slot(ClientId c);
  std::optional<std::uint32_t> find_slot(ClientId c) const;
  Clock state(ClientId c) const;
  Clock slot_state(std::uint32_t s) const;
  std::size_t find_index(const std::vector<std::uint32_t>& structs, Clock clock) const;
  std::uint32_t get_item(Id id) const;
  std::uint32_t clean_start(Id id);
  std::uint32_t clean_end(Id id);
  std::uint32_t split(std::uint32_t h, std::uint64_t diff);  // caller inserts into structs
  std::uint32_t alloc();
  void add_struct(std::uint32_t h);
  std::uint32_t intern_key(std::string_view k);
  std::uint32_t get_or_create_root(std::string_view name);
  std::uint64_t map_slot(std::uint32_t type, std::uint32_t key) const {
    return (static_cast<std::uint64_t>(type) << 32) | key;
  }

  // ---- integration ----
  struct Resolved {
    std::uint32_t left = kNone, right = kNone;
    std::uint32_t parent = kNone;
    std::uint32_t sub = kNone;
    bool has_origin = false, has_ro = false;
    Id origin, ro;
  };
  std::optional<ClientId> get_missing(const UpdateData& u, const DStruct& s, Resolved& r);
  void integrate(UpdateData& u, const DStruct& s, std::uint64_t offset, Resolved& r);
  // Links an item whose fields are set after `left` and files it (shared by remote and local).
  void link(std::uint32_t h, std::uint32_t left);
  std::uint32_t leftmost_of_key(std::uint32_t parent, std::uint32_t sub) const;
  void integrate_gc(ClientId client, Clock clock, std::uint64_t len);
  void take_content(UpdateData& u, const DStruct& s, std::uint64_t offset, std::uint32_t h);
  std::optional<Pending> integrate_structs(UpdateData& u);
  std::optional<DeleteSet> apply_delete_set(const DeleteSet& ds);
  void delete_item(std::uint32_t h);
  void gc_item(std::uint32_t h, bool parent_gcd);

  // ---- local edits ----
  // A new item of the own client after `left` (kNone: first) whose right neighbour is `right`.
  std::uint32_t insert_local(std::uint32_t parent, std::uint32_t sub, std::uint32_t left, std::uint32_t right,
                             ContentKind kind, std::uint64_t len, std::uint32_t ca, std::uint32_t cb);
  // Inserts values between left and right; returns the last item inserted (left if none).
  std::uint32_t insert_values_after(std::uint32_t parent, std::uint32_t left, std::uint32_t right,
                                    const std::vector<Prelim>& values);
  // One non-plain value (binary, sub-document, type) as its own item, a type filled after.
  std::uint32_t insert_one(std::uint32_t parent, std::uint32_t sub, std::uint32_t left, std::uint32_t right,
                           const Prelim& value);
  void fill_type(std::uint32_t type, const Prelim& value);
  std::uint32_t clean_start_at(std::uint32_t h, std::uint64_t diff);  // split h at diff units, return right
  // ---- search markers ----
  // Arrays and texts keep markers, a text only until it first holds a format item (yjs
  // leaves rich texts without them).
  bool has_markers(std::uint32_t type) const {
    const TypeRec& t = types_[type];
    return !t.formatted && (t.kind == TypeKind::Array || t.kind == TypeKind::Text || t.kind == TypeKind::XmlText);
  }
  Marker* find_marker(std::uint32_t type, std::uint64_t index);
  Marker* mark_position(std::uint32_t type, std::uint32_t p, std::uint64_t index);
  void overwrite_marker(Marker& m, std::uint32_t p, std::uint64_t index);
  void update_markers(std::uint32_t type, std::uint64_t index, std::int64_t len);
  void forget_markers(std::uint32_t type);  // a remote change makes them stale
  std::uint64_t marker_clock_ = 0;
  bool applying_remote_ = false;

  struct TextPos;
  TextPos text_position(std::uint32_t type, std::uint64_t index, bool use_marker);
  void text_forward(TextPos& pos) const;
  void text_find_next(TextPos& pos, std::uint64_t count);
  void text_minimize(TextPos& pos, const Any::Object& attributes) const;
  struct Attrs;
  Attrs text_insert_attributes(std::uint32_t parent, TextPos& pos, const Any::Object& attributes);
  void text_insert_negated(std::uint32_t parent, TextPos& pos, Attrs& negated);
  std::uint32_t insert_format(std::uint32_t parent, TextPos& pos, const std::string& key, const Any& value,
                              std::uint32_t same_value_as);
  std::uint32_t value_identity(std::uint32_t format_item) const;
  void text_insert_content(std::uint32_t parent, TextPos& pos, const Prelim* embed, std::string_view text,
                           Any::Object attributes);
  void cleanup_formatting_gap(std::uint32_t start, std::uint32_t curr, const Attrs& start_attrs, Attrs& curr_attrs);

  // ---- transaction end ----
  std::size_t try_merge_with_lefts(std::vector<std::uint32_t>& structs, std::size_t pos);
  bool merge_items(std::uint32_t l, std::uint32_t r);
  void write_item(lib0::Encoder& enc, std::uint32_t h, std::uint64_t offset) const;
  void write_structs(lib0::Encoder& enc, const StateVector& sv) const;

  std::vector<Item> items_;
  std::vector<std::uint32_t> free_;
  std::vector<ClientSlot> clients_;
  std::unordered_map<ClientId, std::uint32_t> client_slots_;
  ContentArena arena_;
  std::vector<TypeRec> types_;
  std::unordered_map<std::string, std::uint32_t> roots_;
  std::vector<std::uint32_t> root_order_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::uint32_t> key_ids_;
  std::unordered_map<std::uint64_t, std::uint32_t> map_;
  std::optional<Pending> pending_;
  std::optional<DeleteSet> pending_ds_;

  // the open write transaction
  StateVector before_;
  DeleteSet txn_ds_;
  std::vector<Id> merge_structs_;
  bool changed_ = false;
  std::uint64_t txn_changes_ = 0;  // structs integrated and items deleted so far
  bool remote_own_ = false;  // remote structs of our own client id were integrated
  std::vector<std::uint32_t> conflicting_, before_origin_;  // scratch of integrate
  mutable std::size_t last_hit_ = 0;  // find_index hint (any client)
};

}  // namespace crdt::detail
