// Client of the yjs reference runner (tests/node/yjs_runner.mjs): one Node process per test
// binary, started on first use, fed one JSON request per line. Every call throws
// YjsReferenceError on a failed request or a dead runner.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace crdt_test {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

struct YjsReferenceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string base64_encode(const Bytes& bytes);
Bytes base64_decode(std::string_view text);

// What a yjs document looks like from outside: content in the canonical JSON form (see
// tests/node/canonical.mjs), state vector bytes, delete set [[client, [[clock, len]...]]...].
struct DocSummary {
  json content;
  Bytes state_vector;
  json delete_set;
  json pending;  // {"structs": b64|null, "missing": [...], "ds": b64|null}
};

struct SessionUpdate {
  std::uint64_t origin = 0;  // client id that made it
  Bytes update;
};

// A random multi-client editing session made by yjs, with the state of a doc that applied
// every update in the order yjs emitted them.
struct Session {
  std::vector<std::uint64_t> clients;
  std::vector<SessionUpdate> updates;
  json roots;  // {name: kind}
  DocSummary summary;
  Bytes state;  // full-state update of that doc
};

struct SessionOptions {
  std::uint32_t seed = 1;
  int clients = 3;
  int steps = 40;
  bool big_clients = false;  // some client ids above 2^32
  double sync_rate = 0.3;
  double multi_op = 0.3;
};

class YjsReference {
 public:
  using Doc = std::int64_t;

  // The process-wide runner; fails with a clear message if node or tests/node/node_modules
  // is missing.
  static YjsReference& get();

  json call(const json& request);

  Doc new_doc(std::optional<std::uint64_t> client = std::nullopt, bool gc = true);
  void free_doc(Doc doc);
  void apply(Doc doc, const Bytes& update);
  void apply_all(Doc doc, const std::vector<Bytes>& updates, bool one_transaction = false);
  Bytes state_vector(Doc doc);
  Bytes encode_state(Doc doc, const std::optional<Bytes>& sv = std::nullopt);
  json content(Doc doc, const json& roots = json::object());
  json delete_set(Doc doc);
  DocSummary summary(Doc doc, const json& roots = json::object());

  Bytes merge(const std::vector<Bytes>& updates);
  Bytes diff(const Bytes& update, const Bytes& sv);
  Bytes sv_from_update(const Bytes& update);
  json decode_sv(const Bytes& sv);  // [[client, clock]...], clients ascending
  json describe(const Bytes& update);

  Session session(const SessionOptions& options);
  // Runs local edit transactions (see the runner for the op forms); one update per
  // transaction, nullopt where a transaction changed nothing.
  std::vector<std::optional<Bytes>> edit(Doc doc, const json& transactions);

  ~YjsReference();
  YjsReference(const YjsReference&) = delete;
  YjsReference& operator=(const YjsReference&) = delete;

 private:
  YjsReference();
  void start();
  std::string read_line();

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// A fresh reference doc freed when the guard goes.
class RefDoc {
 public:
  explicit RefDoc(std::optional<std::uint64_t> client = std::nullopt, bool gc = true)
      : id_(YjsReference::get().new_doc(client, gc)) {}
  ~RefDoc() {
    try {
      YjsReference::get().free_doc(id_);
    } catch (...) {
    }
  }
  RefDoc(const RefDoc&) = delete;
  RefDoc& operator=(const RefDoc&) = delete;
  YjsReference::Doc id() const { return id_; }
  operator YjsReference::Doc() const { return id_; }

 private:
  YjsReference::Doc id_;
};

}  // namespace crdt_test
