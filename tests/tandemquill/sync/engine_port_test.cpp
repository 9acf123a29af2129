// The sync ports over a real document store and database.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tandemquill/db/access.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/sync/dispatch.hpp"
#include "tandemquill/sync/engine_port.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document::test {
namespace {

// Runs each case against a real store for every database setup that TQ_DB_INSTANTIATE supplies.
// docs is the sync layer's document port over that store.
class EnginePortTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Making the store is skipped when the base setup already failed fatally.
    if (HasFatalFailure()) return;
    make_store();
    docs = sync::make_engine_documents(store);
  }
  // Runs the awaitable and returns the display text of any ServerError it throws, or an empty
  // string when it completes. Other exceptions propagate.
  std::string error_of(boost::asio::awaitable<bool> aw) {
    try {
      run(std::move(aw));
    } catch (const ServerError& e) {
      return e.display();
    }
    return "";
  }
  std::shared_ptr<sync::DocumentPort> docs;
};

TEST_P(EnginePortTest, UpdatesAreMeasuredBeforeTheyApplyAndReportChange) {
  const auto id = new_doc();
  auto live = run(docs->get_or_load(id));
  // apply_update returns true when the update changed the document and false when it was already
  // applied. Its second argument is a byte limit checked against the predicted full state before
  // the update applies.
  EXPECT_TRUE(run(live->apply_update(text_update(7, 0, "ab"), 0)));
  EXPECT_FALSE(run(live->apply_update(text_update(7, 0, "ab"), 0)));  // already there

  const auto next = text_update(7, 2, "cd");
  // full_state_size_after predicts the encoded size with next applied. A limit one byte below that
  // gives the quota error naming both sizes, and a limit equal to it passes.
  const auto after = sync::full_state_size_after(run(live->encode_full_state()), next);
  EXPECT_EQ(error_of(live->apply_update(next, after - 1)),
            fmt::format("quota exceeded: document {} exceeds size limit ({} > {} bytes)", id, after, after - 1));
  EXPECT_EQ(text_of(run(live->encode_full_state())), "ab");  // the refused update changed nothing
  EXPECT_TRUE(run(live->apply_update(next, after)));          // exactly at the limit passes
  EXPECT_EQ(text_of(run(live->encode_full_state())), "abcd");
  // The prediction matches the real size after applying.
  EXPECT_EQ(run(live->full_state_size()), after);

  // An empty update and two 0xff bytes are both rejected, and the text stays "abcd".
  EXPECT_NE(error_of(live->apply_update({}, 0)), "");
  EXPECT_NE(error_of(live->apply_update({0xff, 0xff}, 0)), "");
  EXPECT_EQ(text_of(run(live->encode_full_state())), "abcd");
}

// The port loads documents through the store and passes dirty marks on to it. An id that was never
// created fails to load.
TEST_P(EnginePortTest, DocumentsAndTheirLogComeFromTheStoreAndStorage) {
  const auto id = new_doc();
  EXPECT_EQ(docs->get_loaded(id), nullptr);
  EXPECT_THROW(run(docs->get_or_load(new_uuid_string())), ServerError);
  run(docs->get_or_load(id));
  EXPECT_NE(docs->get_loaded(id), nullptr);
  EXPECT_EQ(store->loaded_count(), 1u);
  docs->mark_dirty(id);
  EXPECT_TRUE(store->is_dirty(id));

  const auto top = new_uuid_string();
  EXPECT_FALSE(run(docs->exists(top)));
  run(docs->create_document(top, "creator"));
  EXPECT_TRUE(run(docs->exists(top)));
  // Ownership would outrank whatever role access.creator grants the creator.
  EXPECT_EQ(run(store->get_document_row(top))->owner_id, std::nullopt);
  // Creating an id that already exists throws.
  EXPECT_THROW(run(docs->create_document(top, "creator")), ServerError);

  const auto child = new_uuid_string();
  // create_child returns true when it adds the child and false when that child is already under
  // the same parent. Adding the same child under another parent throws.
  EXPECT_TRUE(run(docs->create_child(top, child, "creator")));
  EXPECT_FALSE(run(docs->create_child(top, child, "creator")));
  EXPECT_THROW(run(docs->create_child(id, child, "creator")), ServerError);

  EXPECT_EQ(run(docs->effective_encryption_mode(id)), config::EncryptionMode::none);
  // append_update returns each row's sequence number starting at 0. replace_updates with 0
  // replaces rows up to 0 with one new row and keeps row 1; with nullopt it replaces every row,
  // leaving 1.
  EXPECT_EQ(run(docs->append_update(id, Bytes{1, 2})), 0);
  EXPECT_EQ(run(docs->append_update(id, Bytes{3})), 1);
  EXPECT_EQ(run(docs->count_updates(id)), 2);
  run(docs->replace_updates(id, 0, Bytes{9}));
  EXPECT_EQ(run(docs->count_updates(id)), 2);  // rows up to 0 replaced, row 1 kept
  run(docs->replace_updates(id, std::nullopt, Bytes{9}));
  EXPECT_EQ(run(docs->count_updates(id)), 1);
}

