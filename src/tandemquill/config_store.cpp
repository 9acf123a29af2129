/*
 * Implements route lookup over an EffectiveConfig and the write side of LiveConfig: each snapshot
 * is appended to kept, then the atomic pointer is switched to it, then listeners are called, all
 * under the publish mutex.
 */
#include "tandemquill/config_store.hpp"

namespace tandemquill::config_store {

std::shared_ptr<const config::Config> EffectiveConfig::for_route(std::string_view pattern) const {
  // An unknown route or a null entry falls back to the global configuration.
  if (!pattern.empty() && !routes.empty())
    if (auto it = routes.find(pattern); it != routes.end() && it->second) return it->second;
  return global;
}

LiveConfig::LiveConfig(EffectiveConfig initial) : state_(std::make_unique<State>()) {
  state_->kept.push_back(std::make_unique<const EffectiveConfig>(std::move(initial)));
  state_->current.store(state_->kept.back().get(), std::memory_order_release);
}

void LiveConfig::publish(EffectiveConfig next) {
  std::lock_guard lock(state_->publish_mutex);
  state_->kept.push_back(std::make_unique<const EffectiveConfig>(std::move(next)));
  state_->current.store(state_->kept.back().get(), std::memory_order_release);
  // Listeners run while the mutex is held, so a listener that publishes would deadlock.
  for (auto& f : state_->listeners) f(*state_->kept.back());
}

void LiveConfig::on_publish(std::function<void(const EffectiveConfig&)> f) {
  std::lock_guard lock(state_->publish_mutex);
  state_->listeners.push_back(std::move(f));
}

}  // namespace tandemquill::config_store
