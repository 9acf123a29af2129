// The realtime routes of the running server, GET /ws and GET /ws/:doc_id/signaling, and the
// registry of open WebSocket sessions that shutdown ends before the final flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tandemquill/server/http.hpp"

namespace tandemquill {
struct AppState;
}

namespace tandemquill::server {

class OpenSockets : public std::enable_shared_from_this<OpenSockets> {
 public:
  // The socket, registered until it is destroyed. `executor` is the one its connection runs
  // on. After close_all() a new socket is dropped at once.
  std::unique_ptr<WebSocket> track(std::unique_ptr<WebSocket> socket, boost::asio::any_io_executor executor);
  // Drops every open socket (each on its own executor) and waits until their sessions have
  // released them, `limit` at most.
  boost::asio::awaitable<void> close_all(std::chrono::milliseconds limit);
  std::size_t size() const;

 private:
  class Tracked;
  struct Entry {
    WebSocket* socket;
    boost::asio::any_io_executor executor;
  };
  void abort_on_executor(std::uint64_t id, boost::asio::any_io_executor executor);
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> open_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
};

// The route set of the collaboration and signaling sockets.
void register_realtime_routes(Router& router, const std::shared_ptr<AppState>& state);

}  // namespace tandemquill::server
