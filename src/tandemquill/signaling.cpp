/*
 * Relays WebRTC signaling over WebSockets: peers in a room exchange offers, answers and ICE
 * candidates and share mute, media and profile state. signaling_upgrade authenticates the request
 * and resolves a role. signaling_session then joins the hub's room, starts a reader and a
 * heartbeat task, and itself writes every message. All outgoing traffic passes through a
 * PeerSession, which merges room broadcasts with direct replies and records why the peer ends.
 * stop() aborts the socket so the tasks finish, and the room is left only after they are joined.
 */
#include "tandemquill/signaling.hpp"

#include <deque>
#include <mutex>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>

#include <boost/url/parse_query.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/server/task_group.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::signaling {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
constexpr std::string_view kTarget = "tandemquill::signaling";
}

// Pairing rooms are recognised purely by this prefix of the document id; elsewhere in this file
// they skip role lookups and same-user eviction.
bool is_pairing_room(std::string_view doc_id) noexcept { return doc_id.starts_with(kPairingPrefix); }

// ---------------------------------------------------------------- reading

namespace {

// One required field of an incoming message; is_bool decides whether it must be a JSON boolean or
// a string.
struct Member {
  std::string_view name;
  bool is_bool;
};

struct KindSpec {
  std::string_view type;
  std::vector<Member> members;
};

// The position of each entry is the kind index that build switches on. Members are listed in the
// order that array-form messages give them.
const std::vector<KindSpec>& kinds() {
  static const std::vector<KindSpec> k = {
      {"join", {}},
      {"leave", {}},
      {"offer", {{"to", false}, {"sdp", false}}},
      {"answer", {{"to", false}, {"sdp", false}}},
      {"ice", {{"to", false}, {"candidate", false}}},
      {"mute", {{"muted", true}}},
      {"media-state", {{"video", true}, {"screen", true}}},
      {"profile", {{"name", false}, {"color", false}}},
      {"pong", {}},
  };
  return k;
}

// v points at members already type-checked by read_incoming, in kinds() order, so the get calls
// cannot fail on type. Index 8 falls to the default and yields Pong.
Incoming build(std::size_t kind, std::vector<const json*>& v) {
  auto str = [&](std::size_t i) { return v[i]->get<std::string>(); };
  auto flag = [&](std::size_t i) { return v[i]->get<bool>(); };
  switch (kind) {
    case 0: return Join{};
    case 1: return Leave{};
    case 2: return Offer{str(0), str(1)};
    case 3: return Answer{str(0), str(1)};
    case 4: return Ice{str(0), str(1)};
    case 5: return Mute{flag(0)};
    case 6: return MediaState{flag(0), flag(1)};
    case 7: return Profile{str(0), str(1)};
    default: return Pong{};
  }
}

// Does a linear search and returns the index into kinds(); a non-string or unknown type gives
// nullopt.
std::optional<std::size_t> kind_of(const json& type) {
  if (!type.is_string()) return std::nullopt;
  auto& t = type.get_ref<const std::string&>();
  auto& k = kinds();
  for (std::size_t i = 0; i < k.size(); ++i)
    if (k[i].type == t) return i;
  return std::nullopt;
}

bool type_ok(const json& value, const Member& m) { return m.is_bool ? value.is_boolean() : value.is_string(); }

}  // namespace

