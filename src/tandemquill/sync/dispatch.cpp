/*
 * Decodes one client frame (a var-string document name, then a kind byte and a body) and routes
 * it. Sync messages exchange state or apply updates, awareness is broadcast, subdoc registrations
 * create child documents, and stateless payloads handle token refresh, end-to-end compaction or
 * extension hooks. dispatch_sync_frame runs the token checks (skipped only for auth:refresh) and
 * the before_handle_message hook before routing. Every write re-resolves the live role rather than
 * trusting the one from connect time. Plain documents apply updates to the loaded CRDT document,
 * while e2e documents append opaque updates to a log and broadcast a sequenced notice. Replies to
 * the sender accumulate in a Replies list.
 */
#include "tandemquill/sync/dispatch.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"
#include "crdt/update.hpp"
#include "tandemquill/extension.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/sync/frame.hpp"
#include "tandemquill/types.hpp"
#include "tandemquill/utf8.hpp"

namespace tandemquill::sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tandemquill::sync";

// Editor or above; no role denies.
bool can_write(std::optional<Role> role) { return permission::at_least(role, Role::Editor); }

std::string role_field(const std::optional<Role>& role) { return permission::debug_name(role); }

// Sodium's encoded length includes the terminating NUL, so the string is trimmed to strlen
// afterwards. Empty input gives an empty string.
std::string base64_standard(ByteView bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Sized at 3 bytes per 4 characters plus slack; 8 characters get a 9-byte buffer for at most 6
// bytes. Input that sodium rejects, or that it leaves partly unread, fails.
std::optional<Bytes> base64_standard_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Decoder errors surface as a crdt ServerError.
Bytes read_payload(crdt::lib0::Decoder& dec) {
  try {
    return dec.read_var_bytes();
  } catch (const std::exception& e) {
    throw ServerError::crdt(e.what());
  }
}

}  // namespace

// The body is var uint 1 when applied and 0 when rejected.
Bytes encode_sync_status(std::string_view doc_name, bool applied) {
  Bytes body;
  write_var_uint(body, applied ? 1 : 0);
  return encode_message(doc_name, static_cast<std::uint8_t>(MessageKind::SyncStatus), body);
}

Bytes encode_sync_step2(std::string_view doc_name, ByteView update) {
  Bytes body;
  write_var_uint(body, static_cast<std::uint64_t>(SyncMessageType::SyncStep2));
  write_var_bytes(body, update);
  return encode_message(doc_name, static_cast<std::uint8_t>(MessageKind::Sync), body);
}

// Rebuilds a throwaway document from the full state plus the update and measures its re-encoded
// state, so the cost grows with the whole document. An empty full state is skipped rather than
// applied.
std::uint64_t full_state_size_after(ByteView full_state, ByteView update) {
  try {
    crdt::Doc copy;
    if (!full_state.empty()) copy.apply_update(full_state);
    copy.apply_update(update);
    return copy.read().encode_state_as_update().size();
  } catch (const crdt::Error& e) {
    throw ServerError::crdt(e.what());
  }
}

// A non-skip block counts when its clock range contains the state vector's clock for its client.
// With the clock of client 5 at 10, a block at clock 8 of length 4 covers 8..11 and counts, while
// one at clock 2 of length 3 does not. Decode failures throw.
bool update_has_new_content(ByteView update, ByteView state_vector) {
  auto sv = crdt::StateVector::decode(state_vector);
  auto decoded = crdt::Update::decode(update);
  for (auto& b : decoded.blocks()) {
    if (b.kind == crdt::BlockKind::Skip) continue;
    auto clock = sv.get(b.client);
    if (b.clock <= clock && b.clock + b.length > clock) return true;
  }
  return false;
}

// ---------------------------------------------------------------- sync messages

