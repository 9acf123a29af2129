/*
 * Drives the WebSocket sync connection loop end to end against in-memory fakes. Each test opens
 * FakeClient sockets and runs server::sync_connection_loop as a coroutine on one io_context. It
 * pushes encoded frames in and decodes what the server sent back with parse. Before each test the
 * fixture seeds three accounts and two documents with grants; settle drains ready handlers after
 * each send, and TearDown hangs up every socket and waits for each loop's completion handler.
 * Tests cover the handshake, routing by name and spelling, permission and size checks, extension
 * hooks, end-to-end logs, back-pressure, keepalive and revocation.
 */
#include "tandemquill/server/ws.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "tandemquill/config.hpp"
#include "tandemquill/log_capture.hpp"
#include "ws_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = tandemquill::sync;
namespace server = tandemquill::server;
using sync::Bytes;
using tqtest::FakeClient;
using tqtest::FakeWebSocket;

// One frame the server sent, taken apart.
struct Got {
  // Name of the document exactly as it appeared on the wire, so a client's own spelling is kept;
  // empty if the name could not be read.
  std::string doc;
  // Stays -1 when the name is unreadable or nothing follows it; otherwise it is the first byte
  // after the name.
  int kind = -1;
  std::uint64_t sub = 0;  // auth type or sync type or status
  std::string text;       // reason, scope, stateless payload
  Bytes payload;          // sync payload
};

// Reads the var-string name, then one kind byte, then decodes the rest by kind: 2 gives a var-uint
// and a string, 0 a var-uint and var-bytes, 8 only a var-uint, 5 and 7 only a string. Any other
// kind keeps just doc and kind. A truncated name returns a default Got with kind -1, which of_kind
// never matches for real kinds.
Got parse(const std::string& raw) {
  Got g;
  auto bytes = sync::as_bytes(raw);
  auto named = sync::read_var_string(bytes);
  if (!named) return g;
  g.doc = named->first;
  auto rest = named->second;
  if (rest.empty()) return g;
  g.kind = rest[0];
  // The decoder starts after the kind byte, so for a sync frame the first var-uint read is the
  // sync type, not the kind.
  crdt::lib0::Decoder dec(rest.subspan(1));
  if (g.kind == 2) {
    g.sub = dec.read_var_uint();
    g.text = dec.read_var_string();
  } else if (g.kind == 0) {
    g.sub = dec.read_var_uint();
    g.payload = dec.read_var_bytes();
  } else if (g.kind == 8) {
    g.sub = dec.read_var_uint();
  } else if (g.kind == 5 || g.kind == 7) {
    g.text = dec.read_var_string();
  }
  return g;
}

// Member order matters: io is declared first so it exists before docs, which takes it, and is
// destroyed last, after conns and the fakes that post work to it.
class WsTest : public ::testing::Test {
 protected:
  // got re-parses everything sent so far on each call, so results always reflect the latest state
  // rather than a snapshot.
  struct Conn {
    std::shared_ptr<FakeClient> client;
    // Set only by the co_spawn completion handler in open, whether the loop returned normally or
    // threw.
    bool ended = false;
    std::vector<Got> got() const {
      std::vector<Got> out;
      for (auto& m : client->sent) out.push_back(parse(m.data));
      return out;
    }
    // Keeps the server's send order, so index 0 is the earliest frame of that kind and back() the
    // latest.
    std::vector<Got> of_kind(int kind) const {
      std::vector<Got> out;
      for (auto& g : got())
        if (g.kind == kind) out.push_back(g);
      return out;
    }
    // Bytes go out as one binary frame; tqtest::text turns them into the string FakeClient takes.
    void send(const Bytes& b) { client->send_binary(tqtest::text(b)); }
  };

  asio::io_context io;
  tqtest::AuthWorld world;
  std::shared_ptr<tqtest::MemoryDocuments> docs = std::make_shared<tqtest::MemoryDocuments>(io);
  std::shared_ptr<tqtest::MemoryAccounts> accounts = std::make_shared<tqtest::MemoryAccounts>();
  std::shared_ptr<tandemquill::config::Config> cfg = std::make_shared<tandemquill::config::Config>();
  std::shared_ptr<sync::SyncServices> services = std::make_shared<sync::SyncServices>();
  // SetUp fills in only services and ip_connections; timings keep their defaults unless a test
  // changes them before opening connections.
  server::WsContext ctx;
  // Both names are UUIDs; the routing test shows that names that are not UUIDs are dropped.
  const std::string doc = "0190f0e0-0000-7000-8000-000000000001";
  const std::string doc2 = "0190f0e0-0000-7000-8000-000000000002";
  // Owns every connection so TearDown can hang each up; unique_ptr keeps each Conn at a fixed
  // address as the vector grows, which the raw pointer in open relies on.
  std::vector<std::unique_ptr<Conn>> conns;

  // A known account with the role on `doc`.
  void add_member(const std::string& user, const std::string& role) {
    accounts->users[user] = false;
    world.store->users[user];
    world.grants->grants[{doc, user}] = role;
  }

