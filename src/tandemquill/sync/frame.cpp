/*
 * Builds and parses the name-prefixed frames of the sync protocol: each frame starts with the
 * document name as a var string, followed by a message kind and its body. Integers use a 7-bit
 * variable-length encoding, lowest group first, and byte strings are a var uint length followed by
 * the raw bytes. The frame encoders share start_frame, and read_var_string is the first step of
 * both rename_frame and parse_auth_frame.
 */
#include "tandemquill/sync/frame.hpp"

#include <limits>

#include "crdt/lib0.hpp"
#include "tandemquill/types.hpp"
#include "tandemquill/utf8.hpp"

namespace tandemquill::sync {

// Emits seven bits per byte with the high bit set on all but the last; 300 becomes 0xAC then 0x02.
void write_var_uint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_var_bytes(Bytes& out, ByteView bytes) {
  write_var_uint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_var_string(Bytes& out, std::string_view text) { write_var_bytes(out, as_bytes(text)); }

// Returns the name and the bytes after it. Returns nullopt on empty input, on a length prefix that
// runs past five bytes or past the input, or on a length larger than what remains.
std::optional<std::pair<std::string, ByteView>> read_var_string(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::uint64_t len = 0;
  std::size_t pos = 0;
  for (;; ++pos) {
    if (pos == 5 || pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos];
    len |= std::uint64_t{b & 0x7Fu} << (7 * pos);
    if ((b & 0x80) == 0) break;
  }
  ++pos;
  // pos is at most bytes.size() here, so the subtraction cannot wrap and pos + len is never formed
  // unchecked.
  if (len > bytes.size() - pos) return std::nullopt;
  const auto text = std::string_view(reinterpret_cast<const char*>(bytes.data() + pos), len);
  return std::pair{utf8::lossy(text), bytes.subspan(pos + len)};
}

// Swaps the leading document name for doc_name and copies the rest untouched; the extra 5 reserved
// bytes cover the new length prefix.
std::optional<Bytes> rename_frame(ByteView frame, std::string_view doc_name) {
  auto named = read_var_string(frame);
  if (!named) return std::nullopt;
  auto rest = named->second;
  Bytes out;
  out.reserve(doc_name.size() + 5 + rest.size());
  write_var_string(out, doc_name);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Checks run in order: a readable name, an Auth kind byte, a Token subtype, a length within
// uint32, valid UTF-8 token bytes, and a name that parses as a UUID. Any failure, including a
// decoder error on truncated input, yields nullopt.
std::optional<std::pair<std::string, std::string>> parse_auth_frame(ByteView bytes) {
  auto name = read_var_string(bytes);
  if (!name) return std::nullopt;
  ByteView rest = name->second;
  if (rest.empty() || rest[0] != static_cast<std::uint8_t>(MessageKind::Auth)) return std::nullopt;
  try {
    crdt::lib0::Decoder dec(rest.subspan(1));
    const std::uint64_t type = dec.read_var_uint();
    if (type != static_cast<std::uint64_t>(AuthMessageType::Token)) return std::nullopt;
    const std::uint64_t len = dec.read_var_uint();
    if (len > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto raw = dec.read_raw(static_cast<std::size_t>(len));
    const auto token = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!utf8::valid(token)) return std::nullopt;
    if (!types::Uuid::parse(name->first)) return std::nullopt;
    return std::pair{std::move(name->first), std::string(token)};
  } catch (const crdt::Error&) {
    return std::nullopt;
  }
}

namespace {

Bytes start_frame(std::string_view doc_name, std::size_t body_hint) {
  Bytes out;
  out.reserve(doc_name.size() + body_hint + 8);
  write_var_string(out, doc_name);
  return out;
}

}  // namespace

// kind is written as a var uint, which for values below 0x80 is the same single byte the other
// encoders push directly.
Bytes encode_message(std::string_view doc_name, std::uint8_t kind, ByteView body) {
  Bytes out = start_frame(doc_name, body.size());
  write_var_uint(out, kind);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encode_close_message(std::string_view doc_name, std::string_view reason) {
  Bytes out = start_frame(doc_name, reason.size());
  out.push_back(static_cast<std::uint8_t>(MessageKind::Close));
  write_var_string(out, reason);
  return out;
}

Bytes encode_stateless_message(std::string_view doc_name, std::string_view payload) {
  Bytes out = start_frame(doc_name, payload.size());
  out.push_back(static_cast<std::uint8_t>(MessageKind::Stateless));
  write_var_string(out, payload);
  return out;
}

Bytes encode_auth_authenticated(std::string_view doc_name, std::string_view scope) {
  Bytes out = start_frame(doc_name, scope.size());
  out.push_back(static_cast<std::uint8_t>(MessageKind::Auth));
  out.push_back(static_cast<std::uint8_t>(AuthMessageType::Authenticated));
  write_var_string(out, scope);
  return out;
}

Bytes encode_auth_permission_denied(std::string_view doc_name, std::string_view reason) {
  Bytes out = start_frame(doc_name, reason.size());
  out.push_back(static_cast<std::uint8_t>(MessageKind::Auth));
  out.push_back(static_cast<std::uint8_t>(AuthMessageType::PermissionDenied));
  write_var_string(out, reason);
  return out;
}

// Builds only a sync body, the SyncStep1 type followed by the state vector as var bytes, with no
// document name or message kind.
Bytes encode_var_buf(ByteView state_vector) {
  Bytes out;
  out.reserve(state_vector.size() + 6);
  out.push_back(static_cast<std::uint8_t>(SyncMessageType::SyncStep1));
  write_var_bytes(out, state_vector);
  return out;
}

Bytes encode_update_body(ByteView update) {
  Bytes out;
  out.reserve(update.size() + 6);
  out.push_back(static_cast<std::uint8_t>(SyncMessageType::Update));
  write_var_bytes(out, update);
  return out;
}

// A full frame: name, Sync kind, Update type, then the update as var bytes; the +6 hint covers
// these headers and the length prefix.
Bytes encode_update_message(std::string_view doc_name, ByteView update) {
  Bytes out = start_frame(doc_name, update.size() + 6);
  out.push_back(static_cast<std::uint8_t>(MessageKind::Sync));
  out.push_back(static_cast<std::uint8_t>(SyncMessageType::Update));
  write_var_bytes(out, update);
  return out;
}

}  // namespace tandemquill::sync
