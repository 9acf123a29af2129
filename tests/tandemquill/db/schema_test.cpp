// The schema after all migrations: tables, cascades, uniqueness, search structures, data repair.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage_fixture.hpp"
#include "tandemquill/db/migrate.hpp"

namespace tandemquill::db {
namespace {

using Schema = StorageTest;

// Id of the root document, which a freshly migrated database already contains.
constexpr std::string_view kRoot = "00000000-0000-0000-0000-000000000000";

// Runs one scalar count through the fixture's run.
std::int64_t count(StorageTest& t, const std::string& sql, Params params = {}) {
  return t.run([&](Conn& c) { return c.scalar<std::int64_t>(sql, params); });
}

// After every migration, the root document is the only row: no parent and kind "server". Every
// listed table is empty.
TEST_P(Schema, FreshDatabaseHoldsOnlyTheRootAndEveryTable) {
  auto root = run([](Conn& c) { return c.query("SELECT id, parent_id, kind FROM documents"); });
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].get<std::string>("id"), kRoot);
  EXPECT_TRUE(root[0].is_null("parent_id"));
  EXPECT_EQ(root[0].get<std::string>("kind"), "server");
  for (const char* table :
       {"users", "invites", "device_invites", "user_keys", "device_sessions", "revoked_tokens",
        "email_verification_tokens", "password_reset_tokens", "audit_log", "settings_overrides", "doc_updates",
        "permissions", "doc_encryption", "key_envelopes", "doc_snapshots", "snapshot_blobs", "snapshot_files",
        "doc_links", "uploads", "file_blobs", "thumbnails", "doc_meta_index"})
    EXPECT_EQ(count(*this, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST_P(Schema, MigratesToVersionEighteen) {
  auto rows = run([](Conn& c) {
    return c.query(std::string("SELECT version, description, success FROM ") + std::string(kMigrationsTable) +
                   " ORDER BY version");
  });
  // Versions must be contiguous from 1 and all successful. The descriptions come from the SQLite
  // set, which the next test ties to the Postgres set.
  ASSERT_EQ(rows.size(), 18u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].get<std::int64_t>("version"), static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(rows[i].get<bool>("success"));
    EXPECT_EQ(rows[i].get<std::string>("description"), sqlite_migrations()[i].description);
  }
}

TEST(SchemaSets, BothBackendsHaveTheSameVersionsAndDescriptions) {
  auto lite = sqlite_migrations();
  auto pg = postgres_migrations();
  // The list below pins every version's description. Adding a version means extending it and
  // raising the 18s here and in MigratesToVersionEighteen.
  ASSERT_EQ(lite.size(), 18u);
  ASSERT_EQ(pg.size(), 18u);
  const char* descriptions[] = {"init", "audit log", "token revocation", "user lockout", "email verification",
                                "password reset", "documents soft delete", "audit log chain", "documents search",
                                "snapshot files", "snapshot blob dedup", "settings overrides", "doc meta index",
                                "doc type repair", "perf indexes", "thumbnails", "doc links", "label index rows"};
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(lite[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(pg[i].version, lite[i].version);
    EXPECT_EQ(lite[i].description, descriptions[i]);
    EXPECT_EQ(pg[i].description, descriptions[i]);
    // 14 and 15 are one text for both backends, so their checksums agree.
    if (i + 1 == 14 || i + 1 == 15) {
      EXPECT_EQ(lite[i].checksum, pg[i].checksum) << "version " << i + 1;
    }
  }
}

// The username equals the id, so each seeded user has a distinct username.
void seed_user(Conn& c, const char* id) {
  c.execute("INSERT INTO users (id, username, created_at) VALUES ($1, $1, 0)", {id});
}

// Only id, parent and creation time are set; every other column takes its default.
void seed_doc(Conn& c, const char* id, std::string_view parent) {
  c.execute("INSERT INTO documents (id, parent_id, created_at) VALUES ($1, $2, 0)", {id, parent});
}

// d1 has a child d1c whose update row must vanish with it. Link rows pointing at d1 from another
// document survive, while rows owned by d1 go. The meta index row and the blob, keyed by content
// hash, are left alone.
TEST_P(Schema, DeletingADocumentCascadesToItsOwnRowsOnly) {
  run([](Conn& c) {
    seed_user(c, "u1");
    seed_doc(c, "d1", kRoot);
    seed_doc(c, "d1c", "d1");
    seed_doc(c, "d2", kRoot);
    c.execute("INSERT INTO doc_updates (doc_id, seq, data, created_at) VALUES ('d1c', 1, $1, 0)", {Bytes{1}});
    c.execute("INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, created_at) VALUES ('d1', 1, $1, 0, 0)",
              {Bytes{}});
    // Copies the generated snapshot id, so the file row belongs to d1's snapshot.
    c.execute("INSERT INTO snapshot_files (snapshot_id, doc_id, upload_id) SELECT id, doc_id, 'up1' FROM doc_snapshots");
    c.execute("INSERT INTO permissions (doc_id, user_id, role) VALUES ('d1', 'u1', 'editor')");
    c.execute("INSERT INTO doc_encryption (doc_id, mode, created_at) VALUES ('d1', 'e2e', 0)");
    c.execute("INSERT INTO key_envelopes (doc_id, recipient_key_id, encrypted_key, created_at) VALUES ('d1', 'k', $1, 0)",
              {Bytes{9}});
    c.execute("INSERT INTO uploads (id, doc_id, owner_id, filename, path, content_hash, created_at) "
              "VALUES ('up1', 'd1c', 'u1', 'f', 'p', 'h', 0)");
    c.execute("INSERT INTO file_blobs (content_hash, size, path) VALUES ('h', 1, 'p')");
    c.execute("INSERT INTO doc_links (doc_id, target_id) VALUES ('d1', 'd2'), ('d2', 'd1')");
    c.execute("INSERT INTO doc_meta_index (doc_id, parent_id, kind) VALUES ('d1', $1, 'page')", {kRoot});
    c.execute("DELETE FROM documents WHERE id = 'd1'");
  });
  // d1c is gone too, so deleting a parent removes its children.
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM documents"), 2);  // root and d2
  for (const char* table : {"doc_updates", "doc_snapshots", "snapshot_files", "permissions", "doc_encryption",
                            "key_envelopes", "uploads"})
    EXPECT_EQ(count(*this, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  // The d2 to d1 link survives, so deleting a target does not cascade through target_id.
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM doc_links WHERE doc_id = 'd2' AND target_id = 'd1'"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM doc_links"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM doc_meta_index"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM file_blobs"), 1);
}

// While an upload names the user as owner, deleting the user fails with a Database error, and the
// unchanged key count shows nothing was removed. Once uploads are gone, keys, device rows,
// permissions and tokens cascade away. Invites lose their creator, revoked tokens and audit rows
// stay, and the document keeps owner_id 'u1'.
TEST_P(Schema, DeletingAUserCascadesAndIsRefusedWhileItOwnsUploads) {
  run([](Conn& c) {
    seed_user(c, "u1");
    seed_doc(c, "d1", kRoot);
    c.execute("UPDATE documents SET owner_id = 'u1' WHERE id = 'd1'");
    c.execute("INSERT INTO user_keys (id, user_id, public_key, created_at) VALUES ('k1', 'u1', 'pk', 0)");
    c.execute("INSERT INTO device_invites (code, user_id, created_at) VALUES ('di', 'u1', 0)");
    c.execute("INSERT INTO device_sessions (id, user_id, key_id, session_token, issued_at, expires_at, created_at) "
              "VALUES ('s1', 'u1', 'k1', 't', 0, 1, 0)");
    c.execute("INSERT INTO permissions (doc_id, user_id, role) VALUES ('d1', 'u1', 'owner')");
    c.execute("INSERT INTO email_verification_tokens (token, user_id, email, created_at, expires_at) "
              "VALUES ('e', 'u1', 'a@x', 0, 1)");
    c.execute("INSERT INTO password_reset_tokens (token, user_id, created_at, expires_at) VALUES ('r', 'u1', 0, 1)");
    c.execute("INSERT INTO invites (code, created_by, created_at) VALUES ('i', 'u1', 0)");
    c.execute("INSERT INTO revoked_tokens (jti, user_id, revoked_at, expires_at) VALUES ('j', 'u1', 0, 1)");
    c.execute("INSERT INTO audit_log (id, ts, event_type, actor_user_id, outcome) VALUES ('a', 0, 'x', 'u1', 'success')");
    c.execute("INSERT INTO uploads (id, doc_id, owner_id, filename, path, created_at) VALUES ('up', 'd1', 'u1', 'f', 'p', 0)");
  });
  expect_error(ServerError::Kind::Database, {}, [](Conn& c) { c.execute("DELETE FROM users WHERE id = 'u1'"); });
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM user_keys"), 1);

  run([](Conn& c) {
    c.execute("DELETE FROM uploads");
    c.execute("DELETE FROM users WHERE id = 'u1'");
  });
  for (const char* table : {"users", "user_keys", "device_invites", "device_sessions", "permissions",
                            "email_verification_tokens", "password_reset_tokens"})
    EXPECT_EQ(count(*this, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM invites WHERE created_by IS NULL"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM revoked_tokens"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM audit_log"), 1);
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM documents WHERE owner_id = 'u1'"), 1);
}

// Three users with NULL email and public key coexist, but giving b any of a's email, key or
// username fails. A second snapshot with the same document and version fails as well.
TEST_P(Schema, UniqueColumnsAllowManyNullsButNoTwoEqualValues) {
  run([](Conn& c) {
    for (const char* id : {"a", "b", "c"}) seed_user(c, id);  // no e-mail, no public key
    c.execute("UPDATE users SET email = 'x@y', public_key = 'pk' WHERE id = 'a'");
    c.execute("INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, created_at) VALUES ($1, 1, $2, 0, 0)",
              {kRoot, Bytes{}});
  });
  for (const char* sql : {"UPDATE users SET email = 'x@y' WHERE id = 'b'", "UPDATE users SET public_key = 'pk' WHERE id = 'b'",
                          "UPDATE users SET username = 'a' WHERE id = 'b'"})
    expect_error(ServerError::Kind::Database, {}, [&](Conn& c) { c.execute(sql); });
  expect_error(ServerError::Kind::Database, {}, [](Conn& c) {
    c.execute("INSERT INTO doc_snapshots (doc_id, version, data, size_bytes, created_at) VALUES ($1, 1, $2, 0, 0)",
              {kRoot, Bytes{}});
  });
  // Only a has an e-mail; the refused updates left b and c unchanged.
  EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM users WHERE email IS NULL"), 2);
}

// SQLite searches the documents_fts table with MATCH, and Postgres the label_tsv column with the
// 'simple' configuration. The lowercase term finds the capitalised label. The index must follow
// label updates and document deletes.
TEST_P(Schema, LabelSearchFollowsTheLabel) {
  run([](Conn& c) {
    seed_doc(c, "d1", kRoot);
    seed_doc(c, "d2", kRoot);  // NULL label
    c.execute("UPDATE documents SET label = 'Quarterly Café report' WHERE id = 'd1'");
  });
  auto hits = [&](const char* term) {
    return run([&](Conn& c) {
      if (c.is_sqlite())
        return c.scalar<std::int64_t>("SELECT COUNT(*) FROM documents_fts WHERE documents_fts MATCH $1", {term});
      return c.scalar<std::int64_t>("SELECT COUNT(*) FROM documents WHERE label_tsv @@ to_tsquery('simple', $1)", {term});
    });
  };
  EXPECT_EQ(hits("quarterly"), 1);
  run([](Conn& c) { c.execute("UPDATE documents SET label = 'Annual summary' WHERE id = 'd1'"); });
  EXPECT_EQ(hits("quarterly"), 0);
  EXPECT_EQ(hits("annual"), 1);
  run([](Conn& c) { c.execute("DELETE FROM documents WHERE id = 'd1'"); });
  EXPECT_EQ(hits("annual"), 0);
  if (!is_postgres()) {
    // The SQLite index keeps one row per remaining document and stores a NULL label as an empty
    // string.
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM documents_fts"), 2);  // root and d2, both with ''
    EXPECT_EQ(count(*this, "SELECT COUNT(*) FROM documents_fts WHERE doc_id = 'd2' AND label = ''"), 1);
  }
}

TEST_P(Schema, DocTypeRepairMovesContentKindsToDocType) {
  std::string dir = run([](Conn& c) { return std::string(c.is_sqlite() ? "sqlite" : "postgres"); });
  // Reads version 14's text for the current backend from the source tree and runs it again on rows
  // inserted afterwards. An unreadable file leaves the buffer empty and stops the test at the
  // assertion.
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/src/tandemquill/db/migrations/" + dir + "/0014_doc_type_repair.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  ASSERT_FALSE(sql.str().empty());
  run([&](Conn& c) {
    auto doc = [&](const char* id, const char* kind, std::optional<std::string_view> doc_type) {
      c.execute("INSERT INTO documents (id, parent_id, kind, doc_type, created_at) VALUES ($1, $2, $3, $4, 0)",
                {id, kRoot, kind, doc_type});
    };
    doc("null", "kanban", std::nullopt);
    doc("empty", "kanban", std::string_view(""));
    doc("kept", "kanban", std::string_view("board"));
    doc("other", "space", std::nullopt);
    c.execute_script(sql.str());
  });
  auto row = [&](const char* id) {
    return run([&](Conn& c) {
      auto r = c.query_one("SELECT kind, doc_type FROM documents WHERE id = $1", {id});
      return std::pair(r.get<std::optional<std::string>>("kind"), r.get<std::optional<std::string>>("doc_type"));
    });
  };
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // A kanban-kind row with a NULL or empty doc_type becomes kind page with doc_type kanban. A set
  // doc_type is kept, and other kinds and the root are untouched.
  EXPECT_EQ(row("null"), (P{"page", "kanban"}));
  EXPECT_EQ(row("empty"), (P{"page", "kanban"}));
  EXPECT_EQ(row("kept"), (P{"page", "board"}));
  EXPECT_EQ(row("other"), (P{"space", std::nullopt}));
  // data() is usable as a C string here because kRoot views a null-terminated literal.
  EXPECT_EQ(row(kRoot.data()), (P{"server", std::nullopt}));
}

INSTANTIATE_STORAGE_TEST(Schema);

}  // namespace
}  // namespace tandemquill::db