  void SetUp() override {
    tqtest::fill_services(*services, world, docs, accounts, cfg);
    ctx.services = services;
    ctx.ip_connections = std::make_shared<server::WsIpConnections>();
    // Authenticated level none means only explicit grants admit users: alice edits doc and owns
    // doc2, bob edits doc, vera only views doc.
    world.access.authenticated = tandemquill::config::AuthenticatedLevel::none;
    for (auto u : {"alice", "bob", "vera"}) {
      accounts->users[u] = false;
      world.store->users[u];
    }
    world.grants->grants[{doc, "alice"}] = "editor";
    world.grants->grants[{doc, "bob"}] = "editor";
    world.grants->grants[{doc2, "alice"}] = "owner";
    world.grants->grants[{doc, "vera"}] = "viewer";
    docs->add(doc);
    docs->add(doc2);
  }
  // Hanging up each client lets each loop finish; run_until then runs io until every ended flag is
  // set, and the expectation fails if that does not happen before it gives up.
  void TearDown() override {
    for (auto& c : conns) c->client->hang_up();
    EXPECT_TRUE(tqtest::run_until(io, [&] {
      for (auto& c : conns)
        if (!c->ended) return false;
      return true;
    }));
  }
  // poll runs only handlers that are already ready and returns how many ran. Restarting and
  // polling again until a pass runs none drains chains of work that queue more work, without
  // blocking on timers.
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Spawns the server loop on a new fake socket; a bearer, when given, acts as the credential and
  // wins over a later auth frame's token. Nothing runs until io is polled.
  Conn& open(std::optional<std::string> bearer = std::nullopt) {
    auto c = std::make_unique<Conn>();
    c->client = std::make_shared<FakeClient>(io);
    // The completion handler captures the raw pointer, not the unique_ptr, which is moved into
    // conns below.
    auto* raw = c.get();
    asio::co_spawn(io, server::sync_connection_loop(std::make_unique<FakeWebSocket>(c->client), ctx, bearer),
                   [raw](std::exception_ptr) { raw->ended = true; });
    conns.push_back(std::move(c));
    return *raw;
  }
  // A connection authenticated on `d` as `user`, its greeting consumed.
  Conn& join(const std::string& user, const std::string& d) {
    auto& c = open();
    c.send(tqtest::auth_frame(d, world.token(user)));
    settle();
    return c;
  }
  // Builds a kind-0 sync message whose body is a var-uint sync type and var-bytes update; type 2
  // is an Update, and 1 sends the same bytes as a SyncStep2 catch-up.
  Bytes update_frame(const std::string& d, const Bytes& update, std::uint64_t type = 2) {
    Bytes body;
    sync::write_var_uint(body, type);
    sync::write_var_bytes(body, update);
    return sync::encode_message(d, 0, body);
  }
  // Reads the text root "t" from the server's copy of d; a missing root reads as empty, so an
  // unwritten document returns "".
  std::string content(const std::string& d) {
    auto txn = docs->docs[d]->doc.read();
    auto t = txn.root("t");
    return t ? t->text(txn) : std::string();
  }
};

TEST_F(WsTest, TheHandshakeGreetsTwiceAndSendsTheServerStateVector) {
  auto& c = join("alice", doc);
  auto got = c.got();
  ASSERT_EQ(got.size(), 3u);
  // Both auth replies carry sub 2 and the role as scope, before the server's SyncStep1.
  for (int i : {0, 1}) {
    EXPECT_EQ(got[i].kind, 2);
    EXPECT_EQ(got[i].sub, 2u);
    EXPECT_EQ(got[i].text, "editor");
  }
  EXPECT_EQ(got[2].kind, 0);
  EXPECT_EQ(got[2].sub, 0u);
  EXPECT_EQ(got[2].payload, Bytes{0});  // the empty document's state vector
  EXPECT_FALSE(c.ended);
}

TEST_F(WsTest, HandshakeRefusalsAreExplainedAndEndTheConnection) {
  // gone is marked revoked in the account list while ghost exists only in the identity store,
  // which yields the two different refusals below.
  accounts->users["gone"] = true;
  world.store->users["gone"];
  world.store->users["ghost"];
  struct Case {
    std::string credential;
    std::string reason;
  };
  // Each credential is refused before any greeting: exactly one kind-2 frame with sub 1 and the
  // reason, then the connection ends. An empty credential is treated as anonymous, and the proof
  // case fails because no challenge was issued first.
  std::vector<Case> cases = {
      {"not-a-token", "invalid token"},
      {world.token("alice", "user", "media:u1"), "media-scoped token cannot sync documents"},
      {world.token("alice", "user", "pairing"), "pairing-scoped token cannot sync non-pairing docs"},
      {world.token("ghost"), "user not found"},
      {world.token("gone"), "account revoked"},
      {R"({"type":"proof","publicKey":"a","signature":"b","challenge":"c"})", "unexpected proof without challenge"},
      {"", "anonymous access disabled"},
      {R"({"type":"identity","publicKey":"nobody"})", "unknown identity"},
  };
  for (auto& k : cases) {
    auto& c = open();
    c.send(tqtest::auth_frame(doc, k.credential));
    settle();
    auto got = c.got();
    ASSERT_EQ(got.size(), 1u) << k.reason;
    EXPECT_EQ(got[0].sub, 1u);
    EXPECT_EQ(got[0].text, k.reason);
    EXPECT_TRUE(c.ended) << k.reason;
  }
  // No role on the document: refused, never told "Authenticated".
  world.store->users["nobody"];
  accounts->users["nobody"] = false;
  auto& c = open();
  c.send(tqtest::auth_frame(doc, world.token("nobody")));
  settle();
  ASSERT_EQ(c.got().size(), 1u);
  EXPECT_EQ(c.got()[0].text, "forbidden: insufficient permissions");
  EXPECT_TRUE(c.ended);
}

TEST_F(WsTest, AFirstFrameThatIsNotAnAuthFrameEndsTheConnectionSilently) {
  tandemquill::testing_support::LogCapture logs;
  auto& garbage = open();
  // Three bytes that do not form an auth message; the connection ends with nothing sent, and the
  // log line records the length and bytes.
  garbage.client->send_binary("\x05\x01\x02");
  auto& textual = open();
  textual.client->send_text("hello");
  // With a bearer given to open, the auth frame's token text is not read, so the connection is
  // authenticated as alice.
  auto& bearer_wins = open(world.token("alice"));
  bearer_wins.send(tqtest::auth_frame(doc, "ignored"));
  settle();
  EXPECT_TRUE(garbage.ended && garbage.client->sent.empty());
  EXPECT_TRUE(textual.ended && textual.client->sent.empty());
  EXPECT_EQ(logs.matching("first WS frame was not a valid sync auth message (len=3, bytes=[05, 01, 02])").size(), 1u);
  EXPECT_FALSE(bearer_wins.ended);
  EXPECT_EQ(bearer_wins.of_kind(2).at(0).text, "editor");
}

