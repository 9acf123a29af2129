// The field lists of every record: key name, member and flags, in declaration order. The TOML
// reader, the JSON writer and the JSON readers all walk these lists, so a key is declared once.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "tandemquill/config.hpp"

namespace tandemquill::config::detail {

// Unscoped so the values combine with | into the plain unsigned Field::flags and are tested by
// masking; each is its own bit, so kPath | kRequired is 3.
enum FieldFlags : unsigned {
  kPlain = 0,
  kPath = 1,      // a file-system path: "path string" in messages, UTF-8 checked when written
  kRequired = 2,  // no default in the object form
  kOmitNone = 4,  // an absent optional is left out of the JSON object instead of null
};

// One entry of a record's field list: the key as written in TOML and JSON, the member it maps to,
// and its flag bits. Record and Type let generic code learn from the entry alone which struct it
// belongs to and which value reader or writer the member needs.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  // Points at the string literals of the lists below, so it stays valid for the whole program.
  std::string_view name;
  // Applied to a record object as rec.*member to reach the member for reading or writing without
  // naming it.
  T R::*member;
  // A combination of FieldFlags bits; kPlain (zero) for most entries.
  unsigned flags;
};

// Deduces R and T from the member pointer, so &R::enabled in TlsConfig's list yields
// Field<TlsConfig, bool>; flags default to kPlain.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, unsigned flags = kPlain) {
  return {name, member, flags};
}

// Record<R>::name is the record's type name; min_array the elements its array form needs.
template <class R>
struct Record;

// Holds for each type that TQ_RECORD gives a Record specialisation below and for no other, which
// lets generic code tell a nested record such as TlsConfig inside ServerConfig from a leaf value
// such as a string, a number or an enumeration.
template <class T>
concept IsRecord = requires { Record<T>::name; };

// Counted from the tuple type that fields() returns, so it is known at compile time; e.g. 3 for
// TlsConfig and 18 for Config.
template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(Record<R>::fields())>;
}

// The alias R lets each list write &R::member, #Type turns the type token into the name text, and
// fields() returns a tuple because every Field has its own type. Entries sit in the tuple in the
// order written, which is the order every walker below visits and the position of each element in
// the array form; min_elems is how many leading elements an array form must supply.
#define TQ_RECORD(Type, min_elems, ...)                          \
  template <>                                                    \
  struct Record<Type> {                                          \
    using R = Type;                                              \
    static constexpr std::string_view name = #Type;              \
    static constexpr std::size_t min_array = min_elems;          \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  }

// Both paths carry kPath, so messages call them path strings and the writer checks them for UTF-8;
// min_array is 0 because no key is required.
TQ_RECORD(TlsConfig, 0, field("enabled", &R::enabled), field("cert_path", &R::cert_path, kPath),
          field("key_path", &R::key_path, kPath));

// urls is the only required key and min_array is 3, matching the array form of exactly three
// elements; an absent username or credential is dropped from the written object rather than
// written as null.
TQ_RECORD(IceServerConfig, 3, field("urls", &R::urls, kRequired), field("username", &R::username, kOmitNone),
          field("credential", &R::credential, kOmitNone));

// Eighteen keys in member order; db_path and upload_dir are paths, name is the only optional and
// is written as null when absent, and ice_servers (a list of records) and tls are nested records.
TQ_RECORD(ServerConfig, 0, field("bind", &R::bind), field("db_path", &R::db_path, kPath),
          field("upload_dir", &R::upload_dir, kPath), field("flush_interval_ms", &R::flush_interval_ms),
          field("unload_unused_after_s", &R::unload_unused_after_s), field("cors_origins", &R::cors_origins),
          field("cors_allow_any", &R::cors_allow_any), field("broadcast_capacity", &R::broadcast_capacity),
          field("actor_queue_capacity", &R::actor_queue_capacity),
          field("update_batch_limit", &R::update_batch_limit),
          field("keepalive_interval_s", &R::keepalive_interval_s),
          field("max_ws_connections_per_ip", &R::max_ws_connections_per_ip),
          field("trusted_proxies", &R::trusted_proxies), field("client_ip_header", &R::client_ip_header),
          field("name", &R::name), field("ice_servers", &R::ice_servers), field("tls", &R::tls),
          field("strict_config", &R::strict_config));

