/*
 * Holds a document's structs and shared types in index-addressed vectors and integrates remote
 * updates into them. Items live in items_ and are named by uint32 handles with kNone as the null
 * handle; per-client struct lists in clock order, a (type, key) map to each key's newest item and
 * a freelist of merged handles complete the store. apply drives integration: integrate_structs
 * orders the decoded structs by dependency, get_missing resolves origins and splits neighbours,
 * integrate places each item by the conflict scan and link splices it in, and leftovers become
 * pending_. Between begin_write and commit deletions and split items are recorded; commit collects
 * deleted content, merges adjacent items and keeps what last_update writes.
 */
#include "crdt/store.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace crdt::detail {
namespace {

// One generator per thread, seeded once from random_device.
std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Fills a version-4 UUID template: each x becomes a random hex digit and the y becomes one of 8,
// 9, a or b.
std::string random_guid() {
  static const char* hex = "0123456789abcdef";
  std::string g = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : g) {
    if (c == 'x') c = hex[random_u32() & 15];
    else if (c == 'y') c = hex[8 + (random_u32() & 3)];
  }
  return g;
}

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t h) {
  return std::find(v.begin(), v.end(), h) != v.end();
}

}  // namespace

Store::Store(DocOptions opts) : options(std::move(opts)) {
  // An unset client id and an empty guid are replaced by random ones.
  if (!options.client_id) options.client_id = random_u32();
  if (options.guid.empty()) options.guid = random_guid();
}

// ---- struct store ----

std::optional<std::uint32_t> Store::find_slot(ClientId c) const {
  auto it = client_slots_.find(c);
  if (it == client_slots_.end()) return std::nullopt;
  return it->second;
}

// Slots are dense indices into clients_ in first-seen order; try_emplace keeps an existing entry,
// so a client always maps to the same slot.
std::uint32_t Store::slot(ClientId c) {
  auto [it, inserted] = client_slots_.try_emplace(c, static_cast<std::uint32_t>(clients_.size()));
  if (inserted) clients_.push_back(ClientSlot{c, {}});
  return it->second;
}

// A client's state is the clock just past its last struct; lists are gap-free, so a last item at
// clock 7 of length 3 gives 10.
Clock Store::slot_state(std::uint32_t s) const {
  const auto& st = clients_[s].structs;
  if (st.empty()) return 0;
  const Item& last = items_[st.back()];
  return last.clock + last.len;
}

Clock Store::state(ClientId c) const {
  auto s = find_slot(c);
  return s ? slot_state(*s) : 0;
}

// Tries the newest struct, then the previous hit and its two neighbours, before a binary search;
// last_hit_ is one cache shared by every client's list, so it is only a hint and each guess is
// checked with hit().
std::size_t Store::find_index(const std::vector<std::uint32_t>& structs, Clock clock) const {
  auto hit = [&](std::size_t i) {
    const Item& it = items_[structs[i]];
    return it.clock <= clock && clock < it.clock + it.len;
  };
  std::size_t n = structs.size();
  if (n == 0) throw Error("update refers to a struct that does not exist");
  // Integration mostly looks at the newest struct or next to the previous hit.
  if (hit(n - 1)) return last_hit_ = n - 1;
  std::size_t h = last_hit_;
  if (h < n && hit(h)) return h;
  if (h + 1 < n && hit(h + 1)) return last_hit_ = h + 1;
  if (h > 0 && h - 1 < n && hit(h - 1)) return last_hit_ = h - 1;
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const Item& it = items_[structs[mid]];
    if (clock < it.clock) hi = mid;
    else if (clock >= it.clock + it.len) lo = mid + 1;
    else return last_hit_ = mid;
  }
  // A clock in no struct's range, e.g. at or past the state, means the id was never integrated.
  throw Error("update refers to a struct that does not exist");
}

std::uint32_t Store::get_item(Id id) const {
  auto s = find_slot(id.client);
  if (!s) throw Error("update refers to a struct that does not exist");
  const auto& st = clients_[*s].structs;
  return st[find_index(st, id.clock)];
}

// Freed handles are reused first and reset to a default Item; the size cap keeps every handle
// distinct from kNone.
std::uint32_t Store::alloc() {
  if (!free_.empty()) {
    std::uint32_t h = free_.back();
    free_.pop_back();
    items_[h] = Item{};
    return h;
  }
  if (items_.size() >= kNone - 1) throw Error("document too large");
  items_.emplace_back();
  return static_cast<std::uint32_t>(items_.size() - 1);
}

// Cuts h after diff units: h keeps the first diff units and the new item r the rest, with r's
// origin set to h's last unit so the two can merge again. E.g. an item at clock 10 of length 5
// split at 2 leaves [10,12) and gives r = [12,15) with origin clock 11. Callers put r into the
// client's struct list right after h.
std::uint32_t Store::split(std::uint32_t h, std::uint64_t diff) {
  std::uint32_t r = alloc();
  Item& L = items_[h];
  Item& R = items_[r];
  R.clock = L.clock + diff;
  R.len = L.len - diff;
  R.client = L.client;
  R.origin_client = L.client;
  R.origin_clock = L.clock + diff - 1;
  R.ro_client = L.ro_client;
  R.ro_clock = L.ro_clock;
  R.left = h;
  R.right = L.right;
  R.parent = L.parent;
  R.sub = L.sub;
  R.ck = L.ck;
  // Only the deleted, keep and countable flags carry over; the marker flags stay with the left
  // part.
  R.flags = L.flags & (kDeleted | kKeep | kCountable);
  switch (L.ck) {
    case ContentKind::String: {
      std::uint32_t lo, lb, ro, rb;
      arena_.split_text(L.ca, L.cb, L.len, diff, lo, lb, ro, rb);
      L.ca = lo;
      L.cb = lb;
      R.ca = ro;
      R.cb = rb;
      break;
    }
    case ContentKind::Any:
    // Any and JSON content is a run of arena slots, so the right part starts diff slots further
    // on.
    case ContentKind::Json: R.ca = L.ca + static_cast<std::uint32_t>(diff); break;
    default: break;
  }
  L.right = r;
  if (R.right != kNone) items_[R.right].left = r;
  // r is queued so commit can merge it back if it ends up beside h again.
  merge_structs_.push_back(Id{clients_[R.client].id, R.clock});
  // If h was its key's newest item, the map slot must now name r, the new rightmost part.
  if (R.sub != kNone && R.right == kNone) map_[map_slot(R.parent, R.sub)] = r;
  L.len = diff;
  return r;
}

