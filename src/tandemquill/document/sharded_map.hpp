// A hash map split into shards, each behind its own read-write lock. Every operation holds
// one shard's lock for that operation only; callbacks run under it and must not wait.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tandemquill::document {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V, std::size_t N = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  std::optional<V> get(std::string_view key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.m);
    return s.map.find(key) != s.map.end();
  }
  // Inserts when absent; returns the value now stored.
  V get_or_insert(std::string_view key, const std::function<V()>& make) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(std::string(key), make()).first;
    return it->second;
  }
  V insert_if_absent(std::string_view key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(std::string(key), std::move(value)).first;
    return it->second;
  }
  std::optional<V> remove(std::string_view key) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }
  // Removes the entry only while it still holds `expected`.
  bool remove_if_same(std::string_view key, const V& expected) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end() || !(it->second == expected)) return false;
    s.map.erase(it);
    return true;
  }
  // Removes the entry when `pred` holds for it, decided under the shard's write lock.
  bool remove_if(std::string_view key, const std::function<bool(const V&)>& pred) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.m);
      n += s.map.size();
    }
    return n;
  }
  // Visits every entry, shard by shard under the shard's read lock.
  void for_each(const std::function<void(const std::string&, const V&)>& f) const {
    for (auto& s : shards_) {
      std::shared_lock lock(s.m);
      for (auto& [k, v] : s.map) f(k, v);
    }
  }
  // Removes the entries for which `pred` holds, shard by shard under the write lock.
  std::size_t remove_where(const std::function<bool(const std::string&, const V&)>& pred) {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::unique_lock lock(s.m);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(it->first, it->second)) {
          it = s.map.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
    }
    return n;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for_each([&](const std::string& k, const V&) { out.push_back(k); });
    return out;
  }

 private:
  struct Shard {
    mutable std::shared_mutex m;
    Map map;
  };
  Shard& shard(std::string_view key) const { return shards_[StringHash{}(key) % N]; }
  mutable std::array<Shard, N> shards_;
};

template <std::size_t N = 16>
class ShardedSet {
 public:
  // True when the key was already present.
  bool insert(std::string_view key) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    // Looked up first: a key already present (every update of a busy document) allocates nothing.
    if (s.set.find(key) != s.set.end()) return true;
    s.set.emplace(key);
    return false;
  }
  bool remove(std::string_view key) {
    auto& s = shard(key);
    std::unique_lock lock(s.m);
    auto it = s.set.find(key);
    if (it == s.set.end()) return false;
    s.set.erase(it);
    return true;
  }
  bool contains(std::string_view key) const {
    auto& s = shard(key);
    std::shared_lock lock(s.m);
    return s.set.find(key) != s.set.end();
  }
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    for (auto& s : shards_) {
      std::shared_lock lock(s.m);
      out.insert(out.end(), s.set.begin(), s.set.end());
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.m);
      n += s.set.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex m;
    std::unordered_set<std::string, StringHash, std::equal_to<>> set;
  };
  Shard& shard(std::string_view key) const { return shards_[StringHash{}(key) % N]; }
  mutable std::array<Shard, N> shards_;
};

}  // namespace tandemquill::document
