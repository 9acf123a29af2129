#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tandemquill/db/encryption.hpp"
#include "tandemquill/db/snapshots.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/document/engine_fixture.hpp"
#include "tandemquill/log_capture.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/sync/frame.hpp"

namespace tandemquill::document::test {
namespace {

using boost::asio::awaitable;

// Records what the engine's hooks saw; can refuse stateless sends.
struct Recorder : extension::Extension {
  mutable std::mutex m;
  mutable std::vector<std::string> seen;
  bool refuse_stateless = false;
  std::string name() const override { return "recorder"; }
  void note(std::string s) const {
    std::lock_guard l(m);
    seen.push_back(std::move(s));
  }
  extension::Task<> after_load_document(const extension::LoadContext& c) const override {
    note(c.is_new ? "loaded new" : "loaded");
    co_return;
  }
  extension::Task<> before_broadcast_stateless(const extension::StatelessBroadcastContext& c) const override {
    note("stateless " + std::string(c.payload));
    if (refuse_stateless) throw ServerError::forbidden();
    co_return;
  }
  extension::Task<> after_unload_document(const extension::UnloadContext& c) const override {
    note("unloaded " + c.doc_id);
    co_return;
  }
  std::vector<std::string> take() const {
    std::lock_guard l(m);
    return std::exchange(seen, {});
  }
};

// The store owns its extensions; this one hands every hook to a recorder the test keeps.
struct Forward : extension::Extension {
  std::shared_ptr<Recorder> r;
  std::string name() const override { return "recorder"; }
  extension::Task<> before_broadcast_stateless(const extension::StatelessBroadcastContext& c) const override {
    co_await r->before_broadcast_stateless(c);
  }
  extension::Task<> after_load_document(const extension::LoadContext& c) const override { co_await r->after_load_document(c); }
  extension::Task<> after_unload_document(const extension::UnloadContext& c) const override {
    co_await r->after_unload_document(c);
  }
};

std::shared_ptr<const extension::ExtensionManager> recorded_by(std::shared_ptr<Recorder> rec) {
  auto fwd = std::make_unique<Forward>();
  fwd->r = std::move(rec);
  std::vector<std::unique_ptr<extension::Extension>> list;
  list.push_back(std::move(fwd));
  return std::make_shared<extension::ExtensionManager>(std::move(list));
}

class DocumentStoreTest : public StoreTest {
 protected:
  std::string load_text(const std::string& id) {
    auto h = run(store->get_or_load(id));
    return text_of(run(h->encode_full_state()));
  }
  void apply(const std::string& id, const Bytes& u) {
    auto loaded = run(DocumentStore::ensure_loaded(store, id));
    run(loaded.apply_update_and_broadcast(u));
  }
  static config::SnapshotsConfig snapshots_off() {
    config::SnapshotsConfig off;
    off.enabled = false;
    return off;
  }
  // A fresh store on the same database: what a restart sees.
  void restart(config::SnapshotsConfig snaps = {}) {
    store.reset();
    make_store(snaps);
  }
  std::int64_t snapshots(const std::string& id, const std::string& trigger) {
    return db().acquire()->scalar<std::int64_t>("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1 AND trigger = $2",
                                                {id, trigger});
  }
  std::int64_t log_rows(const std::string& id) { return count("SELECT COUNT(*) FROM doc_updates WHERE doc_id = $1", id); }
  // Makes the document's actor fail; the handle stays registered.
  void kill_actor(const std::string& id) {
    auto boom = [](const crdt::Doc&, const crdt::ReadTxn&) -> int { throw std::logic_error("bug"); };
    EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->transact_read<int>(id, boom); }()),
              "internal error: document actor died");
  }
  std::string error_of(awaitable<void> aw) {
    try {
      run(std::move(aw));
    } catch (const ServerError& e) {
      return e.display();
    }
    return "";
  }
};