// Accepts two encodings. One is an object with "type" plus named members, where extra members are
// ignored. The other is an array holding the type, then the members by position, with no extras.
// Both ["offer","ab12cd34","v=0"] and {"type":"offer","to":"ab12cd34","sdp":"v=0"} yield Offer
// with to "ab12cd34" and sdp "v=0". Any parse error, wrong member type or missing member gives
// nullopt.
std::optional<Incoming> read_incoming(std::string_view text) {
  // A member given twice is refused, which the DOM alone would hide.
  bool duplicate = false;
  std::unordered_set<std::string> seen;
  // Depth 1 is the top-level object, so only its keys are checked; nested objects may repeat keys.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // Returning true keeps every parsed element in the result.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  std::vector<const json*> values;
  if (doc.is_object()) {
    auto t = doc.find("type");
    if (t == doc.end()) return std::nullopt;
    auto kind = kind_of(*t);
    if (!kind) return std::nullopt;
    for (auto& m : kinds()[*kind].members) {
      auto it = doc.find(m.name);
      if (it == doc.end() || !type_ok(*it, m)) return std::nullopt;
      values.push_back(&*it);
    }
    return build(*kind, values);
  }
  if (doc.is_array()) {
    if (doc.empty()) return std::nullopt;
    auto kind = kind_of(doc[0]);
    if (!kind) return std::nullopt;
    auto& members = kinds()[*kind].members;
    // Requires exactly one slot per member plus the type, so both ["mute"] and ["mute",true,false]
    // are refused.
    if (doc.size() != members.size() + 1) return std::nullopt;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!type_ok(doc[i + 1], members[i])) return std::nullopt;
      values.push_back(&doc[i + 1]);
    }
    return build(*kind, values);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

namespace {

// Absent optional text is written as JSON null rather than omitted.
ordered_json opt_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

void put_peer(ordered_json& o, const PeerInfo& p) {
  o["peer_id"] = p.peer_id;
  o["user_id"] = p.user_id;
  o["muted"] = p.muted;
  o["video"] = p.video;
  o["screen"] = p.screen;
  o["name"] = opt_text(p.name);
  o["color"] = opt_text(p.color);
}

// Each overload writes "type" first; ordered_json keeps insertion order, so the serialized text
// starts with the type.
struct Writer {
  ordered_json& o;
  void operator()(const out::Welcome& m) {
    o["type"] = "welcome";
    o["peer_id"] = m.peer_id;
    auto peers = ordered_json::array();
    for (auto& p : m.peers) {
      ordered_json e = ordered_json::object();
      put_peer(e, p);
      peers.push_back(std::move(e));
    }
    o["peers"] = std::move(peers);
  }
  void operator()(const out::Joined& m) {
    o["type"] = "joined";
    put_peer(o, m.peer);
  }
  void operator()(const out::Left& m) {
    o["type"] = "left";
    o["peer_id"] = m.peer_id;
  }
  void operator()(const out::Offer& m) {
    o["type"] = "offer";
    o["from"] = m.from;
    o["sdp"] = m.sdp;
  }
  void operator()(const out::Answer& m) {
    o["type"] = "answer";
    o["from"] = m.from;
    o["sdp"] = m.sdp;
  }
  void operator()(const out::Ice& m) {
    o["type"] = "ice";
    o["from"] = m.from;
    o["candidate"] = m.candidate;
  }
  void operator()(const out::Mute& m) {
    o["type"] = "mute";
    o["peer_id"] = m.peer_id;
    o["muted"] = m.muted;
  }
  void operator()(const out::MediaState& m) {
    o["type"] = "media-state";
    o["peer_id"] = m.peer_id;
    o["video"] = m.video;
    o["screen"] = m.screen;
  }
  void operator()(const out::Profile& m) {
    o["type"] = "profile";
    o["peer_id"] = m.peer_id;
    o["name"] = m.name;
    o["color"] = m.color;
  }
  void operator()(const out::Ping&) { o["type"] = "ping"; }
  void operator()(const out::Error& m) {
    o["type"] = "error";
    o["code"] = m.code;
    o["message"] = m.message;
  }
};

}  // namespace

std::string serialize_signaling_outgoing(const SignalingOutgoing& message) {
  ordered_json o = ordered_json::object();
  std::visit(Writer{o}, message);
  // Token subjects and client texts arrive as valid UTF-8; replace rather than throw regardless.
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// The string is serialized once and shared, so one broadcast reaches every receiver without being
// encoded again.
std::shared_ptr<const std::string> shared_text(const SignalingOutgoing& m) {
  return std::make_shared<const std::string>(serialize_signaling_outgoing(m));
}
}  // namespace

// ---------------------------------------------------------------- peer session

