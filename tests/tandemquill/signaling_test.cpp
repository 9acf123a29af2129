/*
 * Exercises the signaling layer in two halves: first reading and writing its JSON messages, then
 * whole sessions run as coroutines over fake sockets on one io_context. read_incoming turns one
 * text into a variant of nine incoming kinds, or nothing, and serialize_signaling_outgoing writes
 * the reply kinds. The fixture spawns signaling_session for each fake client against a shared
 * SignalingHub, drives the context by hand with settle, and reads back what each client was sent.
 */
#include "tandemquill/signaling.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "tandemquill/config.hpp"
#include "tandemquill/fake_websocket.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace sig = tandemquill::signaling;
using nlohmann::json;
using tandemquill::Role;
using tqtest::FakeClient;
using tqtest::FakeWebSocket;

// ---------------------------------------------------------------- reading and writing

TEST(SignalingMessages, ReadsTheNineKindsInObjectAndPositionalForm) {
  // kind is the variant index the text must produce: join 0, leave 1, offer 2, answer 3, ice 4,
  // mute 5, media-state 6, profile 7, pong 8.
  struct Case {
    std::string text;
    std::size_t kind;
  };
  // Object members may come in any order, unknown members are ignored even when they hold a nested
  // duplicate key, and trailing whitespace is allowed. The array form puts the type first and the
  // fields after it, as in [offer, to, sdp].
  std::vector<Case> cases = {
      {R"({"type":"join","id":7})", 0},
      {R"({"type":"leave","x":{"a":1,"a":2}})", 1},
      {R"({"sdp":"v=0","type":"offer","to":"abc"})", 2},
      {R"({"type":"answer","to":"abc","sdp":"s"})", 3},
      {R"({"type":"ice","to":"abc","candidate":"c"})", 4},
      {R"({"type":"mute","muted":false})", 5},
      {R"({"type":"media-state","video":true,"screen":false})", 6},
      {R"({"type":"profile","name":"Ann","color":"#fff"})", 7},
      {"{\"type\":\"pong\"}  \r\n\t", 8},
      {R"(["offer","abc","v=0"])", 2},
      {R"(["pong"])", 8},
  };
  for (auto& c : cases) {
    auto in = sig::read_incoming(c.text);
    ASSERT_TRUE(in.has_value()) << c.text;
    EXPECT_EQ(in->index(), c.kind) << c.text;
  }
  auto offer = std::get<sig::Offer>(*sig::read_incoming(R"({"sdp":"v=0","type":"offer","to":"abc"})"));
  EXPECT_EQ(offer.to, "abc");
  EXPECT_EQ(offer.sdp, "v=0");
  // Positional media-state is [type, video, screen], so false then true turns video off and screen
  // on.
  auto ms = std::get<sig::MediaState>(*sig::read_incoming(R"(["media-state",false,true])"));
  EXPECT_FALSE(ms.video);
  EXPECT_TRUE(ms.screen);
}

TEST(SignalingMessages, RefusesWhatIsNotExactlyOneMessage) {
  // Each text must be refused: a missing or null field, a string or number where a boolean
  // belongs, a top-level member given twice, a type in other case or with an underscore, two
  // objects back to back, a bare string, an array with too few or too many elements, and empty or
  // broken text.
  for (std::string text : {
           R"({"type":"offer","to":"abc"})",                      // missing sdp
           R"({"type":"ice","to":"abc","candidate":null})",        // null member
           R"({"type":"mute","muted":"false"})",                   // string for a boolean
           R"({"type":"mute","muted":0})",                         // number for a boolean
           R"({"type":"profile","name":"a","name":"b","color":"c"})",  // member twice
           R"({"type":"join","type":"join"})",                     // type twice
           R"({"type":"Offer","to":"a","sdp":"b"})",               // case matters
           R"({"type":"media_state","video":true,"screen":true})",  // underscore
           R"({"type":3})", R"({"to":"abc"})", R"({"type":"join"}{"type":"join"})", R"("join")", "[]",
           R"(["offer","abc"])", R"(["pong",1])", "", "{", "not json",
       }) {
    EXPECT_FALSE(sig::read_incoming(text).has_value()) << text;
  }
}

// Output is compact, with a fixed member order per kind. An unset name or color prints as null,
// and quotes and control characters inside strings are escaped.
TEST(SignalingMessages, WritesCompactJsonInDeclaredOrder) {
  sig::PeerInfo a{"abcd1234", "user-a", true, false, true, std::nullopt, std::nullopt};
  sig::PeerInfo b{"zzzz0000", "user-\"b\"", false, true, false, "Bo", "#0f0"};
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Ping{}), R"({"type":"ping"})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Welcome{"p1", {}}), R"({"type":"welcome","peer_id":"p1","peers":[]})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Welcome{"p1", {a, b}}),
            R"({"type":"welcome","peer_id":"p1","peers":[)"
            R"({"peer_id":"abcd1234","user_id":"user-a","muted":true,"video":false,"screen":true,"name":null,"color":null},)"
            R"({"peer_id":"zzzz0000","user_id":"user-\"b\"","muted":false,"video":true,"screen":false,"name":"Bo","color":"#0f0"}]})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Joined{a}),
            R"({"type":"joined","peer_id":"abcd1234","user_id":"user-a","muted":true,"video":false,"screen":true,"name":null,"color":null})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Offer{"p1", "v=0\r\n"}), R"({"type":"offer","from":"p1","sdp":"v=0\r\n"})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::MediaState{"p1", true, false}),
            R"({"type":"media-state","peer_id":"p1","video":true,"screen":false})");
  EXPECT_EQ(sig::serialize_signaling_outgoing(sig::out::Error{"room_full", "Signaling room is at maximum capacity"}),
            R"({"type":"error","code":"room_full","message":"Signaling room is at maximum capacity"})");
}

