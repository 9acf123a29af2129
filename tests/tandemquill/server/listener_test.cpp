/*
 * Starts a real HTTP listener on a free loopback port, with a router of small test handlers, one
 * refusing extension, a CORS policy, a body limit and two timeouts. It then drives the listener
 * with raw request bytes and checks the parsed replies. SetUp binds the listener, spawns its serve
 * coroutine on io_ and runs io_ on four threads. TearDown shuts the listener down, joins those
 * threads and checks that serve completed. Each test goes through get for one request, except
 * where it opens its own sockets to act as a slow or pipelining client.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tandemquill/server/http_client.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/server/listener.hpp"

namespace tandemquill::server {
namespace {

using tandemquill::testing::parse_reply;
using tandemquill::testing::roundtrip;

// Throws a rate-limit error from the request hook for any path that begins with "/admin", so GET
// /admin/x is answered 429 with that error's JSON and never reaches its handler.
struct RefuseAdmin : extension::Extension {
  std::string name() const override { return "Refuser"; }
  boost::asio::awaitable<void> on_request(const extension::RequestContext& ctx) const override {
    if (ctx.path.starts_with("/admin")) throw ServerError::rate_limit_exceeded();
    co_return;
  }
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->add("GET", "/health", [](Request&) -> boost::asio::awaitable<Response> {
      // The body is 15 bytes long, which is why the HEAD test expects "Content-Length: 15" with an
      // empty body.
      auto r = Response::json(200, R"({"status":"ok"})");
      r.headers.set("x-frame-options", "SAMEORIGIN");  // must be overridden
      co_return r;
    });
    // Echoes the body size, so the body-limit test can see that a body of exactly the limit
    // arrived whole.
    router->add("POST", "/docs", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(req.body.size()));
    });
    router->add("GET", "/docs", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "list"); });
    // Dereferences the param without a check, so it relies on every match of this pattern filling
    // doc_id; the value it echoes is the percent-decoded capture.
    router->add("GET", "/docs/:doc_id", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, std::string(*req.param("doc_id")));
    });
    // A literal route that shares a prefix with the capture route above; GET /docs/query answers
    // 405 with "allow: POST" rather than taking the capture route.
    router->add("POST", "/docs/query", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "q"); });
    // Only the version is echoed; the tests expect 400 for a version such as "x1" or a decoded
    // "A", so non-integer versions are refused before this handler runs.
    router->add("GET", "/docs/:doc_id/snapshots/:version", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, std::string(*req.param("version")));
    });
    // Waits 5 s, far past the 300 ms request_timeout, so the tests expect 408 "request timed out"
    // instead of "late".
    router->add("GET", "/slow", [](Request&) -> boost::asio::awaitable<Response> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return Response::text(200, "late");
    });
    router->add("GET", "/admin/x", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "no"); });
    // Sets a value with an embedded CRLF, a content-length that contradicts the 4-byte body and
    // its own request id. The test expects the real length, the client's id and no injected line
    // on the wire; x-fine must pass through untouched.
    router->add("GET", "/odd-headers", [](Request&) -> boost::asio::awaitable<Response> {
      auto r = Response::text(200, "body");
      r.headers.set("x-split", "a\r\nset-cookie: injected=1");
      r.headers.set("content-length", "999");
      r.headers.set("x-request-id", "handler-id");
      r.headers.set("x-fine", "kept");
      co_return r;
    });
    // Gives the 204 case, whose reply must carry no Content-Length.
    router->add("DELETE", "/docs/:doc_id", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(204); });
    // The unreachable co_return makes the lambda a coroutine, so the throw surfaces when the
    // awaitable runs and reaches the error mapping, which answers 404 with a JSON body.
    router->add("GET", "/fail", [](Request&) -> boost::asio::awaitable<Response> {
      throw ServerError::not_found("document");
      co_return Response::empty(200);
    });

    std::vector<std::unique_ptr<extension::Extension>> exts;
    exts.push_back(std::make_unique<RefuseAdmin>());
    HttpService svc;
    svc.router = router;
    svc.cors = middleware::CorsPolicy{false, {"https://app.example"}};
    // Bodies of 1000 bytes pass and 1001 bytes get 413.
    svc.body_limit = 1000;
    svc.extensions = std::make_shared<extension::ExtensionManager>(std::move(exts));
    svc.request_timeout = std::chrono::milliseconds(300);
    // A deadline for the whole request head. A client sending one byte every 50 ms needs about
    // 11.4 s for the 228-byte dribbled head, so it is cut at 1.5 s.
    svc.header_timeout = std::chrono::milliseconds(1500);
    svc.io_threads = 2;  // the server's own event loops, as the real server runs them

    // Port 0 lets the OS choose a free port; local_port reads it back for every client in the
    // tests.
    listener_ = HttpListener::bind(io_, "127.0.0.1:0");
    port_ = listener_->local_port();
    // The completion handler ignores the exception_ptr, so done_ shows only that serve ended,
    // either normally or by throwing.
    boost::asio::co_spawn(io_, listener_->serve(std::move(svc), std::nullopt), [this](std::exception_ptr) { done_ = true; });
    // io_ already has work from co_spawn, so these threads keep running until shutdown lets serve
    // finish.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // serve keeps io_ busy, so the joins below return only once shutdown has ended it.
    listener_->shutdown();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(done_);
  }
  // Sends the raw text to the listener's port through roundtrip and splits the reply into status,
  // head and body; requests usually say "connection: close" so the exchange ends.
  testing::Reply get(const std::string& request) { return parse_reply(roundtrip(port_, request)); }

  boost::asio::io_context io_;
  std::unique_ptr<HttpListener> listener_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  // Atomic because an io_ thread sets it and the test thread reads it in TearDown.
  std::atomic<bool> done_{false};
};

// Every reply gains fixed security headers, and the handler's own x-frame-options is replaced by
// DENY; an x-request-id is generated when the client sends none.
TEST_F(ListenerTest, RoutesAnswerWithSecurityHeadersAndRequestId) {
  auto r = get("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  for (const char* h : {"x-content-type-options: nosniff", "x-frame-options: DENY", "referrer-policy: no-referrer",
                        "x-permitted-cross-domain-policies: none", "x-request-id: "})
    EXPECT_TRUE(r.has_header(h)) << h << "\n" << r.head;

  // A well-formed client id is echoed back unchanged.
  auto own_id = get("GET /health HTTP/1.1\r\nx-request-id: abc-123\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(own_id.has_header("x-request-id: abc-123"));
  // An id containing a space is not echoed; the test does not fix what is sent instead.
  auto bad_id = get("GET /health HTTP/1.1\r\nx-request-id: has space\r\nconnection: close\r\n\r\n");
  EXPECT_FALSE(bad_id.has_header("x-request-id: has space"));
}

TEST_F(ListenerTest, NotFoundMethodNotAllowedHeadAndLiteralsOverCaptures) {
  struct Case {
    std::string request;
    int status;
    std::string body_or_header;
  };
  // Shows that a trailing slash does not match, that a GET route also allows HEAD in the 405 list,
  // and that handler errors, hook refusals and timeouts each become their own status.
  const Case cases[] = {
      {"GET /nope HTTP/1.1\r\nconnection: close\r\n\r\n", 404, ""},
      {"GET /docs/ HTTP/1.1\r\nconnection: close\r\n\r\n", 404, ""},
      {"PUT /docs HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", 405, "allow: GET,HEAD,POST"},
      {"GET /docs/query HTTP/1.1\r\nconnection: close\r\n\r\n", 405, "allow: POST"},
      {"GET /docs/abc HTTP/1.1\r\nconnection: close\r\n\r\n", 200, "abc"},
      {"GET /docs/abc/snapshots/12 HTTP/1.1\r\nconnection: close\r\n\r\n", 200, "12"},
      {"GET /docs/abc/snapshots/x1 HTTP/1.1\r\nconnection: close\r\n\r\n", 400, ""},
      {"GET /fail HTTP/1.1\r\nconnection: close\r\n\r\n", 404, R"({"error":"not found: document"})"},
      {"GET /admin/x HTTP/1.1\r\nconnection: close\r\n\r\n", 429, R"({"error":"rate limit exceeded"})"},
      {"GET /slow HTTP/1.1\r\nconnection: close\r\n\r\n", 408, "request timed out"},
  };
  for (const auto& c : cases) {
    auto r = get(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    // An empty expectation skips the check; otherwise the text may match either the body or one
    // header line.
    if (!c.body_or_header.empty()) {
      EXPECT_TRUE(r.body == c.body_or_header || r.has_header(c.body_or_header)) << c.request << r.head << r.body;
    }
    // The security headers are expected on error replies too, not only on 200s.
    EXPECT_TRUE(r.has_header("x-frame-options: DENY")) << c.request;
  }
  // HEAD on a GET route answers 200 with no body but with the length the GET body would have.
  auto head = get("HEAD /health HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.has_header("Content-Length: 15")) << head.head;
}

// Captures reach handlers percent-decoded; routing is decided on the raw segments, so a
// decoded "/" stays inside its capture and an escaped literal is only a capture value.
TEST_F(ListenerTest, CapturesArePercentDecodedAndBadEscapesRefused) {
  // The message names the capture that failed to decode, so it changes with the route's parameter
  // name.
  const std::string bad = "Invalid URL: `doc_id` is not valid percent-encoded UTF-8";
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // "+" stays literal, "%2F" stays inside doc_id instead of choosing the snapshot route, and bad
  // hex, short escapes, NUL, invalid or overlong UTF-8 and lone surrogates are all refused with
  // 400.
  const Case cases[] = {
      {"/docs/a%20b", 200, "a b"},
      {"/docs/a+b", 200, "a+b"},
      {"/docs/%c3%A9t%C3%A9", 200, "\xC3\xA9t\xC3\xA9"},
      {"/docs/%F0%9F%98%80", 200, "\xF0\x9F\x98\x80"},
      {"/docs/a%2Fsnapshots%2F1", 200, "a/snapshots/1"},  // not the snapshot route
      {"/docs/%2E%2E", 200, ".."},
      {"/docs/%71uery", 200, "query"},  // the literal is matched raw
      {"/docs/abc/snapshots/%31%32", 200, "12"},
      {"/docs/%zz", 400, bad},
      {"/docs/%4", 400, bad},
      {"/docs/ab%", 400, bad},
      {"/docs/%%41", 400, bad},
      {"/docs/a%00b", 400, bad},
      {"/docs/%FF", 400, bad},
      {"/docs/%C3", 400, bad},         // truncated sequence
      {"/docs/%ED%A0%80", 400, bad},   // a surrogate
      {"/docs/%C0%AF", 400, bad},      // overlong "/"
      {"/docs/abc/snapshots/%zz", 400, "Invalid URL: `version` is not valid percent-encoded UTF-8"},
      {"/docs/abc/snapshots/%41", 400, ""},  // decodes, then is no integer
  };
  // Each path goes out in a GET with connection: close; bodies are compared only where the case
  // gives one.
  for (const auto& c : cases) {
    auto r = get("GET " + c.path + " HTTP/1.1\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // The method is checked before the capture is read.
  EXPECT_EQ(get("PUT /docs/%zz HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n").status, 405);
}

// Covers origin matching, a preflight that bypasses the extension hooks, and both sides of the
// 1000-byte body limit.
TEST_F(ListenerTest, CorsAndBodyLimit) {
  auto allowed = get("GET /docs HTTP/1.1\r\norigin: https://app.example\r\nconnection: close\r\n\r\n");
  EXPECT_TRUE(allowed.has_header("access-control-allow-origin: https://app.example"));
  // A non-matching origin is still served normally; it only lacks the CORS header.
  auto other = get("GET /docs HTTP/1.1\r\norigin: https://App.example\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.has_header("access-control-allow-origin"));
  // RefuseAdmin would answer 429 for this path, so the 200 shows that OPTIONS preflights are
  // answered before the hooks run.
  auto pre = get("OPTIONS /admin/x HTTP/1.1\r\norigin: https://app.example\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(pre.status, 200) << "preflights never reach the hooks";
  EXPECT_TRUE(pre.has_header("access-control-allow-methods: GET,POST,DELETE,PATCH,OPTIONS"));

  // Exactly the limit is accepted and the handler reports all 1000 bytes.
  auto fits = get("POST /docs HTTP/1.1\r\ncontent-length: 1000\r\nconnection: close\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "1000");
  // One byte over is refused with 413.
  auto over = get("POST /docs HTTP/1.1\r\ncontent-length: 1001\r\nconnection: close\r\n\r\n" + std::string(1001, 'x'));
  EXPECT_EQ(over.status, 413);
}

// Three pipelined requests go out in one write. The first two carry no connection header and so
// keep the HTTP/1.1 connection open; the last closes it so roundtrip can finish.
TEST_F(ListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto raw = roundtrip(port_,
                       "GET /docs HTTP/1.1\r\n\r\nGET /docs/a HTTP/1.1\r\n\r\nGET /docs/b HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_NE(raw.find("list"), std::string::npos);
  // A body of "a" or "b" directly after a blank line shows that the capture handler answered each
  // pipelined request.
  EXPECT_NE(raw.find("\r\n\r\na"), std::string::npos);
  EXPECT_NE(raw.find("\r\n\r\nb"), std::string::npos);
}

TEST_F(ListenerTest, GarbageAndSlowClientsDoNotBlockOthers) {
  // A start line the parser cannot read gets 400, not a dropped connection.
  auto garbage = get("\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  // A 70000-byte header value exceeds the head size limit and gets 431.
  auto huge = get("GET /docs HTTP/1.1\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.status, 431);

  // A client that dribbles its head never gets a thread; others are served meanwhile, and
  // the slow one is cut off after the header timeout.
  int slow = tandemquill::testing::connect_to(port_);
  // Sends only part of a request line and then nothing more.
  tandemquill::testing::send_all(slow, "GET /he");
  auto fast = get("GET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(fast.status, 200);
  // Read until the server closes; an empty result means the cut-off connection got no reply at
  // all.
  auto rest = tandemquill::testing::read_all(slow);  // closed by the server
  EXPECT_TRUE(rest.empty());
  ::close(slow);
}

// Checks that listener-set headers override the handler's, that header values with line breaks
// never reach the wire, that 204 has no length, and that HTTP/1.0 replies keep 1.0.
TEST_F(ListenerTest, LayerHeadersWinAndLineBreaksNeverReachTheWire) {
  auto r = get("GET /odd-headers HTTP/1.1\r\nx-request-id: from-client\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  // The listener computes the length from the real body; the handler's 999 must not appear
  // anywhere.
  EXPECT_TRUE(r.has_header("Content-Length: 4")) << r.head;
  EXPECT_FALSE(r.has_header("999"));
  // The client's request id beats the one the handler set.
  EXPECT_TRUE(r.has_header("x-request-id: from-client"));
  EXPECT_FALSE(r.has_header("handler-id"));
  // The test checks only that the injected text is absent, whatever became of the x-split header
  // itself.
  EXPECT_FALSE(r.has_header("injected")) << r.head;
  EXPECT_TRUE(r.has_header("x-fine: kept"));

  auto none = get("DELETE /docs/abc HTTP/1.1\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(none.status, 204);
  // A 204 reply goes out without Content-Length but still carries the request id.
  EXPECT_FALSE(none.has_header("Content-Length")) << none.head;
  EXPECT_TRUE(none.has_header("x-request-id: "));

  // HTTP/1.0 closes unless asked to keep the connection.
  auto old = get("GET /docs HTTP/1.0\r\n\r\n");
  // No connection header is needed here, because an HTTP/1.0 exchange closes by default and lets
  // get finish.
  EXPECT_EQ(old.head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(old.body, "list");
}

// Each malformed request gets its own 400 or 431 with the security headers, and a normal request
// afterwards proves the server still serves.
TEST_F(ListenerTest, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  // Cases: a non-numeric length, two conflicting lengths, an unknown HTTP version, a header line
  // without a colon, a start line without a target, an oversize target that gets 431, and a bad
  // chunk size.
  const std::pair<std::string, int> cases[] = {
      {"GET /docs HTTP/1.1\r\ncontent-length: abc\r\n\r\n", 400},
      {"POST /docs HTTP/1.1\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabcd", 400},
      {"GET /docs HTTP/9.9\r\n\r\n", 400},
      {"GET /docs HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"POST /docs HTTP/1.1\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\nzz\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    auto r = get(request);
    EXPECT_EQ(r.status, status) << request.substr(0, 60);
    if (status) {
      EXPECT_TRUE(r.has_header("x-frame-options: DENY")) << request.substr(0, 60);
    }
  }
  EXPECT_EQ(get("GET /health HTTP/1.1\r\nconnection: close\r\n\r\n").status, 200);
}

// Twenty dribbling clients each send one byte every 50 ms while the test thread makes ten normal
// requests, which must all succeed.
TEST_F(ListenerTest, SlowHeadsAreCutAtTheHeaderTimeoutWhileOthersAreServed) {
  // Twenty clients dribble a request head a byte at a time. Each keeps sending, so only a
  // deadline for the whole head (not an idle timer) gets rid of them.
  std::atomic<bool> stop{false};
  // Counts the clients whose sending stopped within 8 s. Since 228 bytes at 50 ms each take about
  // 11.4 s, stopping early means the server closed the connection.
  std::atomic<int> cut{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i)
    slow.emplace_back([&, i] {
      int fd = tandemquill::testing::connect_to(port_);
      // Odd-numbered clients first complete a request and read its reply, so the deadline must
      // also apply to a later head on a kept-alive connection.
      if (i % 2) {  // half of them after a first request on the same connection
        tandemquill::testing::send_all(fd, "GET /docs HTTP/1.1\r\n\r\n");
        char buf[512];
        (void)::recv(fd, buf, sizeof buf, 0);
      }
      const std::string head = "GET /docs HTTP/1.1\r\nx-long: " + std::string(200, 'a');
      auto start = std::chrono::steady_clock::now();
      for (char c : head) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
        // SIGPIPE; that error ends the loop.
        if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) ++cut;
      ::close(fd);
    });
  // These ten requests run while the slow clients are still dribbling.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("GET /health HTTP/1.1\r\nconnection: close\r\n\r\n").status, 200);
  for (auto& t : slow) t.join();
  stop = true;
  // Every one of the twenty clients must have been cut off early.
  EXPECT_EQ(cut.load(), 20) << "the 1.5 s header timeout must end every dribbling head well before it is complete";
}

// Installs a metrics recorder, then sends requests that match a route but are refused, one that
// succeeds, and unmatched, 405 and OPTIONS requests.
TEST_F(ListenerTest, MatchedRoutesAreCountedWithTheirRefusalsOthersAreNot) {
  auto handle = metrics::install_metrics_recorder();
  EXPECT_EQ(get("POST /docs HTTP/1.1\r\ncontent-length: 1001\r\nconnection: close\r\n\r\n" + std::string(1001, 'x')).status, 413);
  EXPECT_EQ(get("GET /docs/abc/snapshots/x1 HTTP/1.1\r\nconnection: close\r\n\r\n").status, 400);
  // The test expects this request under the route label "/docs/:id", while the refused snapshot
  // request appears with its raw path.
  EXPECT_EQ(get("GET /docs/0123456789abcdef HTTP/1.1\r\nconnection: close\r\n\r\n").status, 200);
  EXPECT_EQ(get("GET /never-routed HTTP/1.1\r\nconnection: close\r\n\r\n").status, 404);
  EXPECT_EQ(get("PUT /docs HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n").status, 405);
  EXPECT_EQ(get("OPTIONS /docs HTTP/1.1\r\nconnection: close\r\n\r\n").status, 200);
  // Each expected series ends with a space before its value, so the label set must match exactly,
  // with no further labels.
  const auto text = handle->render();
  for (const char* series : {R"(quil_http_requests_total{method="POST",route="/docs",status="413"} )",
                             R"(quil_http_requests_total{method="GET",route="/docs/abc/snapshots/x1",status="400"} )",
                             R"(quil_http_requests_total{method="GET",route="/docs/:id",status="200"} )",
                             R"(quil_http_request_duration_seconds_count{method="POST",route="/docs"} )"})
    EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
  // Unmatched paths, 405 answers and preflights must leave no series at all.
  for (const char* absent : {"/never-routed", R"(method="PUT")", R"(method="OPTIONS")"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace tandemquill::server
