// A fresh migrated database of one backend for a benchmark: an SQLite file, in-memory SQLite or
// a database of its own on the Postgres server of TQ_TEST_PG_URL (as run by `make bench`).
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db::bench {

enum class Target { sqlite_file, sqlite_memory, postgres };

// Each pair is the name suffix a benchmark registers under and the backend it runs on; looping
// over it gives one variant per backend, Postgres included, and that variant skips itself when no
// server URL is set.
inline constexpr std::pair<const char*, Target> kTargets[] = {
    {"SqliteFile", Target::sqlite_file}, {"SqliteMemory", Target::sqlite_memory}, {"Postgres", Target::postgres}};

// Owns one benchmark's backend: for Postgres, `admin` is a connection to the server's own database
// that creates and drops `dbname`; for an SQLite file, `dir` is the temporary directory holding
// it; otherwise both stay empty.
struct BenchDb {
  std::optional<Db> admin;
  std::string dbname;
  std::filesystem::path dir;
  std::optional<Db> db;

  ~BenchDb() {
    // `db` is closed first so none of its connections are still open on the database being dropped
    // or the file being removed; WITH (FORCE) ends any other sessions still attached.
    db.reset();
    if (admin) admin->acquire()->execute_script(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", dbname));
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Rebuilds a libpq keyword string from every non-empty option of `url`, each as keyword='value',
// with dbname replaced: a URL naming database x and the name tq_bench_812_0 gives its other
// options followed by dbname='tq_bench_812_0'.
inline std::string with_dbname(const std::string& url, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    // On a parse failure libpq allocates the message in `err`, so it is freed before throwing.
    PQfreemem(err);
    throw std::runtime_error("bad TQ_TEST_PG_URL");
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && *o->val && std::string_view(o->keyword) != "dbname") out += fmt::format("{}='{}' ", o->keyword, o->val);
  PQconninfoFree(opts);
  return out + "dbname='" + dbname + "'";
}

// Empty for Postgres when TQ_TEST_PG_URL is not set.
inline std::unique_ptr<BenchDb> open_bench_db(Target t, const DbConnectSettings& settings) {
  // The process id plus a per-process counter keeps names apart across concurrent runs and
  // repeated calls: the third call in process 812 gets the tag 812_2.
  static std::atomic<int> counter{0};
  auto e = std::make_unique<BenchDb>();
  std::string tag = fmt::format("{}_{}", ::getpid(), counter++);
  switch (t) {
    case Target::sqlite_file:
      e->dir = std::filesystem::temp_directory_path() / fmt::format("tq-bench-db-{}", tag);
      std::filesystem::create_directories(e->dir);
      e->db.emplace(Db::connect("sqlite://" + (e->dir / "bench.db").string(), settings));
      break;
    case Target::sqlite_memory:
      e->db.emplace(Db::connect_in_memory(settings));
      break;
    case Target::postgres: {
      const char* url = std::getenv("TQ_TEST_PG_URL");
      if (!url) return nullptr;
      // One connection is enough for the admin handle, which only creates and drops the database.
      e->admin.emplace(Db::connect_postgres(url, {.max_connections = 1}));
      e->dbname = fmt::format("tq_bench_{}", tag);
      e->admin->acquire()->execute_script(fmt::format("CREATE DATABASE \"{}\"", e->dbname));
      e->db.emplace(Db::connect_postgres(with_dbname(url, e->dbname), settings));
      break;
    }
  }
  // Every backend is migrated before it is returned, so callers can insert into the schema's
  // tables at once.
  e->db->migrate();
  return e;
}

}  // namespace tandemquill::db::bench