TEST_F(WsTest, TwoEditorsConvergeAndALateJoinerGetsEverything) {
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);
  a.send(update_frame(doc, tqtest::text_insert(7, 0, "hello")));
  settle();
  EXPECT_EQ(content(doc), "hello");
  // Only the sender gets a status frame; sub 1 means the update was applied.
  auto status = a.of_kind(8);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].sub, 1u);
  auto relayed = b.of_kind(0);
  ASSERT_EQ(relayed.size(), 2u);  // the greeting's SyncStep1, then the update
  EXPECT_EQ(relayed[1].sub, 2u);
  EXPECT_EQ(relayed[1].payload, tqtest::text_insert(7, 0, "hello"));

  b.send(update_frame(doc, tqtest::text_insert(9, 0, "X")));
  settle();
  EXPECT_EQ(a.of_kind(0).back().payload, tqtest::text_insert(9, 0, "X"));

  // A late joiner asks with its empty state vector: SyncStep2 with everything, then SyncStep1.
  auto& late = join("alice", doc);
  // Bytes{0} is an empty state vector, so the SyncStep2 answer holds the whole document; applying
  // it to a fresh replica must reproduce the server's text.
  late.send(tqtest::sync_step1(doc, Bytes{0}));
  settle();
  auto syncs = late.of_kind(0);
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(syncs[1].sub, 1u);
  crdt::Doc replica;
  replica.apply_update(syncs[1].payload);
  auto txn = replica.read();
  EXPECT_EQ(txn.root("t")->text(txn), content(doc));
  EXPECT_EQ(syncs[2].sub, 0u);
  // Each applied update marks the document dirty, so two edits give at least 2.
  EXPECT_GE(docs->dirty, 2);
}

TEST_F(WsTest, AnOfflineClientsCatchUpReachesTheOthers) {
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);
  // Sync type 1 is applied like an update but answered with no status frame, yet bob receives it
  // as an Update.
  a.send(update_frame(doc, tqtest::text_insert(5, 0, "offline edit"), 1));  // SyncStep2
  settle();
  EXPECT_EQ(content(doc), "offline edit");
  EXPECT_TRUE(a.of_kind(8).empty());
  ASSERT_EQ(b.of_kind(0).size(), 2u);
  EXPECT_EQ(b.of_kind(0)[1].sub, 2u);  // relayed as an Update
  // The same catch-up again adds nothing and is not relayed.
  a.send(update_frame(doc, tqtest::text_insert(5, 0, "offline edit"), 1));
  settle();
  EXPECT_EQ(b.of_kind(0).size(), 2u);
}

TEST_F(WsTest, ReadOnlyWritesAreRefusedUnlessTheyAreEchoes) {
  auto& a = join("alice", doc);
  // join settles io, so alice's insert is applied before vera connects even without an explicit
  // settle here.
  a.send(update_frame(doc, tqtest::text_insert(7, 0, "hi")));
  auto& v = join("vera", doc);
  EXPECT_EQ(v.of_kind(2).at(0).text, "viewer");
  // Because this update adds nothing new, the read-only check does not refuse it and no status
  // frame comes back.
  v.send(update_frame(doc, tqtest::text_insert(7, 0, "hi")));  // already there
  settle();
  EXPECT_TRUE(v.of_kind(8).empty());
  // A new insert from a viewer gets a third kind-2 frame with the denial and a status with sub 0,
  // while the connection stays open.
  v.send(update_frame(doc, tqtest::text_insert(8, 0, "mine")));
  settle();
  auto denied = v.of_kind(2);
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[2].text, "write permission denied");
  ASSERT_EQ(v.of_kind(8).size(), 1u);
  EXPECT_EQ(v.of_kind(8)[0].sub, 0u);
  EXPECT_EQ(content(doc), "hi");
  EXPECT_FALSE(v.ended);
}

TEST_F(WsTest, AnAnonymousObserverCannotWriteEvenWhereSignedInUsersMay) {
  // Both the test world and the server config get the observer level; the document's public access
  // is editor, yet the guest is scoped observer and its write is refused.
  world.access.anonymous = cfg->access.anonymous = tandemquill::config::AnonymousLevel::observer;
  world.grants->public_access[doc] = "editor";
  auto& guest = open();
  guest.send(tqtest::auth_frame(doc, ""));
  settle();
  EXPECT_EQ(guest.of_kind(2).at(0).text, "observer");
  guest.send(update_frame(doc, tqtest::text_insert(8, 0, "mine")));
  settle();
  EXPECT_EQ(guest.of_kind(2).back().text, "write permission denied");
  EXPECT_EQ(content(doc), "");
}

TEST_F(WsTest, SizeLimitsRefuseAnUpdateBeforeItChangesAnything) {
  auto& a = join("alice", doc);
  a.send(update_frame(doc, tqtest::text_insert(7, 0, "0123456789")));
  settle();
  auto size = docs->docs[doc]->doc.read().encode_state_as_update().size();
  // The limit is 3 bytes over the current encoded state, so a further ten-character insert would
  // exceed it.
  cfg->documents.max_size_bytes = size + 3;
  auto& b = join("bob", doc);  // the limit is read at subscription
  // Comparing broadcast counts shows the refused update reached no one.
  auto before = docs->docs[doc]->broadcasts.size();
  b.send(update_frame(doc, tqtest::text_insert(7, 10, "0123456789")));  // would grow past the limit
  settle();
  EXPECT_EQ(content(doc), "0123456789");
  EXPECT_EQ(docs->docs[doc]->broadcasts.size(), before);
  EXPECT_TRUE(b.of_kind(8).empty());
  // size+4 zero bytes exceed the limit on their own; the update is refused and the connection
  // stays open.
  b.send(update_frame(doc, Bytes(size + 4, 0)));  // a single update over the limit
  settle();
  EXPECT_EQ(content(doc), "0123456789");
  EXPECT_FALSE(b.ended);
}