// path here is a plain string, not kPath, so it gets no UTF-8 check when written.
TQ_RECORD(MetricsConfig, 0, field("enabled", &R::enabled), field("path", &R::path));

// threshold is std::uint32_t and so is named u32 in messages, while the three durations are u64.
TQ_RECORD(LockoutConfig, 0, field("enabled", &R::enabled), field("threshold", &R::threshold),
          field("base_lockout_secs", &R::base_lockout_secs), field("max_lockout_secs", &R::max_lockout_secs),
          field("reset_window_secs", &R::reset_window_secs));

TQ_RECORD(EmailVerificationConfig, 0, field("enabled", &R::enabled), field("token_ttl_secs", &R::token_ttl_secs),
          field("require_for_login", &R::require_for_login));

TQ_RECORD(PasswordResetConfig, 0, field("enabled", &R::enabled), field("token_ttl_secs", &R::token_ttl_secs),
          field("revoke_device_sessions_on_reset", &R::revoke_device_sessions_on_reset),
          field("notify_on_change", &R::notify_on_change),
          field("max_requests_per_ip_per_min", &R::max_requests_per_ip_per_min),
          field("max_requests_per_identifier_per_hour", &R::max_requests_per_identifier_per_hour));

// A limit of 0 turns its throttle off, so 0 is a valid value and not a missing one.
TQ_RECORD(PairingTokenConfig, 0, field("minute_limit", &R::minute_limit),
          field("minute_window_secs", &R::minute_window_secs), field("hour_limit", &R::hour_limit),
          field("hour_window_secs", &R::hour_window_secs));

// jwt_token_ttl_secs, jwt_token_ttl_crypto_secs, challenge_ttl_secs and device_session_ttl_secs
// are std::int64_t and so named i64 in messages, the other integers unsigned; the four nested
// tables come last as record members.
TQ_RECORD(AuthConfig, 0, field("jwt_secret", &R::jwt_secret), field("enable_crypto_auth", &R::enable_crypto_auth),
          field("enable_jwt_auth", &R::enable_jwt_auth), field("jwt_token_ttl_secs", &R::jwt_token_ttl_secs),
          field("jwt_token_ttl_crypto_secs", &R::jwt_token_ttl_crypto_secs),
          field("challenge_ttl_secs", &R::challenge_ttl_secs),
          field("challenge_cleanup_interval_secs", &R::challenge_cleanup_interval_secs),
          field("auth_timeout_secs", &R::auth_timeout_secs), field("min_password_length", &R::min_password_length),
          field("enable_device_sessions", &R::enable_device_sessions),
          field("device_session_ttl_secs", &R::device_session_ttl_secs),
          field("max_device_sessions_per_user", &R::max_device_sessions_per_user),
          field("revocation_cache_capacity", &R::revocation_cache_capacity),
          field("logout_all_revokes_device_sessions", &R::logout_all_revokes_device_sessions),
          field("lockout", &R::lockout), field("email_verification", &R::email_verification),
          field("password_reset", &R::password_reset), field("pairing_token", &R::pairing_token));

// min_array 2: an array form must carry username and password and may stop before public_key.
// public_key lacks kOmitNone, so unlike IceServerConfig an absent key is written as null.
TQ_RECORD(SystemUserConfig, 2, field("username", &R::username, kRequired),
          field("password", &R::password, kRequired), field("public_key", &R::public_key));

// who_can_invite is an enumeration read by name, while invite_default_role stays a free string.
TQ_RECORD(UserConfig, 0, field("registration_allowed", &R::registration_allowed),
          field("invite_only", &R::invite_only), field("invite_default_role", &R::invite_default_role),
          field("who_can_invite", &R::who_can_invite), field("system_users", &R::system_users));

TQ_RECORD(S3Config, 0, field("bucket", &R::bucket), field("region", &R::region),
          field("endpoint_url", &R::endpoint_url), field("prefix", &R::prefix),
          field("force_path_style", &R::force_path_style));

