/*
 * Runs one collaborative-sync WebSocket from handshake to teardown. sync_connection_loop builds a
 * Connection, whose run() authenticates the first document by token, key challenge or anonymous
 * access, subscribes it, and then loops on Events: the messages the socket read and the frames
 * Forwarders queue from each document's broadcast and per-session channels. Every piece runs on
 * the connection's executor, and the shared flags and queues are used without locks. Teardown is
 * ordered: stop() aborts the socket and closes the queue, the forwarders and the sessions, and
 * drain() then waits until the pending read and watchdog callbacks no longer refer to the
 * connection.
 */
#include "tandemquill/server/ws.hpp"

#include <deque>
#include <map>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "tandemquill/extension.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/sync/dispatch.hpp"
#include "tandemquill/sync/frame.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::server {

namespace asio = boost::asio;
using sync::Bytes;
using sync::ByteView;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tandemquill::server::ws";
// Stands for a frame with nothing after the document name, so it matches no message kind in
// handle_frame().
constexpr std::uint8_t kNoKind = 255;

ByteView as_view(std::string_view s) { return sync::as_bytes(s); }

// The function statics look each metric up once, on first use.
metrics::Counter& connections_total() {
  static auto& c = metrics::counter("quil_ws_connections_total");
  return c;
}
metrics::Gauge& connections_active() {
  static auto& g = metrics::gauge("quil_ws_connections_active");
  return g;
}

// ---------------------------------------------------------------- the connection's events

struct Outbound {
  enum class Kind { Broadcast, FullState, BroadcastClosed, Targeted, TargetedClosed };
  Kind kind = Kind::Broadcast;
  std::string doc;
  // Null for the two Closed kinds, which carry only the document to close.
  sync::Frame frame;
};

// Returned by next() when the deadline passes or after interrupt(); the loop then checks expiry,
// revocation and keepalive.
struct Tick {};
using Inbound = std::optional<WebSocket::Message>;  // none: the stream ended
using Event = std::variant<Inbound, Outbound, Tick>;

// Everything that reaches one connection's loop: the message the socket read, and the
// bounded outbound queue its forwarders fill. All users run on the connection's executor.
// The socket is read by callbacks, one message ahead of the loop: a connection that waits
// holds a pending read, not a reader task.
class Events {
 public:
  Events(asio::any_io_executor ex, std::size_t capacity, WebSocket& ws)
      : consumer_(ex), producers_(ex), capacity_(capacity), ws_(ws) {
    // Waits on this timer end only by cancel(), so each cancel() releases every waiting forwarder
    // at once.
    producers_.expires_at(asio::steady_timer::time_point::max());
  }

  void start_reading() { read_next(); }
  bool reading() const { return reading_; }

  // For the forwarders, which queue by callback: whether the connection stopped taking
  // items, whether the queue is full, and the push once there is room.
  bool closed() const { return closed_; }
  bool full() const { return outbound_size() >= capacity_; }
  // Takes the item by reference and moves out of it. Cancelling consumer_ wakes the loop if it
  // waits in next().
  void push_outbound(Outbound& item) {
    // Allocated while something is queued only: most connections wait with nothing to send.
    if (!outbound_) outbound_.emplace();
    outbound_->push_back(std::move(item));
    consumer_.cancel();
  }
  // Calls `f` once after something left the queue, wake_producers() or close().
  template <class F>
  void when_room(F&& f) {
    producers_.async_wait(std::forward<F>(f));
  }

  // The next event; a Tick once `deadline` has passed with nothing else ready.
  asio::awaitable<Event> next(std::optional<Clock::time_point> deadline, bool inbound_only = false) {
    for (;;) {
      // Checked first, so a revocation signal is seen even while messages keep arriving.
      if (interrupted_) {
        interrupted_ = false;
        Event tick{std::in_place_type<Tick>};
        co_return tick;
      }
      bool in = inbound_.has_value();
      bool out = !inbound_only && outbound_size() > 0;
      if (in || out) {
        // Neither source starves the other.
        bool take_in = in && (!out || prefer_inbound_);
        prefer_inbound_ = !prefer_inbound_;
        // Named results: g++ 12 mishandles class temporaries in co_return expressions.
        Event result;
        if (take_in) {
          result.emplace<Inbound>(std::move(*inbound_));
          inbound_.reset();
          // The next read starts only once this message is taken, so at most one unhandled message
          // is held and a slow loop stops reading from the socket.
          read_next();
        } else {
          // A slot frees up: forwarders parked in when_room() wake and push again.
          producers_.cancel();
          result.emplace<Outbound>(std::move(outbound_->front()));
          outbound_->pop_front();
          if (outbound_->empty()) outbound_.reset();
        }
        co_return result;
      }
      // With no deadline the wait below is unbounded and ends only by a wake.
      if (deadline && Clock::now() >= *deadline) {
        Event tick{std::in_place_type<Tick>};
        co_return tick;
      }
      // A cancel() that arrives while nobody waits has no effect, which is why the state is
      // checked again on every pass before waiting instead of relying on the wake alone.
      co_await wait_consumer(deadline.value_or(Clock::time_point::max()));
    }
  }

  void wake_producers() { producers_.cancel(); }
  // The next call of next() returns a Tick at once.
  void interrupt() {
    interrupted_ = true;
    consumer_.cancel();
  }
  // Wakes the loop, or whoever waits in drain().
  void wake() { consumer_.cancel(); }
  // Forwarders see closed() and stop queueing, and read callbacks that complete after this drop
  // their message.
  void close() {
    closed_ = true;
    producers_.cancel();
    consumer_.cancel();
  }
  // Until the next wake().
  asio::awaitable<void> wait_woken() { co_await wait_consumer(Clock::time_point::max()); }

 private:
  std::size_t outbound_size() const { return outbound_ ? outbound_->size() : 0; }

  // Keeps at most one read pending, and none once the stream ended, after close(), or while a read
  // message is still unconsumed.
  void read_next() {
    if (reading_ || ended_ || closed_ || inbound_) return;
    reading_ = true;
    // The callback uses `this` and wakes consumer_, which is how drain() learns that reading()
    // went false.
    ws_.async_read(consumer_.get_executor(), [this](std::optional<WebSocket::Message> m) {
      reading_ = false;
      if (!m) ended_ = true;
      if (!closed_) inbound_.emplace(std::move(m));
      consumer_.cancel();
    });
  }