TEST_F(WsTest, FramesAreRoutedByDocumentName) {
  tandemquill::testing_support::LogCapture logs;
  auto& a = join("alice", doc);
  auto n = a.got().size();
  // A name that is not a UUID is dropped with no reply, as is a frame whose name length is cut
  // off; neither ends the connection.
  a.client->send_binary(tqtest::text(sync::encode_message("not-a-uuid", 0, Bytes{0, 1, 0})));
  a.client->send_binary("\x85");  // truncated name length
  settle();
  EXPECT_EQ(a.got().size(), n);

  // A sync frame for a document without auth yet gets a kind-2 reply asking for auth first.
  a.send(tqtest::sync_step1(doc2, Bytes{0}));
  settle();
  ASSERT_EQ(a.got().size(), n + 1);
  EXPECT_EQ(a.got().back().text, "not subscribed: send AUTH for this document first");

  // A second document joins with one greeting, under the same identity.
  a.send(tqtest::auth_frame(doc2, "the token is not read again"));
  settle();
  auto got = a.got();
  ASSERT_EQ(got.size(), n + 3);
  EXPECT_EQ(got[n + 1].text, "owner");
  EXPECT_EQ(got[n + 2].kind, 0);

  // Upper case is the same document (one UUID, one document).
  std::string upper = doc2;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  a.send(tqtest::sync_step1(upper, Bytes{0}));
  settle();
  EXPECT_EQ(a.got().back().doc, doc2);
  EXPECT_EQ(a.got().back().kind, 0);

  // After the kind-7 frames the next sync frame is refused as not subscribed, so doc2's session
  // has ended; the repeat is harmless and the connection stays open.
  a.send(sync::encode_message(doc2, 7, Bytes{}));
  a.send(sync::encode_message(doc2, 7, Bytes{}));
  a.send(tqtest::sync_step1(doc2, Bytes{0}));
  settle();
  EXPECT_EQ(a.got().back().text, "not subscribed: send AUTH for this document first");
  EXPECT_FALSE(a.ended);
}

