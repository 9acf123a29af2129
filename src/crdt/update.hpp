#pragma once
// Ids, state vectors, delete sets and decoded updates (Yjs update encoding v1), and the
// update-level functions that work on encoded updates without a document.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt/any.hpp"
#include "crdt/error.hpp"
#include "crdt/lib0.hpp"

namespace crdt {

using ClientId = std::uint64_t;
using Clock = std::uint64_t;
using ByteView = std::span<const std::uint8_t>;

struct Id {
  ClientId client = 0;
  Clock clock = 0;
  auto operator<=>(const Id&) const = default;
};

// client -> next expected clock, kept sorted by client.
class StateVector {
 public:
  using Entry = std::pair<ClientId, Clock>;
  Clock get(ClientId client) const;  // 0 when absent
  bool contains(ClientId client) const;
  void set(ClientId client, Clock clock);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }  // ascending client

  // v1: var uint count, then (client, clock) pairs, clients descending. Empty = 00.
  Bytes encode() const;
  void encode(lib0::Encoder& enc) const;
  // Throws crdt::Error; a zero-length input is an error, as in Yjs.
  static StateVector decode(ByteView v1);
  static StateVector decode(lib0::Decoder& dec);

  bool operator==(const StateVector&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct DeleteRange {
  Clock clock = 0;
  std::uint64_t len = 0;
  bool operator==(const DeleteRange&) const = default;
};

class DeleteSet {
 public:
  using Ranges = std::vector<DeleteRange>;
  void add(ClientId client, Clock clock, std::uint64_t len);
  // Sorts every client's ranges and joins overlapping or touching ones.
  void sort_and_merge();
  bool contains(Id id) const;  // needs sort_and_merge first
  bool empty() const { return clients_.empty(); }
  const std::map<ClientId, Ranges>& clients() const { return clients_; }

  // Written clients descending, ranges in stored order.
  void encode(lib0::Encoder& enc) const;
  // Reads as Yjs does: clients with zero ranges are dropped.
  static DeleteSet decode(lib0::Decoder& dec);

  bool operator==(const DeleteSet&) const = default;

 private:
  std::map<ClientId, Ranges> clients_;
};

enum class TypeKind : std::uint8_t {
  Array = 0,
  Map = 1,
  Text = 2,
  XmlElement = 3,
  XmlFragment = 4,
  XmlHook = 5,
  XmlText = 6,
  Unknown = 255,  // a root type not yet asked for with a kind
};

enum class ContentKind : std::uint8_t {
  Deleted = 1,
  Json = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9,
};

enum class BlockKind : std::uint8_t { Item, Gc, Skip };

// One struct of a decoded update, as a range of one client's clock.
struct Block {
  BlockKind kind = BlockKind::Item;
  ContentKind content = ContentKind::Deleted;  // meaningful for items only
  ClientId client = 0;
  Clock clock = 0;
  std::uint64_t length = 0;
  bool operator==(const Block&) const = default;
};

class WriteTxn;
namespace detail {
struct UpdateData;
class Store;
}  // namespace detail

// A decoded v1 update: its structs (with parsed content) and its delete set.
class Update {
 public:
  Update();
  ~Update();
  Update(Update&&) noexcept;
  Update& operator=(Update&&) noexcept;
  Update(const Update&);
  Update& operator=(const Update&);

  // Throws crdt::Error on truncated or malformed input, trailing bytes excepted (Yjs ignores them).
  static Update decode(ByteView v1);

  // Structs in encoded order (client groups as written, clocks ascending within a group).
  std::vector<Block> blocks() const;
  const DeleteSet& delete_set() const;
  bool empty() const;  // no structs and no deletes
  // Re-encoded v1, with values normalised as Yjs writes them.
  Bytes encode() const;

 private:
  friend class detail::Store;
  friend class WriteTxn;
  friend struct detail::UpdateData;
  std::unique_ptr<detail::UpdateData> d_;
};

// Update-level functions (Yjs mergeUpdates, diffUpdate, encodeStateVectorFromUpdate,
// parseUpdateMeta). All throw crdt::Error on undecodable input.
Bytes merge_updates(std::span<const ByteView> updates);
Bytes merge_updates(const std::vector<Bytes>& updates);
Bytes diff_update(ByteView update, ByteView state_vector);
StateVector state_vector_of_update(ByteView update);
Bytes encode_state_vector_from_update(ByteView update);
struct UpdateMeta {
  StateVector from;  // first clock per client
  StateVector to;    // end clock per client
};
UpdateMeta parse_update_meta(ByteView update);

}  // namespace crdt