TEST_P(DocumentStoreTest, EditsSurviveFlushesUnloadsAndRestarts) {
  make_store();
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->get_or_load("nope"); }()), "not found: document nope not found");
  EXPECT_FALSE(store->has_broadcast_entry("nope"));

  auto id = new_doc();
  auto h = run(store->get_or_load(id));
  EXPECT_EQ(run(store->get_or_load(id)), h);
  EXPECT_EQ(store->get_loaded(id), h);
  auto rx = h->subscribe();
  apply(id, text_update(1, 0, "hello"));
  EXPECT_TRUE(store->is_dirty(id));
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame && std::holds_alternative<Frame>(*frame));
  EXPECT_EQ(*std::get<Frame>(*frame), sync::encode_update_message(id, text_update(1, 0, "hello")));

  // First flush: an automatic snapshot that empties the log.
  run(store->flush_loaded_documents(store->snapshots_config()));
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_EQ(snapshots(id, "auto"), 1);
  EXPECT_EQ(log_rows(id), 0);
  // Within the interval the next edit is a delta.
  apply(id, text_update(1, 5, " world"));
  run(store->flush_loaded_documents(store->snapshots_config()));
  EXPECT_EQ(snapshots(id, "auto"), 1);
  EXPECT_EQ(log_rows(id), 1);

  restart();
  EXPECT_EQ(load_text(id), "hello world");
  // An unflushed edit is written as the "unload" snapshot.
  apply(id, text_update(1, 11, "!"));
  run(store->unload(id));
  EXPECT_EQ(store->get_loaded(id), nullptr);
  EXPECT_EQ(snapshots(id, "unload"), 1);
  EXPECT_EQ(log_rows(id), 0);
  restart();
  EXPECT_EQ(load_text(id), "hello world!");
}

// A writer that resolved the handle before an unload keeps using it: every edit it makes, before
// or after the unload's last look at the document, must reach storage.
TEST_P(DocumentStoreTest, WritesThroughAHandleHeldAcrossAnUnloadAreKept) {
  make_store();
  auto id = new_doc();
  auto held = run(store->get_or_load(id));
  // Applied but not yet marked dirty when the unload looks (the writer marks after the reply).
  run(held->apply_update(text_update(3, 0, "ab")));
  run(store->unload(id));
  EXPECT_EQ(store->get_loaded(id), nullptr);
  EXPECT_EQ(snapshots(id, "unload"), 1);
  // After the unload: the retired actor passes the writes on to a fresh load.
  run(held->apply_update(text_update(3, 2, "c")));
  auto more = text_update(3, 3, "d");
  run(held->transact_write([&](crdt::Doc&, crdt::WriteTxn& t) { t.apply_update(more); }));
  auto reloaded = store->get_loaded(id);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_NE(reloaded, held);
  store->mark_dirty(id);
  run(store->flush_all());
  restart();
  EXPECT_EQ(load_text(id), "abcd");

  // An unload of an untouched document writes nothing.
  run(store->unload(id));
  EXPECT_EQ(snapshots(id, "unload"), 1);

  // Deletion retires the actor too: a late write is refused, not kept in memory.
  auto gone = run(store->get_or_load(id));
  run(store->delete_document(id));
  EXPECT_EQ(error_of(gone->apply_update(text_update(3, 4, "e"))), "not found: document " + id + " not found");
  EXPECT_EQ(store->get_loaded(id), nullptr);
}

TEST_P(DocumentStoreTest, SnapshotDedupNeverDropsADeletion) {
  make_store();
  auto id = new_doc();
  apply(id, text_update(2, 0, "abcdef"));
  run(store->flush_all());
  ASSERT_EQ(snapshots(id, "auto"), 1);
  // Marked dirty without a change: skipped.
  store->mark_dirty(id);
  run(store->flush_all());
  EXPECT_EQ(snapshots(id, "auto"), 1);
  // A deletion leaves the state vector alone but must be stored.
  apply(id, delete_update(2, 0, 3));
  run(store->flush_all());
  EXPECT_EQ(snapshots(id, "auto"), 2);
  restart();
  EXPECT_EQ(load_text(id), "def");
}