TEST_F(WsTest, EachClientHearsTheDocumentUnderItsOwnSpelling) {
  auto upper_of = [](std::string t) {
    for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  // Three spellings of one UUID: upper case, lower case and wrapped in braces.
  const std::string upper = upper_of(doc), braces = "{" + doc + "}";
  auto& a = join("alice", upper);
  auto& b = join("bob", doc);
  auto& v = join("vera", braces);  // a viewer
  a.send(update_frame(upper, tqtest::text_insert(7, 0, "hello")));
  settle();
  b.send(update_frame(doc, tqtest::text_insert(9, 0, "X")));
  a.send(sync::encode_message(upper, 1, Bytes{1, 2, 3}));
  a.send(tqtest::sync_step1(upper, Bytes{0}));
  v.send(update_frame(braces, tqtest::text_insert(8, 0, "mine")));  // refused
  // The urn:uuid: form of doc2, on which vera never authenticated.
  v.send(tqtest::sync_step1("urn:uuid:" + doc2, Bytes{0}));          // not subscribed
  // A subdocument registered in upper case is one document with its grant, under its canonical id.
  const std::string child = "0190f0e0-0000-7000-8000-0000000000c1";
  Bytes id;
  sync::write_var_string(id, upper_of(child));
  // A kind-4 frame with a var-string id registers a child of upper; the server stores it under the
  // lowercase id and grants alice owner there.
  a.send(sync::encode_message(upper, 4, id));
  settle();

  // One document, edited by both.
  EXPECT_EQ(docs->docs.count(doc), 1u);
  // "hello" plus "X" is six characters, so both edits landed on one document.
  EXPECT_EQ(content(doc).size(), 6u);
  EXPECT_TRUE(docs->docs.contains(child));
  EXPECT_EQ(world.grants->grants[std::pair(child, std::string("alice"))], "owner");

  // Every frame each client got carries the name that client used.
  for (auto [conn, name] : {std::pair{&a, upper}, {&b, doc}, {&v, braces}})
    for (auto& g : conn->got()) {
      // The not-subscribed reply echoes that frame's own urn spelling, so it is checked separately
      // below.
      if (g.text != "not subscribed: send AUTH for this document first") {
        EXPECT_EQ(g.doc, name) << g.kind;
      }
    }
  auto updates_of = [](const Conn& c) {
    std::vector<Bytes> out;
    for (auto& g : c.of_kind(0))
      if (g.sub == 2) out.push_back(g.payload);
    return out;
  };
  const std::vector<Bytes> both = {tqtest::text_insert(7, 0, "hello"), tqtest::text_insert(9, 0, "X")};
  for (auto* c : {&a, &b, &v}) EXPECT_EQ(updates_of(*c), both);  // the sender hears its own too
  // Alice's kind-1 frame of three bytes reaches bob exactly once.
  EXPECT_EQ(b.of_kind(1).size(), 1u);
  EXPECT_EQ(a.of_kind(8).size(), 1u);
  EXPECT_EQ(a.of_kind(0).size(), 5u);  // greeting, two updates, SyncStep2, SyncStep1
  auto subdoc = a.of_kind(5);
  ASSERT_EQ(subdoc.size(), 1u);
  // The notice echoes the child id as sent and the parent as alice spelled it.
  EXPECT_EQ(subdoc[0].text,
            R"({"child_id":")" + upper_of(child) + R"(","parent_id":")" + upper + R"(","type":"subdoc_registered"})");
  auto denials = v.of_kind(2);
  // Two greetings, then the write denial, then the not-subscribed reply.
  ASSERT_EQ(denials.size(), 4u);
  EXPECT_EQ(denials[2].text, "write permission denied");
  EXPECT_EQ(denials[3].doc, "urn:uuid:" + doc2);
  EXPECT_EQ(denials[3].text, "not subscribed: send AUTH for this document first");
}

TEST_F(WsTest, OneSyncFrameMayCarrySeveralMessagesAnsweredInOrder) {
  auto& a = join("alice", doc);
  auto n = a.got().size();
  // The body holds a SyncStep1 with an empty state vector and then an Update; replies come in body
  // order: SyncStep2 and SyncStep1 for the first, then the applied status for the second.
  Bytes body;
  sync::write_var_uint(body, 0);
  sync::write_var_bytes(body, Bytes{0});
  sync::write_var_uint(body, 2);
  sync::write_var_bytes(body, tqtest::text_insert(7, 0, "hi"));
  a.send(sync::encode_message(doc, 0, body));
  settle();
  auto got = a.got();
  ASSERT_GE(got.size(), n + 3);
  EXPECT_EQ(std::pair(got[n].kind, got[n].sub), std::pair(0, std::uint64_t{1}));      // SyncStep2
  EXPECT_EQ(std::pair(got[n + 1].kind, got[n + 1].sub), std::pair(0, std::uint64_t{0}));  // SyncStep1
  EXPECT_EQ(std::pair(got[n + 2].kind, got[n + 2].sub), std::pair(8, std::uint64_t{1}));  // applied
  EXPECT_EQ(content(doc), "hi");
}

namespace {
// Rewrites or refuses updates, as a validation extension would.
struct Gate final : tandemquill::extension::Extension {
  std::string name() const override { return "gate"; }
  tandemquill::extension::Task<std::optional<std::vector<std::uint8_t>>> before_update(
      const tandemquill::extension::UpdateContext& ctx) const override {
    Bytes update(ctx.update.begin(), ctx.update.end());
    if (update == refuse) throw tandemquill::ServerError::invalid_input("no");
    if (update == rewrite_from) co_return rewrite_to;
    co_return std::nullopt;
  }
  Bytes refuse, rewrite_from, rewrite_to;
};
}  // namespace

TEST_F(WsTest, BeforeUpdateMayRewriteAnUpdateOrRefuseItWithANack) {
  auto gate = std::make_unique<Gate>();
  gate->refuse = tqtest::text_insert(7, 0, "spam");
  gate->rewrite_from = tqtest::text_insert(7, 0, "draft");
  gate->rewrite_to = tqtest::text_insert(7, 0, "final");
  std::vector<std::unique_ptr<tandemquill::extension::Extension>> list;
  list.push_back(std::move(gate));
  services->extensions = std::make_shared<tandemquill::extension::ExtensionManager>(std::move(list));
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);

  // A refusal is a nack, and the rest of the body is not read.
  Bytes body;
  for (auto& u : {tqtest::text_insert(7, 0, "spam"), tqtest::text_insert(9, 0, "never")}) {
    sync::write_var_uint(body, 2);
    sync::write_var_bytes(body, u);
  }
  a.send(sync::encode_message(doc, 0, body));
  settle();
  EXPECT_EQ(content(doc), "");
  ASSERT_EQ(a.of_kind(8).size(), 1u);
  EXPECT_EQ(a.of_kind(8)[0].sub, 0u);

  a.send(update_frame(doc, tqtest::text_insert(7, 0, "draft")));
  settle();
  EXPECT_EQ(content(doc), "final");
  EXPECT_EQ(b.of_kind(0).back().payload, tqtest::text_insert(7, 0, "final"));  // what was applied
  EXPECT_EQ(a.of_kind(8).back().sub, 1u);
}

