/*
 * Runs yjs as a reference for the CRDT tests: one Node child runs the tests/node runner script and
 * trades newline-terminated JSON with this process over two pipes. get() builds the only instance
 * on first use, and its constructor spawns the child. call() writes one request, reads exactly one
 * reply line and turns a reply without ok true into YjsReferenceError. The typed wrappers build
 * the requests and carry binary data as base64 text in both directions. The destructor closes the
 * child's stdin, then reaps it.
 */
#include "crdt/yjs_reference.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Handed to posix_spawn so the runner inherits this process's environment.
extern char** environ;

namespace crdt_test {

namespace {

// Standard base64 alphabet; a character's position in it is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Tries PATH entries left to right and returns the first dir/name this process may execute, or an
// empty string if there is none; an empty entry, such as the middle one in "a::b", means the
// current directory.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Bytes b64_field(const json& j, const char* key) { return base64_decode(j.at(key).get<std::string>()); }

json b64_list(const std::vector<Bytes>& list) {
  json out = json::array();
  for (const auto& b : list) out.push_back(base64_encode(b));
  return out;
}

DocSummary to_summary(const json& r) {
  return DocSummary{r.at("content"), b64_field(r, "sv"), r.at("ds"), r.at("pending")};
}

}  // namespace

// Packs three bytes into 24 bits and emits four 6-bit indices: ff 00 7f gives 0xff007f, split as
// 63, 48, 1, 63, which is "/wB/". A one-byte tail gives two characters and "==", and a two-byte
// tail gives three and "=", so the output is always (n+2)/3*4 characters long, the size reserved.
std::string base64_encode(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Shifts 6 bits per character into acc and emits the top 8 pending bits whenever at least 8 are
// pending. It stops at the first '=' and drops leftover bits, so "/w==" yields the single byte ff.
Bytes base64_decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) throw YjsReferenceError("bad base64 from the reference runner");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Function-local static, so the runner starts only when first needed; if start() throws,
// initialization is not complete and the next call tries again.
YjsReference& YjsReference::get() {
  static YjsReference instance;
  return instance;
}

YjsReference::YjsReference() { start(); }

// to_child_ is closed before waitpid because the runner only exits once its stdin closes; pid_
// stays -1 if no child was started.
YjsReference::~YjsReference() {
  if (to_child_ >= 0) ::close(to_child_);  // the runner exits when its stdin closes
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void YjsReference::start() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TQ_SOURCE_DIR) / "tests" / "node";
  const fs::path script = dir / "yjs_runner.mjs";
  if (!fs::exists(dir / "node_modules" / "yjs" / "package.json")) {
    throw YjsReferenceError("the yjs reference is not installed: " + (dir / "node_modules").string() +
                            " is missing; run scripts/install-deps (npm ci in tests/node)");
  }
  // posix_spawn below does no PATH search, so node is resolved to a full path here first.
  const std::string node = find_on_path("node");
  if (node.empty()) throw YjsReferenceError("node is not on PATH; the yjs reference tests need Node 20");

  // A dead runner must surface as an error from write(), not kill the test binary.
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child. The dup2 actions make copies on 0 and 1 that
  // are not close-on-exec, so the child keeps only those. stderr is inherited, which is why the
  // error messages point at stderr.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw YjsReferenceError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script_arg = script.string();
  std::array<char*, 4> argv{const_cast<char*>(node.c_str()), const_cast<char*>("--stack-size=8000"),
                            script_arg.data(), nullptr};
  int rc = ::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent must drop the child's ends: while it held the write end of the reply pipe, read()
  // would never see end of file after the runner died.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn reports failure through its return value, not errno; the parent's own ends are
  // closed before throwing.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    pid_ = -1;
    throw YjsReferenceError("cannot start " + node + ": " + std::strerror(rc));
  }
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

// Returns the next reply without its newline and keeps any bytes after it in buffer_ for the next
// call. A read of 0 means the runner closed its stdout, and errors other than EINTR are handled
// the same way.
std::string YjsReference::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw YjsReferenceError("the yjs reference runner died (see its stderr above)");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Each request gets exactly one reply line, so a reply with ok false still consumes its line and
// later calls stay in step. dump() without indent puts the request on one line because newlines
// inside strings are escaped.
json YjsReference::call(const json& request) {
  std::string line = request.dump() + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(to_child_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw YjsReferenceError("the yjs reference runner died (see its stderr above)");
    off += static_cast<std::size_t>(n);
  }
  json response = json::parse(read_line());
  if (!response.value("ok", false)) {
    throw YjsReferenceError("yjs " + request.value("cmd", std::string("?")) + ": " +
                            response.value("error", std::string("failed")));
  }
  return response;
}

