/*
 * Tests signaling_upgrade, which authenticates a request for a document's signaling socket, checks
 * the caller's role, counts connections per client address and answers 101 with a websocket on
 * success. Each test builds GET /ws/<doc>/signaling requests against an AuthWorld that holds
 * users, grants and tokens, then reads the status or the response. The context reads the config
 * through a getter, so tests can change limits between requests.
 */
#include <gtest/gtest.h>

#include "tandemquill/config.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/realtime_fixture.hpp"
#include "tandemquill/signaling.hpp"

namespace {

namespace sig = tandemquill::signaling;
using tandemquill::server::Request;
using tandemquill::server::Response;

class SignalingUpgradeTest : public ::testing::Test {
 protected:
  tqtest::AuthWorld world;
  std::shared_ptr<tandemquill::config::Config> cfg = std::make_shared<tandemquill::config::Config>();
  // The getter returns the fixture's config on every call, so a change to cfg applies to the next
  // upgrade.
  sig::UpgradeContext ctx{std::make_shared<sig::SignalingHub>(6), std::make_shared<tandemquill::server::WsIpConnections>(),
                          [this] { return std::shared_ptr<const tandemquill::config::Config>(cfg); }, &world.auth, {}};

  void SetUp() override {
    world.store->users["alice"];
    // alice exists with an editor grant on doc-1 only, so any other document gives her no role.
    world.grants->grants[{"doc-1", "alice"}] = "editor";
    world.access.authenticated = tandemquill::config::AuthenticatedLevel::none;
  }
  Request request(std::string doc, std::string query = "", std::optional<std::string> authorization = std::nullopt,
                  std::string ip = "10.0.0.7") {
    Request r;
    r.method = "GET";
    r.path = "/ws/" + doc + "/signaling";
    r.query = std::move(query);
    r.headers.add("upgrade", "websocket");
    if (authorization) r.headers.add("authorization", *authorization);
    r.params["doc_id"] = doc;
    r.peer_ip = ip;
    return r;
  }
  int status(Request r) { return tqtest::run(sig::signaling_upgrade(ctx, r)).status; }
};

// Each refusal in turn: a missing or unreadable token gives 401, a media:u1-scoped token 401, a
// pairing token on a normal document 403, no grant 403, the token given twice in the query 400,
// and a failing grant store 500.
TEST_F(SignalingUpgradeTest, RefusalsInOrder) {
  auto t = world.token("alice");
  EXPECT_EQ(status(request("doc-1")), 401);
  EXPECT_EQ(status(request("doc-1", "token=garbage")), 401);
  EXPECT_EQ(status(request("doc-1", "token=" + world.token("alice", "user", "media:u1"))), 401);
  EXPECT_EQ(status(request("doc-1", "token=" + world.token("alice", "user", "pairing"))), 403);
  EXPECT_EQ(status(request("doc-2", "token=" + t)), 403);  // no role there
  EXPECT_EQ(status(request("doc-1", "token=" + t + "&token=" + t)), 400);
  world.grants->fail = true;
  EXPECT_EQ(status(request("doc-1", "token=" + t)), 500);
  // Pairing rooms and service tokens need no lookup.
  EXPECT_EQ(status(request("__pairing_abc", "token=" + world.token("alice", "user", "pairing"))), 101);
  // svc has no grant on doc-9, yet a service token lets it in.
  world.store->users["svc"];
  EXPECT_EQ(status(request("doc-9", "token=" + world.token("svc", "service"))), 101);
}

// A Bearer authorization header overrides the query token, whether the header is good or bad. A
// header with any other scheme is ignored in favour of the query.
TEST_F(SignalingUpgradeTest, HeaderTokenWinsOnlyWhenItIsABearerValue) {
  auto good = world.token("alice");
  EXPECT_EQ(status(request("doc-1", "token=garbage", "Bearer " + good)), 101);
  EXPECT_EQ(status(request("doc-1", "token=" + good, "Basic abc")), 101);
  EXPECT_EQ(status(request("doc-1", "token=" + good, "Bearer garbage")), 401);
  // The Request is a temporary destroyed at the end of this statement, yet the returned response
  // still holds its websocket.
  auto resp = tqtest::run(sig::signaling_upgrade(ctx, *std::make_unique<Request>(request("doc-1", "token=" + good))));
  EXPECT_TRUE(static_cast<bool>(resp.websocket));
}

TEST_F(SignalingUpgradeTest, PerAddressCapHoldsSlotsUntilTheSessionIsDropped) {
  cfg->server.max_ws_connections_per_ip = 2;
  auto t = world.token("alice");
  std::vector<Response> held;
  for (int i = 0; i < 2; ++i) {
    auto r = request("doc-1", "token=" + t);
    held.push_back(tqtest::run(sig::signaling_upgrade(ctx, r)));
    EXPECT_EQ(held.back().status, 101);
  }
  auto third = request("doc-1", "token=" + t);
  auto refused = tqtest::run(sig::signaling_upgrade(ctx, third));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "ws connection cap exceeded for IP");
  EXPECT_EQ(status(request("doc-1", "token=" + t, std::nullopt, "10.0.0.8")), 101);  // another address
  // A refused request after the cap check releases its slot at once.
  held.pop_back();
  // This request is refused with 403 after the cap check and frees its slot at once, so the one
  // held response leaves a count of 1.
  EXPECT_EQ(status(request("doc-2", "token=" + t)), 403);
  EXPECT_EQ(ctx.ip_connections->count("10.0.0.7"), 1u);
  held.clear();  // an upgrade that never ran its session gives the slot back
  EXPECT_EQ(ctx.ip_connections->size(), 0u);
  // A cap of 0 stops counting altogether, so five upgrades leave the table empty.
  cfg->server.max_ws_connections_per_ip = 0;
  for (int i = 0; i < 5; ++i) held.push_back(tqtest::run(sig::signaling_upgrade(ctx, *std::make_unique<Request>(request("doc-1", "token=" + t)))));
  EXPECT_EQ(ctx.ip_connections->size(), 0u);
}

}  // namespace
