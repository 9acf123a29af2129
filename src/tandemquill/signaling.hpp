// WebRTC signaling: the JSON messages of the signaling socket, the rooms of peers per
// document, and the life of one connected peer (join, relay loop, leave).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tandemquill/role.hpp"
#include "tandemquill/server/http.hpp"
#include "tandemquill/server/ip_slot.hpp"

namespace tandemquill::config {
struct Config;
}
namespace tandemquill::server {
struct AuthContext;
}

namespace tandemquill::signaling {

// ---- messages from a client ----

struct Join {};
struct Leave {};
struct Offer {
  std::string to, sdp;
};
struct Answer {
  std::string to, sdp;
};
struct Ice {
  std::string to, candidate;
};
struct Mute {
  bool muted = false;
};
struct MediaState {
  bool video = false, screen = false;
};
struct Profile {
  std::string name, color;
};
struct Pong {};
using Incoming = std::variant<Join, Leave, Offer, Answer, Ice, Mute, MediaState, Profile, Pong>;

// The whole text of one frame as a message; none for anything that is not exactly one.
std::optional<Incoming> read_incoming(std::string_view text);

// ---- messages to a client ----

struct PeerInfo {
  std::string peer_id;
  std::string user_id;
  bool muted = false, video = false, screen = false;
  std::optional<std::string> name, color;
};

namespace out {
struct Welcome {
  std::string peer_id;
  std::vector<PeerInfo> peers;
};
struct Joined {
  PeerInfo peer;
};
struct Left {
  std::string peer_id;
};
struct Offer {
  std::string from, sdp;
};
struct Answer {
  std::string from, sdp;
};
struct Ice {
  std::string from, candidate;
};
struct Mute {
  std::string peer_id;
  bool muted = false;
};
struct MediaState {
  std::string peer_id;
  bool video = false, screen = false;
};
struct Profile {
  std::string peer_id, name, color;
};
struct Ping {};
struct Error {
  std::string code, message;
};
}  // namespace out
using SignalingOutgoing = std::variant<out::Welcome, out::Joined, out::Left, out::Offer, out::Answer, out::Ice,
                                       out::Mute, out::MediaState, out::Profile, out::Ping, out::Error>;

// Compact JSON, "type" first, members in their fixed order.
std::string serialize_signaling_outgoing(const SignalingOutgoing& message);

// ---- rooms ----

inline constexpr std::size_t kRoomChannelCapacity = 64;
inline constexpr std::string_view kPairingPrefix = "__pairing_";
bool is_pairing_room(std::string_view doc_id) noexcept;

class PeerSession;  // the receiving side of one connected peer

struct SignalingPeer {
  std::string user_id;
  std::optional<std::string> name, color;
  bool muted = false, video = false, screen = false;
  std::shared_ptr<PeerSession> session;  // replacing a peer ends this session

  PeerInfo info(const std::string& peer_id) const;
};

struct RoomMessage {
  std::string from;
  std::optional<std::string> to;  // none: everyone but `from`
  std::shared_ptr<const std::string> text;
};

class SignalingRoom {
 public:
  // Hands the message to every subscribed receiver it is meant for; a receiver more than
  // kRoomChannelCapacity items behind loses its oldest ones.
  void send(const RoomMessage& message) const;
  void subscribe(const std::string& peer_id, std::shared_ptr<PeerSession> receiver);
  void unsubscribe(const std::shared_ptr<PeerSession>& receiver);
  std::size_t receiver_count() const { return receivers_.size(); }

  std::unordered_map<std::string, SignalingPeer> peers;

 private:
  friend class SignalingHub;
  struct Receiver {
    std::string peer_id;
    std::shared_ptr<PeerSession> session;
  };
  std::vector<Receiver> receivers_;
};

class SignalingHub {
 public:
  explicit SignalingHub(std::uint64_t max_peers_per_room) : max_peers_(max_peers_per_room) {}
  // Reads extensions.signaling.max_peers_per_room (default 6; a negative value admits any number).
  static std::shared_ptr<SignalingHub> from_config(const config::Config& config);

