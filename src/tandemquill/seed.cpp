/*
 * Brings the configured spaces into the store and prepares the upload directory at start-up.
 * seed_spaces checks each space in turn, reads whether its document exists, and then either
 * creates it with its kind and public access in one transaction or rewrites only the drifted
 * fields in another, counting both outcomes. Spaces are handled in config order, so a throw leaves
 * earlier spaces written. cleanup_upload_temp_dir makes the directories and deletes the regular
 * files left in ".tmp".
 */
#include "tandemquill/seed.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/documents.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/permission.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::seed {

namespace fs = std::filesystem;

boost::asio::awaitable<void> seed_spaces(db::Db& db, const config::SeedConfig& seed) {
  constexpr std::string_view kTarget = "tandemquill::seed";
  // When seeding is disabled or has no spaces, it returns before touching the database.
  if (!seed.enabled) {
    log::debug(kTarget, "[seed] disabled — skipping space bootstrap");
    co_return;
  }
  if (seed.spaces.empty()) {
    log::warn(kTarget, "[seed] enabled but no spaces configured");
    co_return;
  }
  std::uint64_t created = 0, updated = 0;
  for (const auto& space : seed.spaces) {
    // Checks run per space, just before that space's writes, so a bad later entry throws after
    // earlier ones were committed.
    if (!permission::validate_uuid_string(space.id))
      throw ServerError::invalid_input(fmt::format("[seed] invalid UUID: {}", space.id));
    if (db::is_root_document_id(space.id))
      throw ServerError::invalid_input("[seed] cannot seed the reserved server root document");
    if (space.public_access) permission::check_seed_public_access(*space.public_access);
    if (space.icon)
      log::warn(kTarget,
                "[seed] `icon` is accepted but NOT applied — it lives in the document's doc-tree entry, which the "
                "seeder does not write. Set it from a client once after first boot.",
                {{"doc.id", space.id}});
    auto existing = co_await db.run([&](db::Conn& c) { return db::get_document(c, space.id); });
    // Creation writes the document, its kind and its optional access in one transaction, so a new
    // space is never left half set up.
    if (!existing) {
      co_await db.transact([&](db::Conn& c) {
        const auto root = db::root_document_id();
        db::create_document(c, space.id, std::string_view(root), std::nullopt, std::string_view(space.label));
        db::update_document_meta(c, space.id, std::nullopt, std::nullopt, std::nullopt, "space");
        if (space.public_access) db::set_public_access(c, space.id, std::string_view(*space.public_access));
      });
      log::info(kTarget, "[seed] created space", {{"doc.id", space.id}, {"label", space.label}});
      ++created;
      continue;
    }
    const bool label_changed = existing->label != space.label;
    const bool kind_changed = existing->kind != "space";
    // Access counts only when the config sets it; an unset value leaves the stored access alone.
    // With label and kind matching but a configured access that differs from the stored one, only
    // set_public_access runs and `updated` rises by one.
    const bool access_changed = space.public_access && existing->public_access != space.public_access;
    if (!label_changed && !kind_changed && !access_changed) continue;
    co_await db.transact([&](db::Conn& c) {
      if (label_changed || kind_changed) {
        // Only the changed fields get values; the rest are passed as nullopt.
        std::optional<std::string_view> label, kind;
        if (label_changed) label = space.label;
        if (kind_changed) kind = "space";
        db::update_document_meta(c, space.id, label, std::nullopt, std::nullopt, kind);
      }
      if (access_changed) db::set_public_access(c, space.id, std::string_view(*space.public_access));
    });
    log::info(kTarget, "[seed] updated space",
              {{"doc.id", space.id}, {"label_changed", label_changed}, {"kind_changed", kind_changed},
               {"public_access_changed", access_changed}});
    ++updated;
  }
  log::info(kTarget, "[seed] space bootstrap complete",
            {{"spaces.total", seed.spaces.size()}, {"spaces.created", created}, {"spaces.updated", updated}});
}

void cleanup_upload_temp_dir(const std::string& upload_dir) {
  constexpr std::string_view kTarget = "tandemquill::upload";
  const fs::path root(upload_dir);
  const fs::path tmp = root / ".tmp";
  // An existing directory is not an error; any other failure throws before cleanup starts.
  for (const auto& dir : {root, tmp}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ServerError::io(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  }
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  // An unreadable temp directory is logged, not thrown, so start-up continues.
  if (ec) {
    log::warn(kTarget, "could not read upload temp directory at startup; orphaned temp files may persist",
              {{"path", tmp.string()}, {"error", ec.message()}});
    return;
  }
  std::uint64_t cleaned = 0, failed = 0;
  // An error while advancing ends the scan quietly, with the counts so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // is_regular_file follows links, so a symlink to a file is skipped by the second test;
    // directories are left too.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code rm;
    // remove returning false with no error, as when the file is already gone, counts as failed
    // with an empty message.
    if (fs::remove(it->path(), rm) && !rm) {
      ++cleaned;
    } else {
      ++failed;
      log::warn(kTarget, "failed to remove leftover upload temp file at startup",
                {{"path", it->path().string()}, {"error", rm.message()}});
    }
  }
  // Nothing is logged when the directory held no files.
  if (cleaned != 0 || failed != 0)
    log::info(kTarget, "upload temp directory cleanup at startup", {{"cleaned", cleaned}, {"failed", failed}});
}

}  // namespace tandemquill::seed