// Returns the item starting exactly at id, splitting when id falls inside an item; a GC range is
// never split and is returned whole.
std::uint32_t Store::clean_start(Id id) {
  auto s = find_slot(id.client);
  if (!s) throw Error("update refers to a struct that does not exist");
  auto& st = clients_[*s].structs;
  std::size_t idx = find_index(st, id.clock);
  std::uint32_t h = st[idx];
  if (items_[h].clock < id.clock && !items_[h].gc()) {
    std::uint32_t r = split(h, id.clock - items_[h].clock);
    st.insert(st.begin() + static_cast<std::ptrdiff_t>(idx) + 1, r);
    return r;
  }
  return h;
}

// Returns the item ending exactly at id by splitting off what follows it; e.g. item [10,15) and id
// clock 12 split at 3, returning [10,13).
std::uint32_t Store::clean_end(Id id) {
  auto s = find_slot(id.client);
  if (!s) throw Error("update refers to a struct that does not exist");
  auto& st = clients_[*s].structs;
  std::size_t idx = find_index(st, id.clock);
  std::uint32_t h = st[idx];
  const Item& it = items_[h];
  if (id.clock != it.clock + it.len - 1 && !it.gc()) {
    std::uint32_t r = split(h, id.clock - it.clock + 1);
    st.insert(st.begin() + static_cast<std::ptrdiff_t>(idx) + 1, r);
  }
  return h;
}

// Keeps each client's list ascending and gap-free; txn_changes_ counts every struct added.
void Store::add_struct(std::uint32_t h) {
  auto& st = clients_[items_[h].client].structs;
  if (!st.empty()) {
    const Item& last = items_[st.back()];
    if (last.clock + last.len != items_[h].clock) throw Error("struct added out of order");
  }
  st.push_back(h);
  ++txn_changes_;
}