// default_quality is std::uint8_t, named u8 in messages, so a value above 255 is out of its range.
TQ_RECORD(ThumbnailConfig, 0, field("enabled", &R::enabled), field("allowed_sizes", &R::allowed_sizes),
          field("allowed_formats", &R::allowed_formats), field("default_format", &R::default_format),
          field("default_quality", &R::default_quality), field("max_source_pixels", &R::max_source_pixels),
          field("max_source_bytes", &R::max_source_bytes), field("eager_on_upload", &R::eager_on_upload),
          field("eager_sizes", &R::eager_sizes), field("cache_max_bytes", &R::cache_max_bytes));

// backend is read by its name, "local" or "s3", and s3 and thumbnails are nested records read
// whatever the backend.
TQ_RECORD(UploadConfig, 0, field("max_file_size", &R::max_file_size),
          field("allowed_mime_types", &R::allowed_mime_types),
          field("max_uploads_per_doc", &R::max_uploads_per_doc),
          field("max_upload_bytes_per_doc", &R::max_upload_bytes_per_doc),
          field("orphan_sweep_interval_secs", &R::orphan_sweep_interval_secs), field("backend", &R::backend),
          field("s3", &R::s3), field("thumbnails", &R::thumbnails),
          field("stream_token_ttl_secs", &R::stream_token_ttl_secs));

// url and backend are both optionals without kOmitNone, so a default record writes both as null;
// DatabaseConfig::is_postgres chooses between them.
TQ_RECORD(DatabaseConfig, 0, field("url", &R::url), field("backend", &R::backend),
          field("max_connections", &R::max_connections), field("busy_timeout_ms", &R::busy_timeout_ms));

// Every member but allow_user_top_level is an enumeration, read from its text name.
TQ_RECORD(AccessConfig, 0, field("anonymous", &R::anonymous), field("anonymous_default", &R::anonymous_default),
          field("authenticated", &R::authenticated), field("creator", &R::creator),
          field("allow_user_top_level", &R::allow_user_top_level));

// default_encryption and minimum_encryption are EncryptionMode names; stricter modes compare
// greater.
TQ_RECORD(DocumentsConfig, 0, field("auto_create", &R::auto_create), field("max_count", &R::max_count),
          field("max_size_bytes", &R::max_size_bytes), field("default_encryption", &R::default_encryption),
          field("minimum_encryption", &R::minimum_encryption));

TQ_RECORD(SnapshotsConfig, 0, field("enabled", &R::enabled), field("snapshot_interval_s", &R::snapshot_interval_s),
          field("max_snapshots", &R::max_snapshots), field("max_age_s", &R::max_age_s),
          field("manual_min_interval_s", &R::manual_min_interval_s), field("retention_mode", &R::retention_mode));

// clock_skew_tolerance_secs is the only u32 in this record; the other integers are u64.
TQ_RECORD(MessagesConfig, 0, field("max_body_length", &R::max_body_length),
          field("period_rollover_messages", &R::period_rollover_messages),
          field("period_rollover_bytes", &R::period_rollover_bytes),
          field("inbox_history_limit", &R::inbox_history_limit),
          field("fan_out_all_members", &R::fan_out_all_members), field("fan_out_max", &R::fan_out_max),
          field("clock_skew_tolerance_secs", &R::clock_skew_tolerance_secs),
          field("require_client_sig", &R::require_client_sig));

// min_caller_role is kept as text here and not checked against any role list.
TQ_RECORD(RpcConfig, 0, field("enabled", &R::enabled), field("max_payload_bytes", &R::max_payload_bytes),
          field("max_inflight_per_session", &R::max_inflight_per_session),
          field("max_inflight_per_runner", &R::max_inflight_per_runner),
          field("max_inflight_total", &R::max_inflight_total),
          field("default_deadline_ms", &R::default_deadline_ms), field("max_deadline_ms", &R::max_deadline_ms),
          field("inactivity_ms", &R::inactivity_ms),
          field("dedupe_cache_per_session", &R::dedupe_cache_per_session),
          field("min_caller_role", &R::min_caller_role));