// Documents that fall due together do not all write their full state in one pass.
TEST_P(DocumentStoreTest, APassTakesAFewDueSnapshotsAndTheRestWriteDeltas) {
  make_store();
  config::SnapshotsConfig due;
  due.snapshot_interval_s = 0;  // every flushed document is due
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(new_doc());
    apply(ids.back(), text_update(3, 0, "a"));
  }
  run(store->flush_all());
  auto total = [&] {
    std::int64_t n = 0;
    for (auto& id : ids) n += snapshots(id, "auto");
    return n;
  };
  ASSERT_EQ(total(), 20);
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& id : ids) apply(id, text_update(3, 1 + pass, "b"));
    run(store->flush_loaded_documents(due));
    EXPECT_EQ(total(), 20 + 8 * (pass + 1));
    // A snapshot clears the log; the documents left for later logged their delta.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return log_rows(id) > 0; }), 12);
  }
  restart();
  for (auto& id : ids) EXPECT_EQ(load_text(id), "abb");
}

TEST_P(DocumentStoreTest, WithoutSnapshotsTheLogIsCompacted) {
  const auto off = snapshots_off();
  make_store(off);
  auto id = new_doc();
  apply(id, text_update(4, 0, "ab"));
  run(store->flush_all());
  apply(id, text_update(4, 2, "c"));
  run(store->flush_all());
  EXPECT_EQ(log_rows(id), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1", id), 0);
  restart(off);
  EXPECT_EQ(load_text(id), "abc");
  // Unloading compacts too: a snapshot would be ignored by the next load.
  apply(id, text_update(4, 3, "d"));
  run(store->unload(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1", id), 0);
  restart(off);
  EXPECT_EQ(load_text(id), "abcd");
}

// Which logged updates a load applies after the snapshot must not depend on their timestamps.
TEST_P(DocumentStoreTest, EveryUpdateLoggedAfterASnapshotIsLoaded) {
  make_store();
  auto id = new_doc();
  apply(id, text_update(5, 0, "ab"));
  run(store->flush_all());
  ASSERT_EQ(snapshots(id, "auto"), 1);
  // The clock steps back: the next delta is stamped before the snapshot's second.
  clock->advance(-30);
  apply(id, text_update(5, 2, "c"));
  run(store->flush_loaded_documents(store->snapshots_config()));
  ASSERT_EQ(log_rows(id), 1);
  restart();
  EXPECT_EQ(load_text(id), "abc");

  // A snapshot that leaves the log alone (a manual one) already holds the rows before it: they
  // apply twice without changing the text.
  apply(id, text_update(5, 3, "d"));
  run(store->flush_loaded_documents(store->snapshots_config()));
  ASSERT_EQ(log_rows(id), 2);
  auto state = run(store->get_loaded(id)->encode_full_state());
  {
    auto c = db().acquire();
    db::insert_snapshot(*c, id, 2, state, "manual", std::nullopt, std::nullopt, clock->now_unix_secs() + 5);
  }
  restart();
  EXPECT_EQ(load_text(id), "abcd");
}

// Turning snapshots off must not hide what automatic snapshots folded out of the log.
TEST_P(DocumentStoreTest, SwitchingSnapshotsOffKeepsSnapshottedContent) {
  make_store();
  auto id = new_doc();
  apply(id, text_update(9, 0, "ab"));
  run(store->flush_all());
  ASSERT_EQ(log_rows(id), 0);
  const auto off = snapshots_off();
  restart(off);
  EXPECT_EQ(load_text(id), "ab");
  // The loaded state goes into the log, which then no longer needs the snapshot.
  run(store->flush_all());
  EXPECT_EQ(log_rows(id), 1);
  db().acquire()->execute("DELETE FROM doc_snapshots WHERE doc_id = $1", {id});
  apply(id, text_update(9, 2, "c"));
  run(store->flush_all());
  restart(off);
  EXPECT_EQ(load_text(id), "abc");
}

// A flush task holding a handle from before an unload may run after the document was loaded
// again and written: the older state must not replace the newer one.
TEST_P(DocumentStoreTest, AFlushOfAnUnloadedHandleWritesNothing) {
  const auto off = snapshots_off();
  make_store(off);
  auto id = new_doc();
  apply(id, text_update(7, 0, "ab"));
  auto stale = store->get_loaded(id);
  run(store->unload(id));
  apply(id, text_update(7, 2, "c"));
  run(store->flush_all());
  run(store->flush_document(id, stale, off));
  restart(off);
  EXPECT_EQ(load_text(id), "abc");
}

// The store hook is told which kind of write follows, and its failure never stops the write.
TEST_P(DocumentStoreTest, StoreHookIsToldTheKindOfWriteAndCannotStopIt) {
  struct Seen {
    std::optional<std::int64_t> version;
    std::uint64_t size;
    bool full;
    bool operator==(const Seen&) const = default;
  };
  struct Hook : extension::Extension {
    mutable std::mutex m;
    mutable std::vector<Seen> seen;
    std::string name() const override { return "store-hook"; }
    extension::Task<> on_store_document(const extension::StoreContext& c) const override {
      {
        std::lock_guard l(m);
        seen.push_back({c.version, c.size_bytes, c.full_state});
      }
      throw ServerError::internal("hook failed");
    }
  };
  auto sizes = [&](const std::string& sql, const std::string& id) {
    std::vector<std::uint64_t> out;
    for (auto& r : db().acquire()->query(sql, {id})) out.push_back(static_cast<std::uint64_t>(r.get<std::int64_t>(std::size_t{0})));
    return out;
  };
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "snapshots on" : "snapshots off");
    config::SnapshotsConfig snaps;
    snaps.enabled = enabled;
    auto hook = std::make_unique<Hook>();
    const Hook* seen = hook.get();
    std::vector<std::unique_ptr<extension::Extension>> list;
    list.push_back(std::move(hook));
    make_store(snaps, server_config(), std::make_shared<extension::ExtensionManager>(std::move(list)));
    auto id = new_doc();
    apply(id, text_update(12, 0, "ab"));
    run(store->flush_loaded_documents(snaps));
    auto first = sizes(enabled ? "SELECT size_bytes FROM doc_snapshots WHERE doc_id = $1"
                               : "SELECT CAST(LENGTH(data) AS BIGINT) FROM doc_updates WHERE doc_id = $1", id);
    apply(id, text_update(12, 2, "c"));
    run(store->flush_loaded_documents(snaps));
    auto second = sizes("SELECT CAST(LENGTH(data) AS BIGINT) FROM doc_updates WHERE doc_id = $1", id);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    {
      std::lock_guard l(seen->m);
      if (enabled) {
        EXPECT_EQ(seen->seen, (std::vector<Seen>{{1, first[0], true}, {std::nullopt, second[0], false}}));
      } else {
        EXPECT_EQ(seen->seen, (std::vector<Seen>{{std::nullopt, first[0], true}, {std::nullopt, second[0], true}}));
      }
    }
    restart(snaps);
    EXPECT_EQ(load_text(id), "abc");
  }
}

// A state made by yjs from the reference fixtures.
Bytes fixture_state(const std::string& name) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/tandemquill/document/fixtures/snapshot_refs.json");
  for (const auto& c : nlohmann::json::parse(in)) {
    if (c.at("name") != name) continue;
    auto hex = c.at("state").get<std::string>();
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

// A stored snapshot records the links and uploads of its state; links are replaced as a whole,
// and a refused insert keeps the previous rows.
TEST_P(DocumentStoreTest, SnapshotsRecordLinksAndFiles) {
  testing_support::LogCapture logs;
  auto recorder = metrics::install_metrics_recorder();
  make_store();
  auto id = new_doc();
  auto links = [&] {
    std::vector<std::string> out;
    for (auto& r : db().acquire()->query("SELECT target_id FROM doc_links WHERE doc_id = $1 ORDER BY target_id", {id}))
      out.push_back(r.get<std::string>(std::size_t{0}));
    return out;
  };
  auto with_files = new_doc();
  {
    auto c = db().acquire();
    db::create_user(*c, "u1", "u1", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    c->execute("INSERT INTO uploads (id, doc_id, owner_id, filename, path, created_at) VALUES ('up-1', $1, 'u1', 'f', 'p', 0)",
               {with_files});
  }
  apply(id, fixture_state("wiki links in text, upper case and labelled"));
  apply(with_files, fixture_state("file blocks with and without a document, in nested elements"));
  run(store->flush_all());
  EXPECT_EQ(links(), (std::vector<std::string>{"0a1b2c3d-0000-4000-8000-00000000000a", "0a1b2c3d-0000-4000-8000-00000000000b"}));
  // up-2 has no upload row; up-1 is named twice but recorded once, under the snapshot's row id.
  auto files = db().acquire()->query(
      "SELECT f.upload_id FROM snapshot_files f JOIN doc_snapshots s ON s.id = f.snapshot_id WHERE s.doc_id = $1", {with_files});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].get<std::string>(std::size_t{0}), "up-1");

  auto& total = metrics::counter("quil_doc_links_total");
  auto before = total.value();
  run(store->update_doc_links({"x", id, "x"}, id));  // never to itself, a repeat once
  EXPECT_EQ(links(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(total.value() - before, 1u);
  run(store->update_doc_links({id}, id));
  EXPECT_TRUE(links().empty());

  run(store->update_doc_links({"y"}, id));
  {
    auto c = db().acquire();
    if (is_postgres()) {
      c->execute_script(
          "CREATE FUNCTION tq_refuse_link() RETURNS trigger AS $$ BEGIN IF NEW.target_id = 'bad' THEN RAISE EXCEPTION "
          "'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
          "CREATE TRIGGER tq_refuse_link BEFORE INSERT ON doc_links FOR EACH ROW EXECUTE FUNCTION tq_refuse_link();");
    } else {
      c->execute_script(
          "CREATE TRIGGER tq_refuse_link BEFORE INSERT ON doc_links WHEN NEW.target_id = 'bad' BEGIN SELECT RAISE(ABORT, "
          "'refused'); END;");
    }
  }
  run(store->update_doc_links({"z", "bad"}, id));
  EXPECT_EQ(links(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(logs.matching("doc_links update failed for " + id).size(), 1u);
}

TEST_P(DocumentStoreTest, FailedSnapshotKeepsTheDocumentDirtyAndItsData) {
  testing_support::LogCapture logs;
  make_store();
  auto id = new_doc();
  apply(id, text_update(6, 0, "keep"));
  auto c = db().acquire();
  if (is_postgres()) {
    c->execute_script(
        "CREATE FUNCTION tq_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;"
        "CREATE TRIGGER tq_refuse BEFORE INSERT ON doc_snapshots FOR EACH ROW EXECUTE FUNCTION tq_refuse();");
  } else {
    c->execute_script("CREATE TRIGGER tq_refuse BEFORE INSERT ON doc_snapshots BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  run(store->flush_loaded_documents(store->snapshots_config()));
  EXPECT_TRUE(store->is_dirty(id));
  EXPECT_EQ(logs.matching("snapshot flush failed for " + id).size(), 1u);
  // The unload snapshot fails too: the document stays loaded.
  run(store->unload(id));
  EXPECT_NE(store->get_loaded(id), nullptr);
  EXPECT_TRUE(store->is_dirty(id));
  c->execute_script("DROP TRIGGER tq_refuse" + std::string(is_postgres() ? " ON doc_snapshots" : ""));
  run(store->flush_loaded_documents(store->snapshots_config()));
  EXPECT_FALSE(store->is_dirty(id));
  restart();
  EXPECT_EQ(load_text(id), "keep");
}

TEST_P(DocumentStoreTest, TransactionsMarkAndPublishWrites) {
  make_store();
  auto id = new_doc();
  auto h = run(store->get_or_load(id));
  auto rx = h->subscribe();
  auto u = text_update(8, 0, "x");
  auto written = run(store->transact_write(id, [&](crdt::Doc&, crdt::WriteTxn& t) { t.apply_update(u); }));
  EXPECT_EQ(text_of(written), "x");
  EXPECT_TRUE(store->is_dirty(id));
  EXPECT_TRUE(rx.try_recv());
  run(store->flush_all());

  // A callable that changed the document and then failed: the change is marked and published.
  auto more = text_update(8, 1, "y");
  auto failing = [&](crdt::Doc&, crdt::WriteTxn& t) {
    t.apply_update(more);
    throw ServerError::invalid_input("later step failed");
  };
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->transact_write(id, failing); }()),
            "invalid input: later step failed");
  EXPECT_TRUE(store->is_dirty(id));
  EXPECT_TRUE(rx.try_recv());
  auto len = [](const crdt::Doc&, const crdt::ReadTxn& r) { return r.root("t")->text(r).size(); };
  EXPECT_EQ(run(store->transact_read<std::size_t>(id, len)), 2u);
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->transact_read<std::size_t>("missing", len); }()),
            "not found: document missing not found");
}

TEST_P(DocumentStoreTest, StatelessSendsRunHooksUnlessFromTheBrokers) {
  auto rec = std::make_shared<Recorder>();
  make_store({}, server_config(), recorded_by(rec));
  auto id = new_doc();
  run(store->broadcast_stateless(id, "hello"));  // loads the document first
  run(store->broadcast_stateless(id, "rpc:v1:x", StatelessSender::internal_broker));
  EXPECT_EQ(rec->take(), (std::vector<std::string>{"loaded new", "stateless hello"}));

  auto h = store->get_loaded(id);
  auto session = h->register_session("u1", 7);
  std::vector<std::string> users = {"u1"};
  rec->refuse_stateless = true;
  EXPECT_EQ(error_of(store->send_stateless_to_users(id, users, "no")), "forbidden: insufficient permissions");
  EXPECT_FALSE(session.try_recv());
  rec->refuse_stateless = false;
  run(store->send_stateless_to_users(id, users, "yes"));
  run(store->send_stateless_to_session(id, "query:v1:q", 7, StatelessSender::internal_broker));
  auto first = session.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, sync::encode_stateless_message(id, "yes"));
  EXPECT_EQ(**session.try_recv(), sync::encode_stateless_message(id, "query:v1:q"));
}

