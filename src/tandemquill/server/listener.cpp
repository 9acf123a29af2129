#include "tandemquill/server/listener.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tandemquill/extension.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMiddleware = "tandemquill::middleware";

// ---------------------------------------------------------------- connection registry

struct Connection {
  std::function<void()> cancel_idle;  // closes the socket while it waits for a request
  std::function<void()> force_close;
  bool idle = false;
};

}  // namespace

struct HttpListener::Impl {
  asio::any_io_executor io;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;
  std::unique_ptr<asio::steady_timer> drained;  // cancelled when the last connection ends

  // Connections live on single-threaded event loops: a request never waits for a lock or
  // another thread's wake-up. WebSocket sessions stay on them after the drain, so the loops
  // run until the listener goes away.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_work;
  std::vector<std::thread> loop_threads;
  std::size_t next_loop = 0;  // touched by the accept loop only

  Impl(asio::any_io_executor io_, tcp::acceptor a) : io(io_), acceptor(std::move(a)) {}
  ~Impl() {
    loop_work.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : loop_threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // released from one of its own connections
      else
        t.join();
    }
    loops.clear();  // what is left on them (idle WebSocket sessions) is dropped here
  }

  void start_loops(std::size_t n) {
    if (!loops.empty()) return;
    for (std::size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      loop_work.push_back(asio::make_work_guard(*loops.back()));
    }
    for (auto& l : loops)
      loop_threads.emplace_back([ctx = l.get()] {
        while (true) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            log::error("tandemquill::server", "connection loop failed", {{"error", e.what()}});
          }
        }
      });
  }
  asio::any_io_executor pick_loop() {
    if (loops.empty()) return asio::make_strand(io);
    return loops[next_loop++ % loops.size()]->get_executor();
  }

  std::list<std::shared_ptr<Connection>>::iterator track(std::shared_ptr<Connection> c) {
    std::lock_guard lock(mutex);
    connections.push_front(std::move(c));
    return connections.begin();
  }
  void untrack(std::list<std::shared_ptr<Connection>>::iterator it) {
    std::lock_guard lock(mutex);
    connections.erase(it);
    if (connections.empty() && drained) drained->cancel();
  }
};

void WebSocket::async_read(asio::any_io_executor ex, ReadDone done) {
  asio::co_spawn(
      ex,
      [this, done = std::move(done)]() -> asio::awaitable<void> {
        auto m = co_await read();
        done(std::move(m));
      },
      asio::detached);
}

namespace {

// ---------------------------------------------------------------- WebSocket over Beast

// The upgraded socket, with the bytes the HTTP reader had already taken past the upgrade
// request in front: a client may send its first frames without waiting for the 101.
template <class Stream>
class PrefixedStream {
 public:
  using next_layer_type = Stream;
  using executor_type = typename Stream::executor_type;

