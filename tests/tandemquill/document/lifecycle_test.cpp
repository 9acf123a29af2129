// Creation, deletion, server-side frames and store transactions at their edges.
#include <gtest/gtest.h>

#include <mutex>

#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/log_capture.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document::test {
namespace {

using boost::asio::awaitable;

// Records what the stateless hook saw.
struct TargetRecorder : extension::Extension {
  // The hook can run on either pool thread, so `seen` is only touched under this lock; the test
  // takes it too before reading. Both members are mutable because the hook is const.
  mutable std::mutex m;
  // One entry per hook call, in call order. nullopt means a send to everyone; a vector is the
  // listing passed to a targeted send.
  mutable std::vector<std::optional<std::vector<std::string>>> seen;
  std::string name() const override { return "targets"; }
  extension::Task<> before_broadcast_stateless(const extension::StatelessBroadcastContext& c) const override {
    std::lock_guard l(m);
    seen.push_back(c.target_users);
    co_return;
  }
};

// Tests for creating and deleting documents, server-side stateless frames, and the store's read
// and write transactions.
class LifecycleTest : public StoreTest {
 protected:
  template <class T>
  std::optional<ServerError> error_of(awaitable<T> aw) {
    try {
      run(std::move(aw));
    } catch (const ServerError& e) {
      return e;
    }
    return std::nullopt;
  }
  // Writes straight to the index table, not through the store, so the delete paths must find and
  // remove rows they never created.
  void add_meta_row(const std::string& doc_id, const std::string& parent_id) {
    db().acquire()->execute("INSERT INTO doc_meta_index (doc_id, parent_id, kind) VALUES ($1, $2, 'task')", {doc_id, parent_id});
  }
};

// Creation writes only the documents row: it loads nothing and grants no permission. An owner is
// recorded only when one is passed, and updated_at is set only in that case, so stamped gives 1
// for the owned document and 0 for the plain one.
TEST_P(LifecycleTest, CreationWritesOnlyTheRowAndOwnsOnlyWhenAsked) {
  make_store();
  auto owned = new_uuid_string();
  auto plain = new_uuid_string();
  EXPECT_EQ(run(store->create_document(owned, std::string("u1"))).owner_id, "u1");
  EXPECT_EQ(run(store->create_document(plain, std::nullopt)).owner_id, std::nullopt);
  EXPECT_EQ(run(store->get_document_row(owned))->owner_id, "u1");
  EXPECT_EQ(run(store->get_document_row(plain))->owner_id, std::nullopt);
  auto stamped = [&](const std::string& id) {
    return count("SELECT COUNT(*) FROM documents WHERE id = $1 AND updated_at IS NOT NULL", id);
  };
  EXPECT_EQ(stamped(owned), 1);
  EXPECT_EQ(stamped(plain), 0);
  EXPECT_EQ(store->loaded_count(), 0u);  // nothing is loaded until first use
  EXPECT_EQ(count("SELECT COUNT(*) FROM permissions WHERE doc_id = $1", owned), 0);

  // A soft-deleted row still exists for creation and lookups.
  db().acquire()->execute("UPDATE documents SET deleted_at = 1 WHERE id = $1", {plain});
  // After deleted_at is set, exists and get_document_row still find the row, and creating the same
  // id fails with Conflict.
  EXPECT_TRUE(run(store->exists(plain)));
  EXPECT_TRUE(run(store->get_document_row(plain)).has_value());
  EXPECT_EQ(error_of(store->create_document(plain, std::nullopt))->kind(), ServerError::Kind::Conflict);
}

TEST_P(LifecycleTest, EveryUuidSpellingNamesOneDocument) {
  make_store();
  // Builds four spellings of one canonical id: braced, urn-prefixed, upper-case, and without
  // hyphens.
  auto spellings = [](const std::string& id) {
    std::string upper = id, simple;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char c : id)
      if (c != '-') simple += c;
    return std::vector<std::string>{"{" + id + "}", "urn:uuid:" + id, upper, simple};
  };
  auto id = new_uuid_string();
  auto forms = spellings(id);
  // Creating through the braced spelling stores the canonical form, and the urn spelling then hits
  // the same row as a Conflict.
  EXPECT_EQ(run(store->create_document(forms[0], std::nullopt)).id, id);
  EXPECT_EQ(run(store->get_document_row(id))->id, id);
  EXPECT_EQ(error_of(store->create_document(forms[1], std::nullopt))->kind(), ServerError::Kind::Conflict);
  auto h = run(store->get_or_load(id));
  for (auto& f : forms) {
    EXPECT_TRUE(run(store->exists(f))) << f;
    // Every spelling resolves to the one loaded handle, so loaded_count stays at 1.
    EXPECT_EQ(run(store->get_or_load(f)), h) << f;
  }
  EXPECT_EQ(store->loaded_count(), 1u);