TEST_F(WsTest, EndToEndDocumentsKeepAnOpaqueLogThatOnlyOwnersCompact) {
  tandemquill::testing_support::LogCapture logs;
  // Encodes with libsodium's original base64 variant; the encoded length counts room for a
  // terminator, so the string is cut back at the first NUL.
  auto b64 = [](const Bytes& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  // In e2e mode updates are stored as opaque entries in docs->logs rather than applied to the
  // document.
  docs->modes[doc] = tandemquill::config::EncryptionMode::e2e;
  add_member("olga", "owner");
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);
  auto& v = join("vera", doc);
  auto& o = join("olga", doc);
  // On join an e2e document announces itself with a kind-5 JSON notice.
  EXPECT_EQ(a.of_kind(5).at(0).text, R"({"doc_id":")" + doc + R"(","type":"e2e_ready"})");

  // A SyncStep2 is skipped; only the first update of a body is logged, never applied.
  const Bytes u1 = {1, 2, 3}, u2 = {4, 5};
  Bytes body;
  // The body holds a SyncStep2, then u1, then u2; the checks below expect only u1 in the log.
  for (auto [type, u] : {std::pair{1, Bytes{9}}, {2, u1}, {2, u2}}) {
    sync::write_var_uint(body, type);
    sync::write_var_bytes(body, u);
  }
  a.send(sync::encode_message(doc, 0, body));
  v.send(update_frame(doc, Bytes{7, 7}));  // a viewer may not write
  settle();
  EXPECT_EQ(docs->logs[doc], std::vector<Bytes>{u1});
  EXPECT_EQ(content(doc), "");
  ASSERT_EQ(a.of_kind(8).size(), 1u);
  EXPECT_EQ(a.of_kind(8)[0].sub, 1u);
  // Other sessions receive the logged update as base64 with its sequence number, 0 for the first
  // entry.
  EXPECT_EQ(b.of_kind(5).back().text, R"({"data":")" + b64(u1) + R"(","seq":0,"type":"e2e_update"})");
  EXPECT_EQ(v.of_kind(2).back().text, "write permission denied");
  EXPECT_EQ(v.of_kind(8).at(0).sub, 0u);

  // Compaction: an editor is ignored, a bad payload is an error, an owner replaces the log.
  auto compact = [&](Conn& c, const std::string& payload) {
    Bytes text;
    sync::write_var_string(text, payload);
    c.send(sync::encode_message(doc, 5, text));
    settle();
  };
  // Alice is only an editor, so the request is logged as rejected and the log keeps its single
  // entry.
  compact(a, R"(snapshot:compact {"compacted":"AQID"})");
  EXPECT_EQ(docs->logs[doc].size(), 1u);
  EXPECT_EQ(logs.matching("snapshot:compact rejected: insufficient permissions (live check)").size(), 1u);
  // A compact command without JSON and one with invalid base64 each log an error and leave the log
  // untouched.
  compact(o, "snapshot:compact");
  compact(o, R"(snapshot:compact {"compacted":"not base64!"})");
  EXPECT_EQ(logs.matching("invalid snapshot:compact payload").size(), 1u);
  EXPECT_EQ(logs.matching("invalid base64 in compacted").size(), 1u);
  EXPECT_EQ(docs->logs[doc].size(), 1u);
  // A valid owner compaction replaces the whole log with the decoded bytes and tells every
  // session, the sender included, who did it.
  compact(o, R"(snapshot:compact {"base_seq":0,"compacted":")" + b64(Bytes{8, 8, 8}) + R"("})");
  EXPECT_EQ(docs->logs[doc], std::vector<Bytes>{Bytes({8, 8, 8})});
  for (auto* c : {&a, &b, &v, &o})
    EXPECT_EQ(c->of_kind(5).back().text, R"(snapshot:compacted {"doc_id":")" + doc + R"(","by":"olga"})");
  EXPECT_FALSE(o.ended);
}

TEST_F(WsTest, AwarenessIsRelayedUpToItsCapAndNotFromObservers) {
  add_member("olga", "observer");
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);
  auto& o = join("olga", doc);
  // 65536 bytes is within the cap and 65537 is over it; observer olga's frame is dropped as well,
  // so bob gets exactly one kind-1 frame.
  a.send(sync::encode_message(doc, 1, Bytes(65536, 1)));
  a.send(sync::encode_message(doc, 1, Bytes(65537, 1)));
  o.send(sync::encode_message(doc, 1, Bytes{1, 2, 3}));
  // A kind-3 frame from alice that bob must receive once.
  a.send(sync::encode_message(doc, 3, Bytes{9, 9}));
  settle();
  ASSERT_EQ(b.of_kind(1).size(), 1u);
  EXPECT_EQ(b.client->sent.back().data.size() > 0, true);
  auto q = b.of_kind(3);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(a.of_kind(1).size(), 1u);  // the sender hears its own awareness too
}

TEST_F(WsTest, KeepaliveAndTokenWatch) {
  // A 30 ms keepalive makes the server send an empty kind-5 frame soon after join.
  ctx.timings.keepalive = std::chrono::milliseconds(30);
  auto& a = join("alice", doc);
  ASSERT_TRUE(tqtest::run_until(io, [&] { return !a.of_kind(5).empty(); }));
  EXPECT_EQ(a.of_kind(5)[0].text, "");
  EXPECT_EQ(a.of_kind(5)[0].doc, doc);

  // A revoked token closes every document like an expired one, without any traffic; keepalives
  // and closes use the client's spelling of the document.
  const std::string braces = "{" + doc + "}", urn = "urn:uuid:" + doc;
  auto& b = open();
  auto token = world.token("bob");
  auto claims = world.identity->decode_token(token);
  b.send(tqtest::auth_frame(braces, token));
  settle();
  // Adding the jti to the in-process revoked set closes bob's session with no client traffic.
  world.revoked->insert(*claims.jti);
  ASSERT_TRUE(tqtest::run_until(io, [&] { return b.ended; }));
  ASSERT_FALSE(b.of_kind(7).empty());
  EXPECT_EQ(b.of_kind(7)[0].text, "auth_expired");
  EXPECT_EQ(b.of_kind(7)[0].doc, braces);

  // An expiring token does the same at its expiry second.
  auto& c = open();
  // The token outlives many 30 ms keepalives, so keepalives arrive before the auth_expired close.
  c.send(tqtest::auth_frame(urn, world.token("alice", "user", std::nullopt, 2)));  // over a second of keepalives
  // A 4000 ms limit gives the token's expiry time to pass.
  ASSERT_TRUE(tqtest::run_until(io, [&] { return c.ended; }, std::chrono::milliseconds(4000)));
  EXPECT_EQ(c.of_kind(7).at(0).text, "auth_expired");
  EXPECT_EQ(c.of_kind(7).at(0).doc, urn);
  ASSERT_FALSE(c.of_kind(5).empty());
  EXPECT_EQ(c.of_kind(5)[0].doc, urn);
}