  PrefixedStream(Stream next, std::string prefix)
      : next_(std::move(next)), prefix_(prefix.empty() ? nullptr : std::make_unique<std::string>(std::move(prefix))) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (!prefix_) return next_.async_read_some(bufs, std::move(handler));
          const std::size_t n = asio::buffer_copy(bufs, asio::buffer(*prefix_));
          prefix_->erase(0, n);
          if (prefix_->empty()) prefix_.reset();  // held only until it is read
          asio::post(next_.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream next_;
  std::unique_ptr<std::string> prefix_;
};

template <class Stream>
void teardown(beast::role_type role, PrefixedStream<Stream>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Stream, class Handler>
void async_teardown(beast::role_type role, PrefixedStream<Stream>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::optional<Message>> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    if (frame_max_ == 0) {
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Beast weighs each data frame's announced length against the message limit when the
      // frame's header arrives, and one read_some takes at most one frame's header. Keeping
      // that limit at "what arrived so far plus one frame" refuses an oversized frame before
      // its payload is read, with the message limit's own close code (1009).
      do {
        limit_next_frame(buffer.size());
        co_await ws_.async_read_some(buffer, 0, asio::redirect_error(asio::use_awaitable, ec));
      } while (!ec && !ws_.is_message_done());
    }
    if (ec) co_return std::nullopt;
    Message m{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
    co_return m;
  }
  // An idle socket holds only a small first-read buffer: Beast prepares a dynamic buffer
  // before any byte arrives, so a message is read into `head_` first and only a longer one
  // continues into `rest_`, which is released again afterwards.
  void async_read(asio::any_io_executor, ReadDone done) override {
    done_ = std::move(done);
    limit_next_frame(0);
    ws_.async_read_some(asio::buffer(head_), asio::bind_allocator(asio::recycling_allocator<void>(),
                                                                  [this](beast::error_code ec, std::size_t n) {
                                                                    got_head(ec, n);
                                                                  }));
  }
  asio::awaitable<bool> write(std::string_view data, bool binary) override {
    beast::error_code ec;
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason cr(code);
    auto r = reason.substr(0, 123);
    cr.reason.assign(r.data(), r.size());
    co_await ws_.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<bool> ping() override {
    beast::error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void set_read_limit(std::size_t message_bytes, std::size_t frame_bytes) override {
    message_max_ = message_bytes;
    frame_max_ = frame_bytes;
    ws_.read_message_max(message_bytes);
  }
  void abort() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void got_head(beast::error_code ec, std::size_t n) {
    if (ec) return finish(std::nullopt);
    if (ws_.is_message_done()) return finish(Message{std::string(head_.data(), n), ws_.got_binary()});
    asio::buffer_copy(rest_.prepare(n), asio::buffer(head_.data(), n));
    rest_.commit(n);
    read_rest();
  }
  void read_rest() {
    auto next = asio::bind_allocator(asio::recycling_allocator<void>(), [this](beast::error_code ec, std::size_t) {
      if (ec || frame_max_ == 0 || ws_.is_message_done()) return got_rest(ec);
      read_rest();
    });
    if (frame_max_ == 0) return ws_.async_read(rest_, std::move(next));
    // One frame at a time, as in read().
    limit_next_frame(rest_.size());
    ws_.async_read_some(rest_, 0, std::move(next));
  }
  void limit_next_frame(std::size_t buffered) {
    if (frame_max_ == 0) return;
    auto allowed = buffered + frame_max_;
    if (message_max_ != 0) allowed = std::min(allowed, message_max_);
    ws_.read_message_max(allowed);
  }
  void got_rest(beast::error_code ec) {
    std::optional<Message> m;
    if (!ec) m = Message{beast::buffers_to_string(rest_.data()), ws_.got_binary()};
    rest_.clear();
    rest_.shrink_to_fit();
    finish(std::move(m));
  }
  void finish(std::optional<Message> m) {
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(m));
  }

  websocket::stream<Stream> ws_;
  std::size_t message_max_ = 0;
  std::size_t frame_max_ = 0;
  std::array<char, 256> head_;
  beast::flat_buffer rest_;
  ReadDone done_;
};

asio::awaitable<void> run_websocket(WebSocketHandler handler, std::unique_ptr<WebSocket> socket) {
  co_await handler(std::move(socket));
}

// ---------------------------------------------------------------- request pipeline

void fill_request(Request& req, const http::request<http::empty_body>& r, const std::string& peer_ip,
                  std::uint16_t peer_port, bool tls) {
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  if (req.path.empty()) req.path = "/";
  for (const auto& f : r) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer_ip = peer_ip;
  req.peer_port = peer_port;
  req.tls = tls;
}

bool is_layer_header(std::string_view name) {
  if (iequals(name, middleware::kRequestIdHeader) || iequals(name, "content-length") ||
      iequals(name, "transfer-encoding") || iequals(name, "connection"))
    return true;
  for (const auto& [n, _] : middleware::kSecurityHeaders)
    if (iequals(name, n)) return true;
  return false;
}

bool safe_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\r' || c == '\n' || c == ':' || c == '\0' || c == ' ') return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The response head, written by hand: the layers' own headers (request id, security
// headers, framing) replace whatever the handler set, and a header that would split the
// response (a line break in a name or value) is left out.
std::string response_head(const Response& resp, unsigned version, bool keep_alive, std::string_view request_id) {
  std::string out;
  out.reserve(256 + resp.headers.fields().size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(resp.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.fields()) {
    if (is_layer_header(k) || !safe_header(k, v)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  for (const auto& [k, v] : middleware::kSecurityHeaders) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!request_id.empty()) {
    out += "x-request-id: ";
    out += request_id;
    out += "\r\n";
  }
  const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

Response error_response(const ServerError& e) {
  auto er = to_error_response(e);
  auto r = Response::json(er.status, std::move(er.body));
  for (auto& [k, v] : er.headers) r.headers.set(k, std::move(v));
  return r;
}

asio::awaitable<Response> run_handler(const Handler* handler, Request& req) {
  try {
    co_return co_await (*handler)(req);
  } catch (const ServerError& e) {
    co_return error_response(e);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) co_return Response::empty(500);  // cancelled by the timeout
    log::error("tandemquill::server", "handler failed", {{"error", e.what()}, {"path", req.path}});
    co_return error_response(ServerError::internal(e.what()));
  } catch (const std::exception& e) {
    log::error("tandemquill::server", "handler failed", {{"error", e.what()}, {"path", req.path}});
    co_return error_response(ServerError::internal(e.what()));
  }
}

// The on_request hooks; a refusal is the answer.
asio::awaitable<std::optional<Response>> run_request_hooks(std::shared_ptr<const extension::ExtensionManager> exts,
                                                           extension::RequestContext ctx) {
  try {
    co_await exts->on_request(ctx);
  } catch (const ServerError& e) {
    co_return error_response(e);
  }
  co_return std::nullopt;
}

void log_completed(std::string_view request_id, std::string_view method, std::string_view path, int status,
                   Clock::time_point started) {
  if (!log::enabled(kMiddleware, log::Level::info)) return;
  log::Span span("http_request", {{"request_id", std::string(request_id)}, {"method", std::string(method)},
                                  {"path", std::string(path)}});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::info(kMiddleware, "request completed", {{"status", status}, {"elapsed_ms", elapsed}}, &span);
}

// The service as the connections see it: the settings plus the metric series of every route
// whose label is fixed, resolved once per start.
struct Served {
  HttpService svc;
  struct Series {
    std::unique_ptr<middleware::RouteMetrics> method;
    std::unique_ptr<middleware::RouteMetrics> head;  // GET routes answer HEAD too
  };
  std::unordered_map<const Handler*, Series> metrics;

  explicit Served(HttpService s) : svc(std::move(s)) {
    if (!svc.router) return;
    svc.router->for_each([this](std::string_view method, std::string_view pattern, const Handler& h) {
      if (pattern.find("/:") != std::string_view::npos) return;  // label depends on the path
      auto label = middleware::normalize_route_label(pattern);
      auto& e = metrics[&h];
      e.method = std::make_unique<middleware::RouteMetrics>(std::string(method), label);
      if (method == "GET") e.head = std::make_unique<middleware::RouteMetrics>("HEAD", label);
    });
  }

  void record(const Handler* h, const Request& req, int status, double seconds) const {
    if (auto it = metrics.find(h); it != metrics.end()) {
      auto* m = req.method == "HEAD" && it->second.head ? it->second.head.get() : it->second.method.get();
      m->record(status, seconds);
      return;
    }
    middleware::record_http_request(req.method, middleware::normalize_route_label(req.path), status, seconds);
  }
};

constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kNoDeadline = Clock::time_point::max();

// One connection. Every deadline of the connection (head, body, the request timeout, the
// write, the keep-alive wait) is kept by one timer that is re-armed lazily: a phase change
// only stores its deadline, and the timer, when it wakes early, sleeps again until the
// deadline then in force. A request therefore costs no timer operation of its own.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, tcp::endpoint peer, const Served& served, HttpListener::Impl& owner, bool tls,
          std::shared_ptr<asio::cancellation_signal> cancel)
      : stream_(std::move(stream)),
        peer_(std::move(peer)),
        peer_ip_(peer_.address().to_string()),
        served_(served),
        svc_(served.svc),
        owner_(owner),
        tls_(tls),
        watchdog_(stream_.get_executor()),
        cancel_(std::move(cancel)) {}

  asio::awaitable<void> run() {
    conn_ = std::make_shared<Connection>();
    auto self = this->shared_from_this();
    auto ex = stream_.get_executor();
    conn_->cancel_idle = [weak = std::weak_ptr(self), ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->phase_ == Phase::Idle) s->lowest().cancel();
      });
    };
    conn_->force_close = [weak = std::weak_ptr(self), ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && !s->upgraded_) s->close_socket();
      });
    };
    auto it = owner_.track(conn_);
    try {
      co_await loop();
    } catch (const std::exception& e) {
      log::debug("tandemquill::server", "connection ended with an error", {{"error", e.what()}});
    }
    if (!timed_out_) finish();  // else the 408 writer owns the socket
    owner_.untrack(it);
  }

 private:
  enum class Phase { Idle, Head, Body, Inner, Write, Done };
  using Tracked = std::list<std::shared_ptr<Connection>>::iterator;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void close_socket() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  void finish() {
    phase_ = Phase::Done;
    watchdog_.cancel();
    if (upgraded_) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Enters a phase with its deadline (kNoDeadline: none).
  void watch(Phase phase, Clock::time_point due) {
    phase_ = phase;
    due_ = due;
    if (due != kNoDeadline && (!armed_ || due < armed_at_)) arm(due);
  }

  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([self = this->shared_from_this(), gen = ++arms_](beast::error_code ec) {
      self->on_watchdog(ec, gen);
    });
  }

  void on_watchdog(beast::error_code ec, std::uint64_t gen) {
    if (ec || gen != arms_) return;  // cancelled, or superseded by an earlier deadline
    armed_ = false;
    if (phase_ == Phase::Done || due_ == kNoDeadline) return;
    if (Clock::now() < due_) {
      arm(due_);
      return;
    }
    switch (phase_) {
      case Phase::Idle:
      case Phase::Head:
      case Phase::Write:
        expired_ = true;  // dropped without an answer
        close_socket();
        break;
      case Phase::Body: {
        expired_ = true;  // the session answers 408 once the read returns
        beast::error_code cec;
        lowest().socket().cancel(cec);
        break;
      }
      case Phase::Inner:
        answer_timeout();
        break;
      case Phase::Done:
        break;
    }
  }

  // The request timeout passed while the hooks or the handler ran: they are cancelled at
  // their current suspension point and unwind on their own, while the client gets its 408
  // now. The writer owns the socket from here; the session only finishes unwinding.
  void answer_timeout() {
    timed_out_ = true;
    cancel_->emit(asio::cancellation_type::terminal);
    const Request& req = *current_;
    auto it = owner_.track(conn_);
    asio::co_spawn(watchdog_.get_executor(),
                   write_timeout(this->shared_from_this(), it, req.request_id, req.method, req.path, version_,
                                 started_),
                   asio::detached);
  }

  asio::awaitable<void> write_timeout(std::shared_ptr<Session> self, Tracked it, std::string request_id,
                                      std::string method, std::string path, unsigned version,
                                      Clock::time_point started) {
    auto resp = Response::text(408, "request timed out");  // made by the timeout layer: no CORS
    log_completed(request_id, method, path, resp.status, started);
    try {
      co_await write_response(resp, version, false, method != "HEAD", request_id);
    } catch (const std::exception&) {
    }
    finish();
    owner_.untrack(it);
  }

  asio::awaitable<void> loop() {
    beast::flat_buffer buffer;
    bool first = true;
    const auto opened = Clock::now();
    while (!owner_.stopping.load()) {
      beast::error_code ec;
      if (buffer.size() == 0) {
        // Waiting for the next request costs only the socket. The first head has the header
        // timeout from the connection's start; later heads have it from their first byte.
        watch(Phase::Idle, first ? opened + svc_.header_timeout : Clock::now() + svc_.idle_timeout);
        auto n = co_await stream_.async_read_some(buffer.prepare(8192), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || expired_) break;
        buffer.commit(n);
        watch(Phase::Head, first ? opened + svc_.header_timeout : Clock::now() + svc_.header_timeout);
      } else {
        watch(Phase::Head, Clock::now() + svc_.header_timeout);  // a pipelined request
      }
      first = false;

      http::request_parser<http::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(svc_.header_limit));
      head.body_limit(boost::none);
      co_await http::async_read_header(stream_, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
      if (expired_) co_return;  // a head that does not arrive in time is dropped without an answer
      if (ec) {
        if (ec == http::error::header_limit)
          co_await write_plain(431, "request header fields too large");
        else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != asio::error::eof && ec != asio::error::connection_reset)
          co_await write_plain(400, "bad request");
        co_return;
      }
      bool keep_alive = false;
      bool ok = co_await handle(head, buffer, keep_alive);
      if (!ok || !keep_alive) break;
    }
  }

  asio::awaitable<bool> write_response(const Response& resp, unsigned version, bool keep_alive, bool send_body,
                                       std::string_view request_id) {
    auto head = response_head(resp, version, keep_alive, request_id);
    const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           send_body && !bodiless ? asio::buffer(resp.body) : asio::const_buffer()};
    watch(Phase::Write, Clock::now() + kWriteTimeout);
    beast::error_code ec;
    co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && !expired_;
  }

  // The parser's refusals, before any layer has run.
  asio::awaitable<void> write_plain(int status, std::string_view text) {
    auto resp = Response::text(status, std::string(text));
    co_await write_response(resp, 11, false, true, middleware::new_request_id());
  }

  // When the body read must have made progress again: within the idle timeout of the last
  // progress, and at an average of at least body_min_rate once the first idle timeout has
  // passed. A client trickling its body holds neither the connection nor a handler for long.
  Clock::time_point body_due(Clock::time_point body_started, std::uint64_t received) const {
    auto due = Clock::now() + svc_.body_idle_timeout;
    if (svc_.body_min_rate > 0) {
      auto credit = std::chrono::microseconds(received * 1000000 / svc_.body_min_rate);
      due = std::min(due, body_started + svc_.body_idle_timeout + credit);
    }
    return due;
  }

  // One request. Returns false when the connection must close.
  asio::awaitable<bool> handle(http::request_parser<http::empty_body>& head, beast::flat_buffer& buffer,
                               bool& keep_alive) {
    Request req;
    fill_request(req, head.get(), peer_ip_, peer_.port(), tls_);
    keep_alive = head.get().keep_alive();
    const bool is_head = req.method == "HEAD";
    const unsigned version = head.get().version();

    // Request-id layer.
    req.request_id = middleware::request_id_from_headers(req.headers);
    auto started = Clock::now();
    bool body_consumed = head.is_done();
    current_ = &req;
    version_ = version;
    started_ = started;

    Response resp;
    bool timed_out = false;  // the body did not arrive in time
    // Timeout layer.
    const auto deadline = middleware::timeout_exempt(req) ? kNoDeadline : started + svc_.request_timeout;

    if (req.method == "OPTIONS") {
      resp = svc_.cors.preflight(req);  // the CORS layer answers every OPTIONS itself
    } else {
      std::optional<Router::Match> match;
      std::optional<Response> early;
      if (svc_.extensions && !svc_.extensions->empty()) {
        extension::RequestContext ctx{req.method, req.path, svc_.client_ip ? svc_.client_ip(req) : req.peer_ip,
                                      req.request_id};
        watch(Phase::Inner, deadline);
        early = co_await run_request_hooks(svc_.extensions, std::move(ctx));
        if (timed_out_) co_return false;  // answered 408 while the hooks unwound
      }

      // The route's own refusals (a path parameter or a body its extractors refuse) pass its
      // metrics layer like its handler's answers.
      const Handler* routed = nullptr;
      Clock::time_point route_started{};
      if (!early) {
        match = svc_.router->match(req.method, req.path);
        if (match && match->handler) {
          routed = match->handler;
          route_started = Clock::now();
        }
        if (!match) {
          early = Response::empty(404);
        } else if (!match->handler) {
          auto r = Response::empty(405);
          std::string allow;
          for (const auto& m : match->allowed) allow += (allow.empty() ? "" : ",") + m;
          r.headers.set("allow", allow);
          early = std::move(r);
        } else if (!match->invalid_param.empty()) {
          early = Response::text(400, "Invalid URL: `" + match->invalid_param + "` is not valid percent-encoded UTF-8");
        } else if (auto v = match->params.find("version"); v != match->params.end()) {
          std::int64_t n;
          auto [p, e] = std::from_chars(v->second.data(), v->second.data() + v->second.size(), n);
          if (e != std::errc() || p != v->second.data() + v->second.size())
            early = Response::text(400, "Invalid URL: Cannot parse `version` with value `" + v->second +
                                            "` to a `i64`");
        }
      }
      if (!early) {
        // Body limit: read the body now that a handler will take it.
        req.route_pattern = std::string(match->pattern);
        req.params = std::move(match->params);
        if (!head.is_done() && head.content_length() && *head.content_length() > svc_.body_limit) {
          // Known length over the limit: refuse without reading.
          early = Response::text(413, "length limit exceeded");
          keep_alive = false;
        } else if (!head.is_done()) {
          http::request_parser<http::string_body> body(std::move(head));
          body.body_limit(svc_.body_limit);
          const auto body_started = Clock::now();
          std::uint64_t received = 0;
          beast::error_code ec;
          while (!body.is_done() && !ec && !expired_) {
            watch(Phase::Body, std::min(deadline, body_due(body_started, received)));
            received += co_await http::async_read_some(stream_, buffer, body, asio::redirect_error(asio::use_awaitable, ec));
          }
          if (expired_) {
            timed_out = true;
          } else if (ec == http::error::body_limit) {
            early = Response::text(413, "length limit exceeded");
            keep_alive = false;
          } else if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                     ec != http::error::partial_message && ec != http::error::end_of_stream) {
            early = Response::text(400, "bad request");  // a malformed body: the handler does not run
            keep_alive = false;
          } else if (ec) {
            co_return false;
          } else {
            req.body = std::move(body.get().body());
            body_consumed = true;
          }
        }
      }
      if (!timed_out && !early) {
        watch(Phase::Inner, deadline);
        resp = co_await run_handler(match->handler, req);
        if (timed_out_) co_return false;  // answered 408 while the handler unwound
        served_.record(routed, req, resp.status, std::chrono::duration<double>(Clock::now() - route_started).count());
      } else if (early) {
        if (routed)
          served_.record(routed, req, early->status,
                         std::chrono::duration<double>(Clock::now() - route_started).count());
        resp = std::move(*early);
      }
      if (timed_out) {
        resp = Response::text(408, "request timed out");  // made by the timeout layer: no CORS
        keep_alive = false;
      } else {
        svc_.cors.apply(req, resp);
      }
    }

    if (!body_consumed) keep_alive = false;  // unread body bytes: don't parse them as a request
    log_completed(req.request_id, req.method, req.path, resp.status, started);

    if (resp.websocket && resp.status == 101) {
      resp.headers.set(middleware::kRequestIdHeader, req.request_id);
      middleware::set_security_headers(resp);
      // Bytes after the upgrade request are the client's first frames; after an unread body
      // they would be the body's.
      std::string early = body_consumed ? beast::buffers_to_string(buffer.data()) : std::string();
      co_return co_await upgrade(head.get(), std::move(resp), std::move(early));
    }

    if (owner_.stopping.load()) keep_alive = false;
    co_return co_await write_response(resp, version, keep_alive, !is_head, req.request_id);
  }

  asio::awaitable<bool> upgrade(const http::request<http::empty_body>& beast_req, Response resp, std::string early) {
    // The socket leaves the HTTP connection, its deadlines and the drain.
    upgraded_ = true;
    phase_ = Phase::Done;
    watchdog_.cancel();
    websocket::stream<PrefixedStream<Stream>> ws(std::move(stream_), std::move(early));
    auto headers = resp.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::response_type& r) {
      for (auto& [k, v] : headers.fields()) r.set(k, v);
    }));
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    beast::error_code ec;
    co_await ws.async_accept(beast_req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // The decorator's copy of the headers would otherwise live as long as the socket.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    // No lambda in a full expression with co_await: g++ 12 destroys such temporaries twice.
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<WebSocket> sock = std::make_unique<BeastWebSocket<PrefixedStream<Stream>>>(std::move(ws));
    asio::co_spawn(ex, run_websocket(std::move(resp.websocket), std::move(sock)), asio::detached);
    co_return false;
  }

  Stream stream_;
  tcp::endpoint peer_;
  std::string peer_ip_;
  const Served& served_;
  const HttpService& svc_;
  HttpListener::Impl& owner_;
  bool tls_;
  asio::steady_timer watchdog_;
  std::shared_ptr<asio::cancellation_signal> cancel_;  // bound to the session's coroutine
  std::shared_ptr<Connection> conn_;
  Phase phase_ = Phase::Idle;
  Clock::time_point due_ = kNoDeadline;
  Clock::time_point armed_at_{};
  bool armed_ = false;
  std::uint64_t arms_ = 0;
  bool expired_ = false;    // a deadline passed; the session reacts
  bool timed_out_ = false;  // the request timeout answered while the inner work ran
  bool upgraded_ = false;
  const Request* current_ = nullptr;  // the request in flight, for the timeout's answer
  unsigned version_ = 11;
  Clock::time_point started_{};
};