  std::uint64_t max_peers_per_room() const noexcept { return max_peers_; }
  std::size_t room_count() const;

  // `f(SignalingRoom*)` under the shard's exclusive lock; null when the room does not exist.
  template <class F>
  decltype(auto) with_room(const std::string& doc_id, F&& f) {
    auto& s = shard(doc_id);
    std::unique_lock lock(s.mutex);
    auto it = s.rooms.find(doc_id);
    return f(it == s.rooms.end() ? nullptr : it->second.get());
  }
  // The same under the shared lock, for relays.
  template <class F>
  decltype(auto) with_room_shared(const std::string& doc_id, F&& f) const {
    auto& s = shard(doc_id);
    std::shared_lock lock(s.mutex);
    auto it = s.rooms.find(doc_id);
    return f(it == s.rooms.end() ? nullptr : static_cast<const SignalingRoom*>(it->second.get()));
  }
  // `f(SignalingRoom&, bool& remove)` under the exclusive lock, the room created when
  // absent; setting `remove` drops the room afterwards if it holds no peers.
  template <class F>
  decltype(auto) with_room_created(const std::string& doc_id, F&& f) {
    auto& s = shard(doc_id);
    std::unique_lock lock(s.mutex);
    auto& slot = s.rooms[doc_id];
    if (!slot) slot = std::make_unique<SignalingRoom>();
    bool remove = false;
    struct Finally {
      Shard& s;
      const std::string& id;
      bool& remove;
      ~Finally() {
        if (!remove) return;
        auto it = s.rooms.find(id);
        if (it != s.rooms.end() && it->second->peers.empty()) close_and_erase(s, it);
      }
    } finally{s, doc_id, remove};
    return f(*slot, remove);
  }
  // Drops the room when it holds no peers; its remaining receivers are told it is gone.
  // Returns whether it was dropped. The caller holds the exclusive lock (inside with_room).
  bool remove_if_empty(const std::string& doc_id, SignalingRoom* room);

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<SignalingRoom>> rooms;
  };
  static void close_and_erase(Shard& s, std::unordered_map<std::string, std::unique_ptr<SignalingRoom>>::iterator it);
  Shard& shard(const std::string& doc_id) const;
  std::uint64_t max_peers_;
  mutable std::array<Shard, 32> shards_;
};

// ---- one connected peer ----

// Resolves the user's role on a document; throws when the permission store fails.
using RoleLookup = std::function<boost::asio::awaitable<std::optional<Role>>(std::string doc_id, std::string user_id)>;

struct SessionLimits {
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds pong_timeout{30000};
};

struct SessionParams {
  std::shared_ptr<SignalingHub> hub;
  RoleLookup roles;
  std::string doc_id;
  std::string user_id;
  Role role = Role::Viewer;
  server::IpSlot ip_slot;
  SessionLimits limits;
};

// The join, the peer loop and the leave of one upgraded connection; runs on the
// connection's executor and returns when the peer is gone.
boost::asio::awaitable<void> signaling_session(std::unique_ptr<server::WebSocket> socket, SessionParams params);

// Observer or no role: restricted; pairing rooms never are; a failed lookup keeps `current`.
boost::asio::awaitable<bool> refresh_observer_flag(const RoleLookup& roles, const std::string& doc_id,
                                                   const std::string& user_id, bool current);

// ---- the upgrade ----

struct UpgradeContext {
  std::shared_ptr<SignalingHub> hub;
  std::shared_ptr<server::WsIpConnections> ip_connections;
  std::function<std::shared_ptr<const config::Config>()> config;  // the live configuration
  const server::AuthContext* auth = nullptr;
  SessionLimits limits;
};

// GET /ws/:doc_id/signaling: the per-IP cap (429), the token from "Bearer " or ?token=
// (401), pairing scope (403), the role (500 on a lookup failure, 403 without one), then 101
// with the session attached.
boost::asio::awaitable<server::Response> signaling_upgrade(const UpgradeContext& ctx, server::Request& request);

// 8 characters of a-z0-9 from the cryptographic source.
std::string generate_peer_id();

}  // namespace tandemquill::signaling
