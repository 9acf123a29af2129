/*
 * Registers the WebSocket routes and keeps a registry of every upgraded socket so shutdown can
 * close them. Each upgrade response's session is wrapped so the socket is first passed through
 * OpenSockets::track, which returns a Tracked wrapper listed under a fresh id with the executor it
 * runs on. close_all sets the closing flag, posts an abort for each listed socket onto its own
 * executor, then polls until the registry is empty or the limit passes. A socket tracked after
 * closing began is aborted right away.
 */
#include "tandemquill/server/realtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tandemquill/lib.hpp"
#include "tandemquill/server/shared.hpp"
#include "tandemquill/server/ws.hpp"
#include "tandemquill/signaling.hpp"

namespace tandemquill::server {

namespace asio = boost::asio;

// Forwards to the socket it owns; leaves the registry before the socket goes.
class OpenSockets::Tracked final : public WebSocket {
 public:
  Tracked(std::shared_ptr<OpenSockets> owner, std::uint64_t id, std::unique_ptr<WebSocket> inner)
      : owner_(std::move(owner)), id_(id), inner_(std::move(inner)) {}
  // Leaving the registry here means size() falls only once the session has released its socket,
  // which is what close_all waits for.
  ~Tracked() override { owner_->remove(id_); }

  asio::awaitable<std::optional<Message>> read() override { co_return co_await inner_->read(); }
  void async_read(asio::any_io_executor ex, ReadDone done) override { inner_->async_read(ex, std::move(done)); }
  asio::awaitable<bool> write(std::string_view data, bool binary) override {
    co_return co_await inner_->write(data, binary);
  }
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    co_await inner_->close(code, reason);
  }
  asio::awaitable<bool> ping() override { co_return co_await inner_->ping(); }
  void set_read_limit(std::size_t message_bytes, std::size_t frame_bytes) override {
    inner_->set_read_limit(message_bytes, frame_bytes);
  }
  void abort() override { inner_->abort(); }

 private:
  std::shared_ptr<OpenSockets> owner_;
  std::uint64_t id_;
  std::unique_ptr<WebSocket> inner_;
};

// Listing the socket and reading closing_ under one lock means either close_all's snapshot sees it
// or this call sees closing_ and aborts it itself.
std::unique_ptr<WebSocket> OpenSockets::track(std::unique_ptr<WebSocket> socket, asio::any_io_executor executor) {
  std::unique_lock lock(mutex_);
  auto id = next_id_++;
  auto tracked = std::make_unique<Tracked>(shared_from_this(), id, std::move(socket));
  open_.emplace(id, Entry{tracked.get(), executor});
  bool closing = closing_;
  lock.unlock();
  // Posted after unlocking, since the posted task takes the same mutex.
  if (closing) abort_on_executor(id, executor);
  return tracked;
}

void OpenSockets::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

std::size_t OpenSockets::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void OpenSockets::abort_on_executor(std::uint64_t id, asio::any_io_executor executor) {
  // The socket is used and destroyed on its executor only, so it is still alive while it
  // is registered there.
  asio::post(executor, [self = shared_from_this(), id] {
    std::lock_guard lock(self->mutex_);
    auto it = self->open_.find(id);
    // A socket already removed by its destructor is simply not found, so a late abort does
    // nothing.
    if (it != self->open_.end() && it->second.socket) it->second.socket->abort();
  });
}

// With a 30000 ms limit this polls every 10 ms, at most about 3000 times, returning early once
// every socket has gone; sockets still open at the deadline are left as they are.
asio::awaitable<void> OpenSockets::close_all(std::chrono::milliseconds limit) {
  std::vector<std::pair<std::uint64_t, asio::any_io_executor>> targets;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, entry] : open_) targets.emplace_back(id, entry.executor);
  }
  for (auto& [id, ex] : targets) abort_on_executor(id, ex);
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (size() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

// The handler runs the session with its socket registered.
Response tracked_upgrade(Response resp, const std::shared_ptr<OpenSockets>& sockets) {
  // Responses without an upgrade, such as errors, pass through unchanged.
  if (!resp.websocket) return resp;
  resp.websocket = [session = std::move(resp.websocket), sockets](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
    // The session coroutine's executor is recorded so later aborts run on the same executor as the
    // socket.
    auto tracked = sockets->track(std::move(ws), co_await asio::this_coro::executor);
    co_await session(std::move(tracked));
  };
  return resp;
}

// Built once per route table and shared by both handlers; signaling.auth points into this object,
// which the handlers' captured shared_ptr keeps alive.
struct Realtime {
  explicit Realtime(const AppState& state)
      : auth{*state.identity, *state.revocation, *state.perms},
        sockets(state.open_sockets) {
    ws.services = state.sync;
    ws.ip_connections = state.ws_connections_per_ip;
    signaling.hub = state.signaling;
    signaling.ip_connections = state.ws_connections_per_ip;
    signaling.config = state.sync->config;
    signaling.auth = &auth;
  }
  WsContext ws;
  AuthContext auth;
  signaling::UpgradeContext signaling;
  std::shared_ptr<OpenSockets> sockets;
};

}  // namespace

void register_realtime_routes(Router& router, const std::shared_ptr<AppState>& state) {
  auto rt = std::make_shared<Realtime>(*state);
  router.add("GET", "/ws", [rt](Request& request) -> asio::awaitable<Response> {
    // Plain GETs on /ws are answered 426 before the WebSocket handler sees them.
    if (!request.is_websocket_upgrade()) co_return Response::text(426, "Upgrade Required");
    auto resp = co_await ws_upgrade_handler(rt->ws, request);
    co_return tracked_upgrade(std::move(resp), rt->sockets);
  });
  router.add("GET", "/ws/:doc_id/signaling", [rt](Request& request) -> asio::awaitable<Response> {
    auto resp = co_await signaling::signaling_upgrade(rt->signaling, request);
    co_return tracked_upgrade(std::move(resp), rt->sockets);
  });
}

}  // namespace tandemquill::server