TEST_P(DocumentStoreTest, CreationAndDeletion) {
  make_store();
  auto top = new_uuid_string();
  auto row = run(store->create_document(top, std::string("owner-1")));
  EXPECT_EQ(row.parent_id, std::string(types::kRootDocId));
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->create_document(top, std::nullopt); }()),
            "conflict: document " + top + " already exists");

  auto child = new_uuid_string();
  auto grandchild = new_uuid_string();
  EXPECT_TRUE(run(store->create_child(top, child, std::string("page"), std::string("Child"))).inserted);
  auto again = run(store->create_child(top, child, std::nullopt, std::nullopt));
  EXPECT_FALSE(again.inserted);
  EXPECT_EQ(again.doc_type, std::nullopt);
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->create_child(std::string(types::kRootDocId), child, std::nullopt, std::nullopt); }()),
            "conflict: document " + child + " already exists under a different parent");
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->create_child(child, top, std::nullopt, std::nullopt); }()),
            "conflict: document " + top + " already exists under a different parent");
  run(store->create_child(child, grandchild, std::nullopt, std::nullopt));
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->create_child("missing", grandchild, std::nullopt, std::nullopt); }()),
            "not found: parent document missing not found");

  // Deleting the top document closes the loaded grandchild's clients and drops it unwritten.
  auto h = run(store->get_or_load(grandchild));
  auto rx = h->subscribe();
  apply(grandchild, text_update(1, 0, "lost"));
  run(store->delete_document(top));
  EXPECT_EQ(store->get_loaded(grandchild), nullptr);
  EXPECT_FALSE(store->is_dirty(grandchild));
  EXPECT_TRUE(rx.try_recv());  // the update
  auto close = rx.try_recv();
  ASSERT_TRUE(close && std::holds_alternative<Frame>(*close));
  EXPECT_EQ(*std::get<Frame>(*close), sync::encode_close_message(grandchild, "doc_deleted"));
  EXPECT_FALSE(run(store->exists(child)));
  EXPECT_FALSE(run(store->exists(grandchild)));
}

