/*
 * Decodes a document state into a scratch CRDT document, then walks its "default" XML body depth
 * first to collect references. Document ids come from docLink and docEmbed elements, from
 * "[[uuid]]" wiki links inside text runs, and from "link" attributes whose href starts with
 * "/doc/". Upload ids come from fileBlock elements and from the cover fields of "doc-tree"
 * entries. extract_snapshot_refs_doc runs first and returns null after logging when the state
 * cannot be decoded or applied; the public entry points then return empty results. Results are
 * gathered in sets, so duplicates collapse and output order is unspecified.
 */
#include "tandemquill/snapshot_refs.hpp"

#include <functional>

#include "crdt/doc.hpp"
#include "tandemquill/log.hpp"

namespace tandemquill::snapshot_refs {

namespace {

constexpr std::string_view kTarget = "tandemquill::snapshot_refs";

// Length of the Unicode White_Space character encoded at the start of `s`, 0 when none.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  // `at` reads 0 past the end, so a multi-byte sequence cut off by the end of the view never
  // matches. Bytes 0x09..0x0D and space take one byte, the C2 forms two, and the rest three.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..200A, 2028, 2029, 202F
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends `s`, 0 when none.
std::size_t space_at_end(std::string_view s) {
  // Tries suffixes of 1, 2 and 3 bytes and accepts the first that is exactly one whitespace
  // character. For "x" followed by C2 A0, the 1-byte suffix A0 matches nothing and the 2-byte
  // suffix C2 A0 gives 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (space_at_start(s.substr(s.size() - len)) == len) return len;
  return 0;
}

// Strips leading whitespace, then trailing; both loops end because an empty view yields 0.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Exactly 36 characters, with dashes at 8, 13, 18 and 23 and hex digits of either case everywhere
// else.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Null for a missing value, a non-string, or an empty string.
const std::string* nonempty_string(const crdt::Any* a) {
  return a && a->is_string() && !a->as_string().empty() ? &a->as_string() : nullptr;
}

// Only a plain (any) value qualifies; a shared CRDT type never counts as a string. The text is
// returned as a copy.
std::optional<std::string> nonempty_string(const std::optional<crdt::Value>& v) {
  if (!v || !v->is_any()) return std::nullopt;
  if (auto* s = nonempty_string(&v->any())) return *s;
  return std::nullopt;
}

// An absent doc_id contributes 7. Equality is the defaulted ==, so one upload named under two
// different doc ids makes two entries.
struct FileRefHash {
  std::size_t operator()(const FileRef& f) const noexcept {
    return std::hash<std::string>{}(f.upload_id) ^ (f.doc_id ? std::hash<std::string>{}(*f.doc_id) * 31 : 7);
  }
};
using FileSet = std::unordered_set<FileRef, FileRefHash>;

// Visits the given nodes and everything below them (elements and fragments), depth first in
// document order, with an explicit stack so deep nesting cannot exhaust the thread's stack.
void walk_xml(const crdt::ReadTxn& txn, std::vector<crdt::Type> roots, const std::function<void(const crdt::Type&)>& visit) {
  // Roots are pushed reversed and children likewise, so the first root and then each first child
  // are popped next, which gives pre-order in document order.
  std::vector<crdt::Type> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    crdt::Type t = stack.back();
    stack.pop_back();
    visit(t);
    auto kind = t.kind();
    if (kind == crdt::TypeKind::XmlElement || kind == crdt::TypeKind::XmlFragment) {
      auto children = t.children(txn);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
  }
}

// Without a "default" root the walk gets no nodes and both extractors find nothing in the body.
std::vector<crdt::Type> body_children(const crdt::ReadTxn& txn) {
  auto root = txn.root("default");
  if (!root) return {};
  return root->children(txn);
}

// String inserts are scanned for wiki links; embeds are skipped. A "link" attribute may be the
// href string itself or an object holding "href".
void collect_text_links(const crdt::Type& text, const crdt::ReadTxn& txn, std::unordered_set<std::string>& out) {
  for (const auto& run : text.delta(txn)) {
    if (auto* s = std::get_if<std::string>(&run.insert)) scan_wiki_links(*s, out);
    for (const auto& [name, value] : run.attributes) {
      if (name != "link") continue;
      const std::string* href = nullptr;
      if (value.is_string()) {
        href = &value.as_string();
      } else if (value.is_object()) {
        const crdt::Any* h = value.get("href");
        if (h && h->is_string()) href = &h->as_string();
      }
      if (href)
        if (auto id = doc_id_from_href(*href)) out.insert(std::move(*id));
    }
  }
}

}  // namespace

// Needs "[[" plus at least one more byte, hence the i + 2 < size bound. An opening without a later
// "]]" ends the whole scan. Only the text before the first '|' counts; it is trimmed, must be a
// UUID, and is lower-cased. Scanning resumes after the "]]" even when the id was rejected, so
// "[[]]" and "[[note]]" are passed over.
void scan_wiki_links(std::string_view run, std::unordered_set<std::string>& out) {
  if (run.size() < 3) return;
  std::size_t i = 0;
  while (i + 2 < run.size()) {
    if (run[i] != '[' || run[i + 1] != '[') {
      ++i;
      continue;
    }
    auto close = run.find("]]", i + 2);
    if (close == std::string_view::npos) return;
    std::string_view inner = run.substr(i + 2, close - i - 2);
    inner = trim(inner.substr(0, inner.find('|')));
    if (is_uuid_text(inner)) {
      std::string id(inner);
      for (auto& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.insert(std::move(id));
    }
    i = close + 2;
  }
}

// Takes the longest run of [A-Za-z0-9_-] after "/doc/" and stops at the first other byte.
// "/doc/abc-1?x" gives "abc-1", while "/doc/" or "/doc/?x" give none. Case is kept and the id is
// not checked to be a UUID.
std::optional<std::string> doc_id_from_href(std::string_view href) {
  constexpr std::string_view prefix = "/doc/";
  if (href.size() < prefix.size() || href.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = href.substr(prefix.size());
  std::size_t n = 0;
  while (n < rest.size()) {
    char c = rest[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) break;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

std::unique_ptr<crdt::Doc> extract_snapshot_refs_doc(ByteView state) {
  auto doc = std::make_unique<crdt::Doc>();
  std::optional<crdt::Update> update;
  // Decoding and applying are caught separately so the warning names the step that failed. Only
  // crdt::Error is caught; other exceptions propagate.
  try {
    update = crdt::Update::decode(state);
  } catch (const crdt::Error& e) {
    log::warn(kTarget, fmt::format("snapshot_refs: decode_v1 failed: {}", e.what()));
    return nullptr;
  }
  try {
    auto txn = doc->write();
    txn.apply_update(std::move(*update));
    txn.commit();
  } catch (const crdt::Error& e) {
    log::warn(kTarget, fmt::format("snapshot_refs: apply_update failed: {}", e.what()));
    return nullptr;
  }
  return doc;
}

std::vector<std::string> extract_doc_refs(const crdt::Doc& doc) {
  std::unordered_set<std::string> out;
  auto txn = doc.read();
  walk_xml(txn, body_children(txn), [&](const crdt::Type& t) {
    switch (t.kind()) {
      case crdt::TypeKind::XmlElement: {
        auto tag = t.tag_name();
        // Only a non-empty string "docId" attribute is taken.
        if (tag == "docLink" || tag == "docEmbed")
          if (auto id = nonempty_string(t.get(txn, "docId"))) out.insert(std::move(*id));
        break;
      }
      case crdt::TypeKind::XmlText: collect_text_links(t, txn, out); break;
      default: break;
    }
  });
  return {out.begin(), out.end()};
}

std::vector<FileRef> extract_file_refs(const crdt::Doc& doc) {
  FileSet out;
  auto txn = doc.read();
  walk_xml(txn, body_children(txn), [&](const crdt::Type& t) {
    // A fileBlock without a non-empty uploadId is skipped; its docId is optional.
    if (t.kind() != crdt::TypeKind::XmlElement || t.tag_name() != "fileBlock") return;
    auto upload = nonempty_string(t.get(txn, "uploadId"));
    if (!upload) return;
    out.insert(FileRef{std::move(*upload), nonempty_string(t.get(txn, "docId"))});
  });

  auto cover_from_any = [&](const crdt::Any& meta) {
    if (auto* up = nonempty_string(meta.get("coverUploadId"))) {
      auto* d = nonempty_string(meta.get("coverDocId"));
      out.insert(FileRef{*up, d ? std::optional<std::string>(*d) : std::nullopt});
    }
  };
  // An entry may be a Map type whose "meta" is either a Map type or a plain object, or the entry
  // may itself be a plain object with a "meta" object. A cover counts only when coverUploadId is
  // non-empty.
  if (auto tree = txn.root("doc-tree")) {
    for (const auto& [key, value] : tree->entries(txn)) {
      if (value.is_type()) {
        const auto& entry = value.type();
        if (entry.kind() != crdt::TypeKind::Map) continue;
        auto meta = entry.get(txn, "meta");
        if (!meta) continue;
        if (meta->is_type() && meta->type().kind() == crdt::TypeKind::Map) {
          if (auto up = nonempty_string(meta->type().get(txn, "coverUploadId")))
            out.insert(FileRef{std::move(*up), nonempty_string(meta->type().get(txn, "coverDocId"))});
        } else if (meta->is_any() && meta->any().is_object()) {
          cover_from_any(meta->any());
        }
      } else if (value.is_any() && value.any().is_object()) {
        const crdt::Any* meta = value.any().get("meta");
        if (meta && meta->is_object()) cover_from_any(*meta);
      }
    }
  }
  return {out.begin(), out.end()};
}

// The state is decoded once and both extractors read the same document.
SnapshotRefs extract_snapshot_refs(ByteView state) {
  auto doc = extract_snapshot_refs_doc(state);
  if (!doc) return {};
  SnapshotRefs refs;
  refs.files = extract_file_refs(*doc);
  refs.doc_links = extract_doc_refs(*doc);
  return refs;
}

std::vector<FileRef> extract_upload_refs_from_state(ByteView state) {
  auto doc = extract_snapshot_refs_doc(state);
  if (!doc) return {};
  return extract_file_refs(*doc);
}

}  // namespace tandemquill::snapshot_refs
