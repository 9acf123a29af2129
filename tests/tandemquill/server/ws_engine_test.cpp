// Collaboration sessions over the real document engine: what a leaving client leaves behind.
#include <gtest/gtest.h>

#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/server/ws.hpp"
#include "tandemquill/sync/dispatch.hpp"
#include "tandemquill/sync/engine_port.hpp"
#include "ws_fixture.hpp"

namespace tandemquill::document::test {
namespace {

namespace asio = boost::asio;

// Runs the real collaboration loop over a FakeWebSocket against the store-backed engine from
// StoreTest, all on one io_context that the test drives with run_until, so nothing runs unless a
// helper pumps `io`.
class WsEngineTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Stops when the base setup failed, because make_store and everything after it need the store
    // that setup prepares.
    if (HasFatalFailure()) return;
    make_store();
    auto accounts = std::make_shared<tqtest::MemoryAccounts>();
    // The accounts map is id -> revoked, so alice is a known, unrevoked user; with the
    // authenticated level at none, her access comes only from the grants each test adds.
    accounts->users["alice"] = false;
    world.store->users["alice"];
    world.access.authenticated = config::AuthenticatedLevel::none;
    services->documents = sync::make_engine_documents(store);
    services->accounts = accounts;
    services->permissions = world.perms;
    services->extensions = std::make_shared<extension::ExtensionManager>();
    services->identity = world.identity;
    services->revoked = world.revoked;
    // The lambda holds the fixture's shared config, so sessions see any later change a test makes
    // to `cfg`.
    services->config = [cfg = cfg] { return std::shared_ptr<const config::Config>(cfg); };
    ws.services = services;
    ws.ip_connections = std::make_shared<server::WsIpConnections>();
  }
  void TearDown() override {
    // Every client hangs up, then `io` runs until each spawned connection loop has reported its
    // end, so no loop is still running when StoreTest tears down the store.
    for (auto& c : clients) c->hang_up();
    tqtest::run_until(io, [&] { return ended == clients.size(); });
    StoreTest::TearDown();
  }

  std::shared_ptr<tqtest::FakeClient> join(const std::string& id) {
    // Each join spawns its own connection loop; the completion handler counts an end whether the
    // loop returned or threw.
    auto client = std::make_shared<tqtest::FakeClient>(io);
    clients.push_back(client);
    asio::co_spawn(io, server::sync_connection_loop(std::make_unique<tqtest::FakeWebSocket>(client), ws, std::nullopt),
                   [this](std::exception_ptr) { ++ended; });
    client->send_binary(tqtest::text(tqtest::auth_frame(id, world.token("alice"))));
    // Only EXPECT, so a missing greeting is reported but the client is still returned to the test.
    EXPECT_TRUE(tqtest::run_until(io, [&] { return client->sent.size() >= 3; }));  // the greeting
    return client;
  }
  // One store loop tick with the store's snapshot settings; this is the pass that unloads idle
  // documents.
  void sweep() { run(store->store_loop_tick(0, 1, store->snapshots_config())); }

  asio::io_context io;
  tqtest::AuthWorld world;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<sync::SyncServices> services = std::make_shared<sync::SyncServices>();
  server::WsContext ws;
  std::vector<std::shared_ptr<tqtest::FakeClient>> clients;
  // Incremented once per finished connection loop; TearDown waits for it to equal clients.size().
  std::size_t ended = 0;
};

TEST_P(WsEngineTest, TheLastClientLeavingLetsTheIdleDocumentUnload) {
  enum class Leave { close_frame, hang_up };
  // Each way of leaving gets a fresh document, so the first pass's unload cannot affect the
  // second.
  for (auto leave : {Leave::close_frame, Leave::hang_up}) {
    SCOPED_TRACE(leave == Leave::close_frame ? "close frame" : "hang-up");
    const auto id = new_doc();
    world.grants->grants[{id, "alice"}] = "editor";
    auto client = join(id);
    Bytes body;
    // The body is a var-uint 2 followed by the length-prefixed update inserting "kept" as client 7
    // at clock 0, sent as message type 0.
    sync::write_var_uint(body, 2);
    sync::write_var_bytes(body, tqtest::text_insert(7, 0, "kept"));
    client->send_binary(tqtest::text(sync::encode_message(id, 0, body)));
    ASSERT_TRUE(tqtest::run_until(io, [&] { return client->sent.size() >= 4; }));  // its SyncStatus

    // After 600 units of idle time the sweep would unload an unwatched document; the open
    // subscription must keep this one loaded.
    clock->advance(600);
    sweep();
    ASSERT_NE(store->get_loaded(id), nullptr);  // a subscriber keeps it, however idle

    // The close_frame case sends message type 7 with an empty body on the still-open socket; the
    // other case drops the connection without any message.
    if (leave == Leave::close_frame)
      client->send_binary(tqtest::text(sync::encode_message(id, 7, Bytes{})));
    else
      client->hang_up();
    // Without waiting for another broadcast, the session stops counting.
    ASSERT_TRUE(tqtest::run_until(io, [&] {
      // Both counts must reach zero on the loaded handle; a null handle keeps the wait going
      // rather than passing early.
      auto h = store->get_loaded(id);
      return h && h->subscriber_count() == 0 && h->session_count() == 0;
    }));
    // With no subscriber left, another idle period and sweep unload the document; reloading it
    // must still give "kept", so the update reached storage before the unload.
    clock->advance(600);
    sweep();
    EXPECT_EQ(store->get_loaded(id), nullptr);
    EXPECT_EQ(text_of(run(run(store->get_or_load(id))->encode_full_state())), "kept");
  }
}

// Once the shutdown's last flush has closed writes, a client's update is refused with
// SyncStatus false and not applied: it would not be stored.
TEST_P(WsEngineTest, UpdatesAfterTheWritesCloseAreRefused) {
  const auto id = new_doc();
  world.grants->grants[{id, "alice"}] = "editor";
  auto client = join(id);
  // Writes close only after join, so authentication and the greeting have already succeeded
  // normally.
  store->close_writes();
  Bytes body;
  sync::write_var_uint(body, 2);
  sync::write_var_bytes(body, tqtest::text_insert(7, 0, "late"));
  client->send_binary(tqtest::text(sync::encode_message(id, 0, body)));
  ASSERT_TRUE(tqtest::run_until(io, [&] { return client->sent.size() >= 4; }));
  // The fourth frame the client receives is the refusal itself.
  EXPECT_EQ(client->sent.back().data, tqtest::text(sync::encode_sync_status(id, false)));
  // Neither marked dirty nor visible after a reload: the update was not applied at all.
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_EQ(text_of(run(run(store->get_or_load(id))->encode_full_state())), "");
}

TQ_DB_INSTANTIATE(WsEngineTest);

}  // namespace
}  // namespace tandemquill::document::test