TEST_P(DocumentStoreTest, SweepUnloadsIdleDocumentsOnly) {
  make_store();
  auto idle = new_doc();
  auto watched = new_doc();
  apply(idle, text_update(1, 0, "a"));
  auto rx = run(store->get_or_load(watched))->subscribe();
  clock->advance(59);
  run(store->unload_sweep());
  EXPECT_EQ(store->loaded_count(), 2u);
  clock->advance(1);
  run(store->unload_sweep());
  EXPECT_EQ(store->get_loaded(idle), nullptr);
  EXPECT_NE(store->get_loaded(watched), nullptr);
  EXPECT_EQ(snapshots(idle, "unload"), 1);
  restart();
  EXPECT_EQ(load_text(idle), "a");
}

TEST_P(DocumentStoreTest, DeadActorIsUnloadedOnce) {
  testing_support::LogCapture logs;
  make_store();
  auto id = new_doc();
  auto boom = [](const crdt::Doc&, const crdt::ReadTxn&) -> int { throw std::logic_error("bug"); };
  EXPECT_EQ(error_of([&]() -> awaitable<void> { co_await store->transact_read<int>(id, boom); }()),
            "internal error: document actor died");
  store->mark_dirty(id);
  run(store->unload_sweep());
  EXPECT_EQ(store->get_loaded(id), nullptr);
  EXPECT_FALSE(store->is_dirty(id));
  EXPECT_EQ(logs.matching("has dead actor, force-unloading").size(), 1u);
  run(store->unload_sweep());
  EXPECT_EQ(logs.matching("has dead actor, force-unloading").size(), 1u);
}

