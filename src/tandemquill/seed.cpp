#include "tandemquill/seed.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tandemquill/log.hpp"
#include "tandemquill/server_error.hpp"

namespace tandemquill::seed {

namespace fs = std::filesystem;

void cleanup_upload_temp_dir(const std::string& upload_dir) {
  constexpr std::string_view kTarget = "tandemquill::upload";
  const fs::path root(upload_dir);
  const fs::path tmp = root / ".tmp";
  for (const auto& dir : {root, tmp}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ServerError::io(fmt::format("failed to create {}: {}", dir.string(), ec.message()));
  }
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) {
    log::warn(kTarget, "could not read upload temp directory at startup; orphaned temp files may persist",
              {{"path", tmp.string()}, {"error", ec.message()}});
    return;
  }
  std::uint64_t cleaned = 0, failed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm) && !rm) {
      ++cleaned;
    } else {
      ++failed;
      log::warn(kTarget, "failed to remove leftover upload temp file at startup",
                {{"path", it->path().string()}, {"error", rm.message()}});
    }
  }
  if (cleaned != 0 || failed != 0)
    log::info(kTarget, "upload temp directory cleanup at startup", {{"cleaned", cleaned}, {"failed", failed}});
}

}  // namespace tandemquill::seed
