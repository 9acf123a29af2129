// Crash safety: a child process writes edits, flushes and reports; it is then killed with
// SIGKILL, and a fresh store on the same database must find every flushed edit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tandemquill/document/engine_fixture.hpp"

extern char** environ;

namespace tandemquill::document::test {
namespace {

constexpr int kEdits = 40;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The child's side, run in a process of its own by the test below; does nothing otherwise.
TEST(CrashSafetyChild, EditsFlushesAndWaitsToBeKilled) {
  auto url = env("TQ_CRASH_DB_URL");
  auto doc = env("TQ_CRASH_DOC");
  if (!url || !doc) return;
  Runtime rt;
  auto dbh = url->starts_with("sqlite") ? db::Db::connect(*url, {}) : db::Db::connect_postgres(*url, {});
  auto store = DocumentStore::create(dbh, server_config(), {}, nullptr, rt.executor());
  auto loaded = rt.run(DocumentStore::ensure_loaded(store, *doc));
  for (int i = 0; i < kEdits; ++i) {
    auto u = text_update(11, static_cast<std::uint64_t>(i), "x");
    rt.run(loaded.apply_update_and_broadcast(u));
    // A mix of snapshots and deltas.
    if (i % 7 == 0) rt.run(store->flush_loaded_documents(store->snapshots_config()));
  }
  rt.run(store->flush_loaded_documents(store->snapshots_config()));
  ASSERT_EQ(::write(STDOUT_FILENO, "flushed\n", 8), 8);
  // An edit after the report may be lost; flushed ones may not.
  auto late = text_update(11, kEdits, "y");
  rt.run(loaded.apply_update_and_broadcast(late));
  for (;;) ::pause();
}

class CrashSafetyTest : public StoreTest {};

TEST_P(CrashSafetyTest, FlushedEditsSurviveSigkill) {
  if (backend() == db::test::TestBackend::sqlite_memory) GTEST_SKIP() << "an in-memory database dies with its process";
  auto id = new_doc();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string filter = "--gtest_filter=CrashSafetyChild.EditsFlushesAndWaitsToBeKilled";
  std::string url_var = "TQ_CRASH_DB_URL=" + fresh().url();
  std::string doc_var = "TQ_CRASH_DOC=" + id;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(url_var.data());
  envp.push_back(doc_var.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string got;
  char buf[256];
  while (got.find("flushed\n") == std::string::npos) {
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_NE(got.find("flushed\n"), std::string::npos) << got;
  ASSERT_TRUE(WIFSIGNALED(status));

  make_store();
  auto h = run(store->get_or_load(id));
  auto text = text_of(run(h->encode_full_state()));
  EXPECT_EQ(text.substr(0, kEdits), std::string(kEdits, 'x'));
}

TQ_DB_INSTANTIATE(CrashSafetyTest);

}  // namespace
}  // namespace tandemquill::document::test