// A reader that falls behind the document's channel gets the whole state in place of the lost
// frames, then the frames kept after them; a second fall within the back-off waits it out.
TEST_F(WsTest, ASlowReaderIsResyncedWithTheWholeStateAtMostOncePerBackoff) {
  tandemquill::testing_support::LogCapture logs;
  ctx.timings.lag_backoff = std::chrono::milliseconds(150);
  // This document's channel keeps 4 frames, so a burst of 10 outruns a reader that has not yet
  // drained.
  auto d = std::make_shared<tqtest::MemoryDoc>(io, doc, 4);
  docs->docs[doc] = d;
  d->doc.apply_update(tqtest::text_insert(7, 0, "hello"));
  auto& bob = join("bob", doc);
  auto burst = [&](const std::string& tag) {
    for (int i = 0; i < 10; ++i)
      d->broadcast(sync::make_frame(sync::encode_stateless_message(doc, tag + std::to_string(i))));
  };
  // What bob got after his greeting: "full" for a full state, else the stateless text.
  auto received = [&] {
    std::vector<std::string> out;
    auto got = bob.got();
    // Index 3 skips the three greeting frames.
    for (std::size_t i = 3; i < got.size(); ++i) {
      if (got[i].kind == 0 && got[i].sub == 1) {
        EXPECT_EQ(got[i].payload, d->doc.read().encode_state_as_update());
        out.push_back("full");
      } else {
        out.push_back(got[i].text);
      }
    }
    return out;
  };
  ASSERT_EQ(bob.got().size(), 3u);
  burst("a");
  settle();
  using V = std::vector<std::string>;
  // Six of the ten frames were lost; one full state replaces them and the four kept ones follow.
  EXPECT_EQ(received(), (V{"full", "a6", "a7", "a8", "a9"}));
  EXPECT_EQ(logs.matching("client lagged on doc " + doc + ", sending full state").size(), 1u);

  burst("b");
  // The second lag falls within 150 ms of the first, so the server logs the back-off and waits
  // before the next full state; run_until lets that timer fire.
  ASSERT_TRUE(tqtest::run_until(io, [&] { return received().size() == 10; }));
  EXPECT_EQ(received(), (V{"full", "a6", "a7", "a8", "a9", "full", "b6", "b7", "b8", "b9"}));
  EXPECT_EQ(logs.matching("client lagged 6 msgs on doc " + doc + "; backing off").size(), 1u);
  EXPECT_EQ(logs.matching("sending full state").size(), 2u);
}