// Broadcast frames reach subscribers, and stateless messages reach only the named session. Each
// channel ends with ChannelClosed when its session is unregistered or its subscription is closed.
TEST_P(EnginePortTest, SubscribersGetBroadcastsAndTheirOwnSends) {
  const auto id = new_doc();
  auto live = run(docs->get_or_load(id));
  auto broadcasts = live->subscribe();
  auto session = live->register_session("user-1", 42);

  // Readers wait by callback, then read without waiting.
  boost::asio::io_context io;
  // Waits for the source by callback, giving up after 5000 runs of 1 ms, then takes one item
  // without waiting.
  auto next = [&io](auto& source) {
    bool ready = false;
    source.wait_ready(io.get_executor(), [&ready] { ready = true; });
    for (int i = 0; i < 5000 && !ready; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ready);
    return source.try_recv();
  };
  live->broadcast(sync::make_frame({1, 2, 3}));
  auto item = next(*broadcasts);
  ASSERT_TRUE(item && std::holds_alternative<sync::Frame>(*item));
  EXPECT_EQ(*std::get<sync::Frame>(*item), (Bytes{1, 2, 3}));

  run(store->send_stateless_to_session(id, "hello", 42));
  auto own = next(*session);
  ASSERT_TRUE(own && std::holds_alternative<sync::Frame>(*own));
  EXPECT_EQ(*std::get<sync::Frame>(*own), sync::encode_stateless_message(id, "hello"));

  // Unregistering removes session 42 from the document, as the store's count shows, and closes its
  // channel.
  live->unregister_session(42);
  EXPECT_EQ(run(store->get_or_load(id))->session_count(), 0u);
  auto end = next(*session);  // the document dropped the session
  EXPECT_TRUE(end && std::holds_alternative<sync::ChannelClosed>(*end));
  broadcasts->close();
  auto closed = next(*broadcasts);
  EXPECT_TRUE(closed && std::holds_alternative<sync::ChannelClosed>(*closed));
}

TEST_P(EnginePortTest, AccountsReadUsersKeysAndWriteGrants) {
  // is_user_revoked gives nullopt for an unknown user. find_user_by_key returns the owner and both
  // revocation flags. count_write_grants counts editor and owner grants but not viewer ones.
  auto accounts = sync::make_db_accounts(db());
  const auto doc = new_doc();
  {
    // The braces end each acquired connection's scope before the port runs its own queries.
    auto c = db().acquire();
    db::create_user(*c, "u1", "alice", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    db::create_user(*c, "u2", "bob", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    db::set_user_revoked(*c, "u2", true);
    db::add_user_key(*c, "k1", "u1", "pk-alice", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    db::grant_permission(*c, doc, "u1", "viewer");
  }
  EXPECT_EQ(run(accounts->is_user_revoked("u1")), std::optional<bool>(false));
  EXPECT_EQ(run(accounts->is_user_revoked("u2")), std::optional<bool>(true));
  EXPECT_EQ(run(accounts->is_user_revoked("nobody")), std::nullopt);

  auto owner = run(accounts->find_user_by_key("pk-alice"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->user_id, "u1");
  EXPECT_EQ(owner->username, "alice");
  EXPECT_FALSE(owner->user_revoked || owner->key_revoked);
  EXPECT_EQ(run(accounts->find_user_by_key("pk-unknown")), std::nullopt);

  EXPECT_EQ(run(accounts->count_write_grants("u1")), 0);  // a viewer grant does not count
  {
    auto c = db().acquire();
    db::grant_permission(*c, new_doc(), "u1", "editor");
    db::grant_permission(*c, new_doc(), "u1", "owner");
  }
  EXPECT_EQ(run(accounts->count_write_grants("u1")), 2);
}

// Runs every test above once for each database setup this macro defines.
TQ_DB_INSTANTIATE(EnginePortTest);

}  // namespace
}  // namespace tandemquill::document::test