TQ_RECORD(AuditConfig, 0, field("enabled", &R::enabled), field("retention_days", &R::retention_days),
          field("sweep_interval_secs", &R::sweep_interval_secs), field("queue_capacity", &R::queue_capacity));

TQ_RECORD(UpdateConfig, 0, field("enabled", &R::enabled), field("manifest_url", &R::manifest_url),
          field("check_interval_secs", &R::check_interval_secs), field("auto_apply", &R::auto_apply));

TQ_RECORD(EmailConfig, 0, field("enabled", &R::enabled), field("smtp_url", &R::smtp_url),
          field("from_address", &R::from_address), field("from_name", &R::from_name),
          field("reply_to", &R::reply_to), field("dry_run", &R::dry_run), field("timeout_secs", &R::timeout_secs),
          field("public_base_url", &R::public_base_url));

// auto_update is an AutoUpdatePolicy name: "off", "patch", "minor" or "major".
TQ_RECORD(PluginsConfig, 0, field("registry_url", &R::registry_url), field("allowlist", &R::allowlist),
          field("allow_user_install", &R::allow_user_install),
          field("allow_unsafe_install", &R::allow_unsafe_install), field("auto_update", &R::auto_update),
          field("require_review_on_cap_growth", &R::require_review_on_cap_growth));

// Same shape as SystemUserConfig: id and label are required and must be the array form's first two
// elements.
TQ_RECORD(SeedSpace, 2, field("id", &R::id, kRequired), field("label", &R::label, kRequired),
          field("public_access", &R::public_access), field("icon", &R::icon));

// spaces is a list of SeedSpace records, each object or array form.
TQ_RECORD(SeedConfig, 0, field("enabled", &R::enabled), field("spaces", &R::spaces));

TQ_RECORD(RevokedTokensPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("min_age_past_expiry_s", &R::min_age_past_expiry_s));

// interval_s_override takes the place of interval_s that the other policies carry.
TQ_RECORD(AuditLogPolicy, 0, field("enabled", &R::enabled), field("interval_s_override", &R::interval_s_override),
          field("dry_run", &R::dry_run), field("exempt_event_types", &R::exempt_event_types),
          field("exempt_actor_user_ids", &R::exempt_actor_user_ids));

TQ_RECORD(DeviceSessionsPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("delete_revoked", &R::delete_revoked),
          field("delete_expired", &R::delete_expired), field("keep_last_per_user", &R::keep_last_per_user));

TQ_RECORD(EmailVerificationTokensPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("grace_s", &R::grace_s), field("delete_used", &R::delete_used),
          field("delete_expired", &R::delete_expired));

TQ_RECORD(PasswordResetTokensPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("grace_s", &R::grace_s), field("delete_used", &R::delete_used),
          field("delete_expired", &R::delete_expired));

TQ_RECORD(ExpiredInvitesPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("delete_expired", &R::delete_expired),
          field("delete_consumed", &R::delete_consumed), field("delete_revoked", &R::delete_revoked),
          field("include_device_invites", &R::include_device_invites));

// reserve_recent_s is std::int64_t and so named i64 in messages.
TQ_RECORD(DocUpdatesPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("reserve_recent_s", &R::reserve_recent_s),
          field("keep_recent_n_per_doc", &R::keep_recent_n_per_doc), field("batch_size", &R::batch_size));

TQ_RECORD(DocumentsLifecyclePolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("grace_s", &R::grace_s), field("batch_size", &R::batch_size));

TQ_RECORD(OrphanUploadsPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("repair_first", &R::repair_first));

TQ_RECORD(OrphanSnapshotBlobsPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run));

TQ_RECORD(ChatRetentionPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("max_age_s", &R::max_age_s),
          field("keep_recent_per_channel", &R::keep_recent_per_channel), field("batch_size", &R::batch_size));

TQ_RECORD(InboxRetentionPolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run), field("max_entries", &R::max_entries), field("max_age_s", &R::max_age_s),
          field("batch_size", &R::batch_size));

