// References found in a document state: the documents its rich-text body links to and the
// uploads it names (file blocks in the body, cover uploads of tree entries). Pure functions;
// a state that cannot be decoded gives empty results and one warning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace crdt {
class Doc;
}

namespace tandemquill::snapshot_refs {

struct FileRef {
  std::string upload_id;
  std::optional<std::string> doc_id;
  bool operator==(const FileRef&) const = default;
};

struct SnapshotRefs {
  std::vector<FileRef> files;
  std::vector<std::string> doc_links;
};

using ByteView = std::span<const std::uint8_t>;

SnapshotRefs extract_snapshot_refs(ByteView state);
std::vector<FileRef> extract_upload_refs_from_state(ByteView state);

// The scratch document holding the state, or none (with a warning) when it cannot be read.
std::unique_ptr<crdt::Doc> extract_snapshot_refs_doc(ByteView state);
std::vector<std::string> extract_doc_refs(const crdt::Doc& doc);
std::vector<FileRef> extract_file_refs(const crdt::Doc& doc);

// The scanners of one text run, exposed for their tables of cases.
// Ids of "[[id]]" and "[[ id | label ]]" wiki links, lower-cased; malformed ids are skipped.
void scan_wiki_links(std::string_view run, std::unordered_set<std::string>& out);
// The document id of a "/doc/<id>..." link href, or none.
std::optional<std::string> doc_id_from_href(std::string_view href);

}  // namespace tandemquill::snapshot_refs