  asio::awaitable<void> wait_consumer(Clock::time_point until) {
    consumer_.expires_at(until);
    boost::system::error_code ec;
    // The error is ignored: cancellation is the normal wake signal, and expiry is the deadline.
    co_await consumer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::steady_timer consumer_;
  asio::steady_timer producers_;  // never expires; cancel() calls every waiting producer
  std::size_t capacity_;
  WebSocket& ws_;
  std::optional<std::deque<Outbound>> outbound_;
  std::optional<Inbound> inbound_;
  bool reading_ = false;
  bool ended_ = false;  // the stream ended: nothing more to read
  bool closed_ = false;
  bool prefer_inbound_ = true;
  bool interrupted_ = false;
};

// ---------------------------------------------------------------- forwarders

std::string duration_text(std::chrono::milliseconds d) {
  // 1500 ms gives "1.500s".
  return fmt::format("{:.3f}s", static_cast<double>(d.count()) / 1000.0);
}

// Frames are encoded once under the canonical name and shared; a client that spells the
// document otherwise gets its own copy under its spelling.
sync::Frame respelled(const sync::Frame& frame, const std::string& spelled) {
  // When renaming fails, the canonical frame is shared unchanged.
  auto renamed = sync::rename_frame(*frame, spelled);
  return renamed ? sync::make_frame(std::move(*renamed)) : frame;
}

// Carries one subscription's traffic into the connection's outbound queue: the document's
// broadcasts, with a full-state resync when this reader fell behind the channel, and the
// frames sent to this session alone. It waits by leaving a callback with each receiver (and
// with the queue while that is full), so an idle subscription holds two callbacks, not two
// tasks. Everything runs on the connection's executor.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(asio::any_io_executor ex, std::shared_ptr<Events> events, std::shared_ptr<const sync::DocContext> ctx,
            std::unique_ptr<sync::BroadcastSource> broadcast, std::unique_ptr<sync::SessionSource> targeted,
            std::chrono::milliseconds backoff)
      : ex_(std::move(ex)),
        events_(std::move(events)),
        ctx_(std::move(ctx)),
        broadcast_(std::move(broadcast)),
        targeted_(std::move(targeted)),
        backoff_(backoff) {}

  void start() {
    wait_broadcast();
    wait_targeted();
  }
  // Nothing more is queued for the document; the receivers stop counting at once, and every
  // pending callback runs soon and lets go of this object.
  void stop() {
    if (!alive_) return;
    alive_ = false;
    broadcast_->close();
    targeted_->close();
    if (backoff_timer_) backoff_timer_->cancel();
    // Releases the when_room() callbacks so they run, see open() false and drop their reference to
    // this forwarder.
    events_->wake_producers();
  }

 private:
  void wait_broadcast() {
    // Each pending callback holds a shared_ptr, so the forwarder lives as long as a receiver or
    // the queue still owes it a call.
    broadcast_->wait_ready(ex_, [self = shared_from_this()] { self->pump_broadcast(); });
  }
  void wait_targeted() {
    targeted_->wait_ready(ex_, [self = shared_from_this()] { self->pump_targeted(); });
  }
  void wait_room(void (Forwarder::*resume)()) {
    // `resume` picks which pump continues once room appears.
    events_->when_room([self = shared_from_this(), resume](boost::system::error_code) { ((*self).*resume)(); });
  }
  bool open() const { return alive_ && !events_->closed(); }
  sync::Frame as_spelled(const sync::Frame& frame) const {
    return ctx_->name != ctx_->doc_id ? respelled(frame, ctx_->name) : frame;
  }

  // Drains the broadcast receiver into the queue until it is empty, the queue is full or the
  // channel closed. A parked resync outcome goes first; after a BroadcastClosed nothing more is
  // pumped.
  void pump_broadcast() {
    while (open()) {
      if (events_->full()) return wait_room(&Forwarder::pump_broadcast);
      if (resync_) {  // a resync's outcome that waited for room
        bool last = resync_->kind == Outbound::Kind::BroadcastClosed;
        events_->push_outbound(*resync_);
        resync_.reset();
        if (last) return;
        continue;
      }
      auto item = broadcast_->try_recv();
      if (!item) return wait_broadcast();
      if (auto* frame = std::get_if<sync::Frame>(&*item)) {
        Outbound out{Outbound::Kind::Broadcast, ctx_->doc_id, as_spelled(*frame)};
        events_->push_outbound(out);
        continue;
      }
      if (std::holds_alternative<sync::ChannelClosed>(*item)) {
        Outbound out{Outbound::Kind::BroadcastClosed, ctx_->doc_id, nullptr};
        events_->push_outbound(out);
        return;
      }
      // Rare: a task for the back-off and the state's encoding, which then pumps again.
      asio::co_spawn(ex_, resync(shared_from_this(), std::get<sync::Lagged>(*item).missed), asio::detached);
      return;
    }
  }

  // Any item that is not a frame is taken as the end of the session channel.
  void pump_targeted() {
    while (open()) {
      if (events_->full()) return wait_room(&Forwarder::pump_targeted);
      auto item = targeted_->try_recv();
      if (!item) return wait_targeted();
      if (auto* frame = std::get_if<sync::Frame>(&*item)) {
        Outbound out{Outbound::Kind::Targeted, ctx_->doc_id, as_spelled(*frame)};
        events_->push_outbound(out);
        continue;
      }
      Outbound out{Outbound::Kind::TargetedClosed, ctx_->doc_id, nullptr};
      events_->push_outbound(out);
      return;
    }
  }

  // The reader lost `missed` frames: the whole state replaces them, at most once per back-off
  // interval; the frames after the lost ones follow.
  static asio::awaitable<void> resync(std::shared_ptr<Forwarder> self, std::uint64_t missed) {
    auto& f = *self;
    const std::string& name = f.ctx_->doc_id;
    if (f.last_resync_) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *f.last_resync_);
      // Example: with a 2000 ms back-off and the last resync 500 ms ago, the task waits 1500 ms,
      // logged as "1.500s". stop() cancels backoff_timer_, and the open() check then abandons the
      // resync.
      if (since < f.backoff_) {
        auto remaining = f.backoff_ - since;
        log::warn(kTarget, fmt::format("client lagged {} msgs on doc {}; backing off {} before resync", missed, name,
                                       duration_text(remaining)));
        f.backoff_timer_.emplace(f.ex_, remaining);
        boost::system::error_code ec;
        co_await f.backoff_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        f.backoff_timer_.reset();
        if (!f.open()) co_return;
      }
    }
    log::warn(kTarget, fmt::format("client lagged on doc {}, sending full state", name));
    Bytes state;
    bool failed = false;
    try {
      // The document is loaded by its canonical id; the frame below is encoded under the client's
      // spelling.
      auto doc = co_await f.ctx_->services->documents->get_or_load(name);
      state = co_await doc->encode_full_state();
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("full state push failed for {}: {}", name, e.what()));
      failed = true;
    }
    // A failed load ends the broadcast side: the loop closes this document's session when the item
    // arrives.
    if (failed) {
      f.resync_.emplace(Outbound{Outbound::Kind::BroadcastClosed, name, nullptr});
    } else {
      // Only a state actually encoded starts a new back-off interval.
      f.last_resync_ = Clock::now();
      auto frame = sync::make_frame(sync::encode_sync_step2(f.ctx_->name, state));
      f.resync_.emplace(Outbound{Outbound::Kind::FullState, name, std::move(frame)});
    }
    // Queues the outcome now, or parks it in resync_ until room appears.
    f.pump_broadcast();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<const sync::DocContext> ctx_;
  std::unique_ptr<sync::BroadcastSource> broadcast_;
  std::unique_ptr<sync::SessionSource> targeted_;
  std::chrono::milliseconds backoff_;
  std::optional<Clock::time_point> last_resync_;
  std::optional<Outbound> resync_;  // the full state (or the end) waiting for room
  std::optional<asio::steady_timer> backoff_timer_;
  bool alive_ = true;
};