// The receiving side of one connected peer: room items (lossy, as a lagging broadcast
// receiver), direct replies of its own, and the reason it has to end. Producers may run
// on any thread; the consumer runs on the connection's executor.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  // None means the peer is still running; any other value is final once set.
  enum class End { None, Replaced, RoomGone, Closed, Leave, Timeout, WriteFailed, Overflow };
  using Item = std::variant<std::shared_ptr<const std::string>, End>;

  explicit PeerSession(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  // Room items are lossy: at kRoomChannelCapacity the oldest is dropped, so a slow reader misses
  // broadcasts instead of blocking the sender.
  void push_room(std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    if (end_ != End::None) return;
    if (room_.size() >= kRoomChannelCapacity) room_.pop_front();
    room_.push_back(std::move(text));
    wake_locked();
  }
  // Direct replies are never dropped; a 257th pending reply ends the peer with Overflow instead.
  // stop runs after the lock is released because it takes the same mutex.
  void push_direct(std::shared_ptr<const std::string> text) {
    bool overflow = false;
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::None) return;
      // Replies pile up only for a client that does not read.
      if (direct_.size() >= kDirectCapacity) {
        overflow = true;
      } else {
        direct_.push_back(std::move(text));
        wake_locked();
      }
    }
    if (overflow) stop(End::Overflow);
  }
  // Records why the peer ends (the first reason wins), wakes the writer and drops the
  // socket so that pending reads and writes finish.
  void stop(End why) {
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::None) return;
      end_ = why;
      wake_locked();
    }
    // Posting makes the callback run on the connection's executor whatever thread called stop; the
    // captured shared_ptr keeps the session alive until it runs.
    asio::post(ex_, [self = shared_from_this()] {
      if (self->on_stop) self->on_stop();
    });
  }
  End end_reason() const {
    std::lock_guard lock(mutex_);
    return end_;
  }

  // An end reason is returned as soon as one is set, even if items are still queued. Otherwise it
  // marks waiting_ and parks on a timer that never expires, relying on wake_locked to cancel it.
  // The error code is discarded because cancellation is the normal wake-up.
  asio::awaitable<Item> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        wake_posted_ = false;
        if (end_ != End::None) co_return end_;
        // Alternate between the two sources so neither starves the other.
        bool take_direct = !direct_.empty() && (room_.empty() || prefer_direct_);
        if (take_direct || !room_.empty()) {
          prefer_direct_ = !prefer_direct_;
          auto& q = take_direct ? direct_ : room_;
          auto text = std::move(q.front());
          q.pop_front();
          co_return text;
        }
        waiting_ = true;
      }
      // The deadline is set again on every pass before waiting on the timer once more.
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Runs on the connection's executor when the session is stopped; cleared before the
  // socket goes away.
  std::function<void()> on_stop;

 private:
  static constexpr std::size_t kDirectCapacity = 256;
  // A cancel is posted only while next() is parked, and at most once per wait; next() clears
  // wake_posted_ each time it checks the queues again.
  void wake_locked() {
    if (!waiting_ || wake_posted_) return;
    wake_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> room_, direct_;
  End end_ = End::None;
  bool waiting_ = false;
  bool wake_posted_ = false;
  bool prefer_direct_ = true;
};

// ---------------------------------------------------------------- rooms

PeerInfo SignalingPeer::info(const std::string& peer_id) const {
  return PeerInfo{peer_id, user_id, muted, video, screen, name, color};
}

// The sender never receives its own message, and a message with to set reaches only the receiver
// with that peer id.
void SignalingRoom::send(const RoomMessage& m) const {
  for (auto& r : receivers_) {
    if (r.peer_id == m.from) continue;
    if (m.to && *m.to != r.peer_id) continue;
    r.session->push_room(m.text);
  }
}

void SignalingRoom::subscribe(const std::string& peer_id, std::shared_ptr<PeerSession> receiver) {
  receivers_.push_back({peer_id, std::move(receiver)});
}

