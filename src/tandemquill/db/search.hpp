// Full-text search over document labels: FTS5 on SQLite, the generated tsvector on Postgres.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/db/db.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::db {

struct SearchHitRow {
  types::DocId id;
  std::optional<types::DocId> parent_id;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  std::optional<std::string> doc_type;  // own, else the metadata index's kind
  std::string snippet;                  // HTML: the label escaped, matches in <mark>…</mark>
  double rank = 0;  // SQLite bm25 (lower is better) or Postgres ts_rank (higher is better)

  // Decodes the columns as they are; search_documents then turns the raw snippet into HTML.
  static SearchHitRow decode(const Row& row);
  bool operator==(const SearchHitRow&) const = default;
};

// Live documents whose label matches, best first, at most `limit` (none when negative). The user's text never acts
// as query syntax on SQLite; on Postgres it is read by the web-search parser, which accepts any text.
std::vector<SearchHitRow> search_documents(Conn& c, std::string_view query, std::int64_t limit);

// Free text as an FTS5 query: every white-space separated word a quoted phrase (an implicit
// AND), a trailing "*" kept as a prefix mark; no words give "\"\"".
std::string quote_fts_query(std::string_view text);

// The engines mark matches with these bytes; the snippet is escaped before they become tags.
inline constexpr std::string_view kSnippetMarkStart = "\x02";
inline constexpr std::string_view kSnippetMarkEnd = "\x03";
// HTML-escapes a raw snippet, then turns the engine's marks into <mark> and </mark>.
std::string snippet_html(std::string_view raw);

}  // namespace tandemquill::db
