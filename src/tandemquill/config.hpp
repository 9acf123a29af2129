// The typed configuration tree: every section record with its defaults, the readers that
// build it from TOML, and its JSON form (write, and read back) used by runtime configuration.
//
// A Config is a plain value. Every key has a default given here as a member initialiser, so a
// default-constructed record is the record's default; Config::defaults() is the whole tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <toml++/impl/forward_declarations.h>

namespace tandemquill::config {

// The one error of this layer: reading TOML or JSON, or writing the JSON form. what() is the
// exact message shown to the operator.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Enumerations. Declaration order is the numeric value; the text form is the name.

enum class AnonymousLevel : std::uint8_t { none, observer };
enum class AuthenticatedLevel : std::uint8_t { none, observer, viewer, editor };
// `default_` is written and read as "default": no role is granted at creation.
enum class CreatorRole : std::uint8_t { owner, editor, viewer, observer, default_ };
enum class WhoCanInvite : std::uint8_t { system_only, admin_or_above, any_authenticated };
// Read from "sqlite", "postgres" or "postgresql"; written "sqlite" or "postgres".
enum class DatabaseBackend : std::uint8_t { sqlite, postgres };
enum class StorageBackendKind : std::uint8_t { local, s3 };
// Stricter modes compare greater.
enum class EncryptionMode : std::uint8_t { none, cse, e2e };
enum class AutoUpdatePolicy : std::uint8_t { off, patch, minor, major };

std::string_view to_text(AnonymousLevel v) noexcept;
std::string_view to_text(AuthenticatedLevel v) noexcept;
std::string_view to_text(CreatorRole v) noexcept;
std::string_view to_text(WhoCanInvite v) noexcept;
std::string_view to_text(DatabaseBackend v) noexcept;
std::string_view to_text(StorageBackendKind v) noexcept;
std::string_view to_text(EncryptionMode v) noexcept;
std::string_view to_text(AutoUpdatePolicy v) noexcept;

// The variant whose name equals `text` exactly (DatabaseBackend also takes "postgresql"), else
// ConfigError "unknown variant `{}`, expected {}" listing the accepted names in order.
template <class E>
E enum_from_json_str(std::string_view text);
// The string-or-map JSON form of an enumeration: a string, or an object with exactly one
// member whose value is null.
template <class E>
E enum_from_json_value(const nlohmann::json& value);

// ---------------------------------------------------------------------------------------------
// Generic TOML value, as kept whole in `extensions`. Tables hold their keys in byte order.

struct TomlDatetime {
  std::string text;  // the TOML text of the date, time or date-time, e.g. "1979-05-27T07:32:00Z"
  bool operator==(const TomlDatetime&) const = default;
};

struct TomlValue {
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;
  std::variant<std::string, std::int64_t, double, bool, TomlDatetime, Array, Table> v;

  bool operator==(const TomlValue&) const = default;
};

using ExtensionsMap = std::unordered_map<std::string, TomlValue>;

// ---------------------------------------------------------------------------------------------
// [server], [server.tls], [[server.ice_servers]], [metrics]

std::string default_server_bind();
std::string default_server_db_path();
std::string default_upload_dir();
std::string default_client_ip_header();
std::string default_metrics_path();

struct TlsConfig {
  bool enabled = false;
  std::string cert_path;  // path
  std::string key_path;   // path
  bool operator==(const TlsConfig&) const = default;
};

struct IceServerConfig {
  std::string urls;  // required; one URL although the key is plural
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServerConfig&) const = default;

  // An object, or an array of exactly three elements.
  static IceServerConfig from_json_value(const nlohmann::json& value);
};

std::vector<IceServerConfig> default_ice_servers();

struct ServerConfig {
  std::string bind = default_server_bind();
  std::string db_path = default_server_db_path();  // path
  std::string upload_dir = default_upload_dir();   // path
  std::uint64_t flush_interval_ms = 100;
  std::uint64_t unload_unused_after_s = 300;
  std::vector<std::string> cors_origins;
  bool cors_allow_any = false;
  std::uint64_t broadcast_capacity = 1024;
  std::uint64_t actor_queue_capacity = 1024;
  std::uint64_t update_batch_limit = 100;
  std::uint64_t keepalive_interval_s = 20;
  std::uint32_t max_ws_connections_per_ip = 64;
  std::vector<std::string> trusted_proxies;
  std::string client_ip_header = default_client_ip_header();
  std::optional<std::string> name;
  std::vector<IceServerConfig> ice_servers = default_ice_servers();
  TlsConfig tls;
  bool strict_config = false;
  bool operator==(const ServerConfig&) const = default;
};

