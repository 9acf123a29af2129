/*
 * Tests the database layer against each backend: value and NULL round trips, numbered parameters,
 * how constraint errors are classified, transactions, pool ordering, timeouts and reaping, SQLite
 * locking and log copy-back, and how startup picks a backend. Fixtures derive from test::DbTest
 * and override settings() to shape the pool, and each suite is instantiated per backend. Tests
 * take a handle from db() and either hold one connection through acquire() or go through
 * run/transact, where errors arrive wrapped in ServerError. Concurrent cases co_spawn coroutines
 * onto a local io_context, and io.run() returns only after every spawned task ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/db_test_fixture.hpp"

namespace tandemquill::db {
namespace {

using namespace std::chrono_literals;
using test::TestBackend;

class DbBackendTest : public test::DbTest {
 protected:
  // Column types differ by dialect: SQLite uses INTEGER, REAL and BLOB and keeps the flag as
  // INTEGER, while Postgres uses BIGINT, DOUBLE PRECISION, BYTEA and BOOLEAN. The column names
  // stay the same, so every test can bind one parameter list on both backends.
  void make_table(Conn& c) {
    if (c.is_sqlite())
      c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, f INTEGER)");
    else
      c.execute("CREATE TABLE t (id BIGINT PRIMARY KEY, i BIGINT, r DOUBLE PRECISION, s TEXT, b BYTEA, f BOOLEAN)");
  }
  // Tests read this row count of t to see which inserts a commit kept and which a rollback
  // dropped.
  std::int64_t count(Conn& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM t"); }
};
TQ_DB_INSTANTIATE(DbBackendTest);

TEST_P(DbBackendTest, ValuesRoundTripIncludingEmptyBlobsAndNulls) {
  auto c = db().acquire();
  make_table(*c);
  // The two int64 extremes show that neither driver narrows or wraps 64-bit integers on bind or
  // read.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Embedded zero bytes and 0xff make the equality check fail if a blob were cut at a NUL or
  // passed through as text.
  const Bytes bytes{0, 1, 0xff, 0, 0x7f};
  c->execute("INSERT INTO t (id, i, r, s, b, f) VALUES ($1, $2, $3, $4, $5, $6)",
             {1, lo, 2.5, "zoë \"quoted\" 'x'", bytes, true});
  // Row 2 holds the empty string and a zero-length blob, which must stay distinct from the NULLs
  // in row 3.
  c->execute("INSERT INTO t (id, i, r, s, b, f) VALUES ($1, $2, $3, $4, $5, $6)", {2, hi, -0.0, "", Bytes{}, false});
  // An empty optional of each column's type binds SQL NULL for that column.
  c->execute("INSERT INTO t (id, i, r, s, b, f) VALUES ($1, $2, $3, $4, $5, $6)",
             {3, std::optional<std::int64_t>{}, std::optional<double>{}, std::optional<std::string>{},
              std::optional<Bytes>{}, std::optional<bool>{}});

  auto rows = c->query("SELECT id, i, r, s, b, f FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].get<std::int64_t>("i"), lo);
  EXPECT_EQ(rows[0].get<double>("r"), 2.5);
  EXPECT_EQ(rows[0].get<std::string>("s"), "zoë \"quoted\" 'x'");
  EXPECT_EQ(rows[0].get<Bytes>("b"), bytes);
  EXPECT_TRUE(rows[0].get<bool>("f"));
  EXPECT_EQ(rows[1].get<std::int64_t>("i"), hi);
  EXPECT_EQ(rows[1].get<std::string>("s"), "");
  EXPECT_FALSE(rows[1].is_null("b"));
  EXPECT_EQ(rows[1].get<Bytes>("b"), Bytes{});
  EXPECT_FALSE(rows[1].get<bool>("f"));
  // Streaming col into the failure message names the column that came back non-NULL.
  for (auto col : {"i", "r", "s", "b", "f"}) EXPECT_TRUE(rows[2].is_null(col)) << col;
  // Reading a NULL through an optional gives nullopt, while the plain type throws DbError rather
  // than returning a default.
  EXPECT_EQ(rows[2].get<std::optional<Bytes>>("b"), std::nullopt);
  EXPECT_THROW(rows[2].get<Bytes>("b"), DbError);

  // The empty blob is stored as a zero-length value, not as NULL.
  auto len_sql = c->is_sqlite() ? "SELECT b IS NULL AS n, length(b) AS len FROM t WHERE id = $1"
                                : "SELECT b IS NULL AS n, octet_length(b)::BIGINT AS len FROM t WHERE id = $1";
  // Postgres' octet_length is cast to BIGINT, so len is read as a 64-bit integer on both backends.
  auto r = c->query_one(len_sql, {2});
  EXPECT_FALSE(r.get<bool>("n"));
  EXPECT_EQ(r.get<std::int64_t>("len"), 0);

  // Booleans bound as parameters select the same rows on both backends.
  EXPECT_EQ(c->scalar<std::int64_t>("SELECT COUNT(*) FROM t WHERE f = $1", {true}), 1);
  // EXISTS yields an integer on SQLite and a boolean on Postgres, and scalar<bool> must accept
  // both.
  EXPECT_TRUE(c->scalar<bool>("SELECT EXISTS(SELECT 1 FROM t WHERE id = $1)", {3}));
  // query_opt reports a missing row as an empty optional. query_one throws instead, and that error
  // is tested below.
  EXPECT_FALSE(c->query_opt("SELECT id FROM t WHERE id = $1", {99}).has_value());
  try {
    c->query_one("SELECT id FROM t WHERE id = $1", {99});
    ADD_FAILURE() << "no error for a missing row";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_row_not_found());
  }
}

TEST_P(DbBackendTest, NumberedParametersBindByNumberWhereverTheyAppear) {
  auto c = db().acquire();
  make_table(*c);
  // Out of order and repeated: $2 is the id, $1 the text, used twice.
  EXPECT_EQ(c->execute("INSERT INTO t (s, id, i) VALUES ($1, $2, $2 + 40)", {"a", 2}), 1);
  // The order is reversed here: $1 binds 2 and $2 binds "a", which matches the row inserted above.
  auto row = c->query_one("SELECT id, i, s FROM t WHERE s = $2 AND id = $1 AND i = $1 + 40", {2, "a"});
  EXPECT_EQ(row.get<std::int64_t>("id"), 2);
  EXPECT_EQ(row.get<std::int64_t>("i"), 42);
  // Too few arguments is an error, never a silent NULL.
  EXPECT_THROW(c->query("SELECT id FROM t WHERE id = $1 AND s = $2", {2}), DbError);
  // A dynamically built parameter list.
  Params ps{Value(7), Value("dyn")};
  c->execute("INSERT INTO t (id, s) VALUES ($1, $2)", ps);
  EXPECT_EQ(c->scalar<std::string>("SELECT s FROM t WHERE id = $1", {7}), "dyn");
}

TEST_P(DbBackendTest, UniqueViolationsAreToldApartFromOtherConstraintErrors) {
  auto c = db().acquire();
  // Table ch references p, so a bad parent id is a foreign-key error. On SQLite this relies on
  // foreign_keys being on, which is checked in ConnectionsUseWalAndForeignKeys.
  c->execute("CREATE TABLE p (id BIGINT PRIMARY KEY, email TEXT UNIQUE)");
  c->execute("CREATE TABLE ch (id BIGINT PRIMARY KEY, p BIGINT NOT NULL REFERENCES p(id))");
  c->execute("INSERT INTO p (id, email) VALUES ($1, $2)", {1, "a@x"});
  // Runs one statement that must fail and returns its DbError by value. If nothing throws, it
  // records a failure and returns a placeholder usage error, so the checks that follow still run.
  auto error_of = [&](std::string_view sql, std::initializer_list<Value> params) -> DbError {
    try {
      c->execute(sql, params);
    } catch (const DbError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << sql;
    return DbError::database(DbError::Cause::usage, "none");
  };
  auto dup_key = error_of("INSERT INTO p (id, email) VALUES ($1, $2)", {1, "b@x"});
  auto dup_email = error_of("INSERT INTO p (id, email) VALUES ($1, $2)", {2, "a@x"});
  auto fk = error_of("INSERT INTO ch (id, p) VALUES ($1, $2)", {1, 99});
  // A NULL in a NOT NULL column is a constraint error that must not be classed as a unique
  // violation.
  auto not_null = error_of("INSERT INTO ch (id, p) VALUES ($1, $2)", {2, std::optional<std::int64_t>{}});
  EXPECT_TRUE(dup_key.is_unique_violation()) << dup_key.what();
  EXPECT_TRUE(dup_email.is_unique_violation()) << dup_email.what();
  EXPECT_FALSE(fk.is_unique_violation());
  EXPECT_TRUE(fk.is_foreign_key_violation()) << fk.what();
  EXPECT_FALSE(not_null.is_unique_violation());
  EXPECT_EQ(dup_email.kind(), DbError::Kind::database);
  // The logged text never carries the offending values (a Postgres DETAIL would).
  EXPECT_EQ(std::string(dup_email.what()).find("a@x"), std::string::npos) << dup_email.what();
  if (is_postgres()) {
    // 23505 is the standard SQLSTATE for a unique violation. p_email_key is the name Postgres
    // gives by default to the UNIQUE constraint on p.email.
    EXPECT_EQ(dup_email.sqlstate(), "23505");
    EXPECT_EQ(dup_email.constraint(), "p_email_key");
  } else {
    // The primary-key clash and the unique-column clash carry different SQLite extended codes, yet
    // both count as unique violations above.
    EXPECT_EQ(dup_key.sqlite_code(), 1555);
    EXPECT_EQ(dup_email.sqlite_code(), 2067);
  }
  // The connection stays usable after errors.
  EXPECT_EQ(c->scalar<std::int64_t>("SELECT COUNT(*) FROM p"), 1);
}

TEST_P(DbBackendTest, TransactionsCommitOrRollBackOnException) {
  {
    auto c = db().acquire();
    make_table(*c);
    {
      // The transaction is committed explicitly, so leaving the scope afterwards keeps row 1.
      auto tx = c->transaction();
      c->execute("INSERT INTO t (id) VALUES ($1)", {1});
      tx.commit();
    }
    try {
      // The exception unwinds past tx without a commit. The destructor rolls back row 2, so the
      // count stays 1.
      auto tx = c->transaction();
      c->execute("INSERT INTO t (id) VALUES ($1)", {2});
      throw std::runtime_error("halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(count(*c), 1);
    // After the rollback the connection is out of any transaction, so the next transaction() call
    // can begin.
    EXPECT_FALSE(c->in_transaction());
    // A statement failing inside the transaction takes the whole transaction with it.
    try {
      auto tx = c->transaction();
      c->execute("INSERT INTO t (id) VALUES ($1)", {3});
      // Id 1 was committed above, so this insert throws before the commit. The unwinding rolls
      // back id 3 as well.
      c->execute("INSERT INTO t (id) VALUES ($1)", {1});  // duplicate
      tx.commit();
      ADD_FAILURE() << "duplicate accepted";
    } catch (const DbError& e) {
      EXPECT_TRUE(e.is_unique_violation());
    }
    EXPECT_EQ(count(*c), 1);
    // This tx stays open while a second one is attempted, then rolls back empty when the scope
    // ends.
    auto tx = c->transaction();
    EXPECT_THROW(c->transaction(), DbError);  // no nesting
  }
  // Through the handle, from a coroutine: the error arrives as ServerError, nothing is kept.
  try {
    // transact runs the closure in a transaction on a pooled connection. The DbError from the
    // second insert reaches the caller as a ServerError of kind Database, with the original error
    // in source().
    await(db().transact([](Conn& c) {
      c.execute("INSERT INTO t (id) VALUES ($1)", {4});
      c.execute("INSERT INTO t (id) VALUES ($1)", {4});
    }));
    ADD_FAILURE() << "duplicate accepted";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Database);
    ASSERT_TRUE(e.source());
    try {
      std::rethrow_exception(e.source());
    } catch (const DbError& d) {
      EXPECT_TRUE(d.is_unique_violation());
    }
  }
  // A count of 1 shows that id 4 was rolled back. transact passes the closure's return value
  // through, here execute's affected-row count of 1.
  EXPECT_EQ(await(db().run([this](Conn& c) { return count(c); })), 1);
  EXPECT_EQ(await(db().transact([](Conn& c) { return c.execute("INSERT INTO t (id) VALUES ($1)", {5}); })), 1);
  EXPECT_EQ(await(db().run([this](Conn& c) { return count(c); })), 2);
}

TEST_P(DbBackendTest, ACommitOfAFailedTransactionIsAnError) {
  auto c = db().acquire();
  make_table(*c);
  auto tx = c->transaction();
  c->execute("INSERT INTO t (id) VALUES ($1)", {1});
  // The error is caught only by EXPECT_THROW, so tx stays in scope and the test goes on to commit
  // it.
  EXPECT_THROW(c->execute("INSERT INTO t (id) VALUES ($1)", {1}), DbError);
  // The caller swallowed the error and commits anyway. SQLite keeps the first row; Postgres has
  // aborted the transaction and must not report the commit as a success.
  if (is_postgres()) {
    EXPECT_THROW(tx.commit(), DbError);
    EXPECT_EQ(count(*c), 0);
  } else {
    tx.commit();
    EXPECT_EQ(count(*c), 1);
  }
}

TEST_P(DbBackendTest, ConnectionsSeeOneDatabaseAndWorkInParallel) {
  auto a = db().acquire();
  auto b = db().acquire();
  make_table(*a);
  a->execute("INSERT INTO t (id) VALUES ($1)", {1});
  // The insert ran outside a transaction and was already committed, so b sees it. This shows that
  // both connections share one database, the in-memory case included.
  EXPECT_EQ(count(*b), 1);
  // Both leases are returned to the pool before the parallel part, so run can hand these
  // connections out again.
  a = Lease();
  b = Lease();

  // Four closures that only finish when all four run at once: a pool that serialised
  // independent work would time out here.
  constexpr int kParallel = 4;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  boost::asio::io_context io;
  int all_met = 0;
  for (int i = 0; i < kParallel; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Each closure counts itself in and then waits up to 10s for the rest. wait_for with a
          // predicate returns whether the predicate held, so met is true only if all four were
          // inside run at the same time.
          bool met = co_await db().run([&](Conn& c) {
            c.scalar<std::int64_t>("SELECT COUNT(*) FROM t");
            std::unique_lock lk(m);
            ++arrived;
            cv.notify_all();
            return cv.wait_for(lk, 10s, [&] { return arrived == kParallel; });
          });
          all_met += met;
        },
        boost::asio::detached);
  }
  // Returns once all four coroutines have finished, so all_met is final when it is checked.
  io.run();
  EXPECT_EQ(all_met, kParallel);
}

TEST_P(DbBackendTest, ABrokenConnectionIsNotHandedOutAgain) {
  {
    auto c = db().acquire();
    // A discarded connection is closed when its lease ends rather than going back to the pool,
    // which leaves zero idle and zero open.
    c->discard();
  }
  auto s = db().stats();
  EXPECT_EQ(s.idle, 0u);
  EXPECT_EQ(s.open, 0u);
  // The next acquire has to open a fresh connection, and that connection must work.
  EXPECT_EQ(db().acquire()->scalar<std::int64_t>("SELECT 1"), 1);
}

TEST(DbPostgresPool, AConnectionTheServerClosedIsReplacedBeforeUse) {
  ASSERT_FALSE(test::postgres_admin_url().empty()) << "TQ_TEST_PG_URL is not set";
  test::FreshDatabase fresh(TestBackend::postgres, {.max_connections = 2});
  Db& db = fresh.db();
  // The lease here is temporary, so the connection that served this pid goes back to the pool as
  // idle.
  std::int64_t pid = db.acquire()->scalar<std::int64_t>("SELECT pg_backend_pid()");
  // A second handle on the same database ends that server process from outside the pool.
  // pg_terminate_backend takes an int, so the cast narrows the bound 64-bit pid.
  Db killer = fresh.open_again({.max_connections = 1});
  EXPECT_TRUE(killer.acquire()->scalar<bool>("SELECT pg_terminate_backend($1::INT)", {pid}));
  // The pause gives the server time to close the socket before the pool hands the connection out
  // again.
  std::this_thread::sleep_for(100ms);
  auto c = db.acquire();
  // A different pid shows that the pool found the dead idle connection and replaced it instead of
  // returning it.
  EXPECT_NE(c->scalar<std::int64_t>("SELECT pg_backend_pid()"), pid);
}

// ---- pool behaviour ----

class DbPoolTest : public test::DbTest {
 protected:
  DbConnectSettings settings() const override {
    // With one connection and a 2s acquire timeout, a single held lease blocks every other
    // acquire.
    DbConnectSettings s{.max_connections = 1};
    s.pool.acquire_timeout = 2s;
    return s;
  }
};
TQ_DB_INSTANTIATE(DbPoolTest);

TEST_P(DbPoolTest, WaitersAreServedInArrivalOrder) {
  Lease held = db().acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int kWaiters = 5;
  for (int i = 0; i < kWaiters; ++i) {
    // Each thread blocks in acquire, records its index once it has the connection, and frees the
    // connection at the end of its scope for the next waiter.
    threads.emplace_back([&, i] {
      Lease l = db().acquire();
      std::lock_guard lk(m);
      order.push_back(i);
    });
    // The next thread arrives only once this one is queued.
    while (db().stats().waiting != static_cast<std::uint32_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Freeing the held lease starts the chain. Each thread's release hands the one connection to the
  // next thread in the queue.
  held = Lease();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_P(DbPoolTest, AcquireTimesOutWhenNoConnectionFreesUp) {
  Lease held = db().acquire();
  auto start = std::chrono::steady_clock::now();
  try {
    // The only connection is held the whole time, so this run can only fail, and it fails once the
    // 2s acquire timeout has passed.
    await(db().run([](Conn& c) { return c.scalar<std::int64_t>("SELECT 1"); }));
    ADD_FAILURE() << "no timeout";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Database);
    EXPECT_NE(std::string(e.what()).find("pool timed out"), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // A waiter that timed out is taken off the queue rather than left behind as waiting.
  EXPECT_EQ(db().stats().waiting, 0u);
  held = Lease();
  EXPECT_EQ(await(db().run([](Conn& c) { return c.scalar<std::int64_t>("SELECT 1"); })), 1);
}

class DbReapTest : public test::DbTest {
 protected:
  DbConnectSettings settings() const override {
    // An idle timeout of 100ms lets the reaper close returned connections within the test's
    // polling window.
    DbConnectSettings s{.max_connections = 4};
    s.pool.idle_timeout = 100ms;
    return s;
  }
};
TQ_DB_INSTANTIATE(DbReapTest);

TEST_P(DbReapTest, IdleConnectionsAreClosedAndAnInMemoryDatabaseSurvivesThat) {
  {
    // Two leases held at the same time force two open connections, and both become idle when the
    // scope ends.
    auto a = db().acquire();
    auto b = db().acquire();
    a->execute("CREATE TABLE kept (x BIGINT)");
    a->execute("INSERT INTO kept (x) VALUES ($1)", {7});
  }
  EXPECT_EQ(db().stats().open, 2u);
  // Polls for up to 100 × 20ms = 2s for the reaper to close both connections.
  for (int i = 0; i < 100 && db().stats().open != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(db().stats().open, 0u);
  // The table must still exist after every connection has closed. For an in-memory database this
  // means the data outlives having no connections open.
  EXPECT_EQ(db().acquire()->scalar<std::int64_t>("SELECT x FROM kept"), 7);
}

// ---- SQLite specifics ----

class DbSqliteTest : public test::DbTest {
 protected:
  // A busy timeout of 100ms makes a lock conflict show up quickly as a busy error rather than a
  // long wait.
  DbConnectSettings settings() const override { return {.max_connections = 8, .busy_timeout_ms = 100}; }
};
INSTANTIATE_TEST_SUITE_P(Backends, DbSqliteTest,
                         ::testing::Values(TestBackend::sqlite_file, TestBackend::sqlite_memory),
                         test::backend_param_name);

TEST_P(DbSqliteTest, WriteTransactionsTakeTheWriteLockAtBegin) {
  auto a = db().acquire();
  auto b = db().acquire();
  a->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  // A default write transaction takes the write lock at BEGIN. So b fails on its own BEGIN, not
  // later at its first write.
  auto tx = a->transaction();
  try {
    auto other = b->transaction();
    ADD_FAILURE() << "two write transactions at once";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
  tx.commit();
  // The reader is deferred and the writer holds the lock, so the two open transactions coexist and
  // the insert commits.
  auto reader = b->transaction(Conn::TxMode::read);  // deferred: takes no lock yet
  auto writer = a->transaction();
  a->execute("INSERT INTO t (id) VALUES ($1)", {1});
  writer.commit();
}

TEST_P(DbSqliteTest, ConcurrentReadModifyWriteTransactionsAllSucceed) {
  db().acquire()->execute("CREATE TABLE counter (n INTEGER NOT NULL)");
  db().acquire()->execute("INSERT INTO counter (n) VALUES (0)");
  DbConnectSettings patient{.max_connections = 8, .busy_timeout_ms = 10'000};
  // For the file backend a second handle gets a 10s busy timeout. The in-memory backend must reuse
  // db(), because each in-memory open is a separate database, as DbOpen shows.
  Db handle = backend() == TestBackend::sqlite_file ? fresh().open_again(patient) : db();
  boost::asio::io_context io;
  int failures = 0;
  constexpr int kTasks = 8, kRounds = 20;
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            try {
              // The write lock is taken at BEGIN, so no two read-then-update pairs interleave, and
              // no increment is lost.
              co_await handle.transact([](Conn& c) {
                auto n = c.scalar<std::int64_t>("SELECT n FROM counter");
                c.execute("UPDATE counter SET n = $1", {n + 1});
              });
            } catch (const ServerError&) {
              ++failures;
            }
          }
        },
        boost::asio::detached);
  }
  io.run();
  if (backend() == TestBackend::sqlite_memory) {
    // The in-memory handle here has a short busy timeout; what matters is that nothing is lost.
    EXPECT_EQ(db().acquire()->scalar<std::int64_t>("SELECT n FROM counter") + failures, kTasks * kRounds);
  } else {
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db().acquire()->scalar<std::int64_t>("SELECT n FROM counter"), kTasks * kRounds);
  }
}

// Writers queue at the process's gate while readers keep reading; nothing is lost or refused.
TEST_P(DbSqliteTest, WritersUnderSteadyReadsAllCommit) {
  if (backend() != TestBackend::sqlite_file) GTEST_SKIP() << "the in-memory handle here has a 100 ms busy timeout";
  db().acquire()->execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  // Twelve connections cover the 8 writers and 2 readers.
  Db handle = fresh().open_again({.max_connections = 12, .busy_timeout_ms = 10'000});
  boost::asio::io_context io;
  // Cleared by the last writer to finish, so the readers keep reading for the whole write phase.
  bool writing = true;
  int failures = 0, written = 0;
  constexpr int kWriters = 8, kRounds = 100, kReaders = 2;
  const Bytes blob(8192, 0x5a);
  int writers_left = kWriters;
  for (int i = 0; i < kWriters; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            try {
              co_await handle.run(
                  [&](Conn& c) { return c.scalar<std::int64_t>("INSERT INTO blobs (data) VALUES ($1) RETURNING id", {blob}); });
              ++written;
            } catch (const ServerError&) {
              ++failures;
            }
          }
          // writers_left counts down once per writer. The one that reaches zero stops the readers.
          if (--writers_left == 0) writing = false;
        },
        boost::asio::detached);
  for (int i = 0; i < kReaders; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (writing) co_await handle.run([](Conn& c) { return c.scalar<std::int64_t>("SELECT count(*) FROM blobs"); });
        },
        boost::asio::detached);
  io.run();
  EXPECT_EQ(failures, 0);
  // 8 writers × 100 rounds = 800 rows, and every one must have committed.
  EXPECT_EQ(written, kWriters * kRounds);
  EXPECT_EQ(db().acquire()->scalar<std::int64_t>("SELECT count(*) FROM blobs"), kWriters * kRounds);
}

// `writers` tasks, each running `append` `rounds` times through `handle`, until all are done.
void run_appenders(Db& handle, int writers, int rounds, const std::function<void(Conn&)>& append) {
  boost::asio::io_context io;
  for (int i = 0; i < writers; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // Each coroutine awaits its runs one after another, so each writer has one statement in
          // flight while the writers overlap.
          for (int r = 0; r < rounds; ++r) co_await handle.run([&](Conn& c) { append(c); });
        },
        boost::asio::detached);
  io.run();
}

// The file's size once it reaches `at_least`, or when `limit` has passed.
std::uintmax_t file_size_once_at_least(const std::filesystem::path& file, std::uintmax_t at_least,
                                       std::chrono::milliseconds limit) {
  // Polls every 20ms. The final size is returned even after the limit, so a failing check shows
  // the real value.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::filesystem::file_size(file) < at_least && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  return std::filesystem::file_size(file);
}

// Appends that return rows used to commit in their reset, where SQLite runs no checkpoint: the
// log kept every page written and the database file none.
TEST_P(DbSqliteTest, AppendsThatReturnRowsAreCopiedBackToTheFile) {
  if (backend() != TestBackend::sqlite_file) GTEST_SKIP() << "an in-memory database keeps no log";
  db().acquire()->execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  Db handle = fresh().open_again({.max_connections = 4, .busy_timeout_ms = 10'000});
  // 4 × 600 × 8192 bytes = 19,660,800 bytes of blob data.
  constexpr int kWriters = 4, kRounds = 600;
  const Bytes blob(8192, 0x5a);
  run_appenders(handle, kWriters, kRounds,
                [&](Conn& c) { c.scalar<std::int64_t>("INSERT INTO blobs (data) VALUES ($1) RETURNING id", {blob}); });
  EXPECT_EQ(handle.acquire()->scalar<std::int64_t>("SELECT count(*) FROM blobs"), kWriters * kRounds);
  // Nothing here checkpoints but the checkpointer, which copies back all but the pages written
  // since its last pass (under a threshold's worth, 1,000 pages).
  const auto file = fresh().dir() / "test.db";
  const std::uintmax_t written = kWriters * kRounds * blob.size();
  // Half of that is 9,830,400 bytes. The margin allows for the pages still in the log since the
  // checkpointer's last pass.
  EXPECT_GE(file_size_once_at_least(file, written / 2, 20s), written / 2);
}

// A reader holding an old snapshot keeps the log from being copied back; once it ends, the log
// is copied without waiting for another write.
TEST_P(DbSqliteTest, ALogHeldByAReaderIsCopiedBackOnceItEnds) {
  if (backend() != TestBackend::sqlite_file) GTEST_SKIP() << "an in-memory database keeps no log";
  db().acquire()->execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  Db handle = fresh().open_again({.max_connections = 2, .busy_timeout_ms = 10'000});
  // This lease comes from db(), not from handle. Its open transaction with a read pins a snapshot
  // from before any insert.
  auto reader = db().acquire();
  reader->execute("BEGIN");
  EXPECT_EQ(reader->scalar<std::int64_t>("SELECT count(*) FROM blobs"), 0);
  constexpr int kWriters = 2, kRounds = 300;
  const Bytes blob(8192, 0x5a);
  run_appenders(handle, kWriters, kRounds, [&](Conn& c) { c.execute("INSERT INTO blobs (data) VALUES ($1)", {blob}); });
  EXPECT_EQ(handle.acquire()->scalar<std::int64_t>("SELECT count(*) FROM blobs"), kWriters * kRounds);
  const auto file = fresh().dir() / "test.db";
  // 2 × 300 × 8192 = 4,915,200 bytes, so the check below expects the file to stay under 2,457,600
  // bytes while the reader is open.
  const std::uintmax_t written = kWriters * kRounds * blob.size();
  // Long enough for the checkpointer to go idle: what follows has no commit to wake it.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(std::filesystem::file_size(file), written / 2) << "the reader should have held the rows in the log";
  reader->execute("COMMIT");
  // Ending the reader's snapshot must let the whole amount reach the file within 10s, with no
  // further write.
  EXPECT_GE(file_size_once_at_least(file, written, 10s), written);
}

TEST_P(DbSqliteTest, ConnectionsUseWalAndForeignKeys) {
  auto c = db().acquire();
  EXPECT_EQ(c->scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(c->scalar<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
  if (backend() == TestBackend::sqlite_file) {
    EXPECT_EQ(c->scalar<std::string>("PRAGMA journal_mode"), "wal");
  }
  // Two statements in one string are rejected rather than running only the first.
  EXPECT_THROW(c->execute("SELECT 1; SELECT 2"), DbError);  // one statement per call
}

// ---- opening ----

TEST(DbOpen, InMemoryDatabasesOfOneProcessAreSeparate) {
  Db a = Db::connect_in_memory();
  // Each connect_in_memory opens its own database, so the table made through a is not visible
  // through b.
  Db b = Db::connect_in_memory();
  a.acquire()->execute("CREATE TABLE only_a (x BIGINT)");
  EXPECT_TRUE(a.acquire()->scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'only_a')"));
  EXPECT_FALSE(b.acquire()->scalar<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'only_a')"));
  // An in-memory handle opened without settings has a pool of 32 connections.
  EXPECT_EQ(a.max_connections(), 32u);
}

TEST(DbOpen, MalformedOrUnusableSqliteUrlsFailWithADatabaseError) {
  // The URLs cover an empty path, a foreign scheme, an unknown mode, an unknown parameter, a
  // missing directory and a bad percent escape.
  for (std::string url : {"sqlite:", "mysql://x", "sqlite://x.db?mode=bogus", "sqlite://x.db?journal=wal",
                          "sqlite:///nonexistent-dir/deeper/x.db", "sqlite://bad%zzname"}) {
    try {
      Db::connect(url, {});
      ADD_FAILURE() << "accepted " << url;
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbError::Kind::database) << url;
      EXPECT_TRUE(std::string(e.what()).starts_with("database error: ")) << e.what();
    }
  }
}

TEST(DbOpen, StartupChoosesTheBackendInTheDocumentedOrder) {
  // ":memory:" wins over a postgres backend when no URL is set.
  config::ServerConfig server;
  config::DatabaseConfig database;
  server.db_path = ":memory:";
  // db_path ":memory:" selects SQLite even though the backend is set to postgres, because no URL
  // is given.
  database.backend = config::DatabaseBackend::postgres;
  EXPECT_TRUE(open_at_start(server, database).is_sqlite());

  // Postgres without a URL fails before any connection attempt.
  server.db_path = "unused.db";
  int sleeps = 0;
  BootRetry retry;
  // The replaced sleep counts retries instead of waiting. Zero sleeps shows the error comes before
  // any attempt.
  retry.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  try {
    open_at_start(server, database, retry);
    ADD_FAILURE() << "opened without a URL";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::internal);
    EXPECT_EQ(e.message(), "database.backend = postgres requires database.url");
    EXPECT_EQ(to_server_error(e).display(), "internal error: database.backend = postgres requires database.url");
  }
  EXPECT_EQ(sleeps, 0);
  // No file is created at db_path when Postgres is chosen.
  EXPECT_FALSE(std::filesystem::exists("unused.db"));

  // A postgresql:// URL in any letter case selects Postgres without a backend setting.
  database.backend.reset();
  const char* host = std::getenv("TQ_TEST_PG_HOST");
  ASSERT_NE(host, nullptr) << "TQ_TEST_PG_HOST is not set (run the tests with scripts/run-tests)";
  // The mixed-case scheme alone selects Postgres. The host parameter points the connection at the
  // test server.
  database.url = fmt::format("PostgreSQL://postgres@localhost/postgres?host={}", host);
  database.max_connections = 3;
  Db pg = open_at_start(server, database, retry);
  EXPECT_TRUE(pg.is_postgres());
  EXPECT_EQ(pg.max_connections(), 3u);
}

TEST(DbOpen, ARelativeDbPathIsCreatedInTheWorkingDirectory) {
  // The pid in the directory name keeps concurrent test runs from sharing it.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tq-db-rel-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  // The working directory is switched so the relative db_path resolves inside dir. It is restored
  // before the file is checked.
  std::filesystem::current_path(dir);
  {
    config::ServerConfig server;
    server.db_path = "sub.db";
    Db db = open_at_start(server, config::DatabaseConfig{});
    EXPECT_TRUE(db.is_sqlite());
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir / "sub.db"));
  std::filesystem::remove_all(dir);
}

TEST(DbOpenPostgres, BootRetryMakesSixAttemptsWithDoublingWaits) {
  auto admin = test::postgres_admin_url();
  ASSERT_FALSE(admin.empty()) << "TQ_TEST_PG_URL is not set";
  // A database that does not exist fails at once on every attempt (not a transient failure).
  std::string url = test::postgres_url_for(admin, "tq_no_such_database");
  std::vector<std::chrono::milliseconds> waits;
  BootRetry retry;
  // The replaced sleep records each wait instead of sleeping.
  retry.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  try {
    connect_postgres_with_retry(url, {.max_connections = 2}, retry);
    ADD_FAILURE() << "connected";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind(), DbError::Kind::database);
    EXPECT_NE(std::string(e.what()).find("tq_no_such_database"), std::string::npos) << e.what();
  }
  using ms = std::chrono::milliseconds;
  // Six attempts leave five waits between them, doubling from 500ms.
  EXPECT_EQ(waits, (std::vector<ms>{ms(500), ms(1000), ms(2000), ms(4000), ms(8000)}));
}

TEST(DbOpenPostgres, ARefusedConnectionIsRetriedUntilTheAcquireTimeout) {
  // An empty directory is used as the host. libpq reads a host that starts with / as a socket
  // directory, so every attempt is refused.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tq-db-nopg-{}", ::getpid());
  std::filesystem::create_directories(dir);
  DbConnectSettings s{.max_connections = 1};
  // The acquire timeout of 500ms bounds how long refused attempts are retried.
  s.pool.acquire_timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Db::connect_postgres(fmt::format("host={} dbname=x user=x", dir.string()), s), DbError);
  // The check uses 450ms rather than 500ms to leave slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  // A malformed URL is not retried.
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(Db::connect_postgres("postgres://[bad", s), DbError);
  // A malformed URL fails without retrying, so the call returns well inside the 500ms retry
  // window.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tandemquill::db
