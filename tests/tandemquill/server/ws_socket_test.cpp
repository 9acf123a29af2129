// The collaboration and signaling sockets behind the real listener and Beast: message size
// limits, a client that never reads, and the per-address cap, as a client on TCP sees them.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/server/listener.hpp"
#include "tandemquill/signaling.hpp"
#include "ws_client.hpp"
#include "ws_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace server = tandemquill::server;
namespace sig = tandemquill::signaling;
namespace sync = tandemquill::sync;
using asio::ip::tcp;
using sync::Bytes;

using Client = tqtest::WsClient;

// First builds a frame with a token of size - 64, then grows the token by the shortfall. Example
// with size 2097152 and o bytes of framing: base = o + 2097088, the new token has 2097088 + 64 - o
// bytes, so the frame is exactly 2097152, as long as the token's length prefix keeps its width.
Bytes auth_frame_of_size(const std::string& doc, std::size_t size) {
  auto base = tqtest::auth_frame(doc, std::string(size - 64, 't')).size();
  return tqtest::auth_frame(doc, std::string(size - 64 + (size - base), 't'));
}

// A real HttpListener on an ephemeral loopback port, with `io` running on a background thread
// while tests drive blocking clients from the test thread; `ips` is shared by both socket kinds
// and read from the test thread to watch slots.
class WsSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tqtest::AuthWorld world;
  std::shared_ptr<tqtest::MemoryDocuments> docs = std::make_shared<tqtest::MemoryDocuments>(io);
  std::shared_ptr<tqtest::MemoryAccounts> accounts = std::make_shared<tqtest::MemoryAccounts>();
  std::shared_ptr<tandemquill::config::Config> cfg = std::make_shared<tandemquill::config::Config>();
  std::shared_ptr<sync::SyncServices> services = std::make_shared<sync::SyncServices>();
  std::shared_ptr<server::WsIpConnections> ips = std::make_shared<server::WsIpConnections>();
  server::WsContext ctx;
  sig::UpgradeContext sctx;
  std::unique_ptr<server::HttpListener> listener;
  std::uint16_t port = 0;
  std::thread thread;
  const std::string doc = "0190f0e0-0000-7000-8000-0000000000aa";

  void SetUp() override {
    tqtest::fill_services(*services, world, docs, accounts, cfg);
    cfg->server.max_ws_connections_per_ip = 3;
    ctx.services = services;
    ctx.ip_connections = ips;
    // A client whose socket stops draining is dropped after this write timeout.
    ctx.timings.write_timeout = std::chrono::milliseconds(400);
    // The signaling context shares `ips` and reads the same `cfg`, which is why its sockets count
    // toward the /ws cap.
    sctx = sig::UpgradeContext{std::make_shared<sig::SignalingHub>(6), ips,
                               [this] { return std::shared_ptr<const tandemquill::config::Config>(cfg); },
                               &world.auth, {}};
    world.access.authenticated = tandemquill::config::AuthenticatedLevel::none;
    for (auto u : {"alice", "bob", "carol", "vera"}) {
      accounts->users[u] = false;
      world.store->users[u];
      world.grants->grants[{doc, u}] = "editor";
    }
    // vera stays able to open signaling sockets but as an observer, whose offers the signaling
    // tests expect to be refused.
    world.grants->grants[{doc, "vera"}] = "observer";
    docs->add(doc);

    auto router = std::make_shared<server::Router>();
    router->add("GET", "/ws", [this](server::Request& r) { return server::ws_upgrade_handler(ctx, r); });
    router->add("GET", "/ws/:doc_id/signaling", [this](server::Request& r) { return sig::signaling_upgrade(sctx, r); });
    server::HttpService svc;
    svc.router = router;
    // Port 0 lets the system choose; the bound port is read back for the clients.
    listener = server::HttpListener::bind(io, "127.0.0.1:0");
    port = listener->local_port();
    asio::co_spawn(io, listener->serve(std::move(svc), std::nullopt), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Clients go first, so their sockets close and the server sees the connections end.
    clients.clear();
    listener->shutdown();
    // Idle forwarders wait on their document's channel; closing it lets them end.
    asio::post(io, [this] {
      for (auto& [_, d] : docs->docs) d->close_channel();
    });
    // A safety stop: if connections have not all ended within 10 seconds, `io` is stopped so join
    // cannot hang.
    asio::steady_timer guard(io, std::chrono::seconds(10));
    guard.async_wait([this](boost::system::error_code ec) {
      // A cancelled guard gets an error code and leaves `io` running, so run returns on its own
      // once the remaining work drains.
      if (!ec) io.stop();
    });
    asio::post(io, [&guard, this] {
      // Once everything else has ended, the guard is the only work left.
      wait_idle(guard);
    });
    thread.join();
  }
  void wait_idle(asio::steady_timer& guard) {
    // Polls every 20 ms until no address holds a connection, then waits 50 ms more before
    // cancelling the guard; each timer keeps itself alive by capturing its own shared pointer.
    if (ips->size() == 0) {
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      t->async_wait([&guard, t](boost::system::error_code) { guard.cancel(); });
      return;
    }
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(20));
    t->async_wait([this, &guard, t](boost::system::error_code) { wait_idle(guard); });
  }

  // Clients live in `clients` until TearDown; the reference stays valid as the vector grows
  // because each client is heap-allocated.
  Client& client() { return *clients.emplace_back(std::make_unique<Client>()); }
  // A /ws client authenticated on the document, its greeting (two Authenticated, SyncStep1) read.
  Client& editor(const std::string& user, int rcvbuf = 0) {
    auto& c = client();
    // A nonzero rcvbuf is passed on to shrink this client's receive window.
    EXPECT_EQ(c.connect(port, "/ws", rcvbuf).first, 101);
    c.send(tqtest::auth_frame(doc, world.token(user)));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.read());
    return c;
  }
  std::vector<std::unique_ptr<Client>> clients;
};