struct MetricsConfig {
  bool enabled = true;
  std::string path = default_metrics_path();
  bool operator==(const MetricsConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [auth] and its four nested tables

std::string default_jwt_secret();

struct LockoutConfig {
  bool enabled = true;
  std::uint32_t threshold = 5;
  std::uint64_t base_lockout_secs = 60;
  std::uint64_t max_lockout_secs = 3600;
  std::uint64_t reset_window_secs = 900;
  bool operator==(const LockoutConfig&) const = default;
};

struct EmailVerificationConfig {
  bool enabled = true;
  std::uint64_t token_ttl_secs = 86400;
  bool require_for_login = false;
  bool operator==(const EmailVerificationConfig&) const = default;
};

struct PasswordResetConfig {
  bool enabled = true;
  std::uint64_t token_ttl_secs = 3600;
  bool revoke_device_sessions_on_reset = true;
  bool notify_on_change = true;
  std::uint64_t max_requests_per_ip_per_min = 5;
  std::uint64_t max_requests_per_identifier_per_hour = 3;
  bool operator==(const PasswordResetConfig&) const = default;
};

struct PairingTokenConfig {
  std::uint32_t minute_limit = 30;  // 0 = this throttle off
  std::uint64_t minute_window_secs = 60;
  std::uint32_t hour_limit = 200;  // 0 = this throttle off
  std::uint64_t hour_window_secs = 3600;
  bool operator==(const PairingTokenConfig&) const = default;
};

struct AuthConfig {
  std::string jwt_secret = default_jwt_secret();
  bool enable_crypto_auth = true;
  bool enable_jwt_auth = true;
  std::int64_t jwt_token_ttl_secs = 604800;
  std::int64_t jwt_token_ttl_crypto_secs = 14400;
  std::int64_t challenge_ttl_secs = 60;
  std::uint64_t challenge_cleanup_interval_secs = 60;
  std::uint64_t auth_timeout_secs = 30;
  std::uint64_t min_password_length = 8;
  bool enable_device_sessions = true;
  std::int64_t device_session_ttl_secs = 2592000;
  std::uint32_t max_device_sessions_per_user = 10;  // 0 = no limit
  std::uint32_t revocation_cache_capacity = 65536;
  bool logout_all_revokes_device_sessions = true;
  LockoutConfig lockout;
  EmailVerificationConfig email_verification;
  PasswordResetConfig password_reset;
  PairingTokenConfig pairing_token;
  bool operator==(const AuthConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [users], [[users.system_users]]

struct SystemUserConfig {
  std::string username;  // required
  std::string password;  // required
  std::optional<std::string> public_key;  // Ed25519, base64url
  bool operator==(const SystemUserConfig&) const = default;
};

struct UserConfig {
  bool registration_allowed = true;
  bool invite_only = false;
  std::string invite_default_role = "viewer";
  WhoCanInvite who_can_invite = WhoCanInvite::system_only;
  std::vector<SystemUserConfig> system_users;
  bool operator==(const UserConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [uploads], [uploads.s3], [uploads.thumbnails]

std::string default_s3_region();
std::vector<std::uint32_t> default_thumbnail_allowed_sizes();
std::vector<std::string> default_thumbnail_allowed_formats();
std::string default_thumbnail_format();
std::vector<std::uint32_t> default_thumbnail_eager_sizes();

struct S3Config {
  std::string bucket;
  std::string region = default_s3_region();
  std::string endpoint_url;
  std::string prefix;
  bool force_path_style = false;
  bool operator==(const S3Config&) const = default;
};

struct ThumbnailConfig {
  bool enabled = true;
  std::vector<std::uint32_t> allowed_sizes = default_thumbnail_allowed_sizes();
  std::vector<std::string> allowed_formats = default_thumbnail_allowed_formats();
  std::string default_format = default_thumbnail_format();
  std::uint8_t default_quality = 80;
  std::uint64_t max_source_pixels = 40000000;  // 0 = no limit
  std::uint64_t max_source_bytes = 0;          // 0 = no limit
  bool eager_on_upload = false;
  std::vector<std::uint32_t> eager_sizes = default_thumbnail_eager_sizes();
  std::uint64_t cache_max_bytes = 536870912;  // 0 = unbounded
  bool operator==(const ThumbnailConfig&) const = default;
};

struct UploadConfig {
  std::uint64_t max_file_size = 10485760;
  std::vector<std::string> allowed_mime_types;  // empty = any type
  std::uint32_t max_uploads_per_doc = 0;        // 0 = unlimited
  std::uint64_t max_upload_bytes_per_doc = 0;   // 0 = unlimited
  std::uint64_t orphan_sweep_interval_secs = 0; // 0 = no sweep loop
  StorageBackendKind backend = StorageBackendKind::local;
  S3Config s3;
  ThumbnailConfig thumbnails;
  std::uint64_t stream_token_ttl_secs = 21600;
  bool operator==(const UploadConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [database]

struct DatabaseConfig {
  std::optional<std::string> url;
  std::optional<DatabaseBackend> backend;  // none = follow from `url`
  std::uint32_t max_connections = 32;
  std::uint32_t busy_timeout_ms = 5000;
  bool operator==(const DatabaseConfig&) const = default;

  // `backend` when set; else whether `url` starts with postgres:// or postgresql://
  // (ASCII case ignored).
  bool is_postgres() const noexcept;
};

// ---------------------------------------------------------------------------------------------
// [access]

struct AccessConfig {
  AnonymousLevel anonymous = AnonymousLevel::none;
  AnonymousLevel anonymous_default = AnonymousLevel::none;
  AuthenticatedLevel authenticated = AuthenticatedLevel::viewer;
  CreatorRole creator = CreatorRole::owner;
  bool allow_user_top_level = false;
  bool operator==(const AccessConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [documents], [snapshots]

std::string default_snapshot_retention_mode();

struct DocumentsConfig {
  bool auto_create = false;
  std::uint32_t max_count = 0;       // 0 = unlimited
  std::uint64_t max_size_bytes = 0;  // 0 = unlimited
  EncryptionMode default_encryption = EncryptionMode::none;
  EncryptionMode minimum_encryption = EncryptionMode::none;
  bool operator==(const DocumentsConfig&) const = default;
};

struct SnapshotsConfig {
  bool enabled = true;
  std::uint64_t snapshot_interval_s = 60;
  std::uint32_t max_snapshots = 100;  // 0 = unlimited
  std::uint64_t max_age_s = 604800;   // 0 = unlimited
  std::uint64_t manual_min_interval_s = 5;
  std::string retention_mode = default_snapshot_retention_mode();  // "flat" or anything = tiered
  bool operator==(const SnapshotsConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [messages], [rpc], [audit], [update]

struct MessagesConfig {
  std::uint64_t max_body_length = 4000;
  std::uint64_t period_rollover_messages = 2000;
  std::uint64_t period_rollover_bytes = 2097152;
  std::uint64_t inbox_history_limit = 100;
  bool fan_out_all_members = false;
  std::uint64_t fan_out_max = 50;
  std::uint32_t clock_skew_tolerance_secs = 300;
  bool require_client_sig = false;
  bool operator==(const MessagesConfig&) const = default;
};

struct RpcConfig {
  bool enabled = true;
  std::uint64_t max_payload_bytes = 262144;
  std::uint64_t max_inflight_per_session = 64;
  std::uint64_t max_inflight_per_runner = 256;
  std::uint64_t max_inflight_total = 8192;
  std::uint64_t default_deadline_ms = 30000;
  std::uint64_t max_deadline_ms = 300000;
  std::uint64_t inactivity_ms = 30000;  // 0 = no inactivity timeout
  std::uint64_t dedupe_cache_per_session = 1024;
  std::string min_caller_role = "viewer";  // a role name, interpreted by the broker
  bool operator==(const RpcConfig&) const = default;
};

struct AuditConfig {
  bool enabled = true;
  std::uint32_t retention_days = 365;  // 0 = forever
  std::uint64_t sweep_interval_secs = 3600;
  std::uint32_t queue_capacity = 1024;
  bool operator==(const AuditConfig&) const = default;
};

struct UpdateConfig {
  bool enabled = false;
  std::string manifest_url;  // empty = no manifest, the loop is not started
  std::uint64_t check_interval_secs = 21600;
  bool auto_apply = false;
  bool operator==(const UpdateConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [email], [plugins]

std::string default_email_from_address();
std::string default_email_from_name();
std::string default_email_public_base_url();
std::string default_plugins_registry_url();

struct EmailConfig {
  bool enabled = false;
  std::string smtp_url;  // may carry credentials
  std::string from_address = default_email_from_address();
  std::string from_name = default_email_from_name();
  std::string reply_to;  // empty = no Reply-To: header
  bool dry_run = false;
  std::uint64_t timeout_secs = 30;
  std::string public_base_url = default_email_public_base_url();
  bool operator==(const EmailConfig&) const = default;
};

struct PluginsConfig {
  std::string registry_url = default_plugins_registry_url();
  std::vector<std::string> allowlist;
  bool allow_user_install = true;
  bool allow_unsafe_install = false;
  AutoUpdatePolicy auto_update = AutoUpdatePolicy::patch;
  bool require_review_on_cap_growth = true;
  bool operator==(const PluginsConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [seed], [[seed.spaces]]

struct SeedSpace {
  std::string id;     // required; a UUID text, checked by the seeder
  std::string label;  // required
  std::optional<std::string> public_access;
  std::optional<std::string> icon;
  bool operator==(const SeedSpace&) const = default;
};

struct SeedConfig {
  bool enabled = false;
  std::vector<SeedSpace> spaces;
  bool operator==(const SeedConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [retention]: scheduler settings and thirteen policies (the table key is the policy's name)

struct RevokedTokensPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  std::uint64_t min_age_past_expiry_s = 0;
  bool operator==(const RevokedTokensPolicy&) const = default;
};

struct AuditLogPolicy {
  bool enabled = true;
  std::uint64_t interval_s_override = 0;  // 0 = audit.sweep_interval_secs
  bool dry_run = false;
  std::vector<std::string> exempt_event_types;
  std::vector<std::string> exempt_actor_user_ids;
  bool operator==(const AuditLogPolicy&) const = default;
};

struct DeviceSessionsPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  bool delete_revoked = true;
  bool delete_expired = true;
  std::uint32_t keep_last_per_user = 0;
  bool operator==(const DeviceSessionsPolicy&) const = default;
};

struct EmailVerificationTokensPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  std::uint64_t grace_s = 86400;
  bool delete_used = true;
  bool delete_expired = true;
  bool operator==(const EmailVerificationTokensPolicy&) const = default;
};

struct PasswordResetTokensPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 1800;
  bool dry_run = false;
  std::uint64_t grace_s = 86400;
  bool delete_used = true;
  bool delete_expired = true;
  bool operator==(const PasswordResetTokensPolicy&) const = default;
};

struct ExpiredInvitesPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 86400;
  bool dry_run = false;
  bool delete_expired = true;
  bool delete_consumed = true;
  bool delete_revoked = true;
  bool include_device_invites = true;
  bool operator==(const ExpiredInvitesPolicy&) const = default;
};

struct DocUpdatesPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  std::int64_t reserve_recent_s = 60;
  std::uint32_t keep_recent_n_per_doc = 16;
  std::uint32_t batch_size = 1000;
  bool operator==(const DocUpdatesPolicy&) const = default;
};

struct DocumentsLifecyclePolicy {
  bool enabled = false;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  std::int64_t grace_s = 7776000;
  std::uint32_t batch_size = 50;
  bool operator==(const DocumentsLifecyclePolicy&) const = default;
};

struct OrphanUploadsPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 14400;
  bool dry_run = false;
  bool repair_first = true;
  bool operator==(const OrphanUploadsPolicy&) const = default;
};

struct OrphanSnapshotBlobsPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 14400;
  bool dry_run = false;
  bool operator==(const OrphanSnapshotBlobsPolicy&) const = default;
};

struct ChatRetentionPolicy {
  bool enabled = false;
  std::uint64_t interval_s = 86400;
  bool dry_run = false;
  std::int64_t max_age_s = 31536000;
  std::uint32_t keep_recent_per_channel = 5;
  std::uint32_t batch_size = 50;
  bool operator==(const ChatRetentionPolicy&) const = default;
};

struct InboxRetentionPolicy {
  bool enabled = true;
  std::uint64_t interval_s = 86400;
  bool dry_run = false;
  std::uint32_t max_entries = 1000;  // 0 = no count limit
  std::int64_t max_age_s = 0;        // 0 or below = no age limit
  std::uint32_t batch_size = 200;
  bool operator==(const InboxRetentionPolicy&) const = default;
};

struct ThumbnailsCachePolicy {
  bool enabled = true;
  std::uint64_t interval_s = 3600;
  bool dry_run = false;
  bool operator==(const ThumbnailsCachePolicy&) const = default;
};

struct RetentionConfig {
  bool enabled = true;
  std::uint64_t startup_grace_s = 60;
  bool emit_audit = true;
  std::uint32_t circuit_break_after_errors = 5;  // 0 = never paused
  float throttle_skip_factor = 0.5F;            // 0 or less = never skipped
  RevokedTokensPolicy revoked_tokens;
  AuditLogPolicy audit_log;
  DeviceSessionsPolicy device_sessions;
  EmailVerificationTokensPolicy email_verification_tokens;
  PasswordResetTokensPolicy password_reset_tokens;
  ExpiredInvitesPolicy expired_invites;
  DocUpdatesPolicy doc_updates;
  DocumentsLifecyclePolicy documents_lifecycle;
  OrphanUploadsPolicy orphan_uploads;
  OrphanSnapshotBlobsPolicy orphan_snapshot_blobs;
  ChatRetentionPolicy chat;
  InboxRetentionPolicy inbox;
  ThumbnailsCachePolicy thumbnails_cache;
  bool operator==(const RetentionConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The root: eighteen sections in this fixed order (the order of the array form).

struct Config {
  ServerConfig server;
  AuthConfig auth;
  UserConfig users;
  UploadConfig uploads;
  DatabaseConfig database;
  AccessConfig access;
  DocumentsConfig documents;
  MessagesConfig messages;
  RpcConfig rpc;
  SnapshotsConfig snapshots;
  AuditConfig audit;
  RetentionConfig retention;
  MetricsConfig metrics;
  EmailConfig email;
  SeedConfig seed;
  PluginsConfig plugins;
  UpdateConfig update;
  ExtensionsMap extensions;
  bool operator==(const Config&) const = default;

  // The complete default tree; cannot fail.
  static Config defaults() { return Config{}; }

  // The JSON form: an object of 18 members, each object's members sorted by key. Fails only
  // on a path key that is not valid UTF-8 ("path contains invalid UTF-8 characters").
  nlohmann::json to_json_value() const;
  // Reads the JSON form back: an object by section name, or an array by position.
  static Config from_json_value(const nlohmann::json& value);
};

// ---------------------------------------------------------------------------------------------
// TOML reading. Errors are ConfigError with the text the operator sees, of the form
// "TOML parse error at line {}, column {}, key `{path}`: {condition}".

// Parses TOML text into the generic tree. Syntax errors, repeated keys and non-finite floats
// (nan, inf: refused anywhere in the file) fail.
toml::table parse_toml_text(std::string_view text);
// Reads the typed tree from a parsed document by the record rules.
Config read_config_toml(const toml::table& root);
// Both steps.
Config parse_config_toml(std::string_view text);

// ---------------------------------------------------------------------------------------------
// JSON list readers: an array value whose elements are read as records (object or array form).
// The first failing element fails the whole list.

std::vector<IceServerConfig> deserialize_ice_servers_json(const nlohmann::json& value);
std::vector<SystemUserConfig> deserialize_system_users_json(const nlohmann::json& value);
std::vector<SeedSpace> deserialize_seed_spaces_json(const nlohmann::json& value);

// The same lists from JSON text (QUIL_USERS_SYSTEM_USERS, QUIL_SEED_SPACES): keys are read in
// text order, a key given twice in one record is refused, and every message ends with
// " at line {} column {}".
std::vector<SystemUserConfig> parse_system_users_json(std::string_view text);
std::vector<SeedSpace> parse_seed_spaces_json(std::string_view text);

}  // namespace tandemquill::config