// Keys get dense ids in first-seen order, so map slots compare ids instead of strings; a key seen
// before returns its existing id.
std::uint32_t Store::intern_key(std::string_view k) {
  auto it = key_ids_.find(std::string(k));
  if (it != key_ids_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(keys_.size());
  keys_.emplace_back(k);
  key_ids_.emplace(keys_.back(), id);
  return id;
}

// Roots are created on first mention and never removed; root_order_ keeps creation order for
// root_names.
std::uint32_t Store::get_or_create_root(std::string_view name) {
  auto it = roots_.find(std::string(name));
  if (it != roots_.end()) return it->second;
  auto t = static_cast<std::uint32_t>(types_.size());
  TypeRec rec;
  rec.name = std::string(name);
  types_.push_back(std::move(rec));
  roots_.emplace(std::string(name), t);
  root_order_.push_back(t);
  return t;
}

std::optional<std::uint32_t> Store::root(std::string_view name) const {
  auto it = roots_.find(std::string(name));
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Store::root_names() const {
  std::vector<std::string> out;
  for (auto t : root_order_) out.push_back(types_[t].name);
  return out;
}

// An unknown key is answered without interning it, so reads never grow keys_.
std::optional<std::uint32_t> Store::map_get(std::uint32_t type, std::string_view key) const {
  auto k = key_ids_.find(std::string(key));
  if (k == key_ids_.end()) return std::nullopt;
  auto it = map_.find(map_slot(type, k->second));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Scans every struct of every client; collected or deleted subdocument items are left out.
std::vector<SubDoc> Store::subdocs() const {
  std::vector<SubDoc> out;
  for (const auto& c : clients_)
    for (auto h : c.structs) {
      const Item& it = items_[h];
      if (!it.gc() && !it.deleted() && it.ck == ContentKind::Doc) out.push_back(arena_.heavy[it.ca].doc);
    }
  return out;
}

// ---- integration ----

std::optional<ClientId> Store::get_missing(const UpdateData& u, const DStruct& s, Resolved& r) {
  // Returns the first client whose struct this one depends on through its left origin, right
  // origin or parent and that the store has not reached yet; the struct's own client is skipped
  // here, as its earlier clocks come first in the same group. Only when nothing is missing does it
  // fill r, splitting neighbours as needed.
  if (s.has_origin && s.origin.client != s.client && s.origin.clock >= state(s.origin.client)) return s.origin.client;
  if (s.has_right_origin && s.right_origin.client != s.client && s.right_origin.clock >= state(s.right_origin.client))
    return s.right_origin.client;
  if (s.parent == ParentKind::Id && s.parent_id.client != s.client && s.parent_id.clock >= state(s.parent_id.client))
    return s.parent_id.client;

  r = Resolved{};
  if (s.has_origin) {
    r.left = clean_end(s.origin);
    r.has_origin = true;
  }
  if (s.has_right_origin) {
    r.right = clean_start(s.right_origin);
    r.has_ro = true;
  }
  // A neighbour that is already collected means the parent is gone, so the item will be stored as
  // a GC range.
  bool left_gc = r.left != kNone && items_[r.left].gc();
  bool right_gc = r.right != kNone && items_[r.right].gc();
  if (left_gc || right_gc) {
    r.parent = kNone;
  } else if (s.parent == ParentKind::None) {
    // With no explicit parent, parent and key come from the left neighbour, or else from the right
    // one.
    if (r.left != kNone) {
      r.parent = items_[r.left].parent;
      r.sub = items_[r.left].sub;
    } else if (r.right != kNone) {
      r.parent = items_[r.right].parent;
      r.sub = items_[r.right].sub;
    }
  } else if (s.parent == ParentKind::Id) {
    std::uint32_t p = get_item(s.parent_id);
    // A parent that is collected, or not a type at all, leaves the item unreachable.
    if (!items_[p].gc() && items_[p].ck == ContentKind::Type) r.parent = items_[p].ca;
    if (s.sub != kNone) r.sub = intern_key(u.arena.str(s.sub, s.sub_bytes));
  } else {
    // A root parent is referenced by name and created if new.
    r.parent = get_or_create_root(u.arena.str(s.parent_name, s.parent_name_bytes));
    if (s.sub != kNone) r.sub = intern_key(u.arena.str(s.sub, s.sub_bytes));
  }
  return std::nullopt;
}

// A collected range keeps only its clock span for the client; it has no content, parent or list
// position.
void Store::integrate_gc(ClientId client, Clock clock, std::uint64_t len) {
  std::uint32_t sl = slot(client);
  std::uint32_t h = alloc();
  Item& it = items_[h];
  it.clock = clock;
  it.len = len;
  it.client = sl;
  it.flags = kGc | kDeleted;
  add_struct(h);
}

// Moves the content from the update's arena into the store's, skipping the first offset units when
// part of the struct is already known; entries in u's arena are moved from.
void Store::take_content(UpdateData& u, const DStruct& s, std::uint64_t offset, std::uint32_t h) {
  const ContentRef& c = s.content;
  std::uint32_t ca = 0, cb = 0;
  switch (c.kind) {
    case ContentKind::String: {
      std::uint32_t off = c.a, bytes = c.b;
      if (offset > 0) {
        std::uint32_t lo, lb;
        // split_text finds where the offset-th unit starts; only the right part (off, bytes) is
        // kept.
        u.arena.split_text(c.a, c.b, s.len, offset, lo, lb, off, bytes);
      }
      ca = arena_.add_text(u.arena.str(off, bytes));
      cb = bytes;
      break;
    }
    case ContentKind::Any:
    case ContentKind::Json: {
      // Bounds the any arena so slot indices fit in 32 bits.
      if (arena_.anys.size() + s.len > kNone) throw Error("document too large");
      ca = static_cast<std::uint32_t>(arena_.anys.size());
      for (std::uint64_t i = offset; i < s.len; ++i) arena_.anys.push_back(std::move(u.arena.anys[c.a + i]));
      break;
    }
    case ContentKind::Binary:
    case ContentKind::Embed:
    case ContentKind::Format:
    case ContentKind::Doc:
      ca = static_cast<std::uint32_t>(arena_.heavy.size());
      arena_.heavy.push_back(std::move(u.arena.heavy[c.a]));
      break;
    case ContentKind::Type: {
      // Type content creates a TypeRec whose item points back at h, and the item's ca becomes the
      // type's index.
      ca = static_cast<std::uint32_t>(types_.size());
      TypeRec t;
      t.kind = u.arena.heavy[c.a].type;
      t.name = std::move(u.arena.heavy[c.a].name);
      t.item = h;
      types_.push_back(std::move(t));
      break;
    }
    case ContentKind::Deleted: break;
  }
  Item& it = items_[h];
  it.ck = c.kind;
  it.ca = ca;
  it.cb = cb;
  if (countable(c.kind)) it.flags |= kCountable;
}

void Store::integrate(UpdateData& u, const DStruct& s, std::uint64_t offset, Resolved& r) {
  Clock clock = s.clock;
  std::uint64_t len = s.len;
  // Units before offset are already stored: the rest starts at clock + offset and its left origin
  // is the store's unit right before it, split off by clean_end.
  if (offset > 0) {
    clock += offset;
    len -= offset;
    r.left = clean_end(Id{s.client, clock - 1});
    r.has_origin = true;
  }
  // Without a reachable parent only the clock range is kept, as GC.
  if (r.parent == kNone) {
    integrate_gc(s.client, clock, len);
    return;
  }
  std::uint32_t sl = slot(s.client);
  std::uint32_t h = alloc();
  {
    Item& it = items_[h];
    it.clock = clock;
    it.len = len;
    it.client = sl;
    if (r.left != kNone) {
      const Item& l = items_[r.left];
      it.origin_client = l.client;
      it.origin_clock = l.clock + l.len - 1;
    }
    if (r.right != kNone) {
      it.ro_client = items_[r.right].client;
      it.ro_clock = items_[r.right].clock;
    }
    it.parent = r.parent;
    it.sub = r.sub;
  }
  take_content(u, s, offset, h);

  const std::uint32_t parent = r.parent;
  const std::uint32_t sub = r.sub;
  std::uint32_t left = r.left;
  std::uint32_t right = r.right;
  // kNone in origin_client marks no origin, and two items match only when both lack it or both
  // name the same unit.
  auto same_origin = [&](const Item& a, const Item& b) {
    if (a.origin_client == kNone || b.origin_client == kNone) return a.origin_client == b.origin_client;
    return a.origin_client == b.origin_client && a.origin_clock == b.origin_clock;
  };
  auto same_ro = [&](const Item& a, const Item& b) {
    if (a.ro_client == kNone || b.ro_client == kNone) return a.ro_client == b.ro_client;
    return a.ro_client == b.ro_client && a.ro_clock == b.ro_clock;
  };

  // The conflict scan runs only when the space between left and right is not empty: no left and a
  // right that isn't first, or left's right neighbour isn't right. It walks the items between them
  // and moves left past those that must come before the new item.
  if ((left == kNone && (right == kNone || items_[right].left != kNone)) ||
      (left != kNone && items_[left].right != right)) {
    std::uint32_t o;
    // The scan starts after left, or at the first item of the key or list when there is no left
    // origin.
    if (left != kNone) o = items_[left].right;
    else if (sub != kNone) o = leftmost_of_key(parent, sub);
    else o = types_[parent].start;
    auto& conflicting = conflicting_;
    auto& before_origin = before_origin_;
    conflicting.clear();
    before_origin.clear();
    const ClientId my_client = s.client;
    while (o != kNone && o != right) {
      before_origin.push_back(o);
      conflicting.push_back(o);
      const Item& self = items_[h];
      const Item& oi = items_[o];
      if (same_origin(self, oi)) {
        // Same left origin: a lower client id goes first, so left moves to o; with a higher id, a
        // matching right origin as well ends the scan.
        if (clients_[oi.client].id < my_client) {
          left = o;
          conflicting.clear();
        } else if (same_ro(self, oi)) {
          break;
        }
      } else if (oi.origin_client != kNone) {
        // o has a different left origin: the scan stops once that origin is not among the scanned
        // items; if it is scanned but not in the current conflict set, o belongs left of the new
        // item and left moves to o.
        std::uint32_t oo = get_item(Id{clients_[oi.origin_client].id, oi.origin_clock});
        if (!contains(before_origin, oo)) break;
        if (!contains(conflicting, oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        // o has no left origin while the new item has one, so the new item goes before o.
        break;
      }
      o = oi.right;
    }
  }
  link(h, left);
}

// The map names a key's newest, rightmost item; walking left reaches the oldest.
std::uint32_t Store::leftmost_of_key(std::uint32_t parent, std::uint32_t sub) const {
  auto m = map_.find(map_slot(parent, sub));
  if (m == map_.end()) return kNone;
  std::uint32_t o = m->second;
  while (items_[o].left != kNone) o = items_[o].left;
  return o;
}

// Splices h after left into its parent's list or key chain, updates length and the struct list,
// and applies the deletion rules for map keys and deleted parents.
void Store::link(std::uint32_t h, std::uint32_t left) {
  const std::uint32_t parent = items_[h].parent;
  const std::uint32_t sub = items_[h].sub;
  // Remote insertions drop the parent's search markers.
  if (applying_remote_) forget_markers(parent);
  if (items_[h].ck == ContentKind::Format) {
    types_[parent].formatted = true;
    types_[parent].holds_formats = true;
    types_[parent].markers.clear();
  }
  std::uint32_t right;
  if (left != kNone) {
    right = items_[left].right;
    items_[left].right = h;
  } else {
    if (sub != kNone) {
      right = leftmost_of_key(parent, sub);
    } else {
      right = types_[parent].start;
      // With no left, h becomes the first item of the list.
      types_[parent].start = h;
    }
  }
  items_[h].left = left;
  items_[h].right = right;
  // A key item with nothing to its right is that key's newest value: the slot points at h, a
  // first-time key is added to keys, and the previous value on its left is deleted.
  if (right != kNone) {
    items_[right].left = h;
  } else if (sub != kNone) {
    auto [m, inserted] = map_.try_emplace(map_slot(parent, sub), h);
    if (inserted) types_[parent].keys.push_back(sub);
    else m->second = h;
    if (left != kNone) delete_item(left);
  }
  {
    const Item& it = items_[h];
    // Only visible countable list items add to the length; map values don't.
    if (sub == kNone && it.countable() && !it.deleted()) types_[parent].length += it.len;
  }
  add_struct(h);
  // Deleted content arrives already deleted, so its range goes straight into the transaction's
  // delete set.
  if (items_[h].ck == ContentKind::Deleted) {
    const Item& it = items_[h];
    txn_ds_.add(clients_[it.client].id, it.clock, it.len);
    ++txn_changes_;
    items_[h].flags |= kDeleted;
  }
  std::uint32_t pitem = types_[parent].item;
  // An item under a deleted parent type, or a map value with a newer value to its right, is
  // deleted at once.
  if ((pitem != kNone && items_[pitem].deleted()) || (sub != kNone && right != kNone)) delete_item(h);
}

// Integrates the update's structs client by client while following dependencies: a struct that
// needs another client's struct not yet present is pushed on stack and that client's next struct
// is taken first. Structs that can't be placed, with the rest of their client's group, go to rest
// and are encoded as a pending update, and missing_sv keeps the lowest clock each client still has
// to reach.
std::optional<Pending> Store::integrate_structs(UpdateData& u) {
  struct Refs {
    std::uint32_t begin, end, i;
    bool alive = true;
  };
  std::map<ClientId, Refs> refs;
  for (const auto& g : u.groups) refs[g.client] = Refs{g.begin, g.end, g.begin};  // the last group wins
  if (refs.empty()) return std::nullopt;
  std::vector<ClientId> ids;
  // std::map gives ascending ids and next_target pops from the back, so clients are processed
  // highest id first.
  for (const auto& [c, _] : refs) ids.push_back(c);

  auto next_target = [&]() -> Refs* {
    while (!ids.empty()) {
      Refs& t = refs[ids.back()];
      if (t.i < t.end) return &t;
      ids.pop_back();
    }
    return nullptr;
  };
  Refs* cur = next_target();
  if (!cur) return std::nullopt;

  std::map<ClientId, std::vector<std::uint32_t>> rest;
  std::map<ClientId, Clock> missing_sv;
  auto update_missing = [&](ClientId c, Clock clock) {
    auto it = missing_sv.find(c);
    if (it == missing_sv.end() || it->second > clock) missing_sv[c] = clock;
  };
  std::vector<std::uint32_t> stack;
  // Abandons the dependency chain: every struct on the stack, and for a client still being walked
  // everything from it on, moves to rest, and its client leaves the processing order.
  auto add_stack_to_rest = [&]() {
    for (std::uint32_t idx : stack) {
      ClientId client = u.structs[idx].client;
      auto it = refs.find(client);
      if (it != refs.end() && it->second.alive) {
        Refs& rr = it->second;
        // i was already advanced past this struct, so step back to include it.
        --rr.i;
        std::vector<std::uint32_t> v;
        for (auto k = rr.i; k < rr.end; ++k) v.push_back(k);
        rest[client] = std::move(v);
        rr.alive = false;
        rr.i = rr.end;
      } else {
        rest[client] = {idx};
      }
      std::erase(ids, client);
    }
    stack.clear();
  };
  // Caches each client's state so a run of one client's structs doesn't recompute it; updated
  // after each integration.
  std::unordered_map<ClientId, Clock> state_cache;
  std::uint32_t head = cur->i++;

  for (;;) {
    const DStruct& s = u.structs[head];
    if (s.kind != BlockKind::Skip) {
      auto [sc, _] = state_cache.try_emplace(s.client, 0);
      if (_) sc->second = state(s.client);
      Clock local = sc->second;
      // A gap before this struct: its client must first reach s.clock, e.g. local state 5 and
      // s.clock 8 record missing clock 7.
      if (s.clock > local) {
        stack.push_back(head);
        update_missing(s.client, s.clock - 1);
        add_stack_to_rest();
      } else {
        // offset counts units already present; when it reaches s.len the whole struct is known and
        // is skipped.
        std::uint64_t offset = local - s.clock;
        Resolved r;
        std::optional<ClientId> miss;
        if (s.kind == BlockKind::Item) miss = get_missing(u, s, r);
        if (miss) {
          stack.push_back(head);
          auto it = refs.find(*miss);
          // The needed client has nothing left in this update, so the chain cannot progress now.
          if (it == refs.end() || !it->second.alive || it->second.i == it->second.end) {
            update_missing(*miss, state(*miss));
            add_stack_to_rest();
          } else {
            // Integrate the dependency first; this struct stays on the stack and is retried
            // afterwards.
            head = it->second.i++;
            continue;
          }
        } else if (offset == 0 || offset < s.len) {
          if (s.kind == BlockKind::Gc) integrate_gc(s.client, s.clock + offset, s.len - offset);
          else integrate(u, s, offset, r);
          state_cache[s.client] = s.clock + s.len;
        }
      }
    }
    // A struct waiting on the stack is resumed before the current client's next one.
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->end) {
      head = cur->i++;
    } else {
      cur = next_target();
      if (!cur) break;
      head = cur->i++;
    }
  }
  if (rest.empty()) return std::nullopt;
  lib0::Encoder enc;
  enc.write_var_uint(rest.size());
  // Groups are written in descending client order, each starting at its first pending struct's
  // clock.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    enc.write_var_uint(it->second.size());
    enc.write_var_uint(it->first);
    enc.write_var_uint(u.structs[it->second.front()].clock);
    for (auto idx : it->second) u.write_struct(enc, u.structs[idx], 0);
  }
  // An empty delete set: the pending update carries only structs.
  enc.write_var_uint(0);
  return Pending{std::move(missing_sv), enc.take()};
}

// Deletes the given ranges where their structs exist and returns the parts past each client's
// state for a later retry; e.g. state 10 and range [8,12) delete 8 and 9 and return [10,12).
std::optional<DeleteSet> Store::apply_delete_set(const DeleteSet& ds) {
  DeleteSet unapplied;
  // Clients in the order writers put them (descending): which items a type's delete finds
  // already deleted decides what gets merged at commit.
  for (auto c = ds.clients().rbegin(); c != ds.clients().rend(); ++c) {
    const auto& [client, ranges] = *c;
    auto sl = find_slot(client);
    Clock st = sl ? slot_state(*sl) : 0;
    for (const auto& d : ranges) {
      Clock clock = d.clock;
      Clock end = d.clock + d.len;
      if (clock < st) {
        if (st < end) unapplied.add(client, st, end - st);
        // sl is set here: clock < st means the client has structs.
        auto& structs = clients_[*sl].structs;
        std::size_t idx = find_index(structs, clock);
        std::uint32_t h = structs[idx];
        // Split so deletion starts exactly at clock; the new right part is the first struct
        // deleted.
        if (!items_[h].deleted() && items_[h].clock < clock) {
          std::uint32_t r = split(h, clock - items_[h].clock);
          structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(idx) + 1, r);
          ++idx;
        }
        while (idx < structs.size()) {
          h = structs[idx++];
          if (items_[h].clock < end) {
            if (!items_[h].deleted()) {
              // Split off the part past end so only [clock, end) is deleted; the tail is inserted
              // at idx and visited next, where its clock stops the loop.
              if (end < items_[h].clock + items_[h].len) {
                std::uint32_t r = split(h, end - items_[h].clock);
                structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(idx), r);
              }
              delete_item(h);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, clock, d.len);
      }
    }
  }
  if (unapplied.empty()) return std::nullopt;
  return unapplied;
}

void Store::delete_item(std::uint32_t first) {
  // Depth first in list order, then the map values, as a recursive walk would go: children
  // found already deleted are queued for merging in the order the walk meets them.
  std::vector<std::uint32_t> work{first};
  bool top = true;
  while (!work.empty()) {
    std::uint32_t h = work.back();
    work.pop_back();
    Item& it = items_[h];
    // Only the item passed in counts as top; a top item already deleted is skipped without queuing
    // a merge.
    const bool child = !top;
    top = false;
    if (it.deleted()) {
      // Children already deleted and existing before the transaction are queued for merging at
      // commit.
      if (child && it.clock < before_.get(clients_[it.client].id)) merge_structs_.push_back(Id{clients_[it.client].id, it.clock});
      continue;
    }
    if (it.countable() && it.sub == kNone) types_[it.parent].length -= it.len;
    if (applying_remote_) forget_markers(it.parent);
    it.flags |= kDeleted;
    // Each newly deleted item's range joins the transaction's delete set.
    txn_ds_.add(clients_[it.client].id, it.clock, it.len);
    ++txn_changes_;
    if (it.ck != ContentKind::Type) continue;
    const TypeRec& t = types_[it.ca];
    const std::size_t mark = work.size();
    for (std::uint32_t c = t.start; c != kNone; c = items_[c].right) work.push_back(c);
    for (auto k : t.keys) {
      auto m = map_.find(map_slot(it.ca, k));
      if (m != map_.end()) work.push_back(m->second);
    }
    // Children were pushed in list order, then key order; reversing puts the first child on top,
    // giving the depth-first order.
    std::reverse(work.begin() + static_cast<std::ptrdiff_t>(mark), work.end());
  }
}

// Strips the content of a deleted item and of everything in a deleted nested type: the children
// become GC ranges that keep their clock span and list links, while the top item keeps its place
// and gets Deleted content. Live and already collected items are skipped.
void Store::gc_item(std::uint32_t first, bool first_parent_gcd) {
  std::vector<std::pair<std::uint32_t, bool>> work{{first, first_parent_gcd}};
  while (!work.empty()) {
    auto [h, parent_gcd] = work.back();
    work.pop_back();
    Item& it = items_[h];
    if (it.gc() || !it.deleted()) continue;
    if (it.ck == ContentKind::Type) {
      std::uint32_t t = it.ca;
      for (std::uint32_t c = types_[t].start; c != kNone; c = items_[c].right) work.emplace_back(c, true);
      types_[t].start = kNone;
      for (auto k : types_[t].keys) {
        auto m = map_.find(map_slot(t, k));
        if (m == map_.end()) continue;
        // Key chains are followed left from the newest value so every old value is collected, then
        // the slot is erased.
        for (std::uint32_t c = m->second; c != kNone; c = items_[c].left) work.emplace_back(c, true);
        map_.erase(m);
      }
      types_[t].keys.clear();
      types_[t].length = 0;
    }
    Item& again = items_[h];
    if (parent_gcd) {
      std::uint32_t client = again.client;
      Clock clock = again.clock;
      std::uint64_t len = again.len;
      std::uint32_t l = again.left, r = again.right;
      // The reset drops origins, parent, key, content and all other flags; only clock, length,
      // client and neighbours survive.
      again = Item{};
      again.clock = clock;
      again.len = len;
      again.client = client;
      again.left = l;
      again.right = r;
      again.flags = kGc | kDeleted;
    } else {
      again.ck = ContentKind::Deleted;
      again.ca = again.cb = 0;
    }
  }
}

// Integrates one update, then, while pending structs may now fit, decodes the pending update and
// runs it through the same loop; applying_remote_ stays set until the Reset guard clears it, also
// when an Error escapes.
void Store::apply(UpdateData&& first) {
  UpdateData u = std::move(first);
  const Clock own_before = state(*options.client_id);
  applying_remote_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{applying_remote_};
  for (;;) {
    // Room for this round's structs is reserved up front so items_ doesn't reallocate repeatedly.
    if (items_.capacity() < items_.size() + u.structs.size()) items_.reserve(items_.size() + u.structs.size() + 16);
    arena_.text.reserve(arena_.text.size() + u.arena.text.size());
    // Root types the update names are created before integration, in the update's order.
    for (const auto& s : u.structs)
      if (s.kind == BlockKind::Item && s.parent == ParentKind::Root)
        get_or_create_root(u.arena.str(s.parent_name, s.parent_name_bytes));
    auto rest = integrate_structs(u);
    bool retry = false;
    // Retry when any client's state has passed a clock the pending structs were missing.
    if (pending_) {
      for (const auto& [client, clock] : pending_->missing)
        if (clock < state(client)) {
          retry = true;
          break;
        }
      if (rest) {
        // The new structs may be what pending structs wait for without moving any state
        // (a dependency inside another client's pending structs): retry them all. Yjs only
        // retries when a state passes a missing clock, and such a document stays stuck.
        retry = true;
        for (const auto& [client, clock] : rest->missing) {
          auto it = pending_->missing.find(client);
          if (it == pending_->missing.end() || it->second > clock) pending_->missing[client] = clock;
        }
        // The new leftovers are merged into the existing pending update, keeping the lowest
        // missing clock per client.
        pending_->update = merge_updates(std::vector<Bytes>{pending_->update, rest->update});
      }
    } else {
      pending_ = std::move(rest);
    }
    // Deletions are applied after the structs, so ranges of just-integrated structs take effect;
    // older pending deletions are retried each round too.
    auto ds_rest = apply_delete_set(u.ds);
    if (pending_ds_) {
      DeleteSet old = std::move(*pending_ds_);
      pending_ds_.reset();
      auto ds_rest2 = apply_delete_set(old);
      if (ds_rest && ds_rest2) {
        DeleteSet m = std::move(*ds_rest);
        for (const auto& [c, rs] : ds_rest2->clients())
          for (const auto& d : rs) m.add(c, d.clock, d.len);
        m.sort_and_merge();
        pending_ds_ = std::move(m);
      } else {
        pending_ds_ = ds_rest ? std::move(ds_rest) : std::move(ds_rest2);
      }
    } else {
      pending_ds_ = std::move(ds_rest);
    }
    if (!retry) break;
    Bytes again = std::move(pending_->update);
    pending_.reset();
    u = UpdateData::decode(again);
  }
  // Our own client's state moved in a remote update, so another writer used this client id; commit
  // then picks a new one.
  if (state(*options.client_id) != own_before) remote_own_ = true;
}

// ---- transaction end ----

void Store::begin_write() {
  writing = true;
  // A new generation invalidates last_update for earlier transactions.
  ++txn_generation;
  // The state at the start, compared against by commit and last_update.
  before_ = state_vector();
  txn_ds_ = DeleteSet{};
  txn_changes_ = 0;
  merge_structs_.clear();
  remote_own_ = false;
}

// Joins r into l when r directly continues l: same client and consecutive clocks, r's origin the
// last unit of l, adjacent in the list, same right origin, same deletion state and a mergeable
// content kind; two GC ranges merge on clock adjacency alone. Otherwise returns false without
// changing anything.
bool Store::merge_items(std::uint32_t l, std::uint32_t r) {
  Item& L = items_[l];
  Item& R = items_[r];
  if (L.gc() && R.gc()) {
    L.len += R.len;
    return true;
  }
  if (L.gc() || R.gc()) return false;
  if (R.origin_client != L.client || R.origin_clock != L.clock + L.len - 1) return false;
  if (L.right != r) return false;
  if (L.ro_client != R.ro_client || (L.ro_client != kNone && L.ro_clock != R.ro_clock)) return false;
  if (L.client != R.client || L.clock + L.len != R.clock) return false;
  if (L.deleted() != R.deleted()) return false;
  if (L.ck != R.ck || !mergeable(L.ck)) return false;
  switch (L.ck) {
    case ContentKind::String:
      // Text not contiguous in the arena is copied into a joined run; otherwise l's span just
      // grows by r's bytes.
      if (static_cast<std::uint64_t>(L.ca) + L.cb != R.ca) L.ca = arena_.join_text(L.ca, L.cb, R.ca, R.cb);
      L.cb += R.cb;
      break;
    case ContentKind::Any:
    case ContentKind::Json:
      if (static_cast<std::uint64_t>(L.ca) + L.len != R.ca)
        L.ca = arena_.join_anys(L.ca, static_cast<std::uint32_t>(L.len), R.ca, static_cast<std::uint32_t>(R.len));
      break;
    default: break;
  }
  // Markers on r move to l, their index lowered by l's length as they now point at l's start; e.g.
  // l of length 4 turns a marker at 10 into 6.
  if (R.flags & kMarkTarget)
    for (auto& m : types_[R.parent].markers)
      if (m.p == r) {
        m.p = l;
        L.flags |= kMarkTarget;
        if (!L.deleted() && L.countable()) m.index -= L.len;
      }
  // kKeep on either half stays on the merged item.
  if (R.flags & kKeep) L.flags |= kKeep;
  L.right = R.right;
  if (L.right != kNone) items_[L.right].left = l;
  L.len += R.len;
  return true;
}

// Merges structs[pos] leftwards into its predecessors while possible, drops the merged entries
// from the list and frees their handles, and returns how many merged; e.g. three mergeable items
// ending at pos give 2 and leave one entry at pos-2.
std::size_t Store::try_merge_with_lefts(std::vector<std::uint32_t>& structs, std::size_t pos) {
  std::size_t i = pos;
  while (i > 0) {
    std::uint32_t r = structs[i];
    std::uint32_t l = structs[i - 1];
    const Item& L = items_[l];
    const Item& R = items_[r];
    if (L.deleted() == R.deleted() && L.gc() == R.gc()) {
      std::uint32_t rparent = R.parent, rsub = R.sub;
      bool rgc = R.gc();
      if (merge_items(l, r)) {
        if (!rgc && rsub != kNone) {
          auto m = map_.find(map_slot(rparent, rsub));
          // If r was its key's newest value, the slot now names l.
          if (m != map_.end() && m->second == r) m->second = l;
        }
        --i;
        continue;
      }
    }
    break;
  }
  std::size_t merged = pos - i;
  if (merged) {
    auto b = structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged);
    auto e = structs.begin() + static_cast<std::ptrdiff_t>(pos + 1);
    for (auto it = b; it != e; ++it) free_.push_back(*it);
    structs.erase(b, e);
  }
  return merged;
}

void Store::commit() {
  txn_ds_.sort_and_merge();
  StateVector after = state_vector();
  // With gc on, every deleted and not kept item in this transaction's ranges loses its content.
  if (options.gc) {
    for (const auto& [client, ranges] : txn_ds_.clients()) {
      auto sl = find_slot(client);
      if (!sl) continue;
      for (auto d = ranges.rbegin(); d != ranges.rend(); ++d) {
        const auto& structs = clients_[*sl].structs;
        Clock end = d->clock + d->len;
        for (std::size_t si = find_index(structs, d->clock); si < structs.size() && items_[structs[si]].clock < end; ++si) {
          const Item& it = items_[structs[si]];
          if (!it.gc() && it.deleted() && !(it.flags & kKeep)) gc_item(structs[si], false);
        }
      }
    }
  }
  for (const auto& [client, ranges] : txn_ds_.clients()) {
    auto sl = find_slot(client);
    if (!sl) continue;
    auto& structs = clients_[*sl].structs;
    for (auto d = ranges.rbegin(); d != ranges.rend(); ++d) {
      // Merges from one struct past each deleted range back to its start, so the range and both
      // neighbours get a chance to merge; each step drops si by one plus the number merged,
      // landing left of the merged run.
      auto most_right = static_cast<std::ptrdiff_t>(
          std::min(structs.size() - 1, 1 + find_index(structs, d->clock + d->len - 1)));
      for (std::ptrdiff_t si = most_right; si > 0 && items_[structs[static_cast<std::size_t>(si)]].clock >= d->clock;)
        si -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(structs, static_cast<std::size_t>(si)));
    }
  }
  // Each client's new structs since begin_write are merged newest first, down to the struct
  // holding the old state, never below index 1.
  for (const auto& [client, clock] : after.entries()) {
    Clock before_clock = before_.get(client);
    if (before_clock == clock) continue;
    auto& structs = clients_[*find_slot(client)].structs;
    auto first = static_cast<std::ptrdiff_t>(std::max<std::size_t>(find_index(structs, before_clock), 1));
    for (auto i = static_cast<std::ptrdiff_t>(structs.size()) - 1; i >= first;)
      i -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(structs, static_cast<std::size_t>(i)));
  }
  // Queued items are merged with their neighbours, newest entry first; if merging pos+1 absorbed
  // more than one item, pos was covered as well.
  for (auto m = merge_structs_.rbegin(); m != merge_structs_.rend(); ++m) {
    auto sl = find_slot(m->client);
    if (!sl) continue;
    auto& structs = clients_[*sl].structs;
    std::size_t pos = find_index(structs, m->clock);
    if (pos + 1 < structs.size() && try_merge_with_lefts(structs, pos + 1) > 1) continue;
    if (pos > 0) try_merge_with_lefts(structs, pos);
  }
  // Somebody else wrote with our client id: take a new one, as Yjs does.
  if (remote_own_) options.client_id = random_u32();

  // The transaction changed something if it deleted anything or any client's state moved.
  changed_ = !txn_ds_.empty() || after.entries() != before_.entries();
  writing = false;
  merge_structs_.clear();
}