// ---------------------------------------------------------------- TLS set-up

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("failed to open file `{}`: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("failed to read from file `{}`: {}", path, std::strerror(errno)));
  return ss.str();
}

int count_private_keys(const std::string& pem) {
  int n = 0;
  for (std::string_view tag : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----"}) {
    for (auto pos = pem.find(tag); pos != std::string::npos; pos = pem.find(tag, pos + 1)) ++n;
  }
  return n;
}

std::shared_ptr<asio::ssl::context> make_tls_context(const TlsFiles& files) {
  try {
    auto cert = read_file(files.cert_path);
    auto key = read_file(files.key_path);
    if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      throw std::runtime_error("no certificate found in the certificate file");
    if (count_private_keys(key) != 1) throw std::runtime_error("private key format not supported");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain(asio::buffer(cert));
    ctx->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
      throw std::runtime_error("private key does not match the certificate");
    // HTTP/1.1 only.
    SSL_CTX_set_alpn_select_cb(
        ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return ctx;
  } catch (const std::exception& e) {
    throw ServerError::internal(
        fmt::format("tls: failed to load cert={} key={}: {}", files.cert_path, files.key_path, e.what()));
  }
}

tcp::endpoint resolve_bind(asio::any_io_executor io, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw ServerError::io(fmt::format("invalid socket address syntax: {}", address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  unsigned long p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (perr != std::errc() || ptr != port.data() + port.size() || p > 65535)
    throw ServerError::io(fmt::format("invalid port in {}", address));
  if (!ec) return {ip, static_cast<unsigned short>(p)};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec) throw ServerError::io(fmt::format("failed to resolve {}: {}", address, ec.message()));
  if (results.empty()) throw ServerError::io("could not resolve to any address");
  return results.begin()->endpoint();
}

}  // namespace

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::~HttpListener() = default;

std::unique_ptr<HttpListener> HttpListener::bind(asio::io_context& io, const std::string& address) {
  return bind(io.get_executor(), address);
}

std::unique_ptr<HttpListener> HttpListener::bind(asio::any_io_executor io, const std::string& address) {
  auto ep = resolve_bind(io, address);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ServerError::io(ec.message());
  return std::unique_ptr<HttpListener>(new HttpListener(std::make_unique<Impl>(io, std::move(acceptor))));
}

std::string HttpListener::local_address() const {
  auto ep = impl_->acceptor.local_endpoint();
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::uint16_t HttpListener::local_port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t HttpListener::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

void HttpListener::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lock(impl->mutex);
    for (auto& c : impl->connections) c->cancel_idle();
  });
}

