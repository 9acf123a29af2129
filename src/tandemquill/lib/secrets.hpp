// State that outlives one run, kept beside the database: the token signing secret and the
// server id. Plus the process-wide hook that logs every crash before the previous one runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandemquill::config {
struct Config;
}

namespace tandemquill::lib {

inline constexpr std::string_view kSecretFileName = ".quil-jwt-secret";
inline constexpr std::string_view kServerIdFileName = ".quil-server-id";

// The directory of `db_path`; "." when it has none (a bare name, ":memory:").
std::filesystem::path state_dir(std::string_view db_path);

// Replaces `path` with `text` through a temporary file, fsync and rename, mode 0600.
// Throws std::system_error.
void write_private_file(const std::filesystem::path& path, std::string_view text);

// The persisted secret (trimmed, at least 32 bytes), or a new 64-character base64url one
// written beside the database. Never fails: a write failure is logged and the new secret
// lives for this run only.
std::string load_or_create_jwt_secret(std::string_view db_path);

// The persisted id as stored (any UUID form), or a new v7 id written beside the database.
std::string load_or_create_server_id(std::string_view db_path);

// The configured placeholder or a blank secret becomes the persisted one (kept as is in test
// mode); a secret under 32 bytes is refused outside test mode. Updates cfg.auth.jwt_secret.
void resolve_jwt_secret(config::Config& cfg);

// Once per process: a crash (uncaught exception, fatal signal) is logged at ERROR
// "panic in server task/thread" before the previously installed handler runs.
void install_panic_hook();

}  // namespace tandemquill::lib