void SignalingRoom::unsubscribe(const std::shared_ptr<PeerSession>& receiver) {
  // Receivers are matched by session pointer, not by peer id.
  std::erase_if(receivers_, [&](const Receiver& r) { return r.session == receiver; });
}

// Reads max_peers_per_room from the signaling extension table; the default of 6 stays when the
// table, the key or an integer value is absent.
std::shared_ptr<SignalingHub> SignalingHub::from_config(const config::Config& cfg) {
  std::uint64_t max = 6;
  auto ext = cfg.extensions.find("signaling");
  if (ext != cfg.extensions.end()) {
    if (auto* table = std::get_if<config::TomlValue::Table>(&ext->second.v)) {
      auto it = table->find("max_peers_per_room");
      if (it != table->end())
        if (auto* n = std::get_if<std::int64_t>(&it->second.v)) max = static_cast<std::uint64_t>(*n);
    }
  }
  return std::make_shared<SignalingHub>(max);
}

SignalingHub::Shard& SignalingHub::shard(const std::string& doc_id) const {
  // Masking with size minus one covers every shard only when the shard count is a power of two.
  return shards_[std::hash<std::string>{}(doc_id) & (shards_.size() - 1)];
}

std::size_t SignalingHub::room_count() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.rooms.size();
  }
  return n;
}

void SignalingHub::close_and_erase(Shard& s,
                                   std::unordered_map<std::string, std::unique_ptr<SignalingRoom>>::iterator it) {
  // Every remaining receiver is stopped with RoomGone before the room is destroyed.
  for (auto& r : it->second->receivers_) r.session->stop(PeerSession::End::RoomGone);
  s.rooms.erase(it);
}

bool SignalingHub::remove_if_empty(const std::string& doc_id, SignalingRoom* room) {
  auto& s = shard(doc_id);
  auto it = s.rooms.find(doc_id);
  // Refuses when the id now maps to a different room object or anyone is still in it, so a room
  // re-created under the same id is kept.
  if (it == s.rooms.end() || it->second.get() != room || !room->peers.empty()) return false;
  close_and_erase(s, it);
  return true;
}

std::string generate_peer_id() {
  // 36 characters and randombytes_uniform(36) give each of the 8 positions a uniform pick.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(8, 'a');
  for (auto& c : id) c = kAlphabet[randombytes_uniform(36)];
  return id;
}

// Pairing rooms never restrict. Elsewhere a missing role counts as observer, so a user who lost
// access is restricted. If the lookup throws, the previous flag is kept.
asio::awaitable<bool> refresh_observer_flag(const RoleLookup& roles, const std::string& doc_id,
                                            const std::string& user_id, bool current) {
  if (is_pairing_room(doc_id)) co_return false;
  try {
    auto role = co_await roles(doc_id, user_id);
    co_return !role || *role == Role::Observer;
  } catch (const std::exception& e) {
    log::debug(kTarget, "role lookup failed; observer flag kept", {{"doc_id", doc_id}, {"error", e}});
    co_return current;
  }
}

// ---------------------------------------------------------------- the session

namespace {

// Limits in bytes. handle silently ignores a message whose field exceeds them instead of answering
// with an error.
constexpr std::size_t kMaxTo = 64;
constexpr std::size_t kMaxSdp = 32768;
constexpr std::size_t kMaxCandidate = 4096;
constexpr std::size_t kMaxName = 128;
constexpr std::size_t kMaxColor = 32;
// These two bound the socket's reads and are applied at the start of each session.
constexpr std::size_t kMaxMessage = 524288;
constexpr std::size_t kMaxFrame = 262144;

// Holds one connected client: its socket, parameters, outgoing queue, observer flag, and the
// reader and heartbeat tasks in helpers.
struct Peer {
  std::unique_ptr<server::WebSocket> ws;
  SessionParams p;
  std::string peer_id;
  std::shared_ptr<PeerSession> session;
  bool is_observer = false;
  std::chrono::steady_clock::time_point last_pong;
  asio::steady_timer heartbeat;
  server::TaskGroup helpers;

