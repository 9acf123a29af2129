// The HTTP layer's own request and response types and the route table. Nothing of Beast
// appears here: handlers and middleware see plain values; the listener converts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tandemquill::server {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of the field, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of the field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// A message-based WebSocket handed to the realtime layer after an upgrade. Implemented over
// TCP and TLS streams by the listener.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  struct Message {
    std::string data;
    bool binary = true;
  };
  // Empty optional when the peer closed or the connection failed.
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
  // The same for sockets that spend their life waiting: the listener's sockets read without
  // a coroutine of their own; the default runs read() on `ex`. `done` runs on the socket's
  // executor. One read at a time; the socket outlives it.
  using ReadDone = std::function<void(std::optional<Message>)>;
  virtual void async_read(boost::asio::any_io_executor ex, ReadDone done);
  // False when the connection failed. Writes are serialised by the caller.
  virtual boost::asio::awaitable<bool> write(std::string_view data, bool binary) = 0;
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  virtual boost::asio::awaitable<bool> ping() = 0;
  // Largest incoming message and largest single frame of one (0: no frame limit); larger
  // input fails the read and closes with 1009.
  virtual void set_read_limit(std::size_t message_bytes, std::size_t frame_bytes) = 0;
  // Drops the connection without a close frame; pending reads and writes fail. Call it on
  // the connection's executor.
  virtual void abort() = 0;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::unique_ptr<WebSocket>)>;

struct Request {
  std::string method;  // upper case for the standard methods, otherwise as sent
  std::string target;  // as sent
  std::string path;    // without the query; "/" when empty
  std::string query;   // after '?', without it
  Headers headers;
  std::string body;
  std::optional<std::string> peer_ip;  // the socket peer address
  std::uint16_t peer_port = 0;
  bool tls = false;
  // Filled by the pipeline:
  std::string request_id;
  std::string route_pattern;  // the matched route's pattern ("/docs/:doc_id")
  std::map<std::string, std::string, std::less<>> params;

  std::optional<std::string_view> param(std::string_view name) const;
  bool is_websocket_upgrade() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a WebSocket upgrade handler: the listener completes the handshake and runs it.
  WebSocketHandler websocket;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);
  static Response empty(int status);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Method-and-path routes with `:name` captures; a literal segment wins over a capture at the
// same position. Built once, read-only afterwards.
// The text of one percent-encoded path segment: none for a malformed escape, a NUL or
// invalid UTF-8. "+" stays "+"; a decoded "/" stays inside the value.
std::optional<std::string> percent_decode_segment(std::string_view raw);

class Router {
 public:
  // Throws std::invalid_argument when the method is already routed on that path or a capture
  // name differs from the existing one at the same position.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  // Moves every route of `other` into this table under the same rules.
  void merge(Router&& other);

  struct Match {
    const Handler* handler = nullptr;  // null: path routed, method not (405)
    std::string_view pattern;          // lives as long as the router
    std::map<std::string, std::string, std::less<>> params;
    std::vector<std::string> allowed;  // only for a 405: the path's methods (HEAD with GET)
    // Captures are percent-decoded; the first whose text does not decode (a bad escape, a
    // NUL, invalid UTF-8) is named here and is missing from `params`.
    std::string invalid_param;
  };
  // None: the path is not routed (404). HEAD matches GET.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  std::size_t route_count() const { return routes_.size(); }
  // Every method of every route, with the pattern and the handler a match yields.
  void for_each(const std::function<void(std::string_view method, std::string_view pattern, const Handler&)>& f) const;

 struct Node;

 private:
  struct Route {
    std::string pattern;
    std::map<std::string, Handler, std::less<>> methods;
  };
  std::shared_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  Route& route_for(std::string_view pattern);
};

}  // namespace tandemquill::server