TEST(SignalingMessages, PeerIdsAreEightLowerCaseAlphanumerics) {
  std::set<std::string> seen;
  // 200 draws must give at least 191 distinct ids, which is a loose check of randomness rather
  // than a proof of uniqueness.
  for (int i = 0; i < 200; ++i) {
    auto id = sig::generate_peer_id();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);
}

// With no signaling table the limit is 6. An integer under extensions.signaling.max_peers_per_room
// replaces it, a string is ignored so the default returns, and -1 converts to UINT64_MAX.
TEST(SignalingHubConfig, ReadsTheRoomLimitFromTheExtensionsTable) {
  tandemquill::config::Config cfg;
  EXPECT_EQ(sig::SignalingHub::from_config(cfg)->max_peers_per_room(), 6u);
  tandemquill::config::TomlValue::Table t;
  t["max_peers_per_room"] = tandemquill::config::TomlValue{std::int64_t{3}};
  cfg.extensions["signaling"] = tandemquill::config::TomlValue{t};
  EXPECT_EQ(sig::SignalingHub::from_config(cfg)->max_peers_per_room(), 3u);
  t["max_peers_per_room"] = tandemquill::config::TomlValue{std::string("3")};
  cfg.extensions["signaling"] = tandemquill::config::TomlValue{t};
  EXPECT_EQ(sig::SignalingHub::from_config(cfg)->max_peers_per_room(), 6u);
  t["max_peers_per_room"] = tandemquill::config::TomlValue{std::int64_t{-1}};
  cfg.extensions["signaling"] = tandemquill::config::TomlValue{t};
  EXPECT_EQ(sig::SignalingHub::from_config(cfg)->max_peers_per_room(), UINT64_MAX);
}

// ---------------------------------------------------------------- sessions over fake sockets

class SignalingRoomTest : public ::testing::Test {
 protected:
  // One spawned session and its fake client. ended is set by the coroutine's completion handler,
  // whether the session returned or threw.
  struct Conn {
    std::shared_ptr<FakeClient> client;
    bool ended = false;
  };

  asio::io_context io;
  // Tests that need another capacity replace hub before calling connect, because each session
  // takes the hub that is current when it is spawned.
  std::shared_ptr<sig::SignalingHub> hub = std::make_shared<sig::SignalingHub>(6);
  std::map<std::string, std::optional<Role>> roles;  // user -> role; absent: editor
  // When set, every role lookup throws a database error. The observer test uses this to show that
  // the last role read stays in force.
  bool lookup_fails = false;
  // Heartbeat limits. These long values leave only the immediate first ping during the fast tests,
  // and the silent-peer test shrinks them.
  sig::SessionLimits limits{std::chrono::milliseconds(60000), std::chrono::milliseconds(120000)};
  // unique_ptr keeps each Conn at a fixed address, so the raw pointer captured by its completion
  // handler stays valid as the vector grows.
  std::vector<std::unique_ptr<Conn>> conns;