TQ_RECORD(ThumbnailsCachePolicy, 0, field("enabled", &R::enabled), field("interval_s", &R::interval_s),
          field("dry_run", &R::dry_run));

// throttle_skip_factor is the only float in all these lists. The thirteen policies follow the
// scheduler keys and are keyed by the names given here, so ChatRetentionPolicy is read from chat
// and InboxRetentionPolicy from inbox.
TQ_RECORD(RetentionConfig, 0, field("enabled", &R::enabled), field("startup_grace_s", &R::startup_grace_s),
          field("emit_audit", &R::emit_audit), field("circuit_break_after_errors", &R::circuit_break_after_errors),
          field("throttle_skip_factor", &R::throttle_skip_factor), field("revoked_tokens", &R::revoked_tokens),
          field("audit_log", &R::audit_log), field("device_sessions", &R::device_sessions),
          field("email_verification_tokens", &R::email_verification_tokens),
          field("password_reset_tokens", &R::password_reset_tokens),
          field("expired_invites", &R::expired_invites), field("doc_updates", &R::doc_updates),
          field("documents_lifecycle", &R::documents_lifecycle), field("orphan_uploads", &R::orphan_uploads),
          field("orphan_snapshot_blobs", &R::orphan_snapshot_blobs), field("chat", &R::chat),
          field("inbox", &R::inbox), field("thumbnails_cache", &R::thumbnails_cache));

// The order here is the section order of the array form; extensions is an ExtensionsMap of generic
// TOML values with no Record, so IsRecord is false for it.
TQ_RECORD(Config, 0, field("server", &R::server), field("auth", &R::auth), field("users", &R::users),
          field("uploads", &R::uploads), field("database", &R::database), field("access", &R::access),
          field("documents", &R::documents), field("messages", &R::messages), field("rpc", &R::rpc),
          field("snapshots", &R::snapshots), field("audit", &R::audit), field("retention", &R::retention),
          field("metrics", &R::metrics), field("email", &R::email), field("seed", &R::seed),
          field("plugins", &R::plugins), field("update", &R::update), field("extensions", &R::extensions));

#undef TQ_RECORD

// E.g. "struct TlsConfig", the wording messages use for an expected record.
template <class R>
std::string record_text() {
  return "struct " + std::string(Record<R>::name);
}
// Uses the full field count, not min_array, so both SystemUserConfig and IceServerConfig give
// "struct ... with 3 elements".
template <class R>
std::string record_length_text() {
  return record_text<R>() + " with " + std::to_string(field_count<R>()) + " elements";
}

// Calls f(field) for the i-th field; returns false when i is out of range.
template <class R, class F>
bool with_field_at(std::size_t i, F&& f) {
  bool hit = false;
  std::size_t k = 0;
  // The comma fold walks the fields left to right with k counting each one, so the test is true
  // for at most one field; e.g. i = 1 on TlsConfig calls f with cert_path.
  std::apply([&](const auto&... fs) { ((k++ == i ? (f(fs), hit = true) : false), ...); }, Record<R>::fields());
  return hit;
}

// Calls f(index, field) for the field named `key`; returns false when none is.
template <class R, class F>
bool with_field_named(std::string_view key, F&& f) {
  bool hit = false;
  std::size_t k = 0;
  // !hit stops after the first name match, and ++k runs after each test, so f receives the
  // zero-based position: "key_path" in TlsConfig gives 2.
  std::apply(
      [&](const auto&... fs) {
        ((!hit && fs.name == key ? (f(k, fs), hit = true) : false, ++k), ...);
      },
      Record<R>::fields());
  // False leaves the caller to decide what an unknown key means.
  return hit;
}

template <class R, class F>
void for_each_field(F&& f) {
  // The comma fold visits every field in list order, left to right.
  std::apply([&](const auto&... fs) { (f(fs), ...); }, Record<R>::fields());
}

// Kind names of the integer types in messages.
template <class T>
constexpr std::string_view integer_kind() {
  // Any type other than the three unsigned ones reports "i64"; in these lists that type is
  // std::int64_t.
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else return "i64";
}

}  // namespace tandemquill::config::detail
