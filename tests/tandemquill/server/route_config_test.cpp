/*
 * Checks how RouteConfig picks a configuration for a request. An EffectiveConfig holds one global
 * config plus overrides keyed by exact route-pattern text, and from_request uses the request's
 * route_pattern to choose between them. LiveConfig publishes new EffectiveConfigs: later loads see
 * the new one, while references taken earlier keep the old one, and publish listeners hear of each
 * change. The last test does the same through a real listener, publishing between requests.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tandemquill/config_store.hpp"
#include "tandemquill/server/http_client.hpp"
#include "tandemquill/server/listener.hpp"
#include "tandemquill/server/shared.hpp"

namespace tandemquill::server {
namespace {

// Copies the defaults and sets only the registration flag, so that single bool shows which config
// was picked.
std::shared_ptr<const config::Config> config_with_registration(bool allowed) {
  auto c = std::make_shared<config::Config>(config::Config::defaults());
  c->users.registration_allowed = allowed;
  return c;
}

TEST(RouteConfig, RouteOwnConfigOrTheGlobalOne) {
  auto global = config_with_registration(true);
  auto own = config_with_registration(false);
  // The override is keyed by pattern text, not by request path.
  config_store::EffectiveConfig eff{global, {{"/auth/register", own}}};
  // A trailing slash, a different pattern and the empty pattern of an unmatched request all fall
  // back to the global config.
  const std::pair<std::string, std::shared_ptr<const config::Config>> cases[] = {
      {"/auth/register", own},
      {"/auth/register/", global},  // exact text only
      {"/docs/:doc_id", global},
      {"", global},  // no route matched
  };
  for (const auto& [pattern, want] : cases) {
    Request req;
    req.route_pattern = pattern;
    // Compares the shared pointers, so the exact config object must be returned, not an equal
    // copy.
    EXPECT_EQ(RouteConfig::from_request(eff, req).config, want) << pattern;
  }
}

TEST(RouteConfig, LaterLoadsSeeAPublishedChangeEarlierOnesKeepTheirs) {
  config_store::LiveConfig live(config_with_registration(true));
  // A reference taken before the publish; the test expects its contents to be unchanged
  // afterwards.
  const auto& before = live.load();
  live.publish({config_with_registration(true), {{"/auth/register", config_with_registration(false)}}});
  // The earlier load keeps its empty override map and its global flag after the publish.
  EXPECT_TRUE(before.routes.empty());
  EXPECT_TRUE(before.global->users.registration_allowed);
  Request req;
  req.route_pattern = "/auth/register";
  EXPECT_FALSE(RouteConfig::from_request(live.load(), req)->users.registration_allowed);
}

// Holders of copies hear of every publish, in order, with the configuration published.
TEST(RouteConfig, PublishListenersSeeEachChange) {
  config_store::LiveConfig live(config_with_registration(true));
  std::vector<bool> seen;
  // The test expects the listener to run inside publish, once the new value is already what load
  // returns.
  live.on_publish([&](const config_store::EffectiveConfig& next) {
    seen.push_back(next.global->users.registration_allowed);
    EXPECT_EQ(&live.load(), &next);
  });
  live.publish({config_with_registration(false), {}});
  live.publish({config_with_registration(true), {}});
  // One call per publish, in publish order.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// Over a real connection: the pipeline hands the matched pattern to the extractor, captures
// included, and a change published between two requests shows in the second.
TEST(RouteConfig, HandlersGetTheirRouteConfigThroughTheListener) {
  // Shared with the handler, which loads the config afresh on each request and so sees changes
  // made between requests.
  auto live = std::make_shared<config_store::LiveConfig>(config_with_registration(true));
  auto answer = [live](Request& req) -> boost::asio::awaitable<Response> {
    auto cfg = RouteConfig::from_request(live->load(), req);
    co_return Response::text(200, cfg->users.registration_allowed ? "open" : "closed");
  };
  auto router = std::make_shared<Router>();
  router->add("POST", "/auth/register", answer);
  // A pattern with a capture: a request for /docs/abc/uploads must find an override keyed by
  // "/docs/:doc_id/uploads", so the pipeline hands over the matched pattern.
  router->add("GET", "/docs/:doc_id/uploads", answer);
  HttpService svc;
  svc.router = router;
  svc.io_threads = 1;
  boost::asio::io_context io;
  auto listener = HttpListener::bind(io, "127.0.0.1:0");
  auto port = listener->local_port();
  boost::asio::co_spawn(io, listener->serve(std::move(svc), std::nullopt), [](std::exception_ptr) {});
  std::thread t([&] { io.run(); });

  auto body = [&](const std::string& request) { return testing::parse_reply(testing::roundtrip(port, request)).body; };
  const std::string reg = "POST /auth/register HTTP/1.1\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  const std::string up = "GET /docs/abc/uploads HTTP/1.1\r\nconnection: close\r\n\r\n";
  EXPECT_EQ(body(reg), "open");
  live->publish({config_with_registration(true),
                 {{"/auth/register", config_with_registration(false)},
                  {"/docs/:doc_id/uploads", config_with_registration(false)}}});
  EXPECT_EQ(body(reg), "closed");
  EXPECT_EQ(body(up), "closed");
  // The global flag goes false while the register override goes true, so each route shows which
  // source it used.
  live->publish({config_with_registration(false), {{"/auth/register", config_with_registration(true)}}});
  EXPECT_EQ(body(reg), "open");
  EXPECT_EQ(body(up), "closed") << "no override of its own: the global one";

  // shutdown ends serve, letting io.run return so the join finishes.
  listener->shutdown();
  t.join();
}

}  // namespace
}  // namespace tandemquill::server