// Only the latest finished transaction's update is available: its structs past before_ plus its
// delete set, or empty bytes when nothing changed.
Bytes Store::last_update(std::uint64_t generation) const {
  if (generation != txn_generation || writing) throw Error("the transaction's update is no longer available");
  if (!changed_) return {};
  lib0::Encoder enc;
  write_structs(enc, before_);
  txn_ds_.encode(enc);
  return enc.take();
}

// ---- encoding ----

StateVector Store::state_vector() const {
  StateVector sv;
  for (std::uint32_t s = 0; s < clients_.size(); ++s) {
    Clock c = slot_state(s);
    // Clients with no structs are left out.
    if (c > 0) sv.set(clients_[s].id, c);
  }
  return sv;
}

// Runs of consecutive deleted structs of one client form one range, e.g. deleted [0,3) and [3,5)
// give (0, 5).
DeleteSet Store::delete_set() const {
  DeleteSet ds;
  for (const auto& c : clients_) {
    const auto& st = c.structs;
    for (std::size_t i = 0; i < st.size(); ++i) {
      const Item& it = items_[st[i]];
      if (!it.deleted()) continue;
      Clock clock = it.clock;
      std::uint64_t len = it.len;
      while (i + 1 < st.size() && items_[st[i + 1]].deleted()) len += items_[st[++i]].len;
      ds.add(c.id, clock, len);
    }
  }
  return ds;
}

