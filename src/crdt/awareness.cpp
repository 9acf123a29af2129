/*
 * Encodes and decodes awareness updates as records of var uints and a var string, and keeps one
 * state per client. apply_update decodes the records, applies the clock rule to each, and sorts
 * clients into added, updated and removed. set_local_state and remove_states change the map
 * directly, and encode_update reads entries back out. States are stored as normalised JSON text,
 * so "null" marks a removed client everywhere.
 */
#include "crdt/awareness.hpp"

#include "crdt/lib0.hpp"

namespace crdt {

Bytes encode_awareness_update(const std::vector<AwarenessEntry>& entries) {
  lib0::Encoder enc;
  enc.write_var_uint(entries.size());
  for (const auto& e : entries) {
    enc.write_var_uint(e.client);
    enc.write_var_uint(e.clock);
    enc.write_var_string(e.state_json);
  }
  return enc.take();
}

std::vector<AwarenessEntry> decode_awareness_update(ByteView bytes) {
  lib0::Decoder dec(bytes);
  auto n = dec.read_var_uint();
  // Each entry takes at least three bytes, so a count larger than the bytes left is rejected
  // before reserve allocates for it.
  if (n > dec.remaining()) throw Error("unexpected end of input");
  std::vector<AwarenessEntry> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    AwarenessEntry e;
    e.client = dec.read_var_uint();
    e.clock = dec.read_var_uint();
    // Normalised so that equal states compare equal and "null" marks a removal.
    e.state_json = Any::from_json(dec.read_var_string_view()).to_json();
    out.push_back(std::move(e));
  }
  return out;
}

Awareness::Changes Awareness::apply_update(ByteView bytes, std::int64_t now_ms) {
  Changes ch;
  for (auto& e : decode_awareness_update(bytes)) {
    auto it = states_.find(e.client);
    bool known = it != states_.end();
    bool present = known && it->second.state_json != "null";
    std::uint64_t cur = known ? it->second.clock : 0;
    bool removal = e.is_removal();
    // For example, with a stored clock of 5 and a present state, an incoming clock-5 null is
    // taken, but a clock-5 non-null state is skipped.
    if (!(cur < e.clock || (cur == e.clock && removal && present))) continue;
    std::uint64_t clock = e.clock;
    std::string prev = known ? it->second.state_json : "null";
    std::string next = e.state_json;
    if (removal && e.client == local_ && present) {
      ++clock;  // keep our own state alive and tell the others so
      next = prev;
    }
    // A removal of an unknown client is stored here but matches none of the reported branches
    // below.
    states_[e.client] = State{clock, next, now_ms};
    if (!known && !removal) ch.added.push_back(e.client);
    else if (known && removal) ch.removed.push_back(e.client);
    else if (!removal) ch.updated.push_back(e.client);
  }
  return ch;
}

void Awareness::set_local_state(std::string state_json, std::int64_t now_ms) {
  auto it = states_.find(local_);
  // The first local state gets clock 0, and each later one gets the previous clock + 1.
  std::uint64_t clock = it == states_.end() ? 0 : it->second.clock + 1;
  states_[local_] = State{clock, Any::from_json(state_json).to_json(), now_ms};
}

Bytes Awareness::encode_update(const std::vector<ClientId>& clients) const {
  std::vector<AwarenessEntry> entries;
  for (ClientId c : clients) {
    auto it = states_.find(c);
    if (it == states_.end()) continue;
    entries.push_back(AwarenessEntry{c, it->second.clock, it->second.state_json});
  }
  return encode_awareness_update(entries);
}

Awareness::Changes Awareness::remove_states(const std::vector<ClientId>& clients, std::int64_t now_ms) {
  Changes ch;
  for (ClientId c : clients) {
    auto it = states_.find(c);
    // Unknown clients and already removed states are skipped, so none is reported twice.
    if (it == states_.end() || it->second.state_json == "null") continue;
    it->second.state_json = "null";
    // Only the local clock is bumped, so a remote client's next state must carry a newer clock to
    // be taken.
    if (c == local_) {
      ++it->second.clock;
      it->second.last_updated_ms = now_ms;
    }
    ch.removed.push_back(c);
  }
  return ch;
}

}  // namespace crdt
