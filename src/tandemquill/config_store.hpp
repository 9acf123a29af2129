// The configuration in force at run time: the global configuration and the routes that have
// their own, behind a pointer that readers load without locking.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/config.hpp"

namespace tandemquill::config_store {

struct EffectiveConfig {
  std::shared_ptr<const config::Config> global;
  // By route pattern as registered ("/auth/register", "/docs/:doc_id/uploads").
  std::map<std::string, std::shared_ptr<const config::Config>, std::less<>> routes;

  // The route's own configuration, or the global one.
  std::shared_ptr<const config::Config> for_route(std::string_view pattern) const;
};

// The live EffectiveConfig. A load is one atomic pointer read; every published snapshot is
// kept until the cell goes away, so no reader can see one freed (changes are rare
// administrator actions, so what is kept stays small).
class LiveConfig {
 public:
  template <class P>
    requires std::convertible_to<P, std::shared_ptr<const config::Config>>
  LiveConfig(P base) : LiveConfig(EffectiveConfig{std::shared_ptr<const config::Config>(std::move(base)), {}}) {}
  explicit LiveConfig(EffectiveConfig initial);
  LiveConfig(LiveConfig&&) noexcept = default;
  LiveConfig& operator=(LiveConfig&&) noexcept = default;

  // Stays valid and unchanged for the life of the cell.
  const EffectiveConfig& load() const noexcept { return *state_->current.load(std::memory_order_acquire); }
  // Later loads see `next`; loads under way keep what they had.
  void publish(EffectiveConfig next);
  // `f` runs after every later publish, with the new configuration, in publish order, for
  // holders of copies (e.g. atomics read on hot paths). It must not publish or block.
  void on_publish(std::function<void(const EffectiveConfig&)> f);

 private:
  struct State {
    std::atomic<const EffectiveConfig*> current{nullptr};
    std::mutex publish_mutex;
    std::vector<std::unique_ptr<const EffectiveConfig>> kept;
    std::vector<std::function<void(const EffectiveConfig&)>> listeners;
  };
  std::unique_ptr<State> state_;
};

}  // namespace tandemquill::config_store