asio::awaitable<void> HttpListener::serve(HttpService service, std::optional<TlsFiles> tls) {
  auto& impl = *impl_;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  if (tls) tls_ctx = make_tls_context(*tls);
  impl.start_loops(service.io_threads);
  auto svc = std::make_shared<const Served>(std::move(service));
  Clock::time_point last_accept_warning{};

  while (!impl.stopping.load()) {
    auto loop = impl.pick_loop();
    boost::system::error_code ec;
    tcp::socket socket(loop);
    co_await impl.acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (impl.stopping.load() || ec == asio::error::operation_aborted) break;
      // Out of descriptors or memory: retrying at once would spin; a pause lets open
      // connections finish and free theirs.
      if (Clock::now() - last_accept_warning > std::chrono::seconds(1)) {
        log::warn("tandemquill::server", "accept failed", {{"error", ec.message()}});
        last_accept_warning = Clock::now();
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    // The request timeout cancels a handler through its connection's coroutine.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    if (tls_ctx) {
      asio::co_spawn(
          loop,
          [svc, tls_ctx, peer, &impl, cancel, s = std::move(socket)]() mutable -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls_ctx);
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
            boost::system::error_code hec;
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
            if (hec) co_return;
            beast::get_lowest_layer(stream).expires_never();
            auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), peer,
                                                                                           *svc, impl, true, cancel);
            co_await session->run();
          },
          asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    } else {
      auto session =
          std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), peer, *svc, impl, false, cancel);
      asio::co_spawn(loop, [session, svc]() -> asio::awaitable<void> { co_await session->run(); },
                     asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    }
  }

  // Drain: wait for the open HTTP connections; with TLS at most 30 s, then close the rest.
  impl.drained = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(impl.mutex);
    if (impl.connections.empty()) impl.drained.reset();
  }
  if (impl.drained) {
    impl.drained->expires_after(tls_ctx ? std::chrono::seconds(30) : std::chrono::hours(24 * 365));
    boost::system::error_code ec;
    co_await impl.drained->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      std::lock_guard lock(impl.mutex);
      for (auto& c : impl.connections) c->force_close();
    }
  }
  // Keep svc alive until every session that references it is gone.
  while (open_connections() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace tandemquill::server