// With the setting at 0 nothing is unloaded, not even a dead actor; unheard channels of
// unloaded documents are pruned all the same.
TEST_P(DocumentStoreTest, SweepWithUnloadingOffOnlyPrunesChannels) {
  auto srv = server_config();
  srv.unload_unused_after_s = 0;
  make_store({}, srv);
  auto idle = new_doc();
  auto dead = new_doc();
  auto orphan = new_doc();
  run(store->get_or_load(idle));
  kill_actor(dead);
  run(store->get_or_load(orphan));
  run(store->unload(orphan));
  ASSERT_TRUE(store->has_broadcast_entry(orphan));
  clock->advance(1'000'000);
  run(store->unload_sweep());
  EXPECT_EQ(store->loaded_count(), 2u);
  EXPECT_FALSE(store->has_broadcast_entry(orphan));
  EXPECT_TRUE(store->has_broadcast_entry(idle));
}

// Queues `count` updates of client 5 behind the document's busy actor and returns how many
// write transactions applied them.
std::size_t transactions_for_queued_updates(Runtime& rt, DocHandle& h, std::uint64_t& next_clock, int count) {
  std::atomic<std::size_t> txns{0};
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::uint64_t observer = 0;
  auto block = [&](crdt::Doc& d, crdt::WriteTxn&) {
    observer = d.on_update([&](const Bytes&) { ++txns; });
    entered.set_value();
    gate.wait();
  };
  auto blocked = boost::asio::co_spawn(rt.pool, h.transact_write(block), boost::asio::use_future);
  entered.get_future().wait();
  // One thread runs the senders, so each has queued its update once poll() returns.
  boost::asio::io_context senders;
  std::vector<Bytes> updates;
  for (int i = 0; i < count; ++i) updates.push_back(text_update(5, next_clock++, "x"));
  std::vector<std::future<void>> done;
  for (auto& u : updates) done.push_back(boost::asio::co_spawn(senders, h.apply_update(u), boost::asio::use_future));
  senders.poll();
  release.set_value();
  blocked.get();
  senders.run();
  for (auto& f : done) f.get();
  auto unobserve = [&](crdt::Doc& d, crdt::WriteTxn&) { d.off_update(observer); };
  rt.run(h.transact_write(unobserve));
  return txns.load();
}

