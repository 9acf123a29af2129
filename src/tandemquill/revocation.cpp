#include "tandemquill/revocation.hpp"

#include <algorithm>

namespace tandemquill::revocation {

RevocationCache::RevocationCache(std::size_t requested) : capacity_(std::max(requested, kMinCapacity)) {
  set_.reserve(capacity_);
}

RevocationCache::RevocationCache(RevocationCache&& other) noexcept
    : set_(std::move(other.set_)), queue_(std::move(other.queue_)), capacity_(other.capacity_) {}

void RevocationCache::insert_unlocked(std::string jti) {
  if (set_.contains(std::string_view(jti))) return;
  while (!queue_.empty() && queue_.size() >= capacity_) {
    set_.erase(queue_.front());
    queue_.pop_front();
  }
  queue_.push_back(jti);
  set_.insert(std::move(jti));
}

void RevocationCache::insert(std::string_view jti) {
  std::lock_guard lock(mutex_);
  insert_unlocked(std::string(jti));
}

bool RevocationCache::contains(std::string_view jti) const {
  std::lock_guard lock(mutex_);
  return set_.find(jti) != set_.end();
}

std::size_t RevocationCache::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t RevocationCache::size() const {
  std::lock_guard lock(mutex_);
  return set_.size();
}

std::size_t RevocationCache::warm(std::vector<std::string> jtis) {
  std::lock_guard lock(mutex_);
  for (auto& j : jtis) insert_unlocked(std::move(j));
  return set_.size();
}

}  // namespace tandemquill::revocation