  Peer(std::unique_ptr<server::WebSocket> w, SessionParams params, asio::any_io_executor ex)
      : ws(std::move(w)), p(std::move(params)), heartbeat(ex), helpers(ex) {}

  void reply(const SignalingOutgoing& m) { session->push_direct(shared_text(m)); }
  void forbid(std::string_view text) { reply(out::Error{"forbidden", std::string(text)}); }

  void relay(std::string to, const SignalingOutgoing& m) {
    auto text = shared_text(m);
    // If the room is already gone the message is dropped.
    p.hub->with_room_shared(p.doc_id, [&](const SignalingRoom* room) {
      if (room) room->send(RoomMessage{peer_id, std::move(to), text});
    });
  }
  // Updates this peer's record and tells the room, under the exclusive lock.
  template <class F>
  void update(const SignalingOutgoing& m, F&& change) {
    auto text = shared_text(m);
    // Even when this peer's record is gone, for example after it was evicted, the change is
    // skipped but the broadcast still goes out.
    p.hub->with_room(p.doc_id, [&](SignalingRoom* room) {
      if (!room) return;
      if (auto it = room->peers.find(peer_id); it != room->peers.end()) change(it->second);
      room->send(RoomMessage{peer_id, std::nullopt, text});
    });
  }

  // The role is looked up again on every restricted action, so a role change applies without
  // reconnecting.
  asio::awaitable<bool> restricted() {
    is_observer = co_await refresh_observer_flag(p.roles, p.doc_id, p.user_id, is_observer);
    co_return is_observer;
  }

  // Returns false when the peer is to leave.
  asio::awaitable<bool> handle(Incoming& in) {
    // Leave ends the read loop; a Join sent after joining falls through every branch and is
    // ignored.
    if (std::holds_alternative<Leave>(in)) co_return false;
    if (std::holds_alternative<Pong>(in)) {
      last_pong = std::chrono::steady_clock::now();
    } else if (auto* o = std::get_if<Offer>(&in)) {
      if (co_await restricted()) {
        forbid("Observers cannot send offers");
      } else if (o->to.size() <= kMaxTo && o->sdp.size() <= kMaxSdp) {
        relay(o->to, out::Offer{peer_id, std::move(o->sdp)});
      }
    } else if (auto* a = std::get_if<Answer>(&in)) {
      if (co_await restricted()) {
        forbid("Observers cannot send answers");
      } else if (a->to.size() <= kMaxTo && a->sdp.size() <= kMaxSdp) {
        relay(a->to, out::Answer{peer_id, std::move(a->sdp)});
      }
    } else if (auto* i = std::get_if<Ice>(&in)) {
      if (i->to.size() <= kMaxTo && i->candidate.size() <= kMaxCandidate)
        relay(i->to, out::Ice{peer_id, std::move(i->candidate)});
    } else if (auto* m = std::get_if<Mute>(&in)) {
      // Muting needs no check; only unmuting asks for the role, and short-circuit evaluation skips
      // the lookup otherwise.
      if (!m->muted && co_await restricted()) {
        forbid("Observers cannot unmute");
      } else {
        bool muted = m->muted;
        update(out::Mute{peer_id, muted}, [&](SignalingPeer& s) { s.muted = muted; });
      }
    } else if (auto* ms = std::get_if<MediaState>(&in)) {
      // Likewise, turning both off is always allowed; only enabling video or screen triggers the
      // lookup.
      if ((ms->video || ms->screen) && co_await restricted()) {
        forbid("Observers cannot enable video or screenshare");
      } else {
        bool video = ms->video, screen = ms->screen;
        update(out::MediaState{peer_id, video, screen}, [&](SignalingPeer& s) {
          s.video = video;
          s.screen = screen;
        });
      }
    } else if (auto* pr = std::get_if<Profile>(&in)) {
      // Observers may also change their profile; a name or color that is too long drops the
      // message silently.
      if (pr->name.size() <= kMaxName && pr->color.size() <= kMaxColor) {
        update(out::Profile{peer_id, pr->name, pr->color}, [&](SignalingPeer& s) {
          s.name = pr->name;
          s.color = pr->color;
        });
      }
    }
    co_return true;
  }

