// Start-up pieces: the files kept beside the database, the banner, the invite box, the
// upload temp clean-up and the account chores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../identity_fixture.hpp"
#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/lib/banner.hpp"
#include "tandemquill/lib/bootstrap.hpp"
#include "tandemquill/lib/secrets.hpp"
#include "tandemquill/seed.hpp"

namespace tandemquill::lib {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tq-startup.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string db_path() const { return (path_ / "sub" / "tq.db").string(); }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Test mode off for the secret rules, restored afterwards.
class NoTestMode {
 public:
  NoTestMode() {
    if (const char* v = std::getenv("TANDEMQUILL_TEST")) saved_ = v;
    ::unsetenv("TANDEMQUILL_TEST");
  }
  ~NoTestMode() {
    if (saved_) ::setenv("TANDEMQUILL_TEST", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(StateFiles, DirectoryOfTheDatabasePath) {
  EXPECT_EQ(state_dir("tandemquill.db"), fs::path("."));
  EXPECT_EQ(state_dir(":memory:"), fs::path("."));
  EXPECT_EQ(state_dir("data/x/tq.db"), fs::path("data/x"));
}

TEST(StateFiles, SecretIsReadTrimmedOrReplaced) {
  TempDir d;
  const auto file = d.path() / "sub" / ".quil-jwt-secret";
  const std::string good(64, 'a');
  struct Case {
    std::string stored;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{good + "\n", true}, {std::string(31, 'b'), false}, {"\xff\xfe" + good, false}}) {
    write(file, c.stored);
    auto secret = load_or_create_jwt_secret(d.db_path());
    if (c.kept) {
      EXPECT_EQ(secret, good);
    } else {
      EXPECT_EQ(secret.size(), 64u);
      EXPECT_EQ(read(file), secret);  // written over the bad content
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StateFiles, ServerIdKeepsAnyUuidFormAsStored) {
  TempDir d;
  const auto file = d.path() / "sub" / ".quil-server-id";
  write(file, "{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}\n");
  EXPECT_EQ(load_or_create_server_id(d.db_path()), "{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}");
  write(file, "not a uuid");
  auto fresh = load_or_create_server_id(d.db_path());
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '7');  // version 7
  EXPECT_EQ(read(file), fresh);
  EXPECT_EQ(load_or_create_server_id(d.db_path()), fresh);
}

TEST(StateFiles, SecretResolution) {
  NoTestMode off;
  TempDir d;
  config::Config cfg;
  cfg.server.db_path = d.db_path();
  cfg.auth.jwt_secret = std::string(31, 'x');
  try {
    resolve_jwt_secret(cfg);
    ADD_FAILURE() << "a 31-byte secret was accepted";
  } catch (const ServerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "internal error: refusing to start: auth.jwt_secret is too short (31 bytes). Use at least 32 bytes of "
              "random data (e.g. `openssl rand -base64 48`).");
  }
  cfg.auth.jwt_secret = std::string(32, 'x');
  resolve_jwt_secret(cfg);
  EXPECT_EQ(cfg.auth.jwt_secret, std::string(32, 'x'));
  EXPECT_FALSE(fs::exists(d.path() / "sub" / ".quil-jwt-secret"));  // a real secret leaves the file alone
  for (std::string unset : {std::string(" \t\n"), config::default_jwt_secret()}) {
    cfg.auth.jwt_secret = unset;
    resolve_jwt_secret(cfg);
    EXPECT_EQ(cfg.auth.jwt_secret, read(d.path() / "sub" / ".quil-jwt-secret"));
  }
}

TEST(Banner, RowsFollowTheConfiguration) {
  config::Config cfg;
  auto plain = banner_text(cfg, {}, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(banner_text(cfg, {}, true).find("\x1b[1m\x1b[35mTandemquill\x1b[0m"), std::string::npos);
  EXPECT_EQ(plain.find("    name"), std::string::npos);
  EXPECT_NE(plain.find("  ▸ Extensions (0)\n    none loaded\n"), std::string::npos);
  EXPECT_NE(plain.find("    busy timeout        5000ms\n"), std::string::npos);
  EXPECT_NE(plain.find("⚠  using default secret — change in production!"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("  ready  press Ctrl+C to stop\n\n"));

  cfg.server.name = "Team";
  cfg.auth.jwt_token_ttl_secs = 86399;
  cfg.documents.max_size_bytes = 1572864;
  cfg.uploads.max_file_size = 3000000;
  cfg.database.url = "postgres://u:pw@db:5432/tq";
  cfg.access.authenticated = config::AuthenticatedLevel::editor;
  auto changed = banner_text(cfg, {"webhook"}, false);
  for (const char* row : {"    name                Team\n", "    token ttl           86399s\n",
                          "    max doc size        1.5 MB\n", "    max file size       3 MB\n",
                          "    backend             postgres\n", "    url                 postgres://***@db:5432/tq\n",
                          "editor ⚠ every signed-in user", "  ▸ Extensions (1)\n    ✓  webhook\n"})
    EXPECT_NE(changed.find(row), std::string::npos) << row;
  EXPECT_EQ(changed.find("busy timeout"), std::string::npos);
  cfg.auth.jwt_token_ttl_secs = 172799;
  EXPECT_NE(banner_text(cfg, {}, false).find("    token ttl           1d\n"), std::string::npos);
}

TEST(Banner, DatabaseUrlMasking) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://user:secret@host:5432/db", "postgres://***@host:5432/db"},
      {"postgres://user@host/db", "postgres://***@host/db"},
      {"postgres://host/db?x=a@b", "postgres://host/db?x=a@b"},
      {"host=db password=x", "host=db password=x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(mask_database_url(in), out) << in;
}

TEST(Banner, InviteBoxIsFiftySixColumnsWide) {
  auto box = invite_box("ABCD-EFGH-JKLM");
  EXPECT_TRUE(box.starts_with("\n ╔") && box.ends_with("╝\n\n"));
  EXPECT_NE(box.find(" ║    ABCD-EFGH-JKLM                                    ║\n"), std::string::npos);
  EXPECT_NE(box.find(" ║  Role: admin         |  Valid: 7 days  |  Uses: 1    ║\n"), std::string::npos);
}

TEST(UploadTemp, LeftoverFilesGoDirectoriesStay) {
  TempDir d;
  const auto uploads = d.path() / "up";
  seed::cleanup_upload_temp_dir(uploads.string());
  EXPECT_TRUE(fs::is_directory(uploads / ".tmp"));
  write(uploads / ".tmp" / "a", "1");
  write(uploads / ".tmp" / "b", "2");
  fs::create_directory(uploads / ".tmp" / "keep");
  seed::cleanup_upload_temp_dir(uploads.string());
  EXPECT_FALSE(fs::exists(uploads / ".tmp" / "a"));
  EXPECT_FALSE(fs::exists(uploads / ".tmp" / "b"));
  EXPECT_TRUE(fs::is_directory(uploads / ".tmp" / "keep"));
  write(d.path() / "file", "x");
  EXPECT_THROW(seed::cleanup_upload_temp_dir((d.path() / "file").string()), ServerError);
}

TEST(Accounts, SystemUsersAndTheBootstrapInvite) {
  auto db = db::Db::connect_in_memory();
  db.migrate();
  const auto key = identity::generate_public_key_only();
  config::UserConfig users;
  users.system_users = {{"runner", "", key}, {"Admin", "longenough", std::nullopt}, {"bot", "longenough", std::nullopt},
                        {"short", "x", std::nullopt}};
  {
    auto lease = db.acquire();
    db::create_user(*lease, "bot-id", "bot", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    db::set_user_role(*lease, "bot-id", "editor");
  }
  config::AuthConfig auth;
  tqtest::run(bootstrap_system_users(db, users, auth, identity::test_hash_params()));
  tqtest::run(bootstrap_system_users(db, users, auth, identity::test_hash_params()));  // a second start changes nothing
  auto lease = db.acquire();
  auto runner = db::get_user_by_username(*lease, "runner");
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->role, "service");
  EXPECT_EQ(runner->id, key);
  EXPECT_FALSE(runner->password_hash);
  auto keys = db::list_user_keys(*lease, key);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].device_name, "service");
  EXPECT_EQ(keys[0].paired_via, "register");
  EXPECT_FALSE(db::get_user_by_username(*lease, "Admin"));  // reserved
  EXPECT_FALSE(db::get_user_by_username(*lease, "short"));  // password too short
  EXPECT_EQ(db::get_user_by_username(*lease, "bot")->role, "editor");  // never promoted

  // bot (an editor) is an ordinary user: no invite.
  EXPECT_FALSE(tqtest::run(create_bootstrap_invite(db, users)));
  lease->execute("DELETE FROM users WHERE id = 'bot-id'");
  auto code = tqtest::run(create_bootstrap_invite(db, users));
  ASSERT_TRUE(code);
  EXPECT_EQ(tqtest::run(create_bootstrap_invite(db, users)), code);  // reused while open
  auto row = lease->query_one("SELECT created_by, role, max_uses FROM invites WHERE code = $1", {*code});
  EXPECT_EQ(row.get<std::optional<std::string>>("created_by"), key);
  EXPECT_EQ(row.get<std::string>("role"), "admin");
  lease->execute("UPDATE invites SET use_count = 1");
  auto next = tqtest::run(create_bootstrap_invite(db, users));
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *code);
}

}  // namespace
}  // namespace tandemquill::lib