// The batch limit is live: a change reaches an actor already running at its next batch.
TEST_P(DocumentStoreTest, BatchLimitChangeAppliesToTheNextBatch) {
  auto srv = server_config();
  srv.update_batch_limit = 100;
  make_store({}, srv);
  auto h = run(store->get_or_load(new_doc()));
  std::uint64_t next_clock = 0;
  EXPECT_EQ(transactions_for_queued_updates(rt, *h, next_clock, 5), 1u);

  srv.update_batch_limit = 2;
  store->apply_live_settings(srv, store->snapshots_config());
  EXPECT_EQ(store->update_batch_limit(), 2u);
  EXPECT_EQ(transactions_for_queued_updates(rt, *h, next_clock, 5), 3u);  // 2, 2, 1
  EXPECT_EQ(text_of(run(h->encode_full_state())), std::string(10, 'x'));
}

// The idle time is live too: the next sweep uses the new value.
TEST_P(DocumentStoreTest, UnloadIdleTimeChangeAppliesToTheNextSweep) {
  make_store();
  auto id = new_doc();
  apply(id, text_update(1, 0, "a"));
  clock->advance(30);
  run(store->unload_sweep());
  EXPECT_NE(store->get_loaded(id), nullptr);
  auto srv = server_config();
  srv.unload_unused_after_s = 30;
  store->apply_live_settings(srv, store->snapshots_config());
  run(store->unload_sweep());
  EXPECT_EQ(store->get_loaded(id), nullptr);
}