// ---------------------------------------------------------------- the connection

// A document as the engine keys it and as this client spells it.
struct DocName {
  std::string id;       // canonical
  std::string spelled;  // as the client wrote it; every frame to the client carries it
};

struct Subscription {
  std::shared_ptr<sync::DocContext> ctx;
  std::shared_ptr<Forwarder> forwarder;
};

// At most the first 16 bytes, in lowercase hex: bytes 0x01 0xab give "[01, ab]".
std::string hex_prefix(std::string_view bytes) {
  std::string out = "[";
  auto n = std::min<std::size_t>(bytes.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

class Connection {
 public:
  Connection(WebSocket& ws, const WsContext& wc, asio::any_io_executor ex, std::size_t capacity)
      : ws_(ws),
        wc_(wc),
        svc_(*wc.services),
        ex_(ex),
        events_(std::make_shared<Events>(ex, capacity, ws)),
        watchdog_(ex) {}

  Events& events() { return *events_; }

  // Called after run() however it ended. Unlike close_sync_connection(), no on_disconnect hook
  // runs here: each session is only unregistered and the active gauge lowered.
  void stop() {
    stopping_ = true;
    revocation_watch_.reset();
    watchdog_.cancel();
    ws_.abort();
    events_->close();
    // Sessions a failed run left open must not keep their documents loaded.
    for (auto& [name, sub] : subscriptions_) {
      sub.forwarder->stop();
      if (auto doc = svc_.documents->get_loaded(name)) doc->unregister_session(sub.ctx->session_id);
      connections_active().add(-1);
    }
    subscriptions_.clear();
  }
  // After stop(): the socket's read and the watchdog no longer refer to this connection.
  asio::awaitable<void> drain() {
    while (events_->reading() || watchdog_armed_) co_await events_->wait_woken();
  }

  asio::awaitable<void> run(std::optional<std::string> bearer);

 private:
  // broken_ is sticky: after one failed write, every later send reports failure without touching
  // the socket. The watchdog is armed before the write starts so that a hanging write is still
  // caught.
  asio::awaitable<bool> send(ByteView bytes) {
    if (broken_) co_return false;
    writing_ = true;
    write_started_ = Clock::now();
    arm_watchdog(write_started_ + wc_.timings.write_timeout);
    bool ok = co_await ws_.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
    writing_ = false;
    if (!ok) broken_ = true;
    co_return ok;
  }
  asio::awaitable<bool> send(const Bytes& bytes) {
    ByteView view(bytes);
    co_return co_await send(view);
  }
  asio::awaitable<bool> deny(const std::string& name, std::string_view reason) {
    auto frame = sync::encode_auth_permission_denied(name, reason);
    co_return co_await send(frame);
  }

  // Drops a client that stopped reading: a write that hangs would hold the loop forever.
  // Armed by a write and left running after it, so quick writes cost no timer updates.
  void arm_watchdog(Clock::time_point at) {
    if (watchdog_armed_ || stopping_) return;
    watchdog_armed_ = true;
    watchdog_.expires_at(at);
    watchdog_.async_wait(
        asio::bind_allocator(asio::recycling_allocator<void>(), [this](boost::system::error_code) { watchdog_fired(); }));
  }
  void watchdog_fired() {
    watchdog_armed_ = false;
    // During teardown the firing only tells drain() that this callback is done.
    if (stopping_) {
      events_->wake();
      return;
    }
    // With no write in flight the watchdog just disarms, and the next send arms it again. Example
    // with a 10 s timeout: a watchdog armed at 0 s fires at 10 s while a write begun at 8 s is in
    // flight; that write is due at 18 s, so the watchdog is armed again for then.
    if (!writing_) return;
    auto due = write_started_ + wc_.timings.write_timeout;
    if (Clock::now() < due) {
      arm_watchdog(due);
      return;
    }
    log::info(kTarget, "client stopped reading; dropping the connection", {{"user_id", user_id_}});
    // Reached only when the current write has run past write_timeout.
    ws_.abort();
  }

  // ---- handshake ----
  asio::awaitable<std::optional<ConnectionAuth>> authenticate_document(std::optional<std::string> bearer);
  asio::awaitable<std::optional<ConnectionAuth>> token_road(const DocName& doc, const std::string& token);
  asio::awaitable<std::optional<ConnectionAuth>> identity_road(const DocName& doc, const std::string& credential,
                                                               const std::string& public_key);
  asio::awaitable<std::optional<ConnectionAuth>> anonymous_road(const DocName& doc);
  asio::awaitable<std::optional<ConnectionAuth>> accept(const DocName& doc, const identity::Claims& claims);
  asio::awaitable<std::optional<Role>> token_role(const std::string& name, const identity::Claims& claims);
  // The refusal text of a failing on_auth hook.
  asio::awaitable<std::optional<std::string>> run_on_auth(const std::string& token, const identity::Claims* claims) {
    try {
      extension::AuthContext hook{token, claims};
      co_await svc_.extensions->on_auth(hook);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    co_return std::nullopt;
  }

  // ---- documents ----
  asio::awaitable<bool> subscribe_document(const DocName& doc, bool additional);
  asio::awaitable<void> subscribe_further(const DocName& doc);
  asio::awaitable<void> close_sync_connection(const std::string& name);
  asio::awaitable<void> close_all(bool notify_expired);
  // False: end the connection. `buffered`: replayed from the handshake's buffer.
  asio::awaitable<bool> handle_frame(const std::string& data, bool buffered = false);
  void watch_revocation(const ConnectionAuth& auth);

  enum class Turn { Go, End, Expired };
  struct LoopState {
    std::chrono::milliseconds keepalive;
    Clock::time_point last_event;
  };
  std::optional<Clock::time_point> next_deadline(const LoopState& st) const;
  asio::awaitable<Turn> handle_event(Event& ev, LoopState& st);

  WebSocket& ws_;
  const WsContext& wc_;
  const sync::SyncServices& svc_;
  asio::any_io_executor ex_;
  std::shared_ptr<Events> events_;
  asio::steady_timer watchdog_;
  bool stopping_ = false;
  bool broken_ = false;
  bool writing_ = false;
  bool watchdog_armed_ = false;
  Clock::time_point write_started_;

  std::string primary_doc_, primary_spelling_, user_id_, role_claim_, subject_;
  std::shared_ptr<sync::TokenCells> token_ = std::make_shared<sync::TokenCells>();
  std::map<std::string, Subscription> subscriptions_;
  revocation::RevocationWatcher::Watch revocation_watch_;
  bool revoked_ = false;  // told by the watcher; the loop ends at its next turn
};

// ---------------------------------------------------------------- handshake

asio::awaitable<std::optional<Role>> Connection::token_role(const std::string& name, const identity::Claims& claims) {
  // Service tokens get the Service role on every document; a failed lookup means no role rather
  // than an error.
  if (claims.role == "service") co_return Role::Service;
  try {
    co_return co_await permission::resolve_role(*svc_.permissions, name, claims.sub);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A session without a role is not told "Authenticated": the subscription that follows refuses it.
asio::awaitable<std::optional<ConnectionAuth>> Connection::accept(const DocName& doc, const identity::Claims& claims) {
  auto role = co_await token_role(doc.id, claims);
  // Without a role nothing is sent but the auth is still returned; subscribe_document() then
  // resolves the role again and denies.
  if (role) {
    auto ok = sync::encode_auth_authenticated(doc.spelled, role_text(*role));
    if (!co_await send(ok)) co_return std::nullopt;
  }
  ConnectionAuth a;
  a.doc_name = doc.id;
  a.doc_spelling = doc.spelled;
  a.user_id = claims.sub;
  a.subject = claims.sub;
  a.role_claim = claims.role;
  a.token_id = claims.jti;
  a.token_expiry = static_cast<std::int64_t>(claims.exp);
  // Token times are kept as signed seconds for TokenCells and the revocation watcher.
  a.token_issued_at = static_cast<std::int64_t>(claims.iat);
  co_return a;
}

// Checks in order: signature and revocation, pairing scope, media scope, the account, then the
// on_auth hook; the first failure sends a denial and ends the handshake.
asio::awaitable<std::optional<ConnectionAuth>> Connection::token_road(const DocName& doc, const std::string& token) {
  identity::Claims claims;
  std::optional<std::string> err;
  try {
    claims = co_await identity::check_token_revocation(*svc_.identity, token, *svc_.revoked);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (err) {
    log::info(kTarget, fmt::format("auth rejected for {}: {}", doc.id, *err));
    co_await deny(doc.spelled, "invalid token");
    co_return std::nullopt;
  }
  if (claims.scope == "pairing" && !doc.id.starts_with("__pairing_")) {
    co_await deny(doc.spelled, "pairing-scoped token cannot sync non-pairing docs");
    co_return std::nullopt;
  }
  if (claims.is_media_scoped()) {
    co_await deny(doc.spelled, "media-scoped token cannot sync documents");
    co_return std::nullopt;
  }
  // Outer empty: the lookup threw, and no denial follows. Inner empty: no such user. Inner true:
  // the account is revoked.
  std::optional<std::optional<bool>> revoked;
  try {
    revoked = co_await svc_.accounts->is_user_revoked(claims.sub);
  } catch (const std::exception&) {
  }
  if (revoked && !*revoked) {
    co_await deny(doc.spelled, "user not found");
    co_return std::nullopt;
  }
  if (revoked && **revoked) {
    co_await deny(doc.spelled, "account revoked");
    co_return std::nullopt;
  }
  if (auto refused = co_await run_on_auth(token, &claims)) {
    co_await deny(doc.spelled, *refused);
    co_return std::nullopt;
  }
  co_return co_await accept(doc, claims);
}

asio::awaitable<std::optional<ConnectionAuth>> Connection::identity_road(const DocName& doc,
                                                                         const std::string& credential,
                                                                         const std::string& public_key) {
  auto cfg = svc_.config();
  if (!cfg->auth.enable_crypto_auth) {
    co_await deny(doc.spelled, "crypto auth disabled");
    co_return std::nullopt;
  }
  if (auto refused = co_await run_on_auth(credential, nullptr)) {
    co_await deny(doc.spelled, *refused);
    co_return std::nullopt;
  }
  std::optional<sync::AccountPort::KeyOwner> owner;
  try {
    owner = co_await svc_.accounts->find_user_by_key(public_key);
  } catch (const std::exception&) {
  }
  if (!owner) {
    co_await deny(doc.spelled, "unknown identity");
    co_return std::nullopt;
  }
  if (owner->user_revoked || owner->key_revoked) {
    co_await deny(doc.spelled, "account or key revoked");
    co_return std::nullopt;
  }
  // The challenge goes out as a stateless message with challenge, expiresAt and type fields, under
  // the client's spelling of the document.
  auto challenge = svc_.identity->create_challenge(public_key);
  nlohmann::ordered_json msg;
  msg["challenge"] = challenge.challenge;
  msg["expiresAt"] = challenge.expires_at;
  msg["type"] = "auth_challenge";
  auto challenge_frame = sync::encode_stateless_message(doc.spelled, msg.dump());
  if (!co_await send(challenge_frame)) co_return std::nullopt;

  // The configured timeout is capped at 2^30 seconds so that adding it to now stays within the
  // clock's range.
  auto deadline = Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(cfg->auth.auth_timeout_secs, 1u << 30));
  std::vector<std::string> buffered;
  std::size_t buffered_bytes = 0;
  std::optional<ProofRequest> proof;
  while (!proof) {
    // Only client messages are read while the challenge is open; queued outbound items wait.
    auto ev = co_await events_->next(deadline, true);
    if (std::holds_alternative<Tick>(ev)) {
      co_await deny(doc.spelled, "auth timeout");
      co_return std::nullopt;
    }
    auto& m = std::get<Inbound>(ev);
    if (!m) co_return std::nullopt;
    // Text messages are dropped, not buffered.
    if (!m->binary) continue;
    if (auto parsed = sync::parse_auth_frame(as_view(m->data))) {
      auto req = parse_proof_frame(parsed->second);
      if (auto* p = std::get_if<ProofRequest>(&req)) {
        proof = std::move(*p);
        break;
      }
    }
    // Binary messages other than a proof are kept for replay after authentication, up to
    // kPreAuthBufferLimit bytes in total; a message that would take the total above it ends the
    // connection.
    if (buffered_bytes + m->data.size() > kPreAuthBufferLimit) {
      log::warn(kTarget, fmt::format("pre-auth buffer exceeded 1MB for doc {}, disconnecting", doc.id));
      co_return std::nullopt;
    }
    buffered_bytes += m->data.size();
    buffered.push_back(std::move(m->data));
  }

  identity::Claims claims;
  std::string issued;
  std::optional<std::string> err;
  try {
    // consume_challenge makes each challenge single-use, and the key is looked up again so a
    // revocation since the challenge was sent still counts.
    if (!svc_.identity->consume_challenge(proof->challenge, proof->public_key))
      throw ServerError::auth_failed("challenge not found, expired, or already used");
    auto who = co_await svc_.accounts->find_user_by_key(proof->public_key);
    if (!who) throw ServerError::auth_failed("public key not registered");
    if (who->user_revoked) throw ServerError::auth_failed("user account revoked");
    if (who->key_revoked) throw ServerError::auth_failed("key revoked");
    identity::verify_challenge_signature(proof->challenge, proof->signature, proof->public_key);
    // The token issued here uses the crypto TTL and becomes the session's token.
    issued = co_await svc_.identity->issue_token(who->user_id, who->user_id, who->username, who->role,
                                                 svc_.identity->auth().jwt_token_ttl_crypto_secs);
    claims = svc_.identity->decode_token(issued);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (err) {
    log::info(kTarget, fmt::format("crypto auth failed for {}: {}", doc.id, *err));
    co_await deny(doc.spelled, *err);
    co_return std::nullopt;
  }
  std::optional<std::optional<bool>> revoked;
  try {
    revoked = co_await svc_.accounts->is_user_revoked(claims.sub);
  } catch (const std::exception&) {
  }
  if (revoked && !*revoked) {
    co_await deny(doc.spelled, "user not found");
    co_return std::nullopt;
  }
  if (revoked && **revoked) {
    co_await deny(doc.spelled, "account revoked");
    co_return std::nullopt;
  }
  if (auto refused = co_await run_on_auth(issued, &claims)) {
    co_await deny(doc.spelled, *refused);
    co_return std::nullopt;
  }
  auto a = co_await accept(doc, claims);
  if (a) a->buffered_frames = std::move(buffered);
  co_return a;
}

// Anonymous sessions get a fresh anon- id and no token fields, so their expiry stays zero and
// watch_revocation() skips them.
asio::awaitable<std::optional<ConnectionAuth>> Connection::anonymous_road(const DocName& doc) {
  auto cfg = svc_.config();
  if (cfg->access.anonymous == config::AnonymousLevel::none) {
    co_await deny(doc.spelled, "anonymous access disabled");
    co_return std::nullopt;
  }
  std::optional<Role> role;
  std::optional<std::string> err;
  try {
    role = co_await permission::resolve_anonymous_role(*svc_.permissions, doc.id);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (err) {
    log::warn(kTarget, fmt::format("anonymous access check failed for {}: {}", doc.id, *err));
    co_await deny(doc.spelled, "access check failed");
    co_return std::nullopt;
  }
  if (!role) {
    co_await deny(doc.spelled, "no public access on this document");
    co_return std::nullopt;
  }
  auto ok = sync::encode_auth_authenticated(doc.spelled, role_text(*role));
  if (!co_await send(ok)) co_return std::nullopt;
  ConnectionAuth a;
  a.doc_name = doc.id;
  a.doc_spelling = doc.spelled;
  a.user_id = "anon-" + types::Uuid::v4().to_string();
  a.role_claim = "anonymous";
  co_return a;
}

asio::awaitable<std::optional<ConnectionAuth>> Connection::authenticate_document(std::optional<std::string> bearer) {
  auto cfg = svc_.config();
  auto secs = cfg->auth.auth_timeout_secs;
  std::optional<Clock::time_point> deadline;
  // A timeout of 2^30 seconds or more means no deadline at all, unlike identity_road(), which caps
  // it.
  if (secs < (std::uint64_t{1} << 30)) deadline = Clock::now() + std::chrono::seconds(secs);
  auto ev = co_await events_->next(deadline, true);
  if (std::holds_alternative<Tick>(ev)) co_return std::nullopt;
  auto& m = std::get<Inbound>(ev);
  // A closed stream or a text message as the first message ends the handshake without a reply.
  if (!m || !m->binary) co_return std::nullopt;
  auto parsed = sync::parse_auth_frame(as_view(m->data));
  if (!parsed) {
    log::warn(kTarget, fmt::format("first WS frame was not a valid sync auth message (len={}, bytes={})", m->data.size(),
                                   hex_prefix(m->data)));
    co_return std::nullopt;
  }
  // One UUID is one document whatever its spelling; replies keep the client's spelling.
  DocName name{types::canonical_uuid(parsed->first).value_or(parsed->first), parsed->first};
  // A bearer from the upgrade request's Authorization header overrides the credential carried in
  // the auth frame.
  std::string credential = bearer ? *bearer : parsed->second;
  // Empty credential: anonymous; identity JSON: key challenge; proof JSON: refused, since no
  // challenge is open yet; anything else: a token.
  auto request = parse_proof_frame(credential);
  if (std::holds_alternative<AnonymousRequest>(request)) co_return co_await anonymous_road(name);
  if (auto* id = std::get_if<IdentityRequest>(&request)) co_return co_await identity_road(name, credential, id->public_key);
  if (std::holds_alternative<ProofRequest>(request)) {
    co_await deny(name.spelled, "unexpected proof without challenge");
    co_return std::nullopt;
  }
  co_return co_await token_road(name, credential);
}

// ---------------------------------------------------------------- subscription

asio::awaitable<bool> Connection::subscribe_document(const DocName& as, bool additional) {
  const std::string& name = as.id;
  auto cfg = svc_.config();
  // admin and service claims take their role straight from the claim; other sessions resolve it
  // per document, anonymous ones through the anonymous rules.
  bool shortcut = role_claim_ == "admin" || role_claim_ == "service";
  auto resolve = [&]() -> asio::awaitable<std::optional<Role>> {
    if (shortcut) co_return parse_role(role_claim_);
    if (role_claim_ == "anonymous") co_return co_await permission::resolve_anonymous_role(*svc_.permissions, name);
    co_return co_await permission::resolve_role(*svc_.permissions, name, user_id_);
  };

  std::optional<Role> role;
  config::EncryptionMode mode = config::EncryptionMode::none;
  std::optional<std::string> failed;
  try {
    role = co_await resolve();
    // Auto-creation applies only to signed-in users and missing documents, and needs Editor or
    // better here or any write grant elsewhere. A Conflict from create_document means the document
    // exists after all, so the grant and hooks are skipped. Failures of the grant are ignored, but
    // a failing on_document_create refuses the subscription.
    if (cfg->documents.auto_create && role_claim_ != "anonymous" && !co_await svc_.documents->exists(name)) {
      bool may = permission::at_least(role, Role::Editor);
      if (!may) {
        try {
          may = co_await svc_.accounts->count_write_grants(user_id_) > 0;
        } catch (const std::exception&) {
        }
      }
      if (may) {
        bool created = true;
        try {
          co_await svc_.documents->create_document(name, user_id_);
        } catch (const ServerError& e) {
          if (e.kind() != ServerError::Kind::Conflict) throw;
          created = false;
        }
        if (created) {
          try {
            auto granted = co_await permission::grant_creator_role(svc_.permissions->store(), name, user_id_,
                                                                   cfg->access.creator);
            if (granted) {
              try {
                extension::PermissionChangeContext change{name, user_id_, user_id_,
                                                          extension::PermissionAction::Grant, granted};
                co_await svc_.extensions->on_permission_change(change);
              } catch (const std::exception&) {
              }
            }
          } catch (const std::exception&) {
          }
          extension::DocumentContext created_doc{name};
          co_await svc_.extensions->on_document_create(created_doc);
          // Resolved again because the creator grant may have raised the role.
          if (!shortcut) role = co_await resolve();
        }
      }
    }
    // Zero disables the size check; an oversized document is refused with the quota message.
    if (cfg->documents.max_size_bytes != 0) {
      auto doc = co_await svc_.documents->get_or_load(name);
      auto size = co_await doc->full_state_size();
      if (size > cfg->documents.max_size_bytes)
        throw ServerError::quota_exceeded(
            fmt::format("document {} exceeds size limit ({} > {} bytes)", name, size, cfg->documents.max_size_bytes));
    }
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed) {
    log::warn(kTarget, fmt::format("failed to create session for {}: {}", name, *failed));
    co_await deny(as.spelled, *failed);
    co_return false;
  }
  try {
    // A failed lookup leaves the mode at none.
    mode = co_await svc_.documents->effective_encryption_mode(name);
  } catch (const std::exception&) {
  }

  auto ctx = std::make_shared<sync::DocContext>();
  ctx->doc_id = name;
  ctx->name = as.spelled;
  ctx->user_id = user_id_;
  ctx->subject = subject_;
  ctx->role_claim = role_claim_;
  ctx->services = wc_.services;
  ctx->token = token_;
  ctx->session_id = svc_.next_session_id();
  ctx->size_limit = cfg->documents.max_size_bytes;
  ctx->is_service = shortcut;
  ctx->encryption_mode = mode;
  ctx->creator_role = cfg->access.creator;
  ctx->role = role;

  // The context is built first but kept only once a role exists.
  if (!role) {
    const std::string forbidden = ServerError::forbidden().display();
    log::warn(kTarget, fmt::format("initial sync failed for {}: {}", name, forbidden));
    co_await deny(as.spelled, forbidden);
    co_return false;
  }
  auto authenticated = sync::encode_auth_authenticated(as.spelled, role_text(*role));
  if (!co_await send(authenticated)) co_return false;

  std::shared_ptr<sync::LiveDocument> doc;
  Bytes initial;
  bool not_found = false;
  std::optional<std::string> sync_error;
  try {
    doc = co_await svc_.documents->get_or_load(name);
    // End-to-end documents get an e2e_ready notice instead of the sync message carrying the state
    // vector.
    if (mode == config::EncryptionMode::e2e) {
      nlohmann::ordered_json ready;
      ready["doc_id"] = as.spelled;
      ready["type"] = "e2e_ready";
      initial = sync::encode_stateless_message(as.spelled, ready.dump());
    } else {
      auto sv = co_await doc->state_vector();
      initial = sync::encode_message(as.spelled, static_cast<std::uint8_t>(sync::MessageKind::Sync), sync::encode_var_buf(sv));
    }
  } catch (const ServerError& e) {
    not_found = e.kind() == ServerError::Kind::NotFound;
    sync_error = e.display();
  } catch (const std::exception& e) {
    sync_error = e.what();
  }
  if (sync_error) {
    // Only NotFound gets a denial, with a hint; other failures end the subscription without
    // telling the client.
    if (not_found) {
      log::debug(kTarget, fmt::format("initial sync failed for {}: {}", name, *sync_error));
      co_await deny(as.spelled, "document not found (auto_create off; ask an editor to create it)");
    } else {
      log::warn(kTarget, fmt::format("initial sync failed for {}: {}", name, *sync_error));
    }
    co_return false;
  }
  if (!co_await send(initial)) co_return false;

  auto live = svc_.documents->get_loaded(name);
  // The document may have been unloaded during the sends above.
  if (!live) co_return false;
  Subscription sub{ctx, std::make_shared<Forwarder>(ex_, events_, ctx, live->subscribe(),
                                                    live->register_session(user_id_, ctx->session_id),
                                                    wc_.timings.lag_backoff)};
  // Started before the hooks, so broadcasts from here on are queued while they run; a rejecting
  // hook undoes this through abort(). Counters change and the subscription is stored only once
  // both hooks passed.
  sub.forwarder->start();
  auto abort = [&] {
    sub.forwarder->stop();
    live->unregister_session(ctx->session_id);
  };

  extension::ConnectContext hook{name, user_id_, additional};
  try {
    co_await svc_.extensions->on_connect(hook);
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Connection rejected by extension for doc {}: {}", name, e.what()));
    abort();
    co_return false;
  }
  try {
    co_await svc_.extensions->connected(hook);
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("Extension rejected completion for doc {}: {}", name, e.what()));
    abort();
    co_return false;
  }
  connections_total().increment();
  connections_active().add(1);
  subscriptions_[name] = std::move(sub);
  co_return true;
}

asio::awaitable<void> Connection::subscribe_further(const DocName& doc) {
  // The account is checked again for every additional document; anonymous sessions have no account
  // to check.
  if (role_claim_ != "anonymous") {
    std::optional<std::optional<bool>> revoked;
    try {
      revoked = co_await svc_.accounts->is_user_revoked(user_id_);
    } catch (const std::exception&) {
    }
    if (revoked && !*revoked) {
      co_await deny(doc.spelled, "user not found");
      co_return;
    }
    if (revoked && **revoked) {
      co_await deny(doc.spelled, "account revoked");
      co_return;
    }
  }
  // A session whose user id is __pairing__ may only add pairing documents.
  if (user_id_ == "__pairing__" && !doc.id.starts_with("__pairing_")) {
    co_await deny(doc.spelled, "pairing-scoped token cannot sync non-pairing docs");
    co_return;
  }
  co_await subscribe_document(doc, true);
}

asio::awaitable<void> Connection::close_sync_connection(const std::string& name) {
  auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) co_return;
  // Erased before any await, so frames handled meanwhile see the document unsubscribed; a second
  // call for the same name does nothing.
  auto sub = std::move(it->second);
  subscriptions_.erase(it);
  sub.forwarder->stop();
  if (auto doc = svc_.documents->get_loaded(name)) doc->unregister_session(sub.ctx->session_id);
  try {
    extension::DisconnectContext gone{name, user_id_};
    co_await svc_.extensions->on_disconnect(gone);
  } catch (const std::exception&) {
  }
  connections_active().add(-1);
}

// Names are copied first because close_sync_connection() erases from the map inside the loop; with
// notify_expired each document first gets an auth_expired close message.
asio::awaitable<void> Connection::close_all(bool notify_expired) {
  std::vector<DocName> names;
  for (auto& [n, sub] : subscriptions_) names.push_back({n, sub.ctx->name});
  for (auto& n : names) {
    if (notify_expired) {
      auto close = sync::encode_close_message(n.spelled, "auth_expired");
      co_await send(close);
    }
    co_await close_sync_connection(n.id);
  }
}

// The process-wide watcher tells the connection when its token id, its account or every
// token of its user is revoked, whether or not the client sends anything.
void Connection::watch_revocation(const ConnectionAuth& auth) {
  // Skipped for service and anonymous sessions, tokens without an issue time, and servers without
  // a watcher.
  if (!svc_.revocation_watch || role_claim_ == "service" || role_claim_ == "anonymous" || auth.token_issued_at == 0)
    return;
  revocation::RevocationWatcher::Token token{user_id_, auth.token_id, auth.token_issued_at};
  // Resetting revocation_watch_ in stop() ends the watch; the callback only sets a flag and
  // interrupts, and the loop acts at its next Tick.
  revocation_watch_ = svc_.revocation_watch->watch(std::move(token), ex_, [this] {
    revoked_ = true;
    events_->interrupt();
  });
}

asio::awaitable<bool> Connection::handle_frame(const std::string& data, bool buffered) {
  auto bytes = as_view(data);
  auto named = sync::read_var_string(bytes);
  if (!named) co_return true;
  auto canonical = types::canonical_uuid(named->first);
  // Names that are not UUIDs are ignored without a reply.
  if (!canonical) co_return true;
  const std::string& name = *canonical;
  auto rest = named->second;
  std::uint8_t kind = rest.empty() ? kNoKind : rest[0];

  auto it = subscriptions_.find(name);
  // An Auth frame for a document not yet subscribed opens an additional subscription; one for a
  // subscribed document goes to dispatch like any other frame.
  if (kind == static_cast<std::uint8_t>(sync::MessageKind::Auth) && it == subscriptions_.end()) {
    DocName doc{name, named->first};
    co_await subscribe_further(doc);
    // Continues unless a write on the socket failed.
    co_return !broken_;
  }
  if (kind == static_cast<std::uint8_t>(sync::MessageKind::Close)) {
    co_await close_sync_connection(name);
    co_return true;
  }
  if (it == subscriptions_.end()) {
    log::debug(kTarget, fmt::format("frame (type {}) for unsubscribed doc {} from user {} — sending not-subscribed denial",
                                    kind, name, user_id_));
    co_return co_await deny(named->first, "not subscribed: send AUTH for this document first");
  }

  auto ctx = it->second.ctx;  // the session may be closed while the frame is handled
  sync::Replies replies;
  std::optional<ServerError> error;
  try {
    replies = co_await sync::dispatch_sync_frame(*ctx, bytes);
  } catch (const ServerError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = ServerError::internal(e.what());
  }
  if (error) {
    bool conflict = error->kind() == ServerError::Kind::Conflict;
    // Conflicts on live frames are logged at debug; buffered frames always warn.
    log::event(conflict && !buffered ? log::Level::debug : log::Level::warn, kTarget,
               fmt::format("{} for {}: {}", buffered ? "buffered message error" : "message error", name,
                           error->display()));
    // Unauthenticated closes only this document; AuthExpired, or an AuthFailed whose text mentions
    // an invalidated token, closes everything with an auth_expired notice and ends the connection;
    // Forbidden gets a denial; a rate limit closes the socket with code 4429; any other error is
    // ignored.
    switch (error->kind()) {
      case ServerError::Kind::Unauthenticated: co_await close_sync_connection(name); co_return true;
      case ServerError::Kind::AuthExpired: co_await close_all(true); co_return false;
      case ServerError::Kind::AuthFailed:
        // A revoked or invalidated token ends access like an expired one.
        if (error->display().find("token invalidated") != std::string::npos) {
          co_await close_all(true);
          co_return false;
        }
        co_return true;
      case ServerError::Kind::Forbidden: co_return co_await deny(ctx->name, "write permission denied");
      case ServerError::Kind::RateLimitExceeded:
        co_await ws_.close(4429, "rate limit exceeded");
        co_return false;
      default: co_return true;
    }
  }
  for (auto& r : replies)
    if (!co_await send(r)) co_return false;
  co_return true;
}

std::optional<Clock::time_point> Connection::next_deadline(const LoopState& st) const {
  // The token is watched whether or not the client sends anything.
  std::optional<Clock::time_point> deadline;
  auto consider = [&](Clock::time_point t) { deadline = deadline ? std::min(*deadline, t) : t; };
  if (st.keepalive.count() > 0) consider(st.last_event + st.keepalive);
  auto expiry = token_->expiry();
  if (expiry > 0 && role_claim_ != "service") {
    // The expiry is in Unix seconds and becomes an offset from the steady clock, floored at zero.
    // Example: keepalive 30 s, last event 10 s ago and 100 s of token left give a deadline 20 s
    // ahead.
    auto left = std::chrono::seconds(std::max<std::int64_t>(expiry - sync::unix_now(), 0));
    consider(Clock::now() + left);
  }
  return deadline;
}

asio::awaitable<Connection::Turn> Connection::handle_event(Event& ev, LoopState& st) {
  if (auto* in = std::get_if<Inbound>(&ev)) {
    st.last_event = Clock::now();
    // Text messages count as activity but are otherwise ignored.
    if (!*in) co_return Turn::End;
    if (!(*in)->binary) co_return Turn::Go;
    bool go = co_await handle_frame((*in)->data);
    co_return go ? Turn::Go : Turn::End;
  }
  if (auto* out = std::get_if<Outbound>(&ev)) {
    st.last_event = Clock::now();
    // A closed channel closes only that document's session; the connection goes on.
    if (out->kind == Outbound::Kind::BroadcastClosed || out->kind == Outbound::Kind::TargetedClosed) {
      co_await close_sync_connection(out->doc);
      co_return Turn::Go;
    }
    bool sent = co_await send(*out->frame);
    co_return sent ? Turn::Go : Turn::End;
  }
  auto now = Clock::now();
  auto expiry = token_->expiry();
  // Service tokens never expire here, and an expiry of 0 means none.
  if (expiry > 0 && role_claim_ != "service" && sync::unix_now() >= expiry) co_return Turn::Expired;
  if (revoked_) co_return Turn::Expired;
  if (st.keepalive.count() > 0 && now >= st.last_event + st.keepalive) {
    st.last_event = now;
    // The keepalive is an empty stateless message under the primary document's spelling, sent only
    // after a full interval without events.
    auto ping = sync::encode_stateless_message(primary_spelling_, "");
    bool sent = co_await send(ping);
    if (!sent) co_return Turn::End;
  }
  co_return Turn::Go;
}

asio::awaitable<void> Connection::run(std::optional<std::string> bearer) {
  auto auth = co_await authenticate_document(std::move(bearer));
  if (!auth) co_return;
  primary_doc_ = auth->doc_name;
  primary_spelling_ = auth->doc_spelling;
  user_id_ = auth->user_id;
  role_claim_ = auth->role_claim;
  subject_ = auth->subject;
  token_->set(auth->token_expiry, auth->token_issued_at, auth->token_id);
  watch_revocation(*auth);

  DocName primary{primary_doc_, primary_spelling_};
  // A failed primary subscription ends the connection; failed additional ones do not.
  if (!co_await subscribe_document(primary, false)) co_return;
  if (subscriptions_.contains(primary_doc_)) {
    // Frames sent while the challenge was open go through the normal routing by name.
    for (auto& frame : auth->buffered_frames)
      if (!co_await handle_frame(frame, true)) {
        // A buffered frame that ends the connection closes every session without an expiry notice.
        co_await close_all(false);
        co_return;
      }
  }

  auto cfg = svc_.config();
  // A keepalive in the timings overrides the configured seconds, which are capped at 2^30; zero
  // disables the pings.
  std::chrono::milliseconds keepalive = wc_.timings.keepalive.value_or(
      std::chrono::seconds(std::min<std::uint64_t>(cfg->server.keepalive_interval_s, 1u << 30)));
  LoopState st{keepalive, Clock::now()};
  Turn turn = Turn::Go;
  while (turn == Turn::Go) {
    auto deadline = next_deadline(st);
    Event ev = co_await events_->next(deadline);
    turn = co_await handle_event(ev, st);
  }
  // Only expiry or revocation sends auth_expired close messages.
  co_await close_all(turn == Turn::Expired);
}

}  // namespace

// ---------------------------------------------------------------- public entry points

AuthRequest parse_proof_frame(const std::string& credential) {
  // Examples: "" is anonymous; {"type":"identity","publicKey":"k"} is an identity request; a proof
  // needs publicKey, signature and challenge strings; anything else, malformed JSON included, is a
  // token. Parsing never throws.
  if (credential.empty()) return AnonymousRequest{};
  auto j = nlohmann::json::parse(credential, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto str = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto type = str("type");
    if (type == "identity") {
      if (auto pk = str("publicKey")) return IdentityRequest{*pk};
    } else if (type == "proof") {
      auto pk = str("publicKey");
      auto sig = str("signature");
      auto ch = str("challenge");
      if (pk && sig && ch) return ProofRequest{*pk, *sig, *ch};
    }
  }
  return TokenRequest{credential};
}

asio::awaitable<void> sync_connection_loop(std::unique_ptr<WebSocket> socket, WsContext ctx,
                                           std::optional<std::string> bearer_token) {
  auto ex = co_await asio::this_coro::executor;
  socket->set_read_limit(kWsMaxMessage, kWsMaxFrame);
  auto cfg = ctx.services->config();
  // The queue holds at least 32 items whatever the configured broadcast capacity.
  auto capacity = std::max<std::uint64_t>(cfg->server.broadcast_capacity, 32);
  Connection conn(*socket, ctx, ex, capacity);
  // Reading starts before run(), so the first message is read while run() sets up.
  conn.events().start_reading();
  try {
    co_await conn.run(std::move(bearer_token));
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("connection failed: {}", e.what()));
  }
  // Runs however run() ended, an exception included; drain() must follow before conn and the
  // socket go out of scope.
  conn.stop();
  co_await conn.drain();
}

asio::awaitable<Response> ws_upgrade_handler(const WsContext& ctx, Request& request) {
  auto& svc = *ctx.services;
  extension::UpgradeContext hook{"/ws"};
  // A throwing on_upgrade hook refuses the upgrade before any slot is taken.
  co_await svc.extensions->on_upgrade(hook);
  auto cfg = svc.config();
  auto slot = acquire_upgrade_slot(ctx.ip_connections, cfg->server, request);
  if (!slot) co_return ip_cap_refusal();
  auto token = extract_bearer_token(request.headers);
  // The per-address slot moves into a shared_ptr that the session lambda copies, so it is held for
  // the socket's whole life and released once the loop returns.
  auto held = std::make_shared<IpSlot>(std::move(*slot));
  Response resp = Response::empty(101);
  resp.websocket = [ctx, held, token](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
    auto slot_for_life = held;
    co_await sync_connection_loop(std::move(ws), ctx, token);
    slot_for_life->release();
  };
  co_return resp;
}

}  // namespace tandemquill::server
