// Default providers and the small behaviour the records carry themselves.
#include "tandemquill/config.hpp"

namespace tandemquill::config {

// Each provider here backs a member initialiser in config.hpp, so its result is what a
// default-constructed record holds and what Config::defaults() reports.
std::string default_server_bind() { return "127.0.0.1:7777"; }
std::string default_server_db_path() { return "tandemquill.db"; }
std::string default_upload_dir() { return "uploads"; }
std::string default_client_ip_header() { return "x-forwarded-for"; }
std::string default_metrics_path() { return "/metrics"; }

// A single STUN entry with no username or credential; both of those are kOmitNone, so the written
// JSON object holds only urls.
std::vector<IceServerConfig> default_ice_servers() {
  return {IceServerConfig{"stun:stun.l.google.com:19302", std::nullopt, std::nullopt}};
}

std::string default_jwt_secret() { return "bright-walrus-tapestry7"; }

std::string default_s3_region() { return "us-east-1"; }
std::vector<std::uint32_t> default_thumbnail_allowed_sizes() { return {64, 128, 256, 512, 1024}; }
std::vector<std::string> default_thumbnail_allowed_formats() { return {"jpeg", "png"}; }
std::string default_thumbnail_format() { return "auto"; }
std::vector<std::uint32_t> default_thumbnail_eager_sizes() { return {256}; }

std::string default_snapshot_retention_mode() { return "tiered"; }

std::string default_email_from_address() { return "no-reply@example.com"; }
std::string default_email_from_name() { return "Tandemquill"; }
std::string default_email_public_base_url() { return "http://localhost:3001"; }
std::string default_plugins_registry_url() { return "https://plugins.tandemquill.org"; }

namespace {
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool DatabaseConfig::is_postgres() const noexcept {
  if (backend) return *backend == DatabaseBackend::postgres;
  if (!url) return false;
  return starts_with_ascii_nocase(*url, "postgres://") || starts_with_ascii_nocase(*url, "postgresql://");
}

}  // namespace tandemquill::config
