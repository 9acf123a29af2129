// Real Yjs clients against a running `tql`: each scenario file of tests/node/e2e runs under
// Node's test runner, starts its own servers and drives them over /ws (see tests/node/tq_client.mjs).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs one scenario file; fails (never skips) when Node or the npm packages are missing.
void run_scenarios(const std::string& file) {
  const fs::path dir = fs::path(TQ_SOURCE_DIR) / "tests" / "node";
  ASSERT_EQ(std::system("command -v node > /dev/null 2>&1"), 0)
      << "node is not on PATH; these tests need Node 20 (scripts/install-deps)";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "yjs" / "package.json"))
      << (dir / "node_modules").string() << " is missing; run scripts/install-deps (npm ci in tests/node)";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "ws" / "package.json")) << "the npm package ws is missing";
  const std::string cmd = "cd " + quoted(dir.string()) + " && TQL_PATH=" + quoted(TQL_PATH) +
                          " node --test --test-reporter=spec " + quoted("e2e/" + file) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST(YjsClients, EditingTogether) { run_scenarios("sync.test.mjs"); }
TEST(YjsClients, Handshake) { run_scenarios("handshake.test.mjs"); }
TEST(YjsClients, BadInput) { run_scenarios("bad_input.test.mjs"); }

}  // namespace