namespace tandemquill::seed {
namespace {

TEST(Seed, SpacesAreCreatedCorrectedAndNeverCleared) {
  auto db = db::Db::connect_in_memory();
  db.migrate();
  const std::string a = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", b = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  config::SeedConfig seed{true, {{a, "Team", "viewer", std::nullopt}, {b, "Docs", std::nullopt, std::nullopt}}};
  tqtest::run(seed_spaces(db, seed));
  auto lease = db.acquire();
  auto first = db::get_document(*lease, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent_id, db::root_document_id());
  EXPECT_EQ(first->kind, "space");
  EXPECT_EQ(first->label, "Team");
  EXPECT_EQ(first->public_access, "viewer");

  db::set_public_access(*lease, b, std::string_view("editor"));
  seed.spaces[0].label = "Team 2";
  tqtest::run(seed_spaces(db, seed));
  EXPECT_EQ(db::get_document(*lease, a)->label, "Team 2");
  EXPECT_EQ(db::get_document(*lease, b)->public_access, "editor");  // not configured: kept

  const std::pair<std::string, std::string> bad[] = {
      {"not-a-uuid", "invalid input: [seed] invalid UUID: not-a-uuid"},
      {"00000000-0000-0000-0000-000000000000", "invalid input: [seed] cannot seed the reserved server root document"},
  };
  for (const auto& [id, text] : bad) {
    config::SeedConfig broken{true, {{b, "Docs", std::nullopt, std::nullopt}, {id, "X", std::nullopt, std::nullopt}}};
    try {
      tqtest::run(seed_spaces(db, broken));
      ADD_FAILURE() << id;
    } catch (const ServerError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
}  // namespace tandemquill::seed