namespace {

// Function-local statics register each counter once.
metrics::Counter& updates_total() {
  static auto& c = metrics::counter("quil_doc_updates_total");
  return c;
}
metrics::Counter& update_bytes_total() {
  static auto& c = metrics::counter("quil_doc_update_bytes_total");
  return c;
}

// Resolved from the permission store on every call, so a role changed after connecting takes
// effect on the next write.
asio::awaitable<std::optional<Role>> live_role(const DocContext& ctx) {
  // An anonymous session never rises above the anonymous access level, whatever a
  // document's public access would give a signed-in user.
  if (ctx.role_claim == "anonymous")
    co_return co_await permission::resolve_anonymous_role(*ctx.services->permissions, ctx.doc_id);
  co_return co_await permission::resolve_role(*ctx.services->permissions, ctx.doc_id, ctx.user_id);
}

// Permission-denied first, then status 0.
void deny_write(const DocContext& ctx, Replies& replies) {
  replies.push_back(encode_auth_permission_denied(ctx.name, "write permission denied"));
  replies.push_back(encode_sync_status(ctx.name, false));
}

// False when the rest of the body is not to be read.
asio::awaitable<bool> e2e_update(const DocContext& ctx, std::uint64_t type, Bytes update, Replies& replies) {
  if (type == static_cast<std::uint64_t>(SyncMessageType::SyncStep2)) co_return true;
  auto& svc = *ctx.services;
  if (!ctx.is_service) {
    auto role = co_await live_role(ctx);
    if (!can_write(role)) {
      log::warn(kTarget, "e2e write rejected: insufficient permissions",
                {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"resolved_role", role_field(role)}});
      deny_write(ctx, replies);
      co_return false;
    }
  }
  if (ctx.size_limit != 0 && update.size() > ctx.size_limit)
    throw ServerError::quota_exceeded(
        fmt::format("single E2E update ({} bytes) exceeds document size limit for {}", update.size(), ctx.doc_id));
  auto data = base64_standard(update);
  auto seq = co_await svc.documents->append_update(ctx.doc_id, std::move(update));
  static auto& appends = metrics::counter("quil_e2e_update_appends_total");
  appends.increment();
  // The row count runs only on every 256th sequence number (256, 512, ...), and a failed count is
  // ignored. 2000 or more rows raises the warning.
  if ((seq & 0xff) == 0) {
    try {
      auto rows = co_await svc.documents->count_updates(ctx.doc_id);
      if (rows >= 2000) {
        static auto& warned = metrics::counter("quil_e2e_uncompacted_warn_total");
        warned.increment();
        log::warn(kTarget,
                  "E2E doc_updates log is large — client compaction may be disabled or not keeping up; the server "
                  "cannot compact encrypted updates, so storage grows until a client compacts",
                  {{"doc_id", ctx.doc_id}, {"rows", rows}});
      }
    } catch (const std::exception&) {
    }
  }
  // ordered_json keeps the keys in the order data, seq, type. The notice goes out only when the
  // document is loaded.
  nlohmann::ordered_json notice;
  notice["data"] = data;
  notice["seq"] = seq;
  notice["type"] = "e2e_update";
  if (auto doc = svc.documents->get_loaded(ctx.doc_id))
    doc->broadcast(make_frame(encode_stateless_message(ctx.doc_id, notice.dump())));
  replies.push_back(encode_sync_status(ctx.name, true));
  co_return false;
}