// A client frame as it goes on the wire: masked, binary unless told.
std::string masked_frame(const Bytes& payload, std::uint8_t opcode = 2) {
  // The first byte always sets FIN, so each call yields one complete, unfragmented message.
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const auto n = payload.size();
  // Lengths up to 125 fit the second byte, up to 65535 take a 16-bit extension, larger ones a
  // 64-bit extension. Example: a 200-byte payload gives 0xFE, then 0x00 0xC8.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  // Each payload byte is XORed with the key byte at its position modulo 4, as clients must mask.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// A client that writes its upgrade request and its first frames in one write, without
// waiting for the 101, and reads the server's frames by hand.
class RawClient {
 public:
  // Blocking socket on its own io_context; the 5-second receive timeout makes a read fail instead
  // of hanging when the server sends nothing.
  explicit RawClient(std::uint16_t port) {
    s_.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{5, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void write(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  static std::string upgrade_request() {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // The status line of the response head.
  std::string status() {
    // The head is cut off at its blank line, so any frame bytes that arrived with it stay in `in_`
    // for frame().
    auto end = fill_until("\r\n\r\n");
    if (end == std::string::npos) return {};
    auto line = in_.substr(0, in_.find("\r\n"));
    in_.erase(0, end + 4);
    return line;
  }
  // The next server frame: opcode and payload; none when the connection ended.
  std::optional<std::pair<int, std::string>> frame() {
    // Server frames carry no mask, so only the length needs decoding; FIN is not checked and the
    // opcode is the low nibble.
    if (!fill(2)) return std::nullopt;
    int opcode = in_[0] & 0x0f;
    std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, at = 2;
    if (len >= 126) {
      // 126 announces a 2-byte and 127 an 8-byte big-endian length.
      const std::size_t bytes = len == 126 ? 2 : 8;
      if (!fill(2 + bytes)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      at += bytes;
    }
    if (!fill(at + len)) return std::nullopt;
    std::pair<int, std::string> f{opcode, in_.substr(at, len)};
    in_.erase(0, at + len);
    return f;
  }

 private:
  bool fill(std::size_t n) {
    while (in_.size() < n)
      if (!read_more()) return false;
    return true;
  }
  std::size_t fill_until(const std::string& needle) {
    for (;;) {
      if (auto at = in_.find(needle); at != std::string::npos) return at;
      if (!read_more()) return std::string::npos;
    }
  }
  // Returns false on end of stream, any error or the receive timeout; callers then report no
  // result.
  bool read_more() {
    char buf[4096];
    boost::system::error_code ec;
    auto n = s_.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    in_.append(buf, n);
    return true;
  }
  asio::io_context io_;
  tcp::socket s_{io_};
  std::string in_;
};

TEST_F(WsSocketTest, FramesSentBeforeTheUpgradeAnswerAreReadAndLimited) {
  const auto auth = masked_frame(tqtest::auth_frame(doc, world.token("alice")));
  // 0x82 is FIN plus binary, 0xff a masked frame with a 64-bit length; only 64 payload bytes
  // follow, far fewer than announced.
  const auto oversized = [] {  // announces 1 MiB + 1: refused from its header
    std::string f = "\x82\xff";
    for (int i = 7; i >= 0; --i) f += static_cast<char>(((server::kWsMaxFrame + 1) >> (8 * i)) & 0xff);
    return f + "\x11\x22\x33\x44" + std::string(64, 'p');
  }();
  struct Case {
    const char* name;
    std::string with_request, later;
    bool authenticated;  // else closed with 1009
  } cases[] = {
      {"whole frame with the request", auth, "", true},
      {"frame split across the request's write", auth.substr(0, 9), auth.substr(9), true},
      {"oversized frame with the request", oversized, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(port);
    c.write(RawClient::upgrade_request() + tc.with_request);
    ASSERT_EQ(c.status(), "HTTP/1.1 101 Switching Protocols");
    if (!tc.later.empty()) c.write(tc.later);
    auto f = c.frame();
    ASSERT_TRUE(f);
    if (tc.authenticated) {
      // A binary frame mentioning the editor role shows the authentication sent with the request
      // was read and handled.
      EXPECT_EQ(f->first, 2);
      EXPECT_NE(f->second.find("editor"), std::string::npos);
    } else {
      EXPECT_EQ(f->first, 8);
      ASSERT_GE(f->second.size(), 2u);
      // The close payload begins with the close code, big-endian in two bytes.
      EXPECT_EQ((static_cast<unsigned char>(f->second[0]) << 8) | static_cast<unsigned char>(f->second[1]),
                static_cast<int>(websocket::close_code::too_big));
    }
  }
}

TEST_F(WsSocketTest, CollaborationMessagesUpToTwoMebibytesPassAndLargerOnesCloseWithTooBig) {
  auto& at = client();
  ASSERT_EQ(at.connect(port, "/ws").first, 101);
  auto frame = auth_frame_of_size(doc, server::kWsMaxMessage);
  // 2097152 bytes is exactly 2 MiB, the largest message accepted.
  ASSERT_EQ(frame.size(), 2097152u);
  ASSERT_TRUE(at.send(frame));
  // The token is only 't' characters, so the expected answer is an invalid token; getting it
  // proves the 2 MiB message was read whole.
  EXPECT_TRUE(at.read_until("invalid token"));  // read whole and handled

  auto& over = client();
  ASSERT_EQ(over.connect(port, "/ws").first, 101);
  // The send result is not checked because the server may close while the message is still being
  // written.
  over.send(auth_frame_of_size(doc, server::kWsMaxMessage + 1));
  EXPECT_FALSE(over.read());
  EXPECT_EQ(over.close_code(), static_cast<int>(websocket::close_code::too_big));
}

TEST_F(WsSocketTest, OneFrameMayCarryAtMostOneMebibyteWhateverTheMessageSize) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Pass {
    std::size_t message;
    std::vector<std::size_t> frames;
  } passes[] = {{MiB, {MiB}}, {MiB + MiB / 2, {3 * MiB / 4, 3 * MiB / 4}}, {2 * MiB, {MiB, 0, MiB}}};
  for (const auto& c : passes) {
    // The frame count, 1, 2 or 3, tells the passes apart in failure output.
    SCOPED_TRACE(c.frames.size());
    auto& ws = client();
    ASSERT_EQ(ws.connect(port, "/ws").first, 101);
    ASSERT_TRUE(ws.send_frames(tqtest::text(auth_frame_of_size(doc, c.message)), c.frames));
    EXPECT_TRUE(ws.read_until("invalid token"));  // read whole and handled
  }

  // Refused by the header alone, before the payload is read: the whole frame never has to arrive.
  auto refused = [&](Client& ws) {
    EXPECT_FALSE(ws.read());
    EXPECT_EQ(ws.close_code(), static_cast<int>(websocket::close_code::too_big));
  };
  auto& single = client();
  ASSERT_EQ(single.connect(port, "/ws").first, 101);
  // Announces MiB + 1 bytes but sends only 16, so a close can only come from the header.
  ASSERT_TRUE(single.send_frame_head(2, MiB + 1));
  refused(single);
  auto& later = client();  // a later fragment over the limit, the message still under its own
  ASSERT_EQ(later.connect(port, "/ws").first, 101);
  // A quarter-mebibyte first fragment without FIN; the continuation then announces MiB + 1, so the
  // message total stays under 2 MiB while the frame exceeds 1 MiB.
  ASSERT_TRUE(later.send_frames(std::string(MiB / 4, 'x'), {MiB / 4}, true, false));
  ASSERT_TRUE(later.send_frame_head(0, MiB + 1));
  refused(later);
  // The signaling socket's frames stop at a quarter of a mebibyte.
  auto& s = client();
  ASSERT_EQ(s.connect(port, "/ws/" + doc + "/signaling?token=" + world.token("vera")).first, 101);
  ASSERT_TRUE(s.read_until("welcome"));
  // A text frame announcing 256 KiB + 1; other signaling traffic may arrive first, so reading
  // continues until the connection ends.
  ASSERT_TRUE(s.send_frame_head(1, 262145));
  while (s.read()) {
  }
  EXPECT_EQ(s.close_code(), static_cast<int>(websocket::close_code::too_big));
}

TEST_F(WsSocketTest, SignalingMessagesUpToHalfAMebibytePassAndLargerOnesCloseWithTooBig) {
  // The result is exactly n bytes: the JSON head, n - head - 1 spaces, then the closing brace.
  auto offer_of_size = [](std::size_t n) {
    std::string m = R"({"type":"offer","to":"abcdefgh","sdp":"x")";
    m.append(n - m.size() - 1, ' ');
    return m + "}";
  };
  auto target = "/ws/" + doc + "/signaling?token=" + world.token("vera");
  auto& at = client();
  ASSERT_EQ(at.connect(port, target).first, 101);
  // send leaves Beast's automatic fragmentation on, so this 512 KiB message travels in frames
  // below the signaling frame limit.
  ASSERT_TRUE(at.send(offer_of_size(524288), false));
  // vera is an observer, so this refusal shows the full message was parsed.
  EXPECT_TRUE(at.read_until("Observers cannot send offers"));  // read whole and handled

  auto& over = client();
  ASSERT_EQ(over.connect(port, target).first, 101);
  over.send(offer_of_size(524289), false);
  while (over.read()) {
  }
  EXPECT_EQ(over.close_code(), static_cast<int>(websocket::close_code::too_big));
}

TEST_F(WsSocketTest, AClientThatNeverReadsStallsNobodyAndGivesItsSlotBack) {
  auto& writer = editor("alice");
  auto& reader = editor("carol");
  // bob's small receive window fills fast since he never reads; this third socket reaches the cap.
  editor("bob", 4096);  // never reads again
  ASSERT_EQ(ips->count("127.0.0.1"), 3u);

  // Far more than the stalled client's socket buffers hold. Awareness comes back to its
  // sender too, so the writer takes its echo before sending the next one.
  constexpr int kFrames = 150;
  // Each awareness message has the full awareness cap as payload, so the reader and writer
  // recognise relayed copies by size alone.
  auto awareness = tqtest::text(sync::encode_message(doc, 1, Bytes(sync::kAwarenessCap, 7)));
  int relayed = 0;
  std::thread read([&] {
    while (relayed < kFrames) {
      auto m = reader.read();
      if (!m) break;
      if (m->size() == awareness.size()) ++relayed;
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    std::optional<std::string> echo;
    if (writer.send(awareness))
      while ((echo = writer.read()) && echo->size() != awareness.size()) {
      }
    // Dropping the reader makes its thread's read fail, so the join below cannot wait on messages
    // that will never come.
    if (!echo) {
      ADD_FAILURE() << "the writer lost its connection at frame " << i;
      reader.drop();
      break;
    }
  }
  read.join();
  EXPECT_EQ(relayed, kFrames);

  // The stalled client is dropped by the write timeout and its slot freed for a newcomer.
  for (int i = 0; i < 200 && ips->count("127.0.0.1") == 3u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ips->count("127.0.0.1"), 2u);
  EXPECT_EQ(client().connect(port, "/ws").first, 101);
}

TEST_F(WsSocketTest, ThePerAddressCapCountsBothSocketsAndAnswers429) {
  editor("alice");
  auto& s = client();
  ASSERT_EQ(s.connect(port, "/ws/" + doc + "/signaling?token=" + world.token("bob")).first, 101);
  ASSERT_TRUE(s.read_until("welcome"));
  // Together with alice's /ws and bob's signaling socket this third connection fills the cap of 3.
  ASSERT_EQ(client().connect(port, "/ws").first, 101);

  auto refused = client().connect(port, "/ws");
  EXPECT_EQ(refused.first, 429);
  // The refusal comes as an HTTP 429 with this body, before any upgrade.
  EXPECT_EQ(refused.second, "ws connection cap exceeded for IP");
  auto refused_signaling = client().connect(port, "/ws/" + doc + "/signaling?token=" + world.token("carol"));
  EXPECT_EQ(refused_signaling.first, 429);

  // Freeing one signaling slot must let a new /ws connection in, so both socket kinds release the
  // same count.
  s.drop();
  for (int i = 0; i < 200 && ips->count("127.0.0.1") == 3u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client().connect(port, "/ws").first, 101);
}

}  // namespace
