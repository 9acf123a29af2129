/*
 * Exercises the pieces that pull references out of stored document states and the choice of which
 * snapshots to prune. scan_wiki_links collects document ids from double-bracket runs in text, and
 * doc_id_from_href takes an id from a link-mark path. extract_snapshot_refs decodes a whole state
 * into uploaded files and document links; its expected output comes from a JSON fixture built by a
 * node script, and one test rebuilds that fixture to check it is current.
 * select_snapshots_to_prune is given rows, the current time and a config, and returns the versions
 * to drop and a reason, under either flat or tiered retention.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tandemquill/config.hpp"
#include "tandemquill/document/retention.hpp"
#include "tandemquill/log_capture.hpp"
#include "tandemquill/snapshot_refs.hpp"

namespace tandemquill::document {
namespace {

using snapshot_refs::doc_id_from_href;
using snapshot_refs::scan_wiki_links;

constexpr const char* kId = "0a1b2c3d-0000-4000-8000-00000000000f";

// The cases pin several rules. Upper-case ids come back lower-cased as kId. Text after a bar is a
// label and is dropped. An invalid id does not stop the scan of later runs. A run that opens twice
// or never closes yields nothing. An underscore in place of a hyphen is not accepted as an id.
TEST(WikiLinkScanner, TableOfRuns) {
  struct Case {
    std::string run;
    std::vector<std::string> ids;
  } cases[] = {
      {"[[0A1B2C3D-0000-4000-8000-00000000000F]]", {kId}},
      {"see [[  0a1b2c3d-0000-4000-8000-00000000000f | Label ]] here", {kId}},
      {"[[not-an-id]] then [[0a1b2c3d-0000-4000-8000-00000000000f]]", {kId}},
      {"[[[[0a1b2c3d-0000-4000-8000-00000000000f]]", {}},
      {"[[0a1b2c3d-0000-4000-8000-00000000000f", {}},
      {"[[\xE2\x80\x83" "0a1b2c3d-0000-4000-8000-00000000000f\xC2\xA0]]", {kId}},  // Unicode spaces trimmed
      {"[[0a1b2c3d_0000-4000-8000-00000000000f]]", {}},
      {"[[", {}},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> out;
    scan_wiki_links(c.run, out);
    EXPECT_EQ(out, std::unordered_set<std::string>(c.ids.begin(), c.ids.end())) << c.run;
  }
}

// Only a path that starts with exactly "/doc/" yields an id, which ends at "?" or "#". The id need
// not be a UUID. An empty segment, "/docs/" and absolute URLs all yield nullopt.
TEST(LinkMarkHref, TableOfHrefs) {
  struct Case {
    std::string href;
    std::optional<std::string> id;
  } cases[] = {
      {"/doc/abc_DEF-1?x=1", "abc_DEF-1"}, {"/doc/", std::nullopt},      {"/docs/abc", std::nullopt},
      {"https://e.com/doc/abc", std::nullopt}, {"/doc/x#frag", "x"}, {"/doc/?q", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_id_from_href(c.href), c.id) << c.href;
}

// A state that cannot be decoded is not an error to the caller: it gives empty lists and exactly
// one "snapshot_refs: " log line.
TEST(SnapshotRefs, UndecodableStateGivesNothingAndOneWarning) {
  testing_support::LogCapture logs;
  const std::uint8_t junk[] = {0xff, 0xfe, 0x01};
  auto refs = snapshot_refs::extract_snapshot_refs(junk);
  EXPECT_TRUE(refs.files.empty() && refs.doc_links.empty());
  EXPECT_EQ(logs.matching("snapshot_refs: ").size(), 1u);
}

// States made by yjs (tests/node/make_ref_fixtures.mjs) with the references each must yield.
TEST(SnapshotRefs, YjsMadeDocuments) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/tandemquill/document/fixtures/snapshot_refs.json");
  ASSERT_TRUE(in) << "fixture missing";
  auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 8u);
  // Each pair of hex digits becomes one byte. The loop bound i + 1 < size drops a trailing odd
  // digit rather than reading past the end.
  auto unhex = [](const std::string& h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto refs = snapshot_refs::extract_snapshot_refs(unhex(c.at("state").get<std::string>()));
    // The order of the extracted references is not fixed, so both sides are sorted before
    // comparing. A file with no doc_id is compared as "-" on both sides.
    std::sort(refs.doc_links.begin(), refs.doc_links.end());
    EXPECT_EQ(refs.doc_links, c.at("doc_links").get<std::vector<std::string>>());
    std::vector<std::pair<std::string, std::string>> files, want;
    for (auto& f : refs.files) files.emplace_back(f.upload_id, f.doc_id.value_or("-"));
    for (auto& f : c.at("files"))
      want.emplace_back(f.at("upload_id").get<std::string>(), f.at("doc_id").is_null() ? "-" : f.at("doc_id").get<std::string>());
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
  }
}

// The checked-in fixture is what the generator makes with the pinned yjs.
TEST(SnapshotRefs, YjsFixtureIsFresh) {
  namespace fs = std::filesystem;
  const fs::path src = TQ_SOURCE_DIR;
  // The output directory carries the process id, so parallel runs do not share it. It is cleared
  // before the run and removed after.
  const fs::path out = fs::path(::testing::TempDir()) / ("ref-fixtures-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const std::string cmd = "TQ_FIXTURES_OUT='" + out.string() + "' node '" + (src / "tests/node/make_ref_fixtures.mjs").string() + "'";
  // This needs node on the PATH. Any non-zero exit status fails the test before the files are
  // compared.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(slurp(out / "snapshot_refs.json"), slurp(src / "tests/tandemquill/document/fixtures/snapshot_refs.json"))
      << "run node tests/node/make_ref_fixtures.mjs";
  fs::remove_all(out);
}

// Each tuple is version, trigger and time. The third field of every row is left empty; only the
// hand-made row in the count case sets it.
std::vector<RetentionRow> rows_of(std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> spec) {
  std::vector<RetentionRow> rows;
  for (auto& [v, trigger, at] : spec) rows.push_back({v, trigger, std::nullopt, at});
  return rows;
}

TEST(RetentionChoice, FlatAndTiered) {
  const std::int64_t now = 10'000'000;
  config::SnapshotsConfig flat;
  flat.retention_mode = "flat";
  struct Case {
    std::string name;
    std::uint32_t keep;
    std::uint64_t max_age;
    std::vector<RetentionRow> rows;
    std::vector<std::int64_t> versions;
    std::string reason;
  };
  // Rows run newest first. The count case inserts a labelled v8 second. With max_snapshots 3, the
  // labelled row is neither counted nor pruned, so v7, v6 and v5 stay and v4, v3 and v2 go.
  auto six_and_labelled = rows_of({{7, "auto", now}, {6, "auto", now}, {5, "auto", now}, {4, "auto", now}, {3, "auto", now}, {2, "auto", now}});
  six_and_labelled.insert(six_and_labelled.begin() + 1, RetentionRow{8, "auto", "kept", now});
  // For age, v2 at 3601 s passes the 3600 s limit, while the older manual v1 stays. For count+age
  // with a keep of 2, count drops v3 to v1 and age adds v4, so the reason names both. An age equal
  // to the limit is kept. Zero limits prune nothing, even a row stamped at time 0.
  std::vector<Case> cases = {
      {"count", 3, 0, six_and_labelled, {4, 3, 2}, "count"},
      {"age", 0, 3600, rows_of({{3, "auto", now}, {2, "auto", now - 3601}, {1, "manual", now - 9999}}), {2}, "age"},
      {"count+age", 2, 60, rows_of({{5, "auto", now}, {4, "auto", now - 61}, {3, "auto", now - 61}, {2, "auto", now - 61}, {1, "auto", now - 61}}),
       {4, 3, 2, 1}, "count+age"},
      {"age equal to the limit stays", 0, 60, rows_of({{1, "auto", now - 60}}), {}, ""},
      {"no limits", 0, 0, rows_of({{1, "auto", 0}}), {}, ""},
  };
  for (const auto& c : cases) {
    flat.max_snapshots = c.keep;
    flat.max_age_s = c.max_age;
    auto choice = select_snapshots_to_prune(c.rows, now, flat);
    EXPECT_EQ(choice.versions, c.versions) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
  }

  config::SnapshotsConfig tiered;
  tiered.retention_mode = "count";  // anything but "flat" is tiered
  // With now = 10,000,000, (now - 7200) / 3600 * 3600 = 9,990,000. So v5 and v4 land in one hour
  // bucket and only the newer v5 stays. v2 at 604801 s is past a week and goes, while manual v3
  // stays however old it is. v1 at 90000 s is alone in its day bucket and stays.
  const std::int64_t hour_start = (now - 7200) / 3600 * 3600;
  auto rows = rows_of({{6, "auto", now - 10},            // last hour: kept
                       {5, "auto", hour_start + 100},    // same hour as 4, newer: kept
                       {4, "auto", hour_start + 50},     // displaced
                       {3, "manual", now - 700000},      // manual: kept
                       {2, "auto", now - 604801},        // older than a week
                       {1, "auto", now - 90000}});       // daily bucket alone: kept
  auto choice = select_snapshots_to_prune(rows, now, tiered);
  EXPECT_EQ(choice.versions, (std::vector<std::int64_t>{4, 2}));
  EXPECT_EQ(choice.reason, "tiered");
}

}  // namespace
}  // namespace tandemquill::document