  auto child = new_uuid_string();
  auto child_forms = spellings(child);
  // The parent is given upper-case and the child hyphenless. The second call names the same pair
  // in other spellings and reports that nothing was inserted.
  EXPECT_TRUE(run(store->create_child(forms[2], child_forms[3], std::nullopt, std::nullopt)).inserted);
  EXPECT_FALSE(run(store->create_child(forms[3], child_forms[0], std::nullopt, std::nullopt)).inserted);
  EXPECT_EQ(run(store->get_document_row(child))->parent_id, id);

  // Deleting through the urn spelling removes the parent and its child and unloads the handle.
  run(store->delete_document(forms[1]));
  EXPECT_FALSE(run(store->exists(id)));
  EXPECT_FALSE(run(store->exists(child)));
  EXPECT_EQ(store->loaded_count(), 0u);
}

TEST_P(LifecycleTest, ChildrenStopAtTheDepthLimitAndConcurrentCreatorsAgree) {
  make_store();
  // A chain whose last document has 63 ancestors (the root included) still takes a child.
  std::string parent(types::kRootDocId);
  {
    auto c = db().acquire();
    // The chain is built directly in the database. Document i of the chain has i ancestors, so the
    // last one has 63. deepest then has 64 and is accepted, but a child of deepest would have 65
    // and is refused with the HierarchyCycle kind.
    for (int i = 0; i < 63; ++i) {
      auto id = new_uuid_string();
      db::create_document(*c, id, std::string_view(parent), std::nullopt, std::nullopt);
      parent = id;
    }
  }
  auto deepest = new_uuid_string();
  EXPECT_TRUE(run(store->create_child(parent, deepest, std::nullopt, std::nullopt)).inserted);
  auto refused = error_of(store->create_child(deepest, new_uuid_string(), std::nullopt, std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ServerError::Kind::HierarchyCycle);

  // Of several creators of one child, exactly one inserts; the others see it as existing.
  auto top = new_doc();
  auto child = new_uuid_string();
  // Eight creators of the same child run at once on the two pool threads. Each gets a record with
  // parent top, and the inserted flags must sum to exactly 1.
  std::vector<std::future<DocRecord>> racers;
  for (int i = 0; i < 8; ++i)
    racers.push_back(boost::asio::co_spawn(rt.pool, store->create_child(top, child, std::string("page"), std::nullopt),
                                           boost::asio::use_future));
  int inserted = 0;
  for (auto& r : racers) {
    auto record = r.get();
    EXPECT_EQ(record.parent_id, top);
    inserted += record.inserted ? 1 : 0;
  }
  EXPECT_EQ(inserted, 1);
}

TEST_P(LifecycleTest, AFailedRowDeleteLeavesMemoryAsItWas) {
  make_store();
  auto id = new_doc();
  auto h = run(store->get_or_load(id));
  // The subscription is made before the update so its frame can be seen. Draining that frame means
  // a later empty try_recv shows the failed delete sent nothing.
  auto rx = h->subscribe();
  auto loaded = run(DocumentStore::ensure_loaded(store, id));
  run(loaded.apply_update_and_broadcast(text_update(2, 0, "kept")));
  ASSERT_TRUE(rx.try_recv());

  // The trigger makes every DELETE on documents raise, so the row delete fails with the Database
  // kind before anything in memory changes.
  refuse("DELETE", "documents");
  auto failed = error_of(store->delete_document(id));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ServerError::Kind::Database);
  // Clients were not told, the document stays loaded with its unwritten change.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(store->get_loaded(id), h);
  EXPECT_TRUE(store->is_dirty(id));
  EXPECT_EQ(text_of(run(h->encode_full_state())), "kept");
  // With the trigger dropped, the same call deletes the row and unloads the handle.
  allow("documents");

  run(store->delete_document(id));
  EXPECT_EQ(store->get_loaded(id), nullptr);
  EXPECT_FALSE(run(store->exists(id)));
}