// False when the rest of the body is not to be read.
asio::awaitable<bool> write_update(const DocContext& ctx, std::uint64_t type, Bytes update, Replies& replies) {
  auto& svc = *ctx.services;
  if (!ctx.is_service) {
    auto role = co_await live_role(ctx);
    if (!can_write(role)) {
      // A read-only client's update that adds nothing to the server state is taken as an echo and
      // ignored without an error. If the document is not loaded or its state vector fails, echo
      // stays false and the write is denied.
      bool echo = false;
      if (auto doc = svc.documents->get_loaded(ctx.doc_id)) {
        try {
          auto sv = co_await doc->state_vector();
          echo = !update_has_new_content(update, sv);
        } catch (const std::exception&) {
        }
      }
      if (echo) {
        log::debug(kTarget, "read-only sync echo carried no new content — ignored",
                   {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
        co_return true;
      }
      log::warn(kTarget, "write rejected: insufficient permissions",
                {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"resolved_role", role_field(role)}, {"tag", type}});
      deny_write(ctx, replies);
      co_return false;
    }
  }

  // before_update may replace the update. InvalidInput becomes a nack with status 0; any other
  // error propagates.
  try {
    extension::UpdateContext hook{ctx.doc_id, ctx.user_id, ByteView(update), update.size()};
    auto replaced = co_await svc.extensions->before_update(hook);
    if (replaced) update = std::move(*replaced);
  } catch (const ServerError& e) {
    if (e.kind() != ServerError::Kind::InvalidInput) throw;
    log::warn(kTarget, "update rejected by before_update; nacking client (applied=0) instead of silently dropping",
              {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"error", e}});
    replies.push_back(encode_sync_status(ctx.name, false));
    co_return false;
  }

  // The size limit applies to the update after any replacement.
  if (ctx.size_limit != 0 && update.size() > ctx.size_limit)
    throw ServerError::quota_exceeded(
        fmt::format("single update ({} bytes) exceeds document size limit for {}", update.size(), ctx.doc_id));

  // The shutdown's last flush has begun: what is applied now would not be stored.
  if (!svc.documents->begin_write()) {
    replies.push_back(encode_sync_status(ctx.name, false));
    co_return false;
  }
  // Releases the write only after begin_write succeeded, on every exit including exceptions.
  struct EndWrite {
    DocumentPort& port;
    ~EndWrite() { port.end_write(); }
  } end_write{*svc.documents};
  auto doc = co_await svc.documents->get_or_load(ctx.doc_id);
  // The whole-document limit is checked before anything is applied. An applied update reaches
  // the other sessions in the order of application, also when on_update fails below; a
  // SyncStep2 (an offline client's catch-up) is relayed when it added content.
  bool is_update = type == static_cast<std::uint64_t>(SyncMessageType::Update);
  // The relay frame carries the canonical doc_id, not the client's spelling.
  auto frame = make_frame(encode_update_message(ctx.doc_id, update));
  co_await doc->apply_update(update, ctx.size_limit, std::move(frame), is_update);
  svc.documents->mark_dirty(ctx.doc_id);

  // An on_update failure is held back so the counters still record the already-applied update,
  // then rethrown with no status reply. Status 1 is sent only for Update, not for SyncStep2.
  std::exception_ptr hook_error;
  try {
    extension::UpdateContext hook{ctx.doc_id, ctx.user_id, ByteView(update), update.size()};
    co_await svc.extensions->on_update(hook);
  } catch (...) {
    hook_error = std::current_exception();
  }
  updates_total().increment();
  update_bytes_total().increment(update.size());

  if (hook_error) std::rethrow_exception(hook_error);
  if (is_update) replies.push_back(encode_sync_status(ctx.name, true));
  co_return true;
}

}  // namespace

// One body may hold several sync messages, handled in turn. Reaching the end or failing to read a
// type ends quietly.
asio::awaitable<void> handle_sync_message(const DocContext& ctx, ByteView body, Replies& replies) {
  crdt::lib0::Decoder dec(body);
  auto& svc = *ctx.services;
  for (;;) {
    std::uint64_t type = 0;
    try {
      if (dec.at_end()) co_return;
      type = dec.read_var_uint();
    } catch (const std::exception&) {
      co_return;
    }
    if (type == static_cast<std::uint64_t>(SyncMessageType::SyncStep1)) {
      auto sv = read_payload(dec);
      // The payload is read before the role check, so a malformed payload fails as a crdt error
      // first. Any role suffices to read.
      if (!ctx.role) throw ServerError::forbidden();
      auto doc = co_await svc.documents->get_or_load(ctx.doc_id);
      // The state vector is validated before the diff so a bad vector surfaces as a crdt error.
      try {
        (void)crdt::StateVector::decode(sv);
      } catch (const std::exception& e) {
        throw ServerError::crdt(e.what());
      }
      auto diff = co_await doc->encode_diff(sv);
      auto own = co_await doc->state_vector();
      // The diff goes as SyncStep2, followed by a Sync message carrying the server's own state
      // vector.
      replies.push_back(encode_sync_step2(ctx.name, diff));
      replies.push_back(encode_message(ctx.name, static_cast<std::uint8_t>(MessageKind::Sync), encode_var_buf(own)));
      continue;
    }
    // The two update-carrying tags. Empty payloads are skipped, and a false result stops the rest
    // of the body.
    if (type == 1 || type == 2) {
      auto update = read_payload(dec);
      if (update.empty()) continue;
      bool go_on = false;
      if (ctx.encryption_mode == config::EncryptionMode::e2e)
        go_on = co_await e2e_update(ctx, type, std::move(update), replies);
      else
        go_on = co_await write_update(ctx, type, std::move(update), replies);
      if (!go_on) co_return;
      continue;
    }
    // An unknown tag ends the body, since its length cannot be known.
    log::warn(kTarget, fmt::format("unknown sync tag {}", type));
    co_return;
  }
}

// ---------------------------------------------------------------- dispatch

