// Real Yjs clients against a running `tql`: each scenario file of tests/node/e2e runs under
// Node's test runner, starts its own servers and drives them over /ws (see tests/node/tq_client.mjs).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs one scenario file; fails (never skips) when Node or the npm packages are missing.
void run_scenarios(const std::string& file) {
  const fs::path dir = fs::path(TQ_SOURCE_DIR) / "tests" / "node";
  const std::string node = find_on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH; these tests need Node 20 (scripts/install-deps)";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "yjs" / "package.json"))
      << (dir / "node_modules").string() << " is missing; run scripts/install-deps (npm ci in tests/node)";
  ASSERT_TRUE(fs::exists(dir / "node_modules" / "ws" / "package.json")) << "the npm package ws is missing";
  const std::string cmd = "cd " + quoted(dir.string()) + " && TQL_PATH=" + quoted(TQL_PATH) + " " + quoted(node) +
                          " --test --test-reporter=spec " + quoted("e2e/" + file) + " 2>&1";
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
