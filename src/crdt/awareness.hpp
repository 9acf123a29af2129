#pragma once
// y-protocols awareness: the update codec and the apply rule.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crdt/any.hpp"
#include "crdt/error.hpp"
#include "crdt/update.hpp"

namespace crdt {

struct AwarenessEntry {
  ClientId client = 0;
  std::uint64_t clock = 0;
  std::string state_json;  // the JSON text "null" means the client left
  bool is_removal() const { return state_json == "null"; }
  bool operator==(const AwarenessEntry&) const = default;
};

// var uint count, then per entry: var uint client, var uint clock, var string JSON state.
Bytes encode_awareness_update(const std::vector<AwarenessEntry>& entries);
// Throws crdt::Error on truncated input or a state that is not JSON.
std::vector<AwarenessEntry> decode_awareness_update(ByteView bytes);

// Known awareness states of one document, with the y-protocols apply rule.
class Awareness {
 public:
  struct State {
    std::uint64_t clock = 0;
    std::string state_json;  // "null" once removed
    std::int64_t last_updated_ms = 0;
  };
  struct Changes {
    std::vector<ClientId> added, updated, removed;
    bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
  };

  explicit Awareness(ClientId local_client) : local_(local_client) {}

  // An entry is taken when its clock is newer, or equal with a null state replacing a
  // present one. A remote removal of the local client is answered by bumping its clock.
  Changes apply_update(ByteView bytes, std::int64_t now_ms);
  void set_local_state(std::string state_json, std::int64_t now_ms);
  // Encodes the current entries of the given clients (unknown ones are skipped).
  Bytes encode_update(const std::vector<ClientId>& clients) const;
  // Removes the given clients' states (the local client's clock is bumped), as a timeout or
  // a disconnect does.
  Changes remove_states(const std::vector<ClientId>& clients, std::int64_t now_ms);
  const std::map<ClientId, State>& states() const { return states_; }

 private:
  ClientId local_;
  std::map<ClientId, State> states_;
};

}  // namespace crdt
