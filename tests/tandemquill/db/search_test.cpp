// Label search on every backend, the FTS5 quoting and the snippet markup.
#include <gtest/gtest.h>

#include <algorithm>

#include "doc_fixture.hpp"
#include "storage_fixture.hpp"
#include "tandemquill/db/doc_meta.hpp"
#include "tandemquill/db/migrate.hpp"
#include "tandemquill/db/search.hpp"

namespace tandemquill::db {
namespace {

using test::add_doc;

// Each whitespace-separated word is wrapped in double quotes so FTS5 reads it as a literal phrase,
// and input with no words becomes the empty phrase "" rather than an empty string. Unicode spaces
// split words just like ASCII ones. One trailing star stays outside the quotes as a prefix marker:
// "a**" gives its last star to the marker and quotes "a*", while a lone "*" or a star that is not
// last stays inside. Embedded quotes are doubled, so "hi" with its quotes becomes """hi""".
TEST(QuoteFtsQuery, EveryWordBecomesAQuotedPhrase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {" \t\r\n\v\f", R"("")"},
      {"\u3000\u00a0\u2003\u0085\u2028", R"("")"},
      {"hello", R"("hello")"},
      {"  lead   trail  ", R"("lead" "trail")"},
      {"hel*", R"("hel"*)"},
      {"*", R"("*")"},
      {"a**", R"("a*"*)"},
      {"*a", R"("*a")"},
      {R"(say "hi")", R"("say" """hi""")"},
      {R"(")", R"("""")"},
      {"a\u2003b\u3000c\u202fd", R"("a" "b" "c" "d")"},
      {"OR AND NOT NEAR", R"("OR" "AND" "NOT" "NEAR")"},
      {"x:y (z) ^w -v NEAR(a b)", R"q("x:y" "(z)" "^w" "-v" "NEAR(a" "b)")q"},
      {"caf\u00e9", "\"caf\u00e9\""},
  };
  // Streaming the input makes a failing case name itself in the test output.
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_fts_query(in), want) << in;
}

TEST(SnippetHtml, EscapesTheLabelBeforePlacingMarks) {
  // Cases are written with brackets and then swapped for the first byte of the real start and end
  // marks, which keeps the expected strings readable.
  auto m = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '[', kSnippetMarkStart[0]);
    std::replace(out.begin(), out.end(), ']', kSnippetMarkEnd[0]);
    return out;
  };
  EXPECT_EQ(snippet_html(m("a [b] c")), "a <mark>b</mark> c");
  // Escaping runs before marks become tags, so a literal <mark> in the label comes out as text and
  // only the mark bytes produce real tags.
  EXPECT_EQ(snippet_html(m("<[mark]>x</mark> & 'q' \"")),
            "&lt;<mark>mark</mark>&gt;x&lt;/mark&gt; &amp; &#39;q&#39; &quot;");
  // Stray mark bytes from the label itself never unbalance the tags.
  EXPECT_EQ(snippet_html(m("]a[[b]]c[")), "a<mark>b</mark>c<mark></mark>");
}

using Search = StorageTest;