// Deleting the root would cascade every document away: each spelling of its id is refused
// before anything is touched, and the tree under it stays as it was.
TEST_P(LifecycleTest, TheRootDocumentIsNeverDeleted) {
  make_store();
  auto top = new_doc();
  // top is given an index row under the root, which a cascade would have removed. Its count of 1
  // afterwards shows the refused deletes touched nothing.
  add_meta_row(top, std::string(types::kRootDocId));
  auto h = run(store->get_or_load(top));
  for (std::string spelling : {"00000000-0000-0000-0000-000000000000", "{00000000-0000-0000-0000-000000000000}",
                               "00000000000000000000000000000000", "urn:uuid:00000000-0000-0000-0000-000000000000"}) {
    SCOPED_TRACE(spelling);
    auto refused = error_of(store->delete_document(spelling));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), ServerError::Kind::InvalidInput);
    EXPECT_EQ(refused->payload(), "cannot delete the reserved server root document");
    // The InvalidInput kind is answered with HTTP 422 and this exact payload.
    EXPECT_EQ(refused->http_status(), 422);
  }
  EXPECT_TRUE(run(store->exists(types::kRootDocId)));
  EXPECT_TRUE(run(store->exists(top)));
  EXPECT_EQ(store->get_loaded(top), h);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_meta_index WHERE doc_id = $1", top), 1);
}

TEST_P(LifecycleTest, MetaIndexCleanupIsBestEffortAndCoversTheSubtree) {
  make_store();
  auto top = new_doc();
  auto child = new_uuid_string();
  run(store->create_child(top, child, std::nullopt, std::nullopt));
  add_meta_row(child, top);
  auto other = new_doc();
  add_meta_row(other, std::string(types::kRootDocId));

  // An id without a row: only index rows naming it go, nothing fails.
  auto ghost = new_uuid_string();
  // The index row's parent_id names an id with no documents row. Deleting that id still succeeds
  // and removes the index row.
  add_meta_row(new_uuid_string(), ghost);
  run(store->delete_document(ghost));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_meta_index WHERE parent_id = $1", ghost), 0);

  // Deleting top also removes the index row of its child, while the row of the unrelated document
  // stays.
  run(store->delete_document(top));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_meta_index WHERE doc_id = $1", child), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_meta_index WHERE doc_id = $1", other), 1);

  // A failing cleanup is a warning; the rows still go.
  testing_support::LogCapture logs;
  // A refused DELETE on the index table fails only the cleanup. The document row is still deleted,
  // and exactly one warning names the doc_id and carries an error field.
  refuse("DELETE", "doc_meta_index");
  run(store->delete_document(other));
  EXPECT_FALSE(run(store->exists(other)));
  auto warned = logs.matching(" WARN tandemquill::document: delete: meta-index cleanup failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("doc_id=\"" + other + "\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("error="), std::string::npos) << warned[0];
}

TEST_P(LifecycleTest, StatelessSendsLoadFirstAndDeliverPerListing) {
  auto rec = std::make_shared<TargetRecorder>();
  // The manager takes ownership of the extension, so this wrapper forwards to a recorder the test
  // keeps a shared pointer to. The pointer is set after push_back and before the store is made.
  struct Forward : extension::Extension {
    std::shared_ptr<TargetRecorder> r;
    std::string name() const override { return "targets"; }
    extension::Task<> before_broadcast_stateless(const extension::StatelessBroadcastContext& c) const override {
      co_await r->before_broadcast_stateless(c);
    }
  };
  std::vector<std::unique_ptr<extension::Extension>> list;
  list.push_back(std::make_unique<Forward>());
  static_cast<Forward&>(*list.back()).r = rec;
  make_store({}, server_config(), std::make_shared<extension::ExtensionManager>(std::move(list)));

  // An id without a row: NotFound, no hook, nothing loaded.
  auto missing = error_of(store->broadcast_stateless(new_uuid_string(), "hi"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), ServerError::Kind::NotFound);
  EXPECT_TRUE(rec->seen.empty());
  EXPECT_EQ(store->loaded_count(), 0u);

  // Nobody subscribed: the document is loaded and stays so; the frame is dropped.
  auto id = new_doc();
  // Broadcasting loads the document, but loading is not a change, so the document is not marked
  // dirty.
  run(store->broadcast_stateless(id, "hi"));
  auto h = store->get_loaded(id);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(store->is_dirty(id));

  auto s1 = h->register_session("u1", 1);
  auto s2 = h->register_session("u2", 2);
  std::vector<std::string> none;
  // The hook receives each listing as given, including the empty one and the duplicate. The frame
  // then reaches u1 once per listing of its name, never reaches u2, and is sent to no one for the
  // unregistered session 99.
  run(store->send_stateless_to_users(id, none, "empty"));
  std::vector<std::string> twice = {"u1", "u1", "nobody"};
  run(store->send_stateless_to_users(id, twice, "twice"));
  run(store->send_stateless_to_session(id, "lost", 99));
  {
    // "hi" to all, then the empty list and the doubled one as given, then one session.
    std::lock_guard l(rec->m);
    using Targets = std::optional<std::vector<std::string>>;
    // Targets(std::in_place) is an engaged empty vector, which is how the empty listing is told
    // apart from the nullopt of a send to everyone.
    EXPECT_EQ(rec->seen, (std::vector<Targets>{std::nullopt, Targets(std::in_place), Targets(twice), std::nullopt}));
  }
  auto frame = sync::encode_stateless_message(id, "twice");
  EXPECT_EQ(**s1.try_recv(), frame);
  EXPECT_EQ(**s1.try_recv(), frame);
  EXPECT_FALSE(s1.try_recv());
  EXPECT_FALSE(s2.try_recv());
}