TEST_P(DocumentStoreTest, SweepEdges) {
  auto recorder = metrics::install_metrics_recorder();
  auto rec = std::make_shared<Recorder>();
  make_store({}, server_config(), recorded_by(rec));
  auto unloads = [&] {
    std::vector<std::string> out;
    for (auto& s : rec->take())
      if (s.starts_with("unloaded ")) out.push_back(s);
    std::sort(out.begin(), out.end());
    return out;
  };

  // A dead actor goes at once, subscribers or not.
  auto dead = new_doc();
  auto rx = run(store->get_or_load(dead))->subscribe();
  kill_actor(dead);
  run(store->unload_sweep());
  EXPECT_EQ(store->get_loaded(dead), nullptr);
  EXPECT_EQ(unloads(), std::vector<std::string>{"unloaded " + dead});

  // A clock before 1970 makes nothing idle.
  auto plain = new_doc();
  apply(plain, text_update(8, 0, "x"));
  const auto now = clock->now_unix_secs();
  clock->set(-5);
  run(store->unload_sweep());
  EXPECT_NE(store->get_loaded(plain), nullptr);
  clock->set(now);

  // The unload snapshot follows a snapshot stored while the document was loaded.
  {
    auto c = db().acquire();
    const std::uint8_t empty[] = {0, 0};
    db::insert_snapshot(*c, plain, 4, empty, "manual", std::nullopt, std::nullopt);
  }
  auto& created = metrics::counter("quil_snapshots_created_total", {{"trigger", "unload"}});
  auto& bytes = metrics::counter("quil_snapshot_bytes_total", {{"trigger", "unload"}});
  const auto created_before = created.value();
  const auto bytes_before = bytes.value();
  const auto state = run(run(store->get_or_load(plain))->encode_full_state());

  // An end-to-end document is unloaded without a write.
  auto sealed = new_doc();
  db::set_encryption_mode(*db().acquire(), sealed, db::EncryptionMode::e2e);
  apply(sealed, text_update(9, 0, "ciphertext"));
  ASSERT_TRUE(store->get_loaded(sealed)->e2e());

  clock->advance(60);
  run(store->unload_sweep());
  EXPECT_EQ(store->loaded_count(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1 AND trigger = 'unload' AND version = 5", plain), 1);
  EXPECT_EQ(log_rows(plain), 0);
  EXPECT_EQ(created.value() - created_before, 1u);
  EXPECT_EQ(bytes.value() - bytes_before, state.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_snapshots WHERE doc_id = $1", sealed), 0);
  EXPECT_EQ(log_rows(sealed), 0);
  EXPECT_FALSE(store->is_dirty(sealed));
  auto want = std::vector<std::string>{"unloaded " + plain, "unloaded " + sealed};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unloads(), want);
}

TQ_DB_INSTANTIATE(DocumentStoreTest);

}  // namespace
}  // namespace tandemquill::document::test
