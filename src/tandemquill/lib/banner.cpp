/*
 * Builds the start-up summary of the configuration and the first-time invite box as plain strings,
 * and writes the summary to standard output. banner_text drives a Writer that collects every line
 * in one buffer. Each styled fragment is wrapped in a start sequence and the reset sequence taken
 * from the chosen Styles; with kPlain all of these are empty, so the result carries no escape
 * codes. print_banner chooses colour through stdout_colour and writes the whole text with one
 * fwrite and a flush. mask_database_url hides the user information of a URL before it reaches the
 * banner.
 */
#include "tandemquill/lib/banner.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tandemquill/config.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/types.hpp"
#include "tandemquill/version.hpp"

namespace tandemquill::lib {

namespace {

// Terminal escape sequences for each style. A default-constructed Styles has every view empty, and
// that is how kPlain turns all styling into plain text.
struct Styles {
  std::string_view reset, bold, dim, cyan, magenta, green, yellow, red;
};

constexpr Styles kColour{"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[36m", "\x1b[35m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr Styles kPlain{};

// Collects banner lines in out_ and wraps text in styles. s_ is a reference, so the Styles passed
// in must outlive the Writer; banner_text passes one of the namespace-level constants.
class Writer {
 public:
  explicit Writer(const Styles& s) : s_(s) {}
  // Style, then text, then reset. With kPlain both style parts are empty and only the text
  // remains.
  std::string styled(std::string_view style, std::string_view text) const {
    return fmt::format("{}{}{}", style, text, s_.reset);
  }
  // Two styles stacked before a single reset, such as bold plus a colour.
  std::string styled2(std::string_view a, std::string_view b, std::string_view text) const {
    return fmt::format("{}{}{}{}", a, b, text, s_.reset);
  }
  // Each call ends its text with a newline. A call with no argument adds an empty line, which is
  // used to separate sections.
  void line(std::string_view text = {}) { out_ += fmt::format("{}\n", text); }
  void section(std::string_view title) { line(fmt::format("  {}", styled2(s_.bold, s_.cyan, fmt::format("▸ {}", title)))); }
  // The label is padded to 20 columns before styling, so escape codes do not count toward the
  // padding and values line up in both modes. A label of 20 or more characters is not cut and
  // pushes its value to the right.
  void row(std::string_view label, std::string_view value) {
    line(fmt::format("    {}{}", styled(s_.dim, fmt::format("{:<20}", label)), value));
  }
  // Repeats a box-drawing character 54 times. Each copy is a multi-byte UTF-8 sequence, so the
  // string's byte size is larger than its width on screen.
  std::string rule() const {
    std::string r;
    for (int i = 0; i < 54; ++i) r += "─";
    return styled(s_.dim, r);
  }
  const Styles& s() const { return s_; }
  // Moves the buffer out and leaves out_ empty. banner_text calls it once, at the very end.
  std::string take() { return std::move(out_); }

 private:
  const Styles& s_;
  std::string out_;
};

// Puts sep only between items: {"a","b"} joined with ", " gives "a, b", and an empty vector gives
// an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& x : v) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

}  // namespace

bool stdout_colour() { return std::getenv("NO_COLOR") == nullptr && ::isatty(STDOUT_FILENO) == 1; }

std::string mask_database_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto rest = url.substr(scheme + 3);
  auto authority = rest.substr(0, rest.find('/'));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, scheme + 3), rest.substr(at));
}