// Writes one struct without its first offset units; a partial struct's left origin is its own
// preceding unit, as split would set it.
void Store::write_item(lib0::Encoder& enc, std::uint32_t h, std::uint64_t offset) const {
  const Item& it = items_[h];
  if (it.gc()) {
    enc.write_u8(0);
    enc.write_var_uint(it.len - offset);
    return;
  }
  ClientId client = clients_[it.client].id;
  bool has_origin = offset > 0 || it.origin_client != kNone;
  bool has_ro = it.ro_client != kNone;
  // Info byte: low bits the content kind, 0x80 left origin, 0x40 right origin, 0x20 map key.
  std::uint8_t info = static_cast<std::uint8_t>(it.ck) | (has_origin ? 0x80 : 0) | (has_ro ? 0x40 : 0) |
                      (it.sub != kNone ? 0x20 : 0);
  enc.write_u8(info);
  if (has_origin) {
    if (offset > 0) {
      enc.write_var_uint(client);
      enc.write_var_uint(it.clock + offset - 1);
    } else {
      enc.write_var_uint(clients_[it.origin_client].id);
      enc.write_var_uint(it.origin_clock);
    }
  }
  if (has_ro) {
    enc.write_var_uint(clients_[it.ro_client].id);
    enc.write_var_uint(it.ro_clock);
  }
  // Parent and key are written only when neither origin is, since the reader otherwise takes them
  // from the neighbours.
  if (!has_origin && !has_ro) {
    const TypeRec& p = types_[it.parent];
    if (p.item == kNone) {
      enc.write_var_uint(1);
      enc.write_var_string(p.name);
    } else {
      const Item& pi = items_[p.item];
      enc.write_var_uint(0);
      enc.write_var_uint(clients_[pi.client].id);
      enc.write_var_uint(pi.clock);
    }
    if (it.sub != kNone) enc.write_var_string(keys_[it.sub]);
  }
  if (it.ck == ContentKind::Type) {
    const TypeRec& t = types_[it.ca];
    enc.write_var_uint(static_cast<std::uint64_t>(t.kind));
    // Only XML element and hook types carry a name.
    if (t.kind == TypeKind::XmlElement || t.kind == TypeKind::XmlHook) enc.write_var_string(t.name);
    return;
  }
  write_content(enc, arena_, ContentRef{it.ck, it.ca, it.cb}, it.len, offset);
}