// A prefix is reserved only when the payload begins at its first byte with an exact,
// case-sensitive "rpc:v1:" or "query:v1:", colon included.
TEST(StatelessPrefix, OnlyTheExactBrokerPrefixesAreReserved) {
  struct Case {
    std::string_view payload;
    bool reserved;
  };
  for (auto [payload, reserved] : std::initializer_list<Case>{{"rpc:v1:", true},
                                                               {"rpc:v1:{}", true},
                                                               {"query:v1:", true},
                                                               {"rpc:v1", false},
                                                               {"RPC:v1:x", false},
                                                               {"rpc:v2:x", false},
                                                               {"query:v1", false},
                                                               {" rpc:v1:", false},
                                                               {"", false}})
    EXPECT_EQ(has_reserved_stateless_prefix(payload), reserved) << payload;
}

// Covers server-side updates and writes: refused updates, a long update's frame, empty and failing
// writes, and ids without a row.
TEST_P(LifecycleTest, ServerUpdatesAndWritesPublishOnlyWhatTheyApplied) {
  make_store();
  auto id = new_doc();
  auto loaded = run(DocumentStore::ensure_loaded(store, id));
  auto rx = loaded.handle->subscribe();

  // Refused updates: a Crdt error, no mark, no frame.
  for (const Bytes& bad : {Bytes{}, Bytes{0xff, 0xff, 0xff}}) {
    auto e = error_of(loaded.apply_update_and_broadcast(bad));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ServerError::Kind::Crdt);
  }
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_FALSE(rx.try_recv());

  // A long update's length takes two varint bytes in the frame.
  auto big = text_update(4, 0, std::string(190, 'x'));
  // At 190 characters the update is at least 128 bytes, so its length needs two var-uint bytes.
  // The frame must still match encode_update_message.
  ASSERT_GE(big.size(), 128u);
  run(loaded.apply_update_and_broadcast(big));
  EXPECT_TRUE(store->is_dirty(id));
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<Frame>(*got));
  EXPECT_EQ(*std::get<Frame>(*got), sync::encode_update_message(id, big));
  // Flushing clears the dirty mark, so the next is_dirty check reflects only the empty write.
  run(store->flush_all());

  // A write that changes nothing still yields an update and is marked and published.
  auto nothing = [](crdt::Doc&, crdt::WriteTxn&) {};
  auto update = run(store->transact_write(id, nothing));
  // In the fixture's v1 encoding an empty update is a zero client count followed by an empty
  // delete set, which gives these two bytes.
  EXPECT_EQ(update, (Bytes{0, 0}));
  EXPECT_TRUE(store->is_dirty(id));
  got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<Frame>(*got));
  EXPECT_EQ(*std::get<Frame>(*got), sync::encode_update_message(id, update));

  // A failing callable that changed nothing: its error, no frame.
  run(store->flush_all());
  // The callable throws before changing anything. Its error comes back unchanged, and the document
  // is neither marked nor published.
  auto refusing = [](crdt::Doc&, crdt::WriteTxn&) { throw ServerError::forbidden(); };
  EXPECT_EQ(error_of(store->transact_write(id, refusing))->kind(), ServerError::Kind::Forbidden);
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_FALSE(rx.try_recv());

  // Neither operation runs its callable on an id without a row.
  bool ran = false;
  auto marking = [&](crdt::Doc&, crdt::WriteTxn&) { ran = true; };
  auto reading = [&](const crdt::Doc&, const crdt::ReadTxn&) { return ran = true; };
  auto gone = new_uuid_string();
  EXPECT_EQ(error_of(store->transact_write(gone, marking))->kind(), ServerError::Kind::NotFound);
  EXPECT_EQ(error_of(store->transact_read<bool>(gone, reading))->kind(), ServerError::Kind::NotFound);
  EXPECT_FALSE(ran);
}

TQ_DB_INSTANTIATE(LifecycleTest);

}  // namespace
}  // namespace tandemquill::document::test
