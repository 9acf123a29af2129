#include "tandemquill/server/ip_slot.hpp"

#include <functional>

#include "tandemquill/metrics.hpp"
#include "tandemquill/server/shared.hpp"

namespace tandemquill::server {

WsIpConnections::Shard& WsIpConnections::shard(const std::string& ip) {
  return shards_[std::hash<std::string>{}(ip) % shards_.size()];
}
const WsIpConnections::Shard& WsIpConnections::shard(const std::string& ip) const {
  return shards_[std::hash<std::string>{}(ip) % shards_.size()];
}

std::uint32_t WsIpConnections::count(const std::string& ip) const {
  auto& s = shard(ip);
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(ip);
  return it == s.counts.end() ? 0 : it->second;
}

std::size_t WsIpConnections::size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.counts.size();
  }
  return n;
}

std::optional<IpSlot> acquire_ip_slot(const std::shared_ptr<WsIpConnections>& map, std::string ip, std::uint32_t cap) {
  auto& s = map->shard(ip);
  {
    std::lock_guard lock(s.mutex);
    auto& count = s.counts[ip];
    if (count >= cap) {
      if (count == 0) s.counts.erase(ip);  // cap 0 with an address: leave nothing behind
      return std::nullopt;
    }
    ++count;
  }
  return IpSlot(map, std::move(ip));
}

IpSlot& IpSlot::operator=(IpSlot&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::move(other.map_);
    ip_ = std::move(other.ip_);
    other.map_.reset();
    other.ip_.reset();
  }
  return *this;
}

void IpSlot::release() noexcept {
  if (!map_ || !ip_) {
    map_.reset();
    return;
  }
  auto& s = map_->shard(*ip_);
  {
    std::lock_guard lock(s.mutex);
    auto it = s.counts.find(*ip_);
    if (it != s.counts.end() && --it->second == 0) s.counts.erase(it);
  }
  map_.reset();
}

std::optional<IpSlot> acquire_upgrade_slot(const std::shared_ptr<WsIpConnections>& map,
                                           const config::ServerConfig& server, const Request& request) {
  auto cap = server.max_ws_connections_per_ip;
  if (cap == 0) return IpSlot();
  auto ip = client_ip_string(server, request);
  if (!ip) return IpSlot();
  auto slot = acquire_ip_slot(map, std::move(*ip), cap);
  if (!slot) metrics::increment_counter("quil_ws_rejected_total", {{"reason", "per_ip_cap"}});
  return slot;
}

Response ip_cap_refusal() { return Response::text(429, "ws connection cap exceeded for IP"); }

}  // namespace tandemquill::server
