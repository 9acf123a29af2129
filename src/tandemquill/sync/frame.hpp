#pragma once
// The collaboration socket's frame: document name (var string), one kind byte, a body.
// Readers return nothing on malformed input and never read past the slice; writers never fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandemquill::sync {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class MessageKind : std::uint8_t {
  Sync = 0,
  Awareness = 1,
  Auth = 2,
  QueryAwareness = 3,
  SubdocRegister = 4,
  Stateless = 5,
  Close = 7,
  SyncStatus = 8,
};

enum class AuthMessageType : std::uint8_t {
  Token = 0,
  PermissionDenied = 1,
  Authenticated = 2,
};

// First varuint of a Sync body.
enum class SyncMessageType : std::uint8_t {
  SyncStep1 = 0,
  SyncStep2 = 1,
  Update = 2,
};

void write_var_uint(Bytes& out, std::uint64_t value);
void write_var_bytes(Bytes& out, ByteView bytes);
void write_var_string(Bytes& out, std::string_view text);

// One var string (length of at most 5 varuint bytes) from the start of `bytes`: the
// decoded text and the bytes after it.
std::optional<std::pair<std::string, ByteView>> read_var_string(ByteView bytes);

// A whole frame of the form name, Auth, Token, var string token; the name must be a UUID
// in one of its text forms and is returned as received.
std::optional<std::pair<std::string, std::string>> parse_auth_frame(ByteView bytes);

Bytes encode_message(std::string_view doc_name, std::uint8_t kind, ByteView body);
Bytes encode_close_message(std::string_view doc_name, std::string_view reason);
Bytes encode_stateless_message(std::string_view doc_name, std::string_view payload);
Bytes encode_auth_authenticated(std::string_view doc_name, std::string_view scope);
Bytes encode_auth_permission_denied(std::string_view doc_name, std::string_view reason);
// SyncStep1 body: 0, var buffer state vector.
Bytes encode_var_buf(ByteView state_vector);
// Sync body carrying a server-side update: 2, var buffer update.
Bytes encode_update_body(ByteView update);
// Complete Sync/Update frame for a document.
Bytes encode_update_message(std::string_view doc_name, ByteView update);

// The frame with its document name replaced, kind and body untouched; none when the frame
// has no readable name.
std::optional<Bytes> rename_frame(ByteView frame, std::string_view doc_name);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tandemquill::sync
