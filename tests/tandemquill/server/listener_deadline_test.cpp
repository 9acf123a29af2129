// Deadlines of a connection over real sockets: slow request bodies (also on the routes
// without the request timeout), the request timeout's 408 while a handler is still busy, and
// upgraded sockets outliving every HTTP deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tandemquill/server/http_client.hpp"
#include "tandemquill/server/listener.hpp"
#include "tandemquill/server/ws_client.hpp"

namespace tandemquill::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tandemquill::testing::connect_to;
using tandemquill::testing::parse_reply;
using tandemquill::testing::read_all;
using tandemquill::testing::roundtrip;
using tandemquill::testing::send_all;
using SteadyClock = std::chrono::steady_clock;

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    auto size = [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, std::to_string(req.body.size())); };
    router->add("POST", "/docs/:doc_id/uploads", size);  // no request timeout
    router->add("POST", "/docs", size);
    router->add("GET", "/health", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
    router->add("GET", "/stuck", [this](Request&) -> asio::awaitable<Response> {
      // A wait that ignores cancellation, like a job on a blocking pool, then an ordinary one.
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      stuck_woke_ = true;
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
      stuck_finished_ = true;
      co_return Response::text(200, "late");
    });
    router->add("GET", "/ws", [](Request&) -> asio::awaitable<Response> {
      auto r = Response::empty(101);
      r.websocket = [](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
        while (auto m = co_await ws->read())
          if (!co_await ws->write(m->data, m->binary)) break;
      };
      co_return r;
    });

    HttpService svc;
    svc.router = router;
    svc.cors = middleware::CorsPolicy{false, {"https://app.example"}};
    svc.body_limit = 4 << 20;
    svc.request_timeout = 300ms;
    svc.header_timeout = 1500ms;
    svc.body_idle_timeout = 300ms;
    svc.body_min_rate = 64 * 1024;
    svc.io_threads = 2;
    listener_ = HttpListener::bind(io_, "127.0.0.1:0");
    port_ = listener_->local_port();
    asio::co_spawn(io_, listener_->serve(std::move(svc), std::nullopt), [this](std::exception_ptr) { done_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    listener_->shutdown();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(done_);
  }

  asio::io_context io_;
  std::unique_ptr<HttpListener> listener_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stuck_woke_{false}, stuck_finished_{false};
};

struct BodyOutcome {
  testing::Reply reply;
  SteadyClock::duration took;
};

// Sends a head announcing `total` body bytes, then the body as `chunks` of `chunk` bytes
// with `gap` between them, while reading the answer; stops sending once the server answers.
BodyOutcome send_body(std::uint16_t port, const std::string& path, std::size_t total, std::size_t chunk,
                      std::size_t chunks, std::chrono::milliseconds gap) {
  int fd = connect_to(port);
  auto start = SteadyClock::now();
  send_all(fd, "POST " + path + " HTTP/1.1\r\ncontent-length: " + std::to_string(total) +
                   "\r\nconnection: close\r\n\r\n");
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    for (std::size_t i = 0; i < chunks && !answered; ++i) {
      send_all(fd, std::string(chunk, 'b'));
      if (i + 1 < chunks) std::this_thread::sleep_for(gap);
    }
  });
  auto raw = read_all(fd);
  auto took = SteadyClock::now() - start;
  answered = true;
  sender.join();
  ::close(fd);
  return {parse_reply(raw), took};
}

TEST_F(DeadlineTest, SlowBodiesAreCutWhileOthersAreServedAndSteadyUploadsPass) {
  struct Case {
    const char* what;
    std::string path;
    std::size_t total, chunk, chunks;
    std::chrono::milliseconds gap;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // One byte every 50 ms never leaves a 300 ms gap, so only the rate rule ends it.
      {"trickle on an upload route", "/docs/d1/uploads", 1000, 1, 1000, 50ms, 408, "request timed out"},
      {"trickle on a timed route", "/docs", 1000, 1, 1000, 50ms, 408, "request timed out"},
      // 1 MiB at once earns 16 s of rate credit; the 300 ms gap rule ends it long before.
      {"burst then silence", "/docs/d1/uploads", 2 << 20, 1 << 20, 1, 0ms, 408, "request timed out"},
      // 1 MiB in 16 KiB pieces every 20 ms: far longer than the gap timeout in total.
      {"steady upload", "/docs/d1/uploads", 1 << 20, 16 << 10, 64, 20ms, 200, "1048576"},
  };
  for (const auto& c : cases) {
    // Eight slow clients of this kind at once; the server keeps answering others meanwhile.
    std::vector<std::thread> clients;
    std::vector<BodyOutcome> out(8);
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&, i] { out[i] = send_body(port_, c.path, c.total, c.chunk, c.chunks, c.gap); });
    for (int i = 0; i < 5; ++i) {
      auto fast = parse_reply(roundtrip(port_, "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n"));
      EXPECT_EQ(fast.status, 200) << c.what;
    }
    for (auto& t : clients) t.join();
    for (const auto& o : out) {
      EXPECT_EQ(o.reply.status, c.status) << c.what << "\n" << o.reply.head;
      EXPECT_EQ(o.reply.body, c.body) << c.what;
      if (c.status == 408) {
        EXPECT_LT(o.took, 8s) << c.what << ": the body would have taken far longer to arrive";
        EXPECT_TRUE(o.reply.has_header("x-request-id: ")) << c.what;
      }
    }
  }
}

TEST_F(DeadlineTest, RequestTimeoutAnswersWhileTheHandlerIsStillBusy) {
  auto r = parse_reply(roundtrip(port_, "GET /stuck HTTP/1.1\r\nx-request-id: slow-1\r\norigin: https://app.example\r\n\r\n"));
  // Read to the end: the 408 closes the connection even though the client asked to keep it.
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "request timed out");
  EXPECT_FALSE(stuck_woke_) << "the answer must not wait for the handler";
  EXPECT_TRUE(r.has_header("x-request-id: slow-1"));
  EXPECT_TRUE(r.has_header("x-frame-options: DENY"));
  EXPECT_FALSE(r.has_header("access-control-allow-origin")) << "the timeout's answer does not pass CORS";

  for (int i = 0; i < 100 && !stuck_woke_; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(stuck_woke_);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stuck_finished_) << "the cancelled handler stops at its next wait";
  EXPECT_EQ(parse_reply(roundtrip(port_, "GET /health HTTP/1.1\r\nconnection: close\r\n\r\n")).status, 200);
}

TEST_F(DeadlineTest, UpgradedSocketsOutliveTheHttpDeadlines) {
  tqtest::WsClient ws;
  ASSERT_EQ(ws.connect(port_, "/ws").first, 101);
  // Past the request, header and body deadlines of the connection it came from.
  std::this_thread::sleep_for(1800ms);
  ASSERT_TRUE(ws.send("still here"));
  auto echo = ws.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "still here");
}

}  // namespace
}  // namespace tandemquill::server