std::string banner_text(const config::Config& cfg, const std::vector<std::string>& extension_names, bool colour) {
  Writer w(colour ? kColour : kPlain);
  const auto& s = w.s();
  // A flag becomes a green "enabled" or a dim "disabled".
  auto on_off = [&](bool v) { return v ? w.styled(s.green, "enabled") : w.styled(s.dim, "disabled"); };
  // Zero means no limit. `text` is shown only for non-zero values, so a document limit of 0 reads
  // "unlimited".
  auto bold_or_unlimited = [&](std::uint64_t v, std::string text) {
    return v == 0 ? w.styled(s.dim, "unlimited") : w.styled(s.bold, text);
  };

  w.line();
  w.line(fmt::format("  {}  {}", w.styled2(s.bold, s.magenta, "Tandemquill"), w.styled(s.dim, fmt::format("v{}", kVersion))));
  w.line(fmt::format("  {}", w.rule()));
  w.line();

  w.section("Network");
  w.row("bind", w.styled(s.bold, cfg.server.bind));
  // The name row appears only when a server name is configured.
  if (cfg.server.name) w.row("name", w.styled(s.bold, *cfg.server.name));
  w.row("root doc", w.styled(s.bold, types::kRootDocId));
  // An empty origin list is reported as permissive. A non-empty list is printed unstyled.
  w.row("cors", cfg.server.cors_origins.empty() ? w.styled(s.dim, "permissive (all origins)")
                                                : join(cfg.server.cors_origins, ", "));
  w.row("keepalive", fmt::format("{}s", cfg.server.keepalive_interval_s));
  w.row("broadcast capacity", fmt::to_string(cfg.server.broadcast_capacity));
  w.row("actor queue", fmt::to_string(cfg.server.actor_queue_capacity));
  w.row("update batch limit", fmt::to_string(cfg.server.update_batch_limit));
  w.line();

  w.section("Storage");
  w.row("database", cfg.server.db_path);
  w.row("uploads dir", cfg.server.upload_dir);
  w.row("flush interval", fmt::format("{}ms", cfg.server.flush_interval_ms));
  w.row("unload after", fmt::format("{}s", cfg.server.unload_unused_after_s));
  w.line();

  // The busy timeout row is shown only when the backend is not postgres. The URL row is shown only
  // when a URL is set, and it always goes through mask_database_url.
  const bool pg = cfg.database.is_postgres();
  w.section("Database");
  w.row("backend", pg ? "postgres" : "sqlite");
  if (cfg.database.url) w.row("url", mask_database_url(*cfg.database.url));
  w.row("max connections", fmt::to_string(cfg.database.max_connections));
  if (!pg) w.row("busy timeout", fmt::format("{}ms", cfg.database.busy_timeout_ms));
  w.line();

  const auto& a = cfg.auth;
  w.section("Auth");
  w.row("jwt auth", on_off(a.enable_jwt_auth));
  w.row("crypto auth", on_off(a.enable_crypto_auth));
  // The secret is compared by value with config::default_jwt_secret(). Any other value, including
  // a short one, is reported as custom.
  w.row("jwt secret", a.jwt_secret == config::default_jwt_secret()
                          ? w.styled2(s.red, s.bold, "⚠  using default secret — change in production!")
                          : w.styled(s.green, "custom secret set"));
  // The TTL is shown as whole days once it reaches 86400 seconds, and the days are truncated:
  // 172800 shows "2d" and 90000 shows "1d". Below that it stays in seconds, so 3600 shows "3600s".
  w.row("token ttl", a.jwt_token_ttl_secs >= 86400 ? fmt::format("{}d", a.jwt_token_ttl_secs / 86400)
                                                   : fmt::format("{}s", a.jwt_token_ttl_secs));
  w.row("challenge ttl", fmt::format("{}s", a.challenge_ttl_secs));
  w.row("auth timeout", fmt::format("{}s", a.auth_timeout_secs));
  w.row("min password", fmt::format("{} chars", a.min_password_length));
  w.line();

  const auto& u = cfg.users;
  w.section("Users");
  w.row("registration", u.registration_allowed ? w.styled(s.green, "open") : w.styled(s.yellow, "disabled"));
  w.row("invite-only", u.invite_only ? w.styled(s.yellow, "invite-only") : w.styled(s.dim, "no"));
  w.row("invite default role", u.invite_default_role);
  // Any value other than the two named ones is shown as "any authenticated".
  std::string_view who = u.who_can_invite == config::WhoCanInvite::system_only      ? "system only"
                         : u.who_can_invite == config::WhoCanInvite::admin_or_above ? "admin or above"
                                                                                    : "any authenticated";
  w.row("who can invite", who);
  std::vector<std::string> names;
  for (const auto& su : u.system_users) names.push_back(su.username);
  w.row("system users", names.empty() ? w.styled(s.dim, "none") : w.styled(s.green, join(names, ", ")));
  w.line();

  w.section("Permissions");
  w.row("anonymous", std::string(config::to_text(cfg.access.anonymous)));
  // The editor level is flagged twice: inline in the banner, and as a structured warning through
  // the log. The warning is logged every time banner_text runs, even when the text is built and
  // never printed.
  const bool editor = cfg.access.authenticated == config::AuthenticatedLevel::editor;
  w.row("authenticated default",
        editor ? fmt::format("{} {}", w.styled(s.yellow, "editor"),
                             w.styled(s.yellow, "⚠ every signed-in user can write to any document by default"))
               : std::string(config::to_text(cfg.access.authenticated)));
  if (editor)
    log::warn("tandemquill",
              "SECURITY: access.authenticated grants write — every signed-in user can edit any document without an "
              "explicit grant",
              {{"authenticated", "editor"}});
  w.row("auto-create docs", on_off(cfg.documents.auto_create));
  w.line();

  w.section("Quotas");
  // Sizes are shown in mebibytes with one decimal, so 5242880 bytes reads "5.0 MB". Zero still
  // reads "unlimited".
  w.row("max documents", bold_or_unlimited(cfg.documents.max_count, fmt::to_string(cfg.documents.max_count)));
  w.row("max doc size", bold_or_unlimited(cfg.documents.max_size_bytes,
                                          fmt::format("{:.1f} MB", static_cast<double>(cfg.documents.max_size_bytes) / 1048576.0)));
  w.line();

  const auto& up = cfg.uploads;
  w.section("Uploads");
  // This row has no zero-means-unlimited case and rounds to whole megabytes: 10485760 bytes prints
  // "10 MB", and 0 prints "0 MB".
  w.row("max file size", fmt::format("{:.0f} MB", static_cast<double>(up.max_file_size) / 1048576.0));
  w.row("allowed mime types", up.allowed_mime_types.empty() ? w.styled(s.dim, "any") : join(up.allowed_mime_types, ", "));
  w.row("max uploads/doc", bold_or_unlimited(up.max_uploads_per_doc, fmt::to_string(up.max_uploads_per_doc)));
  // The per-document byte quota is printed as a raw byte count, not in MB.
  w.row("max bytes/doc", bold_or_unlimited(up.max_upload_bytes_per_doc, fmt::to_string(up.max_upload_bytes_per_doc)));
  w.line();

  // Lines under Core Features and under Extensions share this green check-mark layout.
  auto check = [&](std::string_view text) { w.line(fmt::format("    {}  {}", w.styled(s.green, "✓"), text)); };
  w.section("Core Features");
  check("Spaces");
  check("Chat");
  check("Notifications");
  if (cfg.snapshots.enabled)
    check(fmt::format("Snapshots (interval: {}s, max: {}, max_age: {}s)", cfg.snapshots.snapshot_interval_s,
                      cfg.snapshots.max_snapshots, cfg.snapshots.max_age_s));
  w.line();

  // The header shows the number of extensions. An empty list gets a dim placeholder line instead
  // of check marks.
  w.section(fmt::format("Extensions ({})", extension_names.size()));
  if (extension_names.empty()) w.line(fmt::format("    {}", w.styled(s.dim, "none loaded")));
  for (const auto& n : extension_names) check(n);
  w.line();

  w.line(fmt::format("  {}", w.rule()));
  w.line(fmt::format("  {}  {}", w.styled2(s.green, s.bold, "ready"), w.styled(s.dim, "press Ctrl+C to stop")));
  w.line();
  return w.take();
}