  // Skips binary frames and unparseable text; a closed or failed read ends the session with
  // Closed.
  asio::awaitable<void> read_loop() {
    for (;;) {
      auto msg = co_await ws->read();
      if (!msg) {
        session->stop(PeerSession::End::Closed);
        co_return;
      }
      if (msg->binary) continue;
      auto in = read_incoming(msg->data);
      if (!in) continue;
      if (!co_await handle(*in)) {
        session->stop(PeerSession::End::Leave);
        co_return;
      }
    }
  }

  // Each tick first checks for an end reason or a missed pong, then queues a ping as a direct
  // reply and sleeps for one heartbeat interval. on_stop cancels the timer, so a stop is noticed
  // at once.
  asio::awaitable<void> heartbeat_loop() {
    auto ping = shared_text(out::Ping{});
    for (;;) {
      if (session->end_reason() != PeerSession::End::None) co_return;
      if (std::chrono::steady_clock::now() - last_pong > p.limits.pong_timeout) {
        log::warn(kTarget, "", {{"event", "signaling_heartbeat_timeout"}, {"peer_id", peer_id}, {"doc_id", p.doc_id}});
        session->stop(PeerSession::End::Timeout);
        co_return;
      }
      session->push_direct(ping);
      heartbeat.expires_after(p.limits.heartbeat);
      boost::system::error_code ec;
      co_await heartbeat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

};

enum class JoinOutcome { Joined, Full };

// Runs inside the with_room_created callback. In ordinary rooms a rejoin by the same user_id first
// evicts the older peers, stopping them with Replaced and announcing them as left. Eviction comes
// before the capacity check, so a user rejoining a full room still gets in.
JoinOutcome join_room(Peer& peer) {
  auto& p = peer.p;
  bool forced_mute = p.role == Role::Observer;
  return p.hub->with_room_created(p.doc_id, [&](SignalingRoom& room, bool& remove) {
    if (!is_pairing_room(p.doc_id)) {
      std::vector<std::string> stale;
      for (auto& [id, other] : room.peers)
        if (other.user_id == p.user_id) stale.push_back(id);
      for (auto& id : stale) {
        auto node = room.peers.extract(id);
        node.mapped().session->stop(PeerSession::End::Replaced);
        room.send(RoomMessage{id, std::nullopt, shared_text(out::Left{id})});
        log::info(kTarget, "Evicted prior peer for same user_id on rejoin",
                  {{"event", "signaling_evicted_stale"}, {"peer_id", id}, {"doc_id", p.doc_id}, {"user_id", p.user_id}});
      }
    }
    if (room.peers.size() >= p.hub->max_peers_per_room()) {
      // Sets the flag handed in by with_room_created when the join is refused for capacity.
      remove = true;
      return JoinOutcome::Full;
    }
    while (room.peers.contains(peer.peer_id)) peer.peer_id = generate_peer_id();
    // Observers start muted, and every peer starts with video and screen off.
    SignalingPeer self{p.user_id, std::nullopt, std::nullopt, forced_mute, false, false, peer.session};
    out::Welcome welcome{peer.peer_id, {}};
    for (auto& [id, other] : room.peers) welcome.peers.push_back(other.info(id));
    auto info = self.info(peer.peer_id);
    room.peers.emplace(peer.peer_id, std::move(self));
    // The welcome is the first item this peer's writer sends; subscribing under the same
    // lock means nothing of the room slips between its snapshot and the subscription.
    peer.session->push_direct(shared_text(welcome));
    // Joined goes to the existing receivers before this peer subscribes, so the peer never gets
    // its own join notice.
    room.send(RoomMessage{peer.peer_id, std::nullopt, shared_text(out::Joined{info})});
    room.subscribe(peer.peer_id, peer.session);
    return JoinOutcome::Joined;
  });
}

// Erases the record only if it still belongs to this session; an entry replaced by a newer session
// is left alone. Left is broadcast either way.
void leave_room(Peer& peer) {
  auto& p = peer.p;
  bool removed = false;
  p.hub->with_room(p.doc_id, [&](SignalingRoom* room) {
    if (!room) return;
    room->unsubscribe(peer.session);
    if (auto it = room->peers.find(peer.peer_id); it != room->peers.end() && it->second.session == peer.session)
      room->peers.erase(it);
    room->send(RoomMessage{peer.peer_id, std::nullopt, shared_text(out::Left{peer.peer_id})});
    if (room->peers.empty()) removed = p.hub->remove_if_empty(p.doc_id, room);
  });
  if (removed)
    log::info(kTarget, "Signaling room removed (no peers)", {{"event", "signaling_room_ended"}, {"doc_id", p.doc_id}});
  else
    log::info(kTarget, "Peer left signaling",
              {{"event", "signaling_leave"}, {"peer_id", peer.peer_id}, {"doc_id", p.doc_id}});
}

}  // namespace

// Joins, installs on_stop, starts the reader and heartbeat, then loops as the writer. Afterwards
// the helpers are joined before on_stop is cleared and the room is left, because on_stop refers to
// peer on this coroutine's frame.
asio::awaitable<void> signaling_session(std::unique_ptr<server::WebSocket> socket, SessionParams params) {
  auto ex = co_await asio::this_coro::executor;
  socket->set_read_limit(kMaxMessage, kMaxFrame);
  Peer peer(std::move(socket), std::move(params), ex);
  peer.peer_id = generate_peer_id();
  peer.session = std::make_shared<PeerSession>(ex);
  peer.is_observer = peer.p.role == Role::Observer;

  // A refused join sends one room_full error and closes without entering the writer loop or
  // calling leave_room.
  if (join_room(peer) == JoinOutcome::Full) {
    // Built outside the co_await: g++ 12 destroys temporaries of such expressions twice.
    const std::string full = serialize_signaling_outgoing(out::Error{"room_full", "Signaling room is at maximum capacity"});
    co_await peer.ws->write(full, false);
    peer.ws->abort();
    co_return;
  }
  log::info(kTarget, "Peer joined signaling",
            {{"event", "signaling_join"},
             {"peer_id", peer.peer_id},
             {"doc_id", peer.p.doc_id},
             {"user_id", peer.p.user_id},
             {"role", role_text(peer.p.role)},
             {"forced_mute", peer.is_observer}});

  peer.session->on_stop = [&peer] {
    peer.heartbeat.cancel();
    peer.ws->abort();
  };
  // Set before the heartbeat starts so that its first check does not time out at once.
  peer.last_pong = std::chrono::steady_clock::now();
  peer.helpers.spawn([&] { return peer.read_loop(); });
  peer.helpers.spawn([&] { return peer.heartbeat_loop(); });

  // The writer: everything this peer's client receives goes out here, one message at a time.
  for (;;) {
    auto item = co_await peer.session->next();
    // An end reason stops the writer, even if items are still queued.
    if (auto* end = std::get_if<PeerSession::End>(&item)) {
      if (*end == PeerSession::End::Replaced)
        log::info(kTarget, "Peer loop exiting — replaced by newer session",
                  {{"event", "signaling_session_replaced"},
                   {"peer_id", peer.peer_id},
                   {"doc_id", peer.p.doc_id},
                   {"user_id", peer.p.user_id}});
      break;
    }
    auto& text = *std::get<std::shared_ptr<const std::string>>(item);
    // A failed write stops the session, which through on_stop also ends the reader and the
    // heartbeat.
    if (!co_await peer.ws->write(text, false)) {
      peer.session->stop(PeerSession::End::WriteFailed);
      break;
    }
  }
  // stop() posted the socket abort; make sure it has happened before the helpers are awaited.
  peer.heartbeat.cancel();
  peer.ws->abort();
  co_await peer.helpers.join();
  peer.session->on_stop = nullptr;
  leave_room(peer);
}

// ---------------------------------------------------------------- the upgrade

namespace {

// The decoded `token` parameter; throws ServerError::invalid_input when it is given twice.
std::optional<std::string> query_token(std::string_view query) {
  // A query that fails to parse yields nullopt, and a token key without a value gives an empty
  // string; only a repeated token throws.
  std::optional<std::string> token;
  auto params = boost::urls::parse_query(query);
  if (!params) return std::nullopt;
  for (auto p : *params) {
    if (p.key != "token") continue;
    if (token) throw ServerError::invalid_input("Failed to deserialize query string: duplicate field `token`");
    token = p.has_value ? std::string(p.value) : std::string();
  }
  return token;
}

}  // namespace

// Checks run in this order: upgrade header (426), query (400), per-IP slot, a token from the
// header or else the query (401 if neither), revocation check (401), media-scoped token (401),
// pairing scope outside a pairing room (403). Pairing rooms then get Viewer and the service claim
// gets Service; otherwise the per-document role is resolved, answering 500 on failure and 403 when
// there is none.
asio::awaitable<server::Response> signaling_upgrade(const UpgradeContext& ctx, server::Request& req) {
  if (!req.is_websocket_upgrade()) co_return server::Response::text(426, "Upgrade Required");
  std::optional<std::string> token_param;
  try {
    token_param = query_token(req.query);
  } catch (const ServerError& e) {
    co_return server::Response::text(400, e.what());
  }
  std::string doc_id(req.param("doc_id").value_or(""));
  auto cfg = ctx.config();

  // The slot is taken before authentication, so rejected attempts also count against the IP cap;
  // each early return releases it with the local.
  auto got = server::acquire_upgrade_slot(ctx.ip_connections, cfg->server, req);
  if (!got) co_return server::ip_cap_refusal();
  server::IpSlot slot = std::move(*got);

  auto token = server::extract_bearer_token(req.headers);
  if (!token) token = std::move(token_param);
  if (!token) co_return server::Response::empty(401);

  identity::Claims claims;
  try {
    claims = co_await identity::check_token_revocation(ctx.auth->identity, *token, ctx.auth->revoked);
  } catch (const std::exception&) {
    co_return server::Response::empty(401);
  }
  if (claims.is_media_scoped()) co_return server::Response::empty(401);
  if (claims.scope == "pairing" && !is_pairing_room(doc_id)) co_return server::Response::empty(403);

  Role role = Role::Viewer;
  if (is_pairing_room(doc_id)) {
    role = Role::Viewer;
  } else if (claims.role == "service") {
    role = Role::Service;
  } else {
    std::optional<Role> resolved;
    try {
      resolved = co_await permission::resolve_role(ctx.auth->permissions, doc_id, claims.sub);
    } catch (const std::exception&) {
      co_return server::Response::empty(500);
    }
    if (!resolved) co_return server::Response::empty(403);
    role = *resolved;
  }

  const permission::PermissionResolver* perms = &ctx.auth->permissions;
  // The lookup captures a plain pointer to the resolver owned through ctx.auth and passes its
  // strings on by value.
  RoleLookup roles = [perms](std::string d, std::string u) { return permission::resolve_role(*perms, std::move(d), std::move(u)); };
  // The handler is copyable; the slot travels in a shared holder and is released with it.
  auto held = std::make_shared<server::IpSlot>(std::move(slot));
  auto hub = ctx.hub;
  auto limits = ctx.limits;
  server::Response resp = server::Response::empty(101);
  resp.websocket = [hub, roles, doc_id, user = claims.sub, role, held, limits](std::unique_ptr<server::WebSocket> ws)
      -> asio::awaitable<void> {
    // The slot is moved out of the shared holder into the session, so it is held for as long as
    // the session runs.
    SessionParams p{hub, roles, doc_id, user, role, std::move(*held), limits};
    co_await signaling_session(std::move(ws), std::move(p));
  };
  co_return resp;
}

}  // namespace tandemquill::signaling
