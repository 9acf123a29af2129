// The gate of one document id: loads and unloads of the same id run one at a time, so a load
// never reads storage while an unload is still writing the document's last state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tandemquill/document/detail/queue.hpp"
#include "tandemquill/document/sharded_map.hpp"

namespace tandemquill::document::detail {

using Gates = ShardedMap<std::shared_ptr<AsyncMutex>>;

class Transition {
 public:
  // Waits for the id's gate; it is held until the returned object is destroyed.
  static boost::asio::awaitable<std::unique_ptr<Transition>> enter(Gates& gates, std::string_view id) {
    auto gate = gates.get_or_insert(id, [] { return std::make_shared<AsyncMutex>(); });
    co_await gate->lock();
    co_return std::unique_ptr<Transition>(new Transition(gates, std::string(id), std::move(gate)));
  }
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;
  ~Transition() {
    gate_->unlock();
    // Dropped when nobody else holds or waits for it: copies are only made under the shard lock.
    gates_.remove_if(id_, [&](const std::shared_ptr<AsyncMutex>& g) { return g == gate_ && g.use_count() == 2; });
  }

 private:
  Transition(Gates& gates, std::string id, std::shared_ptr<AsyncMutex> gate)
      : gates_(gates), id_(std::move(id)), gate_(std::move(gate)) {}
  Gates& gates_;
  std::string id_;
  std::shared_ptr<AsyncMutex> gate_;
};

}  // namespace tandemquill::document::detail
