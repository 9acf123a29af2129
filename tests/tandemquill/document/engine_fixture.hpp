// Shared pieces of the document engine tests: a runtime with worker threads, hand-encoded
// text updates, and a store over each database backend.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/db_test_fixture.hpp"
#include "tandemquill/document/store.hpp"
#include "tandemquill/extension.hpp"

namespace tandemquill::document::test {

// Actors and test coroutines run on a small pool of threads, as on the server.
struct Runtime {
  boost::asio::thread_pool pool{2};
  ~Runtime() {
    pool.stop();
    pool.join();
  }
  boost::asio::any_io_executor executor() { return pool.get_executor(); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(pool, std::move(aw), boost::asio::use_future).get();
  }
};

// A v1 update inserting `text` into the root text "t" at `clock` of `client`, after the
// client's previous character (or at the start for clock 0).
inline Bytes text_update(std::uint64_t client, std::uint64_t clock, std::string_view text) {
  crdt::lib0::Encoder e;
  e.write_var_uint(1);  // one client
  e.write_var_uint(1);  // one struct
  e.write_var_uint(client);
  e.write_var_uint(clock);
  if (clock == 0) {
    e.write_u8(4);        // string content, no origins: the parent follows
    e.write_var_uint(1);  // parent named by a root key
    e.write_var_string("t");
  } else {
    e.write_u8(0x84);  // string content with a left origin
    e.write_var_uint(client);
    e.write_var_uint(clock - 1);
  }
  e.write_var_string(text);
  e.write_var_uint(0);  // empty delete set
  return e.take();
}

// A v1 update deleting `len` items of `client` from `clock`.
inline Bytes delete_update(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  crdt::lib0::Encoder e;
  e.write_var_uint(0);
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(1);
  e.write_var_uint(clock);
  e.write_var_uint(len);
  return e.take();
}

// The text of root "t" in a state.
inline std::string text_of(const Bytes& state) {
  crdt::Doc d;
  d.apply_update(state);
  auto r = d.read();
  auto t = r.root("t");
  return t ? t->text(r) : std::string();
}

inline config::ServerConfig server_config() {
  config::ServerConfig s;
  s.unload_unused_after_s = 60;
  return s;
}

// A store over a migrated database of each backend, with a manual clock.
class StoreTest : public db::test::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    clock = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    store.reset();
    MigratedDbTest::TearDown();
  }
  std::shared_ptr<DocumentStore> make_store(config::SnapshotsConfig snaps = {}, config::ServerConfig srv = server_config(),
                                            std::shared_ptr<const extension::ExtensionManager> ext = nullptr) {
    store = DocumentStore::create(db(), srv, snaps, std::move(ext), rt.executor(), clock);
    return store;
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt.run(std::move(aw));
  }
  std::string new_doc() {
    auto id = new_uuid_string();
    auto c = db().acquire();
    db::create_document(*c, id, std::string_view(types::kRootDocId), std::nullopt, std::nullopt);
    return id;
  }
  // Makes every statement of `op` on `table` fail until allow(table), on either backend.
  void refuse(const std::string& op, const std::string& table) {
    auto c = db().acquire();
    if (is_postgres()) {
      c->execute_script(
          "CREATE OR REPLACE FUNCTION tq_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;"
          "CREATE TRIGGER tq_refuse BEFORE " + op + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION tq_refuse();");
    } else {
      c->execute_script("CREATE TRIGGER tq_refuse BEFORE " + op + " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
  }
  void allow(const std::string& table) {
    db().acquire()->execute_script("DROP TRIGGER tq_refuse" + (is_postgres() ? " ON " + table : std::string()));
  }
  std::int64_t count(const std::string& sql, const std::string& id) {
    return db().acquire()->scalar<std::int64_t>(sql, {id});
  }

  Runtime rt;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<DocumentStore> store;
};

}  // namespace tandemquill::document::test