class SearchLabels : public Search {
 protected:
  // The six labels include 'gone', which is soft-deleted through deleted_at so "Report archive"
  // must never match. r1 gets doc_type table directly, r2 gets task through the metadata index,
  // and r3's label carries HTML to check escaping.
  void SetUp() override {
    Search::SetUp();
    run([](Conn& c) {
      add_doc(c, "r1", test::kRoot, "Quarterly report");
      add_doc(c, "r2", test::kRoot, "Report draft");
      add_doc(c, "r3", "r1", "<b>report</b> & co");
      add_doc(c, "w1", test::kRoot, "Weekly notes");
      add_doc(c, "gone", test::kRoot, "Report archive");
      add_doc(c, "cafe", test::kRoot, "Caf\u00e9 menu");
      c.execute("UPDATE documents SET deleted_at = 1 WHERE id = 'gone'");
      c.execute("UPDATE documents SET doc_type = 'table' WHERE id = 'r1'");
      MetaIndexRow meta{"r2", "r1", "task"};
      replace_meta_index_children(c, "r1", std::span(&meta, 1));
    });
  }
  // A default limit of 50 is above the seeded count, so every hit comes back unless a test passes
  // a smaller limit.
  std::vector<SearchHitRow> search(std::string_view q, std::int64_t limit = 50) {
    return run([&](Conn& c) { return search_documents(c, q, limit); });
  }
  // The ids are sorted so comparisons ignore rank order; HitsComeBestFirst checks order
  // separately.
  static std::vector<std::string> ids(std::vector<SearchHitRow> hits) {
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SearchLabels, PlainWordsFindTheSameLiveDocumentsOnEveryBackend) {
  auto hits = search("report");
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"r1", "r2", "r3"}));
  // SQLite shows the label around the match, Postgres the matched span alone.
  const bool pg = is_postgres();
  for (const auto& h : hits) {
    if (h.id == "r1") {
      EXPECT_EQ(h.doc_type, "table");
      EXPECT_EQ(h.snippet, pg ? "<mark>report</mark>" : "Quarterly <mark>report</mark>");
    }
    if (h.id == "r2") {
      EXPECT_EQ(h.doc_type, "task");  // from the metadata index
      EXPECT_EQ(h.snippet, pg ? "<mark>Report</mark>" : "<mark>Report</mark> draft");
      EXPECT_EQ(h.parent_id, std::string(test::kRoot));
      EXPECT_EQ(h.kind, std::nullopt);
    }
    if (h.id == "r3") {
      EXPECT_EQ(h.snippet, pg ? "<mark>report</mark>" : "&lt;b&gt;<mark>report</mark>&lt;/b&gt; &amp; co");
    }
  }
  // HTML characters between two matches are text, on both backends (Postgres drops whole tags).
  run([](Conn& c) { add_doc(c, "sp", test::kRoot, "salt '&' < \"pepper"); });
  // Both words must match, and the apostrophes, ampersand, angle bracket and quote between them
  // come back escaped rather than dropped.
  auto sp = search("salt pepper");
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].snippet, "<mark>salt</mark> &#39;&amp;&#39; &lt; &quot;<mark>pepper</mark>");
  // Matching ignores case and needs every word, so only r2 has both report and draft.
  EXPECT_EQ(ids(search("REPORT draft")), (std::vector<std::string>{"r2"}));
  // limit caps the number of hits, and a negative limit yields no hits rather than an unbounded
  // search.
  EXPECT_EQ(search("report", 2).size(), 2u);
  EXPECT_TRUE(search("report", -1).empty());
  // archive appears only in the soft-deleted document.
  EXPECT_TRUE(search("archive").empty());
  EXPECT_TRUE(search("nothing").empty());
}

TEST_P(SearchLabels, HitsComeBestFirst) {
  run([](Conn& c) {
    add_doc(c, "dense", test::kRoot, "budget budget budget");
    add_doc(c, "sparse", test::kRoot, "budget and many other words in this label");
  });
  auto hits = search("budget");
  ASSERT_EQ(hits.size(), 2u);
  // dense repeats the word in a short label, so it comes first on both backends. The rank values
  // run in opposite directions: larger is better on Postgres, smaller is better on SQLite.
  EXPECT_EQ(hits[0].id, "dense");
  if (is_postgres())
    EXPECT_GT(hits[0].rank, hits[1].rank);
  else
    EXPECT_LT(hits[0].rank, hits[1].rank);
}

TEST_P(SearchLabels, AnyTextIsAQueryNeverAnError) {
  for (std::string_view q : {"", "   ", "\u3000", "\"", "\"\"\"", "*", "**", "report*", "-", "(", ")", "^", ":",
                             "OR", "AND report", "NOT", "NEAR(report", "report:", "re\"port", "'", "\\", "{}",
                             "report OR", "\u2028report\u2029", "<mark>"}) {
    // Bare operators, unbalanced quotes and parentheses must all return normally, empty or not,
    // instead of raising a query syntax error.
    EXPECT_NO_THROW(search(q)) << q;
  }
  // NUL and malformed UTF-8 separate words like a space.
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL; a plain char pointer would end the query there and
  // search for report alone. Both words must then match, which leaves only r2.
  EXPECT_EQ(ids(search("report\0draft"sv)), std::vector<std::string>{"r2"});
  EXPECT_EQ(ids(search("draft\xff\xfe")), std::vector<std::string>{"r2"});
  // A query made only of separators has no words and returns nothing, like the whitespace-only
  // cases.
  EXPECT_TRUE(search("\0"sv).empty());
  EXPECT_TRUE(search("\xc3").empty());
  EXPECT_TRUE(search("\xed\xa0\x80").empty());  // an encoded surrogate
}