namespace {

// Observers and sessions without a role may not publish awareness.
bool may_publish_awareness(const std::optional<Role>& role) { return role && *role != Role::Observer; }

// Oversized payloads are dropped with a warning. A throwing on_awareness hook propagates here,
// whereas query_awareness swallows it. Nothing is sent unless the document is loaded.
asio::awaitable<void> awareness(const DocContext& ctx, ByteView body) {
  if (!may_publish_awareness(ctx.role)) co_return;
  if (body.size() > kAwarenessCap) {
    log::warn(kTarget, fmt::format("awareness payload exceeds {}-byte cap; dropping", kAwarenessCap),
              {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"len", body.size()}});
    co_return;
  }
  auto doc = ctx.services->documents->get_loaded(ctx.doc_id);
  if (!doc) co_return;
  extension::AwarenessContext hook{ctx.doc_id, ctx.user_id, body.size()};
  co_await ctx.services->extensions->on_awareness(hook);
  doc->broadcast(make_frame(encode_message(ctx.doc_id, static_cast<std::uint8_t>(MessageKind::Awareness), body)));
}

asio::awaitable<void> query_awareness(const DocContext& ctx) {
  if (!may_publish_awareness(ctx.role)) co_return;
  bool allowed = true;
  try {
    extension::AwarenessContext hook{ctx.doc_id, ctx.user_id, 0};
    co_await ctx.services->extensions->on_awareness(hook);
  } catch (const std::exception&) {
    allowed = false;
  }
  if (!allowed) {
    log::warn(kTarget, "query-awareness dropped: awareness rate limit exceeded",
              {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
    co_return;
  }
  if (auto doc = ctx.services->documents->get_loaded(ctx.doc_id)) {
    const std::uint8_t body[] = {3};
    doc->broadcast(make_frame(encode_message(ctx.doc_id, static_cast<std::uint8_t>(MessageKind::QueryAwareness), body)));
  }
}

// The child id must be valid UTF-8 and a UUID.
asio::awaitable<void> subdoc_register(const DocContext& ctx, ByteView body, Replies& replies) {
  auto& svc = *ctx.services;
  crdt::lib0::Decoder dec(body);
  std::string raw;
  try {
    auto v = dec.read_var_bytes_view();
    raw.assign(reinterpret_cast<const char*>(v.data()), v.size());
  } catch (const std::exception&) {
    throw ServerError::invalid_input("missing child_id in subdoc message");
  }
  if (!utf8::valid(raw)) throw ServerError::invalid_input("invalid subdoc id encoding");
  if (!permission::validate_uuid_string(raw)) throw ServerError::invalid_input("invalid subdoc uuid");
  // Stored, granted and announced to hooks under its canonical id; the reply echoes the
  // client's spelling.
  std::string child = types::canonical_uuid(raw).value_or(raw);

  bool exists = false;
  // A failed existence check counts as a new document, which then requires write permission.
  try {
    exists = co_await svc.documents->exists(child);
  } catch (const std::exception&) {
  }
  if (!exists && !ctx.is_service) {
    auto role = co_await live_role(ctx);
    if (!can_write(role)) {
      log::warn(kTarget, "subdoc creation rejected: insufficient permissions",
                {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"child_id", child}, {"resolved_role", role_field(role)}});
      throw ServerError::forbidden();
    }
  }
  // create_child reports whether the child is new. The creator grant and its hook are attempted
  // only then, and their failures are ignored; an on_subdoc_create failure propagates.
  bool created = co_await svc.documents->create_child(ctx.doc_id, child, ctx.user_id);
  if (created) {
    std::optional<Role> granted;
    try {
      granted = co_await permission::grant_creator_role(svc.permissions->store(), child, ctx.user_id, ctx.creator_role);
    } catch (const std::exception&) {
    }
    if (granted) {
      try {
        extension::PermissionChangeContext change{child, ctx.user_id, ctx.user_id, extension::PermissionAction::Grant,
                                                  granted};
        co_await svc.extensions->on_permission_change(change);
      } catch (const std::exception&) {
      }
    }
    extension::SubdocContext sub{child, ctx.doc_id, ctx.user_id};
    co_await svc.extensions->on_subdoc_create(sub);
    log::info(kTarget, fmt::format("Registered subdoc {} under parent {}", child, ctx.doc_id));
  } else {
    log::debug(kTarget, fmt::format("Re-registered subdoc {} under parent {} (idempotent)", child, ctx.doc_id));
  }
  // The reply echoes the client's spelling of both ids, and it is sent only after
  // before_broadcast_stateless returns.
  nlohmann::ordered_json reply;
  reply["child_id"] = raw;
  reply["parent_id"] = ctx.name;
  reply["type"] = "subdoc_registered";
  auto text = reply.dump();
  extension::StatelessBroadcastContext outgoing{ctx.doc_id, text, std::nullopt};
  co_await svc.extensions->before_broadcast_stateless(outgoing);
  replies.push_back(encode_stateless_message(ctx.name, text));
}

// Checks expiry, then the token id against the revoked set, then the user's invalid-before
// instant. With invalid-before 1000, a token issued at 1000 is rejected and one issued at 1001
// passes. An unknown issue time (0) skips both revocation checks, and a failed invalid-before
// lookup is ignored.
asio::awaitable<void> token_checks(const DocContext& ctx) {
  if (session_token_expired(ctx)) throw ServerError::auth_expired();
  // Admin sessions never expire here but are still checked for revocation.
  if (ctx.role_claim == "service" || !ctx.token) co_return;
  auto issued_at = ctx.token->issued_at();
  if (issued_at == 0) co_return;
  if (auto jti = ctx.token->token_id(); jti && ctx.services->revoked && ctx.services->revoked->contains(*jti))
    throw ServerError::auth_failed("token invalidated");
  std::optional<std::int64_t> before;
  try {
    before = co_await ctx.services->identity->tokens_invalid_before(ctx.user_id);
  } catch (const std::exception&) {
  }
  if (before && issued_at <= *before) throw ServerError::auth_failed("token invalidated");
}

// A token refresh must get through after the token expired; nothing else may.
bool is_auth_refresh(ByteView body) {
  try {
    crdt::lib0::Decoder dec(body);
    auto v = dec.read_var_bytes_view();
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size()).starts_with("auth:refresh");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

asio::awaitable<Replies> dispatch_sync_frame(const DocContext& ctx, ByteView frame) {
  // The name is checked for form only; ctx decides which document is meant. A frame with nothing
  // after the name gets no replies.
  auto named = read_var_string(frame);
  if (!named) throw ServerError::invalid_input("invalid message frame");
  auto rest = named->second;
  Replies replies;
  if (rest.empty()) co_return replies;
  auto kind = rest[0];
  auto body = rest.subspan(1);
  if (kind != static_cast<std::uint8_t>(MessageKind::Stateless) || !is_auth_refresh(body)) co_await token_checks(ctx);
  extension::MessageContext message{ctx.doc_id, ctx.user_id};
  co_await ctx.services->extensions->before_handle_message(message);
  switch (kind) {
    case static_cast<std::uint8_t>(MessageKind::Sync): co_await handle_sync_message(ctx, body, replies); break;
    case static_cast<std::uint8_t>(MessageKind::Awareness): co_await awareness(ctx, body); break;
    case static_cast<std::uint8_t>(MessageKind::QueryAwareness): co_await query_awareness(ctx); break;
    case static_cast<std::uint8_t>(MessageKind::SubdocRegister): co_await subdoc_register(ctx, body, replies); break;
    case static_cast<std::uint8_t>(MessageKind::Stateless): co_await handle_stateless_message(ctx, body); break;
    // Auth and Close frames are accepted and ignored.
    case static_cast<std::uint8_t>(MessageKind::Auth):
    case static_cast<std::uint8_t>(MessageKind::Close): break;
    default: log::warn(kTarget, fmt::format("unknown message type {}", kind)); break;
  }
  co_return replies;
}

// ---------------------------------------------------------------- stateless

namespace {

// Leading ASCII whitespace is skipped, and the JSON is parsed without exceptions. Only a string
// "token" member counts.
asio::awaitable<void> auth_refresh(const DocContext& ctx, std::string_view rest) {
  auto& svc = *ctx.services;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
    rest.remove_prefix(1);
  std::optional<std::string> token;
  auto parsed = nlohmann::json::parse(rest, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("token");
    if (it != parsed.end() && it->is_string()) token = it->get<std::string>();
  }
  if (!token) {
    log::warn(kTarget, "auth:refresh missing token field", {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
    throw ServerError::invalid_input("auth:refresh requires a token");
  }
  identity::Claims claims;
  try {
    claims = co_await identity::check_token_revocation(*svc.identity, *token, *svc.revoked);
    // The new token must belong to the same subject as the session.
    if (claims.sub != ctx.subject) throw ServerError::auth_failed("refresh token sub does not match session identity");
  } catch (const std::exception& e) {
    log::warn(kTarget, "auth:refresh rejected", {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"err", e}});
    throw;
  }
  // The shared cells update every document on this connection.
  ctx.token->set(static_cast<std::int64_t>(claims.exp), static_cast<std::int64_t>(claims.iat), claims.jti);
  log::debug(kTarget, "auth:refresh accepted",
             {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}, {"new_exp", claims.exp}});
}

// The action is the text up to the first space. Only snapshot:compact on an e2e document by an
// owner or service proceeds; a failed role lookup denies. These rejections are only logged, while
// a malformed payload throws InvalidInput.
asio::awaitable<void> snapshot_action(const DocContext& ctx, std::string_view payload) {
  auto& svc = *ctx.services;
  auto space = payload.find(' ');
  auto action = payload.substr(0, space);
  auto argument = space == std::string_view::npos ? std::string_view() : payload.substr(space + 1);
  if (action != "snapshot:compact") {
    log::debug(kTarget, fmt::format("unknown snapshot action: {}", action));
    co_return;
  }
  // Compaction replaces the opaque update log; a plain document has none to replace.
  if (ctx.encryption_mode != config::EncryptionMode::e2e) {
    log::warn(kTarget, "snapshot:compact rejected: document is not end-to-end encrypted",
              {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
    co_return;
  }
  bool allowed = true;
  if (!ctx.is_service) {
    std::optional<Role> role;
    try {
      role = co_await live_role(ctx);
    } catch (const std::exception&) {
    }
    allowed = permission::at_least(role, Role::Owner);
  }
  if (!allowed) {
    log::warn(kTarget, "snapshot:compact rejected: insufficient permissions (live check)",
              {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
    co_return;
  }
  std::optional<std::int64_t> base_seq;
  std::string compacted;
  try {
    auto j = nlohmann::json::parse(argument);
    if (!j.is_object()) throw std::runtime_error("expected a JSON object");
    auto c = j.find("compacted");
    if (c == j.end()) throw std::runtime_error("missing field `compacted`");
    if (!c->is_string()) throw std::runtime_error("invalid type for `compacted`: expected a string");
    compacted = c->get<std::string>();
    // base_seq is optional, and null counts as absent.
    if (auto b = j.find("base_seq"); b != j.end() && !b->is_null()) {
      if (!b->is_number_integer()) throw std::runtime_error("invalid type for `base_seq`: expected i64");
      base_seq = b->get<std::int64_t>();
    }
  } catch (const std::exception& e) {
    throw ServerError::invalid_input(fmt::format("invalid snapshot:compact payload: {}", e.what()));
  }
  auto bytes = base64_standard_decode(compacted);
  if (!bytes) throw ServerError::invalid_input("invalid base64 in compacted: invalid input");
  co_await svc.documents->replace_updates(ctx.doc_id, base_seq, std::move(*bytes));
  // Other sessions learn of the compaction through a "snapshot:compacted" notice naming the
  // document and the user.
  if (auto doc = svc.documents->get_loaded(ctx.doc_id)) {
    nlohmann::ordered_json notice;
    notice["doc_id"] = ctx.doc_id;
    notice["by"] = ctx.user_id;
    doc->broadcast(make_frame(encode_stateless_message(ctx.doc_id, "snapshot:compacted " + notice.dump())));
  }
  log::info(kTarget, "E2E client-side compaction applied", {{"doc_id", ctx.doc_id}, {"user_id", ctx.user_id}});
}

}  // namespace

asio::awaitable<void> handle_stateless_message(const DocContext& ctx, ByteView body) {
  crdt::lib0::Decoder dec(body);
  std::string payload;
  try {
    auto v = dec.read_var_bytes_view();
    // Invalid UTF-8 is replaced rather than rejected.
    payload = utf8::lossy(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } catch (const std::exception& e) {
    throw ServerError::crdt(e.what());
  }
  std::string_view p = payload;
  // 12 is the length of "auth:refresh".
  if (p.starts_with("auth:refresh")) co_return co_await auth_refresh(ctx, p.substr(12));
  if (p.starts_with("snapshot:")) co_return co_await snapshot_action(ctx, p);
  // RPC envelopes, live queries and messaging requests have no service to claim them yet;
  // they take the path of every unclaimed payload.
  std::optional<std::string> role;
  // Unclaimed payloads reach on_stateless with the role's text, or with none when the session has
  // no role.
  if (ctx.role) role = std::string(role_text(*ctx.role));
  extension::StatelessContext hook{ctx.doc_id, ctx.user_id, p, role};
  co_await ctx.services->extensions->on_stateless(hook);
}

}  // namespace tandemquill::sync
