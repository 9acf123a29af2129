/*
 * Tests `config_lint`. `lint_config_keys` walks a parsed TOML tree and reports keys that bind to
 * no config field, with an edit-distance suggestion, or keys on the removed list, with their note.
 * `report_lint_findings` logs those findings in lenient or strict wording. `config_advisories`
 * derives coded advisories from a `Config`; they render as one line and log at ERROR or WARN by
 * level. `is_loopback_bind` decides which bind strings count as local, which the advisory rules
 * rely on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "tandemquill/log_capture.hpp"
#include "tandemquill/config_lint.hpp"

namespace tandemquill::config_lint {
namespace {

using testing_support::LogCapture;

// The tree is parsed under the source name config.toml. That is the file name the report lines
// quote.
std::vector<LintFinding> lint(std::string_view text) {
  return lint_config_keys(toml::parse(text, std::string_view("config.toml")));
}

// Reduces findings to their message text in the order `lint_config_keys` returns them, so the
// cases pin ordering as well as wording.
std::vector<std::string> messages(const std::vector<LintFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.message());
  return out;
}

TEST(ConfigLint, Findings) {
  struct Case {
    std::string name;
    std::string toml;
    std::vector<std::string> messages;
  };
  // Suggestions are found case-insensitively ("Bind" suggests `server.bind`) and need a close
  // enough edit distance ("zzzz" gets none). A key on the removed list gets its removal note
  // instead of an unbound-key report. Keys under `extensions` are never reported.
  const Case cases[] = {
      {"declared keys only",
       "[server]\nbind = \"x\"\n[server.tls]\nenabled = false\n[auth.lockout]\nthreshold = 3\n"
       "[[server.ice_servers]]\nurls = \"stun:x\"\nusername = \"u\"\ncredential = \"c\"\n",
       {}},
      {"top-level typo", "[sever]\nbind = \"x\"\n",
       {"`sever` is not a config key and was IGNORED — did you mean `server`?"}},
      {"key typo", "[server]\nbnd = \"x\"\n",
       {"`server.bnd` is not a config key and was IGNORED — did you mean `server.bind`?"}},
      {"too far for a suggestion", "[server]\nzzzz = 1\n", {"`server.zzzz` is not a config key and was IGNORED."}},
      {"letter case", "[server]\nBind = \"x\"\n",
       {"`server.Bind` is not a config key and was IGNORED — did you mean `server.bind`?"}},
      {"one edit", "[rpc]\nenabledx = 1\n",
       {"`rpc.enabledx` is not a config key and was IGNORED — did you mean `rpc.enabled`?"}},
      {"removed key wins over unbound", "[database]\nread_pool_size = 4\n",
       {"`database.read_pool_size` is no longer a config key — removed — SQLite and Postgres share one pool. Use "
        "`[database].max_connections`."}},
      {"removed top-level array is not descended", "[[spaces]]\nid = \"a\"\nbogus = 1\n",
       {"`spaces` is no longer a config key — removed. Top-level spaces are ordinary documents parented to the "
        "server root; seed them with `[[seed.spaces]]`."}},
      {"extensions are free-form", "[extensions.webhook]\nurl = \"x\"\n[extensions.a.b.c]\nd = 1\n", {}},
      {"undeclared table reports only itself", "[nope]\n[nope.deeper]\nbnd = 1\n",
       {"`nope` is not a config key and was IGNORED."}},
      {"array element keys", "[[seed.spaces]]\nid = \"a\"\nlabel = \"x\"\n[[seed.spaces]]\nid = \"b\"\nlable = \"y\"\n",
       {"`seed.spaces[1].lable` is not a config key and was IGNORED — did you mean `seed.spaces.label`?"}},
      {"inline element and plain element",
       "[users]\nsystem_users = [{ username = \"a\", password = \"b\", pubkey = \"k\" }, \"plain\"]\n",
       {"`users.system_users[0].pubkey` is not a config key and was IGNORED."}},
      {"ice server element", "[[server.ice_servers]]\nurls = \"x\"\nurl = \"y\"\n",
       {"`server.ice_servers[0].url` is not a config key and was IGNORED — did you mean `server.ice_servers.urls`?"}},
      {"nested tables inside an element are not examined", "[[seed.spaces]]\nid = \"a\"\nlabel = \"b\"\n[seed.spaces.icon]\nx = 1\n",
       {}},
      {"byte order, depth first, whatever the file order",
       "[users]\nzz_last = 1\n[access]\nzz = 1\n[documents]\ndefault_role = \"viewer\"\n",
       {"`access.zz` is not a config key and was IGNORED.",
        "`documents.default_role` is no longer a config key — moved to `[access].authenticated` (server-wide floor "
        "for authenticated users). See the `[access]` section.",
        "`users.zz_last` is not a config key and was IGNORED."}},
      {"a record given as an array is not examined", "access = [\"observer\", \"bogus\"]\n", {}},
  };
  // Traversal rules shown by the cases: an undeclared or removed table is reported once and not
  // entered. Elements of arrays of tables are checked one level deep, with the index in the path
  // but not in the suggestion. Non-table elements, subtables of an element, and a record given as
  // an array are skipped. Output is in byte order, depth first, whatever the file order.
  for (const auto& c : cases) EXPECT_EQ(messages(lint(c.toml)), c.messages) << c.name;
}

// Array elements carry their index in `path`, but the suggestion names the indexless key. A
// removed key has no suggestion. `join_lint_messages` separates messages with a newline and two
// spaces, and returns "" for no findings.
TEST(ConfigLint, FindingFields) {
  auto findings = lint("[[seed.spaces]]\nid = \"a\"\nlable = \"x\"\n[server]\nindex_doc_id = \"x\"\n");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].path, "seed.spaces[0].lable");
  EXPECT_EQ(findings[0].kind, LintKind::UnboundKey);
  EXPECT_EQ(findings[0].suggestion, "seed.spaces.label");
  EXPECT_EQ(findings[1].path, "server.index_doc_id");
  EXPECT_EQ(findings[1].kind, LintKind::RemovedKey);
  EXPECT_FALSE(findings[1].suggestion);
  EXPECT_EQ(join_lint_messages(findings), findings[0].message() + "\n  " + findings[1].message());
  EXPECT_EQ(join_lint_messages({}), "");
}

// Builds the smallest TOML that holds each removed path. A path with no dot becomes a top-level
// key. Otherwise the first segment becomes a table and the rest a key inside it. Each must yield
// exactly one RemovedKey finding.
TEST(ConfigLint, EveryRemovedKeyIsRecognised) {
  for (const auto& r : REMOVED_CONFIG_KEYS) {
    std::string path(r.path);
    auto dot = path.find('.');
    std::string text = dot == std::string::npos ? path + " = 1\n"
                                                 : "[" + path.substr(0, dot) + "]\n" + path.substr(dot + 1) + " = 1\n";
    auto findings = lint(text);
    ASSERT_EQ(findings.size(), 1u) << path;
    EXPECT_EQ(findings[0].kind, LintKind::RemovedKey);
    // Removed-key messages are the backticked path, a dash, then the note, with nothing appended.
    EXPECT_EQ(findings[0].message(), fmt::format("`{}` is no longer a config key — {}", r.path, r.note));
  }
}

TEST(ConfigLint, SuggestThreshold) {
  const std::vector<std::string> candidates = {"alpha", "bind", "bond"};
  EXPECT_EQ(suggest_config_key("bnd", candidates, std::nullopt), "bind");  // tie: first wins
  // Given a section, the result is prefixed with it and a dot. The edit distance is still measured
  // on the bare key.
  EXPECT_EQ(suggest_config_key("bnd", candidates, "server"), "server.bind");
  // "xyzw" is four substitutions from both "bind" and "bond", beyond what a four-character key
  // allows, so no suggestion is given.
  EXPECT_EQ(suggest_config_key("xyzw", candidates, std::nullopt), std::nullopt);
  // Nine characters allow three edits, eight only two.
  EXPECT_EQ(suggest_config_key("abcdefghi", {"abcdef"}, std::nullopt), "abcdef");
  EXPECT_EQ(suggest_config_key("abcdefgh", {"abcde"}, std::nullopt), std::nullopt);
  // A strictly closer later candidate replaces an earlier one.
  EXPECT_EQ(suggest_config_key("bonds", {"bind", "bonds_"}, std::nullopt), "bonds_");
}

// Both modes log every line at ERROR. Lenient mode says the server runs without the keys and ends
// with a hint to enable `strict_config`. Strict mode uses a shorter header and gives no hint.
// `count=2` is appended to the header line. An empty list logs nothing.
TEST(ConfigLint, ReportLines) {
  auto findings = lint("[server]\nbnd = 1\nzzzz = 2\n");
  ASSERT_EQ(findings.size(), 2u);
  // Each run opens its own capture, so the two modes' lines are compared separately.
  auto run = [&](bool strict) {
    LogCapture logs;
    report_lint_findings(findings, strict);
    std::vector<std::string> out;
    for (auto& l : logs.lines()) {
      EXPECT_NE(l.find(" ERROR tandemquill::config_lint: "), std::string::npos) << l;
      out.push_back(testing_support::after_target(l, "tandemquill::config_lint"));
    }
    return out;
  };
  EXPECT_EQ(run(false), (std::vector<std::string>{
                            "config: 2 key(s) in config.toml did not bind to anything. The server is running WITHOUT "
                            "them. count=2",
                            "config: " + findings[0].message(),
                            "config: " + findings[1].message(),
                            "config: set `[server].strict_config = true` to make this refuse to boot instead.",
                        }));
  EXPECT_EQ(run(true), (std::vector<std::string>{
                           "config: 2 key(s) in config.toml bind to nothing. count=2",
                           "config: " + findings[0].message(),
                           "config: " + findings[1].message(),
                       }));
  LogCapture logs;
  report_lint_findings({}, false);
  EXPECT_TRUE(logs.lines().empty());
}

// ---- advisories ----

std::vector<std::string> codes(const config::Config& cfg) {
  // Keeps only the codes, in the order `config_advisories` produces them. The expectations
  // therefore also pin ordering, and a repeated code shows up twice.
  std::vector<std::string> out;
  for (auto& a : config_advisories(cfg)) out.push_back(a.code);
  return out;
}

TEST(ConfigAdvisories, Conditions) {
  using config::AnonymousLevel;
  using config::AuthenticatedLevel;
  // "viewer" is lower case, so this space grants a public floor. The seeded-space cases below
  // build on that.
  const config::SeedSpace viewer_space{"00000000-1111-4000-8000-000000000001", "Home", "viewer", std::nullopt};
  struct Case {
    std::string name;
    std::function<void(config::Config&)> setup;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, {}},
      {"public space unreachable",
       [&](auto& c) {
         c.seed.spaces = {viewer_space};
         c.users.registration_allowed = false;
         // A cap of 0 keeps the cap advisories out of the result (see the "cap 0" case), leaving
         // only public-space-unreachable.
         c.server.max_ws_connections_per_ip = 0;
       },
       {"public-space-unreachable"}},
      {"capitalised or owner access is no public floor",
       [&](auto& c) {
         c.seed.spaces = {viewer_space, viewer_space};
         // "Viewer" in capitals and "owner" do not count as public access, so closed registration
         // triggers nothing here.
         c.seed.spaces[0].public_access = "Viewer";
         c.seed.spaces[1].public_access = "owner";
         c.users.registration_allowed = false;
         c.server.max_ws_connections_per_ip = 0;
       },
       {}},
      {"anonymous observer",
       [&](auto& c) {
         c.seed.spaces = {viewer_space};
         c.users.registration_allowed = false;
         // Anonymous observer access makes the space reachable, but it yields
         // anonymous-cannot-carry-presence. The default cap, not set to 0 here, adds
         // ws-cap-below-doc-cache-budget.
         c.access.anonymous = AnonymousLevel::observer;
       },
       {"anonymous-cannot-carry-presence", "ws-cap-below-doc-cache-budget"}},
      {"proxy-unaware cap", [](auto& c) { c.server.bind = "0.0.0.0:7777"; }, {"proxy-unaware-ws-cap"}},
      {"bare IPv6 is not loopback", [](auto& c) { c.server.bind = "::1:7777"; }, {"proxy-unaware-ws-cap"}},
      {"trusted proxies silence it",
       [](auto& c) {
         // An exposed bind alone yields proxy-unaware-ws-cap. Listing any trusted proxy silences
         // it. "::1:7777" without brackets is not read as loopback.
         c.server.bind = "0.0.0.0:7777";
         c.server.trusted_proxies = {"10.0.0.1"};
       },
       {}},
      {"cap 128 with spaces",
       [&](auto& c) {
         c.seed.spaces = {viewer_space};
         // A cap of 128 with seeded spaces gives no cap advisory, while 64 in the next test does.
         c.server.max_ws_connections_per_ip = 128;
       },
       {}},
      {"cap 0 with spaces on an exposed bind",
       [&](auto& c) {
         c.seed.spaces = {viewer_space};
         c.server.bind = "0.0.0.0:1";
         // With a cap of 0, neither cap advisory fires, not even on an exposed bind without
         // trusted proxies.
         c.server.max_ws_connections_per_ip = 0;
       },
       {}},
      {"system users without keys",
       [](auto& c) {
         // One advisory for each system user without a public key: two here, since "b" has one.
         c.users.system_users = {{"a", "p", std::nullopt}, {"b", "p", "KEY"}, {"c", "p", std::nullopt}};
       },
       {"system-user-without-public-key", "system-user-without-public-key"}},
      {"seed enabled but empty", [](auto& c) { c.seed.enabled = true; }, {"seed-enabled-but-empty"}},
      {"editor floor with open registration",
       [](auto& c) { c.access.authenticated = AuthenticatedLevel::editor; },
       {"open-registration-with-editor-floor"}},
      {"editor floor with closed registration",
       [](auto& c) {
         // The editor floor is only flagged while registration is open; closing registration
         // clears it.
         c.access.authenticated = AuthenticatedLevel::editor;
         c.users.registration_allowed = false;
       },
       {}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    c.setup(cfg);
    EXPECT_EQ(codes(cfg), c.codes) << c.name;
  }
}

TEST(ConfigAdvisories, TextsAndLogLines) {
  config::Config cfg;
  // "editor" also counts as a public floor. The cap of 64 triggers the cache-budget advisory, and
  // the keyless runner triggers the third one.
  cfg.seed.spaces = {{"id", "Home", "editor", std::nullopt}};
  cfg.users.registration_allowed = false;
  cfg.server.max_ws_connections_per_ip = 64;
  cfg.users.system_users = {{"runner", "pw", std::nullopt}};
  auto advisories = config_advisories(cfg);
  ASSERT_EQ(advisories.size(), 3u);
  // The advisories are ordered as unreachable, cap, system user. Only the first is Error level.
  EXPECT_EQ(advisories[0].level, AdvisoryLevel::Error);
  EXPECT_EQ(advisories[0].render(),
            "[public-space-unreachable] a seeded space grants public access, but registration is closed and anonymous "
            "access is off — no visitor can obtain any identity, so that public floor is unreachable. — FIX: set "
            "`[users].registration_allowed = true` (visitors register a soft identity and land on "
            "`[access].authenticated`), or set `[access].anonymous = \"observer\"`.");
  EXPECT_EQ(advisories[1].code, "ws-cap-below-doc-cache-budget");
  EXPECT_EQ(advisories[1].message,
            "`[server].max_ws_connections_per_ip = 64` on a server with seeded spaces. An SSR document cache opens "
            "one connection PER DOCUMENT; sockets past the cap get 429, never sync, and their documents render empty "
            "with no error.");
  EXPECT_EQ(advisories[2].message,
            "system user `runner` has no `public_key` — challenge-response auth is unavailable for it, so a headless "
            "runner cannot sign in as this service account.");
  EXPECT_EQ(advisories[2].fix,
            "add `public_key = \"<base64url ed25519>\"` to the `[[users.system_users]]` entry for `runner`, matching "
            "the key the runner signs with.");
  // `render_advisories` keeps the input order and renders each advisory exactly as `render()`
  // does.
  EXPECT_EQ(render_advisories(advisories)[2], advisories[2].render());

  LogCapture logs;
  // One log line per advisory: Error level logs at ERROR and the others at WARN. Each line is
  // prefixed "config: " and the bracketed code.
  log_config_advisories(advisories);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" ERROR tandemquill::config_lint: config: [public-space-unreachable] "), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN tandemquill::config_lint: config: [ws-cap-below-doc-cache-budget] "),
            std::string::npos);
  EXPECT_NE(lines[2].find(" WARN tandemquill::config_lint: config: [system-user-without-public-key] "),
            std::string::npos);
}

TEST(ConfigAdvisories, LoopbackRule) {
  // Any 127.x.x.x address, bracketed ::1, and bracketed IPv4-mapped loopback count as loopback. So
  // does "localhostile", so the localhost match is looser than an exact host name. Upper-case
  // LOCALHOST, bare ::1, [::2], 128.x and the empty string do not.
  for (auto b : {"127.0.0.1:7777", "127.5.5.5:1", "[::1]:7777", "localhost:8080", "localhostile:1", "[::ffff:127.0.0.1]:1"})
    EXPECT_TRUE(is_loopback_bind(b)) << b;
  for (auto b : {"0.0.0.0:7777", "::1", "LOCALHOST:1", "[::2]:1", "128.0.0.1:1", ""})
    EXPECT_FALSE(is_loopback_bind(b)) << b;
}

}  // namespace
}  // namespace tandemquill::config_lint