TEST_P(SearchLabels, OperatorsAreTextOnSqliteAndWebSearchOnPostgres) {
  if (is_postgres()) {
    // On Postgres "or" unions two words, and a leading minus excludes one, so r2 (Report draft)
    // drops out of the second query.
    EXPECT_EQ(ids(search("weekly or quarterly")), (std::vector<std::string>{"r1", "w1"}));
    EXPECT_EQ(ids(search("report -draft")), (std::vector<std::string>{"r1", "r3"}));
    EXPECT_TRUE(search("rep*").empty());  // no prefix meaning
    EXPECT_TRUE(search("cafe").empty());  // accents are kept
  } else {
    // On SQLite OR and NOT are just more words that every hit must contain, and no label has them.
    EXPECT_TRUE(search("weekly OR quarterly").empty());  // three words, all required
    EXPECT_TRUE(search("report NOT draft").empty());
    // The parentheses and colon sit inside quoted phrases, so the tokenizer drops them and the
    // query is just report and draft.
    EXPECT_EQ(ids(search("(report) draft:")), (std::vector<std::string>{"r2"}));
    EXPECT_EQ(ids(search("rep*")), (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(ids(search("cafe")), (std::vector<std::string>{"cafe"}));  // accents folded
  }
  // The accented spelling matches on both backends.
  EXPECT_EQ(ids(search("caf\u00e9")), (std::vector<std::string>{"cafe"}));
}

// The index follows a plain UPDATE of the label and a hard DELETE of the row, with no explicit
// reindex call.
TEST_P(SearchLabels, RenamedAndDeletedDocumentsFollowTheIndex) {
  run([](Conn& c) {
    c.execute("UPDATE documents SET label = 'Renamed plan' WHERE id = 'w1'");
    c.execute("DELETE FROM documents WHERE id = 'r3'");
  });
  EXPECT_EQ(ids(search("plan")), (std::vector<std::string>{"w1"}));
  EXPECT_TRUE(search("weekly").empty());
  EXPECT_EQ(ids(search("report")), (std::vector<std::string>{"r1", "r2"}));
}

INSTANTIATE_STORAGE_TEST(SearchLabels);

// Labels written before the label index got its row map are still found, renamed and dropped.
class SearchAcrossUpgrade : public test::DbTest {};

TEST_P(SearchAcrossUpgrade, OlderLabelsStayIndexed) {
  auto all = migrations_for(db().backend());
  // This pins the held-back step to version 18, so the test keeps exercising that migration when
  // newer ones are added.
  ASSERT_EQ(all.back().version, 18);
  // Every migration but the last is applied, and old1 and old2 are written before the final step
  // runs.
  migrate_with(db(), all.first(all.size() - 1));
  auto conn = db().acquire();
  add_doc(*conn, "old1", test::kRoot, "alpha one");
  add_doc(*conn, "old2", test::kRoot, "alpha two");
  migrate_with(db(), all);
  // new1, the rename and the delete all happen after the upgrade. alpha must then find only new1,
  // which shows that old2's removal and old1's rename reached the index for rows written earlier.
  add_doc(*conn, "new1", test::kRoot, "alpha three");
  conn->execute("UPDATE documents SET label = 'beta' WHERE id = 'old1'");
  conn->execute("DELETE FROM documents WHERE id = 'old2'");
  auto ids = [&](std::string_view q) {
    std::vector<std::string> out;
    for (auto& h : search_documents(*conn, q, 10)) out.push_back(h.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("alpha"), std::vector<std::string>{"new1"});
  EXPECT_EQ(ids("beta"), std::vector<std::string>{"old1"});
}

TQ_DB_INSTANTIATE(SearchAcrossUpgrade);

}  // namespace
}  // namespace tandemquill::db