// Colour is decided on each call from the environment and the terminal state. The single fwrite
// followed by a flush keeps the banner in one piece and visible before any later output.
void print_banner(const config::Config& cfg, const std::vector<std::string>& extension_names) {
  auto text = banner_text(cfg, extension_names, stdout_colour());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The box is 54 columns wide inside. The fixed text lines are padded by hand to that width. The
// code is left-aligned in a 50-column field after four spaces, so a code of up to 50 characters
// keeps the right edge aligned. Role, validity and use count are fixed text and are not read from
// the invite record.
std::string invite_box(std::string_view code) {
  std::string bar;
  for (int i = 0; i < 54; ++i) bar += "═";
  const std::string blank = fmt::format(" ║{:54}║\n", "");
  std::string out = "\n";
  out += fmt::format(" ╔{}╗\n", bar);
  out += " ║        FIRST-TIME SETUP — REGISTRATION INVITE        ║\n";
  out += blank;
  out += " ║  No users exist. Register with this invite code:     ║\n";
  out += blank;
  out += fmt::format(" ║    {:<50}║\n", code);
  out += blank;
  out += fmt::format(" ║  Role: {:<12}  |  Valid: 7 days  |  Uses: 1    ║\n", "admin");
  out += fmt::format(" ╚{}╝\n", bar);
  out += "\n";
  return out;
}

}  // namespace tandemquill::lib
