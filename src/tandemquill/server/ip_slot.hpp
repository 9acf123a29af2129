// Open WebSocket connections per client address, shared by the collaboration and the
// signaling sockets, and the guard that holds one of them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tandemquill/server/http.hpp"

namespace tandemquill::config {
struct ServerConfig;
}

namespace tandemquill::server {

class IpSlot;
class WsIpConnections;
std::optional<IpSlot> acquire_ip_slot(const std::shared_ptr<WsIpConnections>& map, std::string ip, std::uint32_t cap);

class WsIpConnections {
 public:
  // The open connections of the address (0 when it has no entry).
  std::uint32_t count(const std::string& ip) const;
  // Addresses with an entry.
  std::size_t size() const;

 private:
  friend class IpSlot;
  friend std::optional<IpSlot> acquire_ip_slot(const std::shared_ptr<WsIpConnections>&, std::string, std::uint32_t);
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> counts;
  };
  Shard& shard(const std::string& ip);
  const Shard& shard(const std::string& ip) const;
  std::array<Shard, 16> shards_;
};

// Accounts for one connection while it lives; one without an address accounts for nothing.
class IpSlot {
 public:
  IpSlot() = default;
  IpSlot(IpSlot&& other) noexcept : map_(std::move(other.map_)), ip_(std::move(other.ip_)) { other.map_.reset(); }
  IpSlot& operator=(IpSlot&& other) noexcept;
  IpSlot(const IpSlot&) = delete;
  IpSlot& operator=(const IpSlot&) = delete;
  ~IpSlot() { release(); }

  const std::optional<std::string>& ip() const { return ip_; }
  void release() noexcept;

 private:
  friend std::optional<IpSlot> acquire_ip_slot(const std::shared_ptr<WsIpConnections>&, std::string, std::uint32_t);
  IpSlot(std::shared_ptr<WsIpConnections> map, std::string ip) : map_(std::move(map)), ip_(std::move(ip)) {}
  std::shared_ptr<WsIpConnections> map_;
  std::optional<std::string> ip_;
};

// A slot for the address, or none when it already holds `cap` connections.
std::optional<IpSlot> acquire_ip_slot(const std::shared_ptr<WsIpConnections>& map, std::string ip, std::uint32_t cap);

// The slot for a WebSocket upgrade: a guard without an address when the cap is 0 or the
// client address is unknown; none when the address is at its cap (counted in
// quil_ws_rejected_total{reason="per_ip_cap"}).
std::optional<IpSlot> acquire_upgrade_slot(const std::shared_ptr<WsIpConnections>& map,
                                           const config::ServerConfig& server, const Request& request);
// 429 "ws connection cap exceeded for IP".
Response ip_cap_refusal();

}  // namespace tandemquill::server