// For each client with structs past sv, writes everything from sv's clock on, in descending client
// order; clients missing from sv start at clock 0.
void Store::write_structs(lib0::Encoder& enc, const StateVector& sv) const {
  std::vector<std::pair<ClientId, Clock>> sm;
  for (const auto& [client, clock] : sv.entries())
    if (state(client) > clock) sm.emplace_back(client, clock);
  for (const auto& c : clients_)
    if (!c.structs.empty() && !sv.contains(c.id)) sm.emplace_back(c.id, 0);
  std::sort(sm.begin(), sm.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  enc.write_var_uint(sm.size());
  for (auto [client, clock] : sm) {
    const auto& st = clients_[*find_slot(client)].structs;
    // A clock before the first struct is raised to it.
    clock = std::max(clock, items_[st[0]].clock);
    std::size_t start = find_index(st, clock);
    enc.write_var_uint(st.size() - start);
    enc.write_var_uint(client);
    enc.write_var_uint(clock);
    // The first struct may be cut at clock, e.g. sv clock 12 and first struct [10,15) write it
    // with offset 2.
    write_item(enc, st[start], clock - items_[st[start]].clock);
    for (std::size_t i = start + 1; i < st.size(); ++i) write_item(enc, st[i], 0);
  }
}

// Full update for sv, with the pending structs and deletions merged in so the receiver also gets
// data this store couldn't integrate yet; pending structs are cut down to sv by diff_update.
Bytes Store::encode_state_as_update(const StateVector& sv) const {
  lib0::Encoder enc(arena_.text.size() + items_.size() * 8 + 16);
  write_structs(enc, sv);
  delete_set().encode(enc);
  if (!pending_ && !pending_ds_) return enc.take();
  std::vector<Bytes> ups{enc.take()};
  if (pending_ds_) {
    lib0::Encoder d;
    // No struct groups: an update carrying only the pending delete set.
    d.write_var_uint(0);
    pending_ds_->encode(d);
    ups.push_back(d.take());
  }
  if (pending_) ups.push_back(diff_update(pending_->update, sv.encode()));
  return merge_updates(ups);
}

}  // namespace crdt::detail