  // Every session ends before the context goes away.
  void TearDown() override {
    // Hanging up every client lets each session end while the fixture members that the coroutines
    // reference are still alive. run_until fails the test if any session never ends.
    for (auto& c : conns) c->client->hang_up();
    EXPECT_TRUE(tqtest::run_until(io, [&] {
      for (auto& c : conns)
        if (!c->ended) return false;
      return true;
    }));
  }

  sig::RoleLookup lookup() {
    // The lambda reads roles and lookup_fails on every call, so changing them mid-test changes
    // what the next message sees. A user absent from roles counts as an editor.
    return [this](std::string, std::string user) -> asio::awaitable<std::optional<Role>> {
      if (lookup_fails) throw tandemquill::ServerError::database("down");
      auto it = roles.find(user);
      co_return it == roles.end() ? std::optional<Role>(Role::Editor) : it->second;
    };
  }

  Conn& connect(std::string user, Role role = Role::Editor, std::string doc = "doc-1") {
    auto c = std::make_unique<Conn>();
    c->client = std::make_shared<FakeClient>(io);
    // role is the starting role; the observer test shows that later messages consult lookup()
    // instead.
    sig::SessionParams p{hub, lookup(), doc, user, role, {}, limits};
    auto* raw = c.get();
    asio::co_spawn(io, sig::signaling_session(std::make_unique<FakeWebSocket>(c->client), std::move(p)),
                   [raw](std::exception_ptr) { raw->ended = true; });
    conns.push_back(std::move(c));
    // Settling before returning means the welcome and the first ping are already in the client's
    // sent list.
    settle();
    return *raw;
  }
  // Runs every handler that is ready, until none is left.
  void settle() {
    for (;;) {
      // poll leaves the context stopped once it runs out of ready work, so restart is needed
      // before each pass. The loop ends only when a pass runs no handler, because handlers may
      // queue more.
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  static std::vector<json> received(const Conn& c) {
    std::vector<json> out;
    // Parses every text frame the client received, in order; json::parse throws on a frame that is
    // not JSON.
    for (auto& t : c.client->texts()) out.push_back(json::parse(t));
    return out;
  }
  static std::vector<json> of_type(const Conn& c, std::string_view type) {
    std::vector<json> out;
    for (auto& m : received(c))
      if (m["type"] == type) out.push_back(m);
    return out;
  }
  // at(0) throws when no welcome was sent, which fails the test instead of reading past the end.
  static std::string peer_id(const Conn& c) { return of_type(c, "welcome").at(0)["peer_id"]; }
  static void say(Conn& c, const json& m) { c.client->send_text(m.dump()); }
};

// Walks one room through its life: the first peer alone, a second peer seen from both sides, then
// a hang-up and an explicit leave.
TEST_F(SignalingRoomTest, WelcomeJoinedAndLeftAcrossTwoPeers) {
  auto& a = connect("alice");
  auto welcome_a = of_type(a, "welcome");
  ASSERT_EQ(welcome_a.size(), 1u);
  EXPECT_EQ(welcome_a[0]["peers"], json::array());
  EXPECT_EQ(received(a).front()["type"], "welcome");  // before the first ping
  EXPECT_EQ(of_type(a, "ping").size(), 1u);           // the first heartbeat is immediate

  auto& b = connect("bob");
  auto welcome_b = of_type(b, "welcome").at(0);
  ASSERT_EQ(welcome_b["peers"].size(), 1u);
  EXPECT_EQ(welcome_b["peers"][0]["peer_id"], peer_id(a));
  EXPECT_EQ(welcome_b["peers"][0]["user_id"], "alice");
  EXPECT_TRUE(welcome_b["peers"][0]["name"].is_null());

  auto joined = of_type(a, "joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["peer_id"], peer_id(b));
  EXPECT_EQ(joined[0]["user_id"], "bob");
  EXPECT_TRUE(of_type(b, "joined").empty());  // no echo of its own join

  b.client->hang_up();
  settle();
  EXPECT_TRUE(b.ended);
  auto left = of_type(a, "left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["peer_id"], peer_id(b));
  // a still holds the room after b hangs up, so the room stays.
  EXPECT_EQ(hub->room_count(), 1u);

  tandemquill::testing_support::LogCapture logs;
  say(a, {{"type", "leave"}});
  settle();
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(hub->room_count(), 0u);
  // The last explicit leave removes the room and logs the removal, but it logs no per-peer
  // departure.
  EXPECT_EQ(logs.matching("Signaling room removed (no peers)").size(), 1u);
  EXPECT_TRUE(logs.matching("Peer left signaling").empty());
}

// With a capacity of 2, the third peer gets exactly one room_full error and its socket is aborted.
// The two members see no traffic from the attempt.
TEST_F(SignalingRoomTest, CapacityRefusesTheExtraPeerWithoutDisturbingTheOthers) {
  hub = std::make_shared<sig::SignalingHub>(2);
  auto& a = connect("a");
  auto& b = connect("b");
  auto before = a.client->sent.size();
  auto& c = connect("c");
  EXPECT_TRUE(c.ended);
  ASSERT_EQ(c.client->texts().size(), 1u);
  EXPECT_EQ(c.client->texts()[0], R"({"type":"error","code":"room_full","message":"Signaling room is at maximum capacity"})");
  EXPECT_TRUE(c.client->aborted);
  EXPECT_EQ(a.client->sent.size(), before);
  EXPECT_FALSE(b.ended);

  // Capacity 0 refuses even the first peer of a new document, and the refusal leaves no empty room
  // behind.
  hub = std::make_shared<sig::SignalingHub>(0);
  auto& d = connect("d", Role::Editor, "doc-2");
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(of_type(d, "error").size(), 1u);
  EXPECT_EQ(hub->room_count(), 0u);
}

// A second session for the same user replaces the first even though the room is full at 2, so the
// newcomer's welcome lists only "other".
TEST_F(SignalingRoomTest, RejoiningUserEvictsItsStalePeerEvenInAFullRoom) {
  hub = std::make_shared<sig::SignalingHub>(2);
  auto& other = connect("other");
  auto& old = connect("ann");
  auto old_id = peer_id(old);
  tandemquill::testing_support::LogCapture logs;
  auto& fresh = connect("ann");
  ASSERT_FALSE(fresh.ended);
  EXPECT_TRUE(old.ended);
  EXPECT_EQ(of_type(fresh, "welcome").at(0)["peers"].size(), 1u);  // only "other"

  std::vector<std::string> seen;
  for (auto& m : received(other))
    if (m["type"] == "left" || m["type"] == "joined") seen.push_back(std::string(m["type"]) + ":" + std::string(m["peer_id"]));
  // joined(old), left(old) from the eviction, joined(new), left(old) again from the old session's own leave.
  std::vector<std::string> want = {"joined:" + old_id, "left:" + old_id, "joined:" + peer_id(fresh), "left:" + old_id};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(logs.matching("Evicted prior peer for same user_id on rejoin").size(), 1u);
  EXPECT_EQ(logs.matching("replaced by newer session").size(), 1u);

  // Pairing rooms keep both devices of one user.
  auto& d1 = connect("ann", Role::Viewer, "__pairing_x");
  auto& d2 = connect("ann", Role::Viewer, "__pairing_x");
  EXPECT_FALSE(d1.ended);
  EXPECT_FALSE(d2.ended);
  EXPECT_EQ(of_type(d2, "welcome").at(0)["peers"].size(), 1u);
}

// One sender and two listeners. Directed messages go only to the named peer, and room-wide ones go
// to everyone but the sender.
TEST_F(SignalingRoomTest, RelaysReachTheAddresseeAndBroadcastsEveryoneButTheSender) {
  auto& a = connect("a");
  auto& b = connect("b");
  auto& c = connect("c");
  auto bid = peer_id(b);
  // An sdp of 32768 characters is relayed and one of 32769 is dropped. A 65-character addressee
  // and an unknown one are dropped as well, and no drop sends an error back.
  say(a, {{"type", "offer"}, {"to", bid}, {"sdp", std::string(32768, 's')}});
  say(a, {{"type", "offer"}, {"to", bid}, {"sdp", std::string(32769, 's')}});
  say(a, {{"type", "ice"}, {"to", std::string(65, 'x')}, {"candidate", "c"}});
  say(a, {{"type", "ice"}, {"to", "nobody"}, {"candidate", "c"}});
  say(a, {{"type", "answer"}, {"to", bid}, {"sdp", "ans"}});
  settle();
  auto offers = of_type(b, "offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["from"], peer_id(a));
  EXPECT_EQ(offers[0]["sdp"].get<std::string>().size(), 32768u);
  EXPECT_EQ(of_type(b, "answer").size(), 1u);
  EXPECT_TRUE(of_type(c, "offer").empty());
  EXPECT_TRUE(of_type(a, "error").empty());  // over-long texts are dropped silently

  say(a, {{"type", "mute"}, {"muted", true}});
  say(a, {{"type", "media-state"}, {"video", true}, {"screen", false}});
  say(a, {{"type", "profile"}, {"name", "Ann"}, {"color", "#123456"}});
  // A 33-character color makes this profile invalid, so only the first profile is broadcast. The
  // garbage text and the unknown type "wave" are ignored without ending the session.
  say(a, {{"type", "profile"}, {"name", "Bad"}, {"color", std::string(33, 'c')}});
  a.client->send_text("{garbage");
  a.client->send_text(R"({"type":"wave"})");
  settle();
  for (auto* peer : {&b, &c}) {
    EXPECT_EQ(of_type(*peer, "mute").size(), 1u);
    EXPECT_EQ(of_type(*peer, "media-state").size(), 1u);
    ASSERT_EQ(of_type(*peer, "profile").size(), 1u);
    EXPECT_EQ(of_type(*peer, "profile")[0]["name"], "Ann");
  }
  EXPECT_TRUE(of_type(a, "mute").empty());
  EXPECT_FALSE(a.ended);

  // The record kept the valid profile and flags: a later joiner sees them.
  auto& d = connect("d");
  json seen_a;
  auto welcome_d = of_type(d, "welcome").at(0);
  for (auto& p : welcome_d["peers"])
    if (p["peer_id"] == peer_id(a)) seen_a = p;
  EXPECT_EQ(seen_a["name"], "Ann");
  EXPECT_EQ(seen_a["color"], "#123456");
  EXPECT_EQ(seen_a["muted"], true);
  EXPECT_EQ(seen_a["video"], true);
}

// Observers start muted, and the joined message tells the others so. Offers, answers, unmuting and
// turning on video or screen are refused with forbidden errors in the order sent. ice, mute true,
// an all-off media-state and profile pass through.
TEST_F(SignalingRoomTest, ObserversAreMutedAndRefusedMediaWithTheRoleReadAgain) {
  roles["obs"] = Role::Observer;
  auto& a = connect("a");
  auto& o = connect("obs", Role::Observer);
  EXPECT_EQ(of_type(a, "joined").at(0)["muted"], true);
  auto aid = peer_id(a);

  say(o, {{"type", "offer"}, {"to", aid}, {"sdp", "x"}});
  say(o, {{"type", "answer"}, {"to", aid}, {"sdp", "x"}});
  say(o, {{"type", "mute"}, {"muted", false}});
  say(o, {{"type", "media-state"}, {"video", false}, {"screen", true}});
  say(o, {{"type", "ice"}, {"to", aid}, {"candidate", "c"}});
  say(o, {{"type", "mute"}, {"muted", true}});
  say(o, {{"type", "media-state"}, {"video", false}, {"screen", false}});
  say(o, {{"type", "profile"}, {"name", "O"}, {"color", "red"}});
  settle();
  std::vector<std::string> errors;
  for (auto& e : of_type(o, "error")) {
    EXPECT_EQ(e["code"], "forbidden");
    errors.push_back(e["message"]);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Observers cannot send offers", "Observers cannot send answers",
                                              "Observers cannot unmute",
                                              "Observers cannot enable video or screenshare"}));
  EXPECT_TRUE(of_type(a, "offer").empty());
  EXPECT_EQ(of_type(a, "ice").size(), 1u);
  EXPECT_EQ(of_type(a, "mute").size(), 1u);
  EXPECT_EQ(of_type(a, "media-state").size(), 1u);
  EXPECT_EQ(of_type(a, "profile").size(), 1u);

  // The role is read again for each message, so once the store says viewer the same connection may
  // offer.
  roles["obs"] = Role::Viewer;  // promoted while connected
  say(o, {{"type", "offer"}, {"to", aid}, {"sdp", "x"}});
  settle();
  EXPECT_EQ(of_type(a, "offer").size(), 1u);

  roles["a"] = Role::Observer;  // demoted, then the store fails: the last answer stands
  say(a, {{"type", "offer"}, {"to", peer_id(o)}, {"sdp", "x"}});
  settle();
  lookup_fails = true;
  say(a, {{"type", "offer"}, {"to", peer_id(o)}, {"sdp", "x"}});
  settle();
  // Two errors for a: one for the offer after demotion, and one for the offer sent while lookup
  // throws. The second is refused because the last role read, observer, still applies.
  EXPECT_EQ(of_type(a, "error").size(), 2u);
  EXPECT_TRUE(of_type(o, "offer").empty());

  // No observer restriction in a pairing room, whatever the store says.
  auto& p = connect("obs", Role::Viewer, "__pairing_room");
  auto& q = connect("q", Role::Viewer, "__pairing_room");
  say(p, {{"type", "offer"}, {"to", peer_id(q)}, {"sdp", "x"}});
  settle();
  EXPECT_EQ(of_type(q, "offer").size(), 1u);
}

TEST_F(SignalingRoomTest, SilentPeersAreDroppedAndAnsweringOnesStay) {
  // Limits shrink to 20 ms and 60 ms. lively answers each 10 ms slice with a pong and quiet never
  // does, so within 250 ms quiet is dropped and lively sees it leave.
  limits = {std::chrono::milliseconds(20), std::chrono::milliseconds(60)};
  auto& quiet = connect("quiet");
  auto& lively = connect("lively");
  tandemquill::testing_support::LogCapture logs;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < end) {
    say(lively, {{"type", "pong"}});
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(quiet.ended);
  EXPECT_FALSE(lively.ended);
  // At least 5 pings in 250 ms shows that the heartbeat keeps running for a peer that answers.
  EXPECT_GE(of_type(lively, "ping").size(), 5u);
  EXPECT_EQ(of_type(lively, "left").size(), 1u);
  // Heartbeat-timeout warning goes to the log; it is not a per-test guarantee of the format.
  EXPECT_FALSE(logs.matching("signaling_heartbeat_timeout").empty());
}

// slow stops accepting writes while talker sends 100 profiles, and only the newest 64 room items
// are kept for it. After unblocking, slow gets the write that was in flight and then the kept
// items, and its session survives the loss.
TEST_F(SignalingRoomTest, AReceiverThatFallsBehindLosesTheOldestRoomItems) {
  auto& slow = connect("slow");
  auto& talker = connect("talker");
  slow.client->block_writes = true;
  settle();
  for (int i = 0; i < 100; ++i) say(talker, {{"type", "profile"}, {"name", std::to_string(i)}, {"color", "c"}});
  settle();
  auto before = slow.client->sent.size();
  slow.client->unblock();
  settle();
  std::vector<std::string> names;
  for (std::size_t i = before; i < slow.client->sent.size(); ++i) {
    auto m = json::parse(slow.client->sent[i].data);
    if (m["type"] == "profile") names.push_back(m["name"]);
  }
  // The write in flight when it blocked, then the newest 64.
  ASSERT_GE(names.size(), 64u);
  ASSERT_LE(names.size(), 65u);
  EXPECT_EQ(names.back(), "99");
  // The newest 64 of names 0 to 99 start at 99 - 64 + 1 = 36.
  EXPECT_EQ(names[names.size() - 64], "36");
  EXPECT_FALSE(slow.ended);
}

TEST_F(SignalingRoomTest, TheLastPeerOfAnEvictedSessionClosesItsReceiver) {
  // The old session of "ann" still runs while the new one leaves: the room goes, and with it
  // every receiver.
  auto& old = connect("ann");
  old.client->block_writes = true;  // keep the old session from finishing on its own
  auto& fresh = connect("ann");
  say(fresh, {{"type", "leave"}});
  settle();
  EXPECT_TRUE(fresh.ended);
  EXPECT_TRUE(old.ended);
  EXPECT_EQ(hub->room_count(), 0u);
}

}  // namespace