// The outbound queue is bounded: while the socket is stuck, forwarders hold back and resume in
// order once it drains; frames for the session alone arrive too. A channel that ends closes
// that one session, and the connection lives on with its other document.
TEST_F(WsTest, ForwardersWaitForRoomAndAnEndedChannelClosesOnlyItsSession) {
  int disconnects = 0;
  // Counts on_disconnect calls through the pointer so the test can see each session end.
  struct Count final : tandemquill::extension::Extension {
    int* n;
    explicit Count(int* c) : n(c) {}
    std::string name() const override { return "count"; }
    asio::awaitable<void> on_disconnect(const tandemquill::extension::DisconnectContext&) const override {
      ++*n;
      co_return;
    }
  };
  std::vector<std::unique_ptr<tandemquill::extension::Extension>> list;
  list.push_back(std::make_unique<Count>(&disconnects));
  services->extensions = std::make_shared<tandemquill::extension::ExtensionManager>(std::move(list));

  auto& a = join("alice", doc);
  a.send(tqtest::auth_frame(doc2, world.token("alice")));
  settle();
  auto d = docs->docs[doc];
  auto d2 = docs->docs[doc2];
  ASSERT_EQ(d->sessions.size(), 1u);
  ASSERT_EQ(d2->sessions.size(), 1u);
  auto before = a.got().size();

  // With writes blocked the outbound queue fills; forwarders then wait instead of dropping, so all
  // 100 broadcasts arrive in order after unblock.
  a.client->block_writes = true;
  for (int i = 0; i < 100; ++i) d->broadcast(sync::make_frame(sync::encode_stateless_message(doc, std::to_string(i))));
  // push addresses this one session, outside the broadcast channel.
  d->sessions.begin()->second->push(sync::make_frame(sync::encode_stateless_message(doc, "just you")));
  settle();
  a.client->unblock();
  settle();
  std::vector<std::string> texts, alone;
  auto got = a.got();
  // Splits the direct frame from the broadcasts so the broadcast order can be checked alone.
  for (std::size_t i = before; i < got.size(); ++i) (got[i].text == "just you" ? alone : texts).push_back(got[i].text);
  ASSERT_EQ(texts.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(texts[i], std::to_string(i));
  EXPECT_EQ(alone.size(), 1u);

  // Ending doc's channel closes only its session and runs on_disconnect once; doc2's session still
  // delivers afterwards.
  d->close_channel();
  settle();
  EXPECT_TRUE(d->sessions.empty());  // the document no longer addresses the session
  EXPECT_EQ(disconnects, 1);
  d2->sessions.begin()->second->push(sync::make_frame(sync::encode_stateless_message(doc2, "still here")));
  settle();
  EXPECT_EQ(a.got().back().text, "still here");
  // Closing doc2's session removes it and fires on_disconnect again, while the socket itself stays
  // open.
  d2->sessions.begin()->second->close();
  settle();
  EXPECT_TRUE(d2->sessions.empty());
  EXPECT_EQ(disconnects, 2);
  EXPECT_FALSE(a.ended);
}

// Revocations written to the store by anyone reach open sessions at the watcher's next check:
// one read for all sessions, only the affected ones closed, like an expired token.
TEST_F(WsTest, StoredRevocationsEndOnlyTheAffectedSessions) {
  struct Case {
    const char* name;
    std::string role;  // bob's role claim
    std::function<void(tqtest::FakeIdentityStore&, const tandemquill::identity::Claims&)> revoke;
    bool bob_ends;
  };
  // A sign-out time equal to the issue second revokes the token while one second earlier does not;
  // a missing account row ends nothing, and service tokens ignore account revocation.
  const std::vector<Case> cases = {
      {"token id revoked", "user", [](auto& s, auto& c) { s.revoked_jtis.insert(*c.jti); }, true},
      {"account revoked", "user", [](auto& s, auto&) { s.users["bob"].revoked = true; }, true},
      {"admin account revoked", "admin", [](auto& s, auto&) { s.users["bob"].revoked = true; }, true},
      {"signed out in the issue second", "user",
       [](auto& s, auto& c) { s.users["bob"].tokens_invalid_before = static_cast<std::int64_t>(c.iat); }, true},
      {"signed out before the issue second", "user",
       [](auto& s, auto& c) { s.users["bob"].tokens_invalid_before = static_cast<std::int64_t>(c.iat) - 1; }, false},
      {"account row gone", "user", [](auto& s, auto&) { s.users.erase("bob"); }, false},
      {"service token, account revoked", "service", [](auto& s, auto&) { s.users["bob"].revoked = true; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Resets bob's row each round because earlier cases revoke or erase it.
    world.store->users["bob"] = {};
    auto& a = join("alice", doc);
    auto& b = open();
    auto token = world.token("bob", tc.role);
    b.send(tqtest::auth_frame(doc, token));
    settle();
    ASSERT_FALSE(b.ended);
    tc.revoke(*world.store, world.identity->decode_token(token));
    const int reads = world.revocation_source->reads;
    // One check reads the revocation source once, however many sessions are watched.
    tqtest::run(world.watcher->check());
    settle();
    EXPECT_EQ(world.revocation_source->reads, reads + 1);
    EXPECT_EQ(b.ended, tc.bob_ends);
    if (tc.bob_ends) {
      ASSERT_EQ(b.of_kind(7).size(), 1u);
      EXPECT_EQ(b.of_kind(7)[0].text, "auth_expired");
    }
    EXPECT_FALSE(a.ended);
    EXPECT_TRUE(a.of_kind(7).empty());
    // Both sockets are closed and awaited so the next case starts with only its own sessions
    // watched.
    a.client->hang_up();
    b.client->hang_up();
    ASSERT_TRUE(tqtest::run_until(io, [&] { return a.ended && b.ended; }));
    // Clears revoked token ids so the first case's jti cannot affect later rounds.
    world.store->revoked_jtis.clear();
  }
  EXPECT_EQ(world.watcher->watched(), 0u);  // ended sessions leave the watch
}

TEST_F(WsTest, RevocationWatchRunsOnItsOwnAndHearsThisProcessAtOnce) {
  auto& a = join("alice", doc);
  auto& b = join("bob", doc);
  auto& v = join("vera", doc);
  ASSERT_EQ(world.watcher->watched(), 3u);

  // A sign-out everywhere made here closes that user's sessions without waiting for a read.
  tqtest::run(world.identity->invalidate_user_tokens("bob", world.identity->clock().unix_now()));
  ASSERT_TRUE(tqtest::run_until(io, [&] { return b.ended; }));
  EXPECT_EQ(b.of_kind(7).at(0).text, "auth_expired");
  EXPECT_EQ(world.revocation_source->reads, 0);

  // A failing store closes nothing; the periodic check then finds a revocation made elsewhere.
  world.store->fail = true;
  tqtest::run(world.watcher->check());
  settle();
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(v.ended);
  world.store->fail = false;
  // A second watcher with a 20 ms period; only sessions opened after it is installed, such as c,
  // are watched by it.
  auto periodic = tandemquill::revocation::RevocationWatcher::create(world.revocation_source, world.revoked,
                                                                     std::chrono::milliseconds(20));
  services->revocation_watch = periodic;
  auto& c = join("vera", doc);
  periodic->start(io.get_executor());
  world.store->users["vera"].revoked = true;
  ASSERT_TRUE(tqtest::run_until(io, [&] { return c.ended; }));
  periodic->stop();
  settle();
  EXPECT_FALSE(a.ended);
  EXPECT_FALSE(v.ended);  // watched by the other watcher, which did not run
}

TEST_F(WsTest, AClientThatStopsReadingIsDroppedWithoutStallingOthers) {
  // A 60 ms write timeout drops the blocked bob while alice's five updates are still applied and
  // acknowledged.
  ctx.timings.write_timeout = std::chrono::milliseconds(60);
  auto& a = join("alice", doc);
  auto& slow = join("bob", doc);
  slow.client->block_writes = true;
  for (std::uint64_t i = 0; i < 5; ++i) a.send(update_frame(doc, tqtest::text_insert(7, i, "x")));
  ASSERT_TRUE(tqtest::run_until(io, [&] { return slow.ended; }));
  EXPECT_EQ(a.of_kind(8).size(), 5u);
  EXPECT_FALSE(a.ended);
  EXPECT_EQ(content(doc), "xxxxx");
}

TEST_F(WsTest, PerAddressCapCoversEveryOpenSocket) {
  // A cap of two means the third upgrade from the same address is refused with 429.
  cfg->server.max_ws_connections_per_ip = 2;
  auto request = [] {
    server::Request r;
    r.method = "GET";
    r.path = "/ws";
    r.headers.add("upgrade", "websocket");
    r.peer_ip = "192.0.2.1";
    return r;
  };
  std::vector<server::Response> held;
  for (int i = 0; i < 3; ++i) {
    auto r = request();
    held.push_back(tqtest::run(server::ws_upgrade_handler(ctx, r)));
  }
  EXPECT_EQ(held[0].status, 101);
  EXPECT_EQ(held[1].status, 101);
  EXPECT_EQ(held[2].status, 429);
  EXPECT_EQ(held[2].body, "ws connection cap exceeded for IP");
  // Clearing the held responses brings the count back to zero, so each 101 response keeps its slot
  // for as long as it lives.
  held.clear();
  EXPECT_EQ(ctx.ip_connections->size(), 0u);
}

}  // namespace
