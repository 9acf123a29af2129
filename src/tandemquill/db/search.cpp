/*
 * Runs full-text search over live document labels on either engine. The raw query is first turned
 * into valid UTF-8 without NUL bytes. On SQLite each word then becomes a quoted FTS5 phrase, while
 * on Postgres the cleaned text goes to websearch_to_tsquery. Both queries have the engine wrap
 * matches in the mark bytes, and each snippet is then HTML-escaped with balanced mark tags,
 * keeping the engine's rank order.
 */
#include "tandemquill/db/search.hpp"

#include "tandemquill/db/row_limit.hpp"

namespace tandemquill::db {

namespace {

// Byte length of the Unicode white space starting at s[i], or 0. Matching whole UTF-8
// sequences is enough: a valid sequence never starts inside another character.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a sequence cut short by the end of input never matches.
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// $1 is the FTS5 query and $2 the limit; $3 and $4 are the marks passed to snippet() over column
// 1. Since bm25 is lower-is-better, the order is ascending.
constexpr std::string_view kSqliteSearch =
    "SELECT d.id AS id, d.parent_id AS parent_id, d.label AS label, d.kind AS kind, COALESCE(d.doc_type, dmi.kind) AS "
    "doc_type, snippet(documents_fts, 1, $3, $4, '…', 16) AS snippet, bm25(documents_fts) AS rank FROM documents_fts "
    "JOIN documents d ON d.id = documents_fts.doc_id LEFT JOIN doc_meta_index dmi ON dmi.doc_id = d.id WHERE "
    "documents_fts MATCH $1 AND d.deleted_at IS NULL ORDER BY rank ASC LIMIT $2";

// $1 is parsed by websearch_to_tsquery for both matching and highlighting, and $3 is the
// ts_headline option string. The rank is cast to float8 so both engines decode it as a double,
// sorted descending.
constexpr std::string_view kPostgresSearch =
    "SELECT d.id AS id, d.parent_id AS parent_id, d.label AS label, d.kind AS kind, COALESCE(d.doc_type, dmi.kind) AS "
    "doc_type, ts_headline('simple', coalesce(d.label,''), websearch_to_tsquery('simple', $1), $3) AS snippet, "
    "ts_rank(d.label_tsv, websearch_to_tsquery('simple', $1))::float8 AS rank FROM documents d LEFT JOIN "
    "doc_meta_index dmi ON dmi.doc_id = d.id WHERE d.label_tsv @@ websearch_to_tsquery('simple', $1) AND "
    "d.deleted_at IS NULL ORDER BY rank DESC LIMIT $2";

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlongs, no surrogates
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// NUL ends an FTS5 string early and Postgres refuses it and malformed UTF-8 in text: such bytes
// separate words like a space, so any input stays a query.
std::string searchable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each malformed or NUL byte becomes one space and the scan advances a single byte, so a bad
  // lead byte never swallows the valid character after it: "a", 0xFF, "b" gives "a b".
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_at(text, i);
    // NUL passes utf8_sequence_at as a one-byte sequence, so it needs its own test.
    if (n == 0 || text[i] == '\0') {
      out += ' ';
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

SearchHitRow SearchHitRow::decode(const Row& r) {
  return {r.get<std::string>("id"),
          r.get<std::optional<std::string>>("parent_id"),
          r.get<std::optional<std::string>>("label"),
          r.get<std::optional<std::string>>("kind"),
          r.get<std::optional<std::string>>("doc_type"),
          r.get<std::string>("snippet"),
          r.get<double>("rank")};
}

// Splits on the white space that white_space_at recognizes, then quotes each word with inner
// quotes doubled, so FTS5 operators inside lose their meaning. For example, foo "bar* or gives
// "foo" """bar"* "or".
std::string quote_fts_query(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t ws = white_space_at(text, i)) {
      i += ws;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !white_space_at(text, end)) ++end;
    std::string_view term = text.substr(i, end - i);
    i = end;
    // A lone "*" is not a prefix mark, so it becomes the phrase "*" rather than an empty prefix.
    bool prefix = term.size() > 1 && term.back() == '*';
    if (prefix) term.remove_suffix(1);
    if (!out.empty()) out += ' ';
    out += '"';
    for (char ch : term) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
    if (prefix) out += '*';
  }
  return out.empty() ? std::string("\"\"") : out;
}

// Works in one pass, escaping the five HTML-significant characters and tracking whether a mark is
// open, so a repeated start or a stray end adds nothing: start, a, start, b, end, end gives
// <mark>ab</mark>.
std::string snippet_html(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 4);
  // A label may hold the mark bytes itself: tags stay balanced whatever the input.
  bool open = false;
  for (char ch : raw) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case kSnippetMarkStart[0]:
        if (!open) out += "<mark>";
        open = true;
        break;
      case kSnippetMarkEnd[0]:
        if (open) out += "</mark>";
        open = false;
        break;
      default: out += ch;
    }
  }
  if (open) out += "</mark>";
  return out;
}

std::vector<SearchHitRow> search_documents(Conn& c, std::string_view raw_query, std::int64_t limit) {
  const std::string query = searchable_text(raw_query);
  std::vector<Row> rows;
  if (c.is_sqlite()) {
    // Only the SQLite text is quoted for FTS5; the mark strings bind as snippet()'s start and end.
    rows = c.query(kSqliteSearch, {quote_fts_query(query), row_limit(limit), kSnippetMarkStart, kSnippetMarkEnd});
  } else {
    // Static, so it is built once; it depends only on the constant marks.
    static const std::string options = "StartSel=" + std::string(kSnippetMarkStart) +
                                       ",StopSel=" + std::string(kSnippetMarkEnd) + ",MaxWords=16,MinWords=1";
    rows = c.query(kPostgresSearch, {query, row_limit(limit), options});
  }
  std::vector<SearchHitRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back(SearchHitRow::decode(r));
    // The snippet is rewritten after decoding, so decode stays a plain column read.
    out.back().snippet = snippet_html(out.back().snippet);
  }
  return out;
}

}  // namespace tandemquill::db