YjsReference::Doc YjsReference::new_doc(std::optional<std::uint64_t> client, bool gc) {
  json req{{"cmd", "new"}, {"gc", gc}};
  if (client) req["client"] = *client;
  return call(req).at("doc").get<Doc>();
}

void YjsReference::free_doc(Doc doc) { call({{"cmd", "free"}, {"doc", doc}}); }

void YjsReference::apply(Doc doc, const Bytes& update) { apply_all(doc, {update}); }

// each is the inverse of one_transaction, so by default the runner applies the updates one at a
// time.
void YjsReference::apply_all(Doc doc, const std::vector<Bytes>& updates, bool one_transaction) {
  call({{"cmd", "apply"}, {"doc", doc}, {"updates", b64_list(updates)}, {"each", !one_transaction}});
}

Bytes YjsReference::state_vector(Doc doc) { return b64_field(call({{"cmd", "state_vector"}, {"doc", doc}}), "sv"); }

// Without sv the request has no sv field, and the reply is the doc's full state.
Bytes YjsReference::encode_state(Doc doc, const std::optional<Bytes>& sv) {
  json req{{"cmd", "encode_state"}, {"doc", doc}};
  if (sv) req["sv"] = base64_encode(*sv);
  return b64_field(call(req), "update");
}

json YjsReference::content(Doc doc, const json& roots) {
  return call({{"cmd", "content"}, {"doc", doc}, {"roots", roots}}).at("content");
}

json YjsReference::delete_set(Doc doc) { return call({{"cmd", "delete_set"}, {"doc", doc}}).at("ds"); }

DocSummary YjsReference::summary(Doc doc, const json& roots) {
  return to_summary(call({{"cmd", "summary"}, {"doc", doc}, {"roots", roots}}));
}

Bytes YjsReference::merge(const std::vector<Bytes>& updates) {
  return b64_field(call({{"cmd", "merge"}, {"updates", b64_list(updates)}}), "update");
}

Bytes YjsReference::diff(const Bytes& update, const Bytes& sv) {
  return b64_field(call({{"cmd", "diff"}, {"update", base64_encode(update)}, {"sv", base64_encode(sv)}}), "update");
}

Bytes YjsReference::sv_from_update(const Bytes& update) {
  return b64_field(call({{"cmd", "sv_from_update"}, {"update", base64_encode(update)}}), "sv");
}

json YjsReference::decode_sv(const Bytes& sv) {
  return call({{"cmd", "decode_sv"}, {"sv", base64_encode(sv)}}).at("svMap");
}

json YjsReference::describe(const Bytes& update) {
  json r = call({{"cmd", "describe"}, {"update", base64_encode(update)}});
  return {{"structs", r.at("structs")}, {"ds", r.at("ds")}};
}

// Options go out under the runner's names (big, syncRate, multiOp). content, sv, ds and pending
// come back at the top level of the reply, which is why to_summary reads r itself.
Session YjsReference::session(const SessionOptions& o) {
  json r = call({{"cmd", "session"},
                 {"seed", o.seed},
                 {"clients", o.clients},
                 {"steps", o.steps},
                 {"big", o.big_clients},
                 {"syncRate", o.sync_rate},
                 {"multiOp", o.multi_op}});
  Session s;
  s.clients = r.at("clients").get<std::vector<std::uint64_t>>();
  for (const auto& u : r.at("updates")) {
    s.updates.push_back({u.at("origin").get<std::uint64_t>(), b64_field(u, "update")});
  }
  s.roots = r.at("roots");
  s.summary = to_summary(r);
  s.state = b64_field(r, "state");
  return s;
}

// There is one entry per transaction, in order; a null from the runner becomes nullopt, and any
// other entry must be a base64 string.
std::vector<std::optional<Bytes>> YjsReference::edit(Doc doc, const json& transactions) {
  json r = call({{"cmd", "edit"}, {"doc", doc}, {"txns", transactions}});
  std::vector<std::optional<Bytes>> out;
  for (const auto& u : r.at("updates")) {
    if (u.is_null()) out.emplace_back(std::nullopt);
    else out.emplace_back(base64_decode(u.get<std::string>()));
  }
  return out;
}

}  // namespace crdt_test
