// Start-up chores on the opened database and the upload directory.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace tandemquill::config {
struct SeedConfig;
}
namespace tandemquill::db {
class Db;
}

namespace tandemquill::seed {

// Makes the configured spaces exist under the root with their label, kind "space" and public
// access; creates missing ones, corrects drifted ones, deletes nothing. A bad entry or a
// storage error fails (spaces before it stay seeded).
boost::asio::awaitable<void> seed_spaces(db::Db& db, const config::SeedConfig& seed);

// Creates the upload directory and its ".tmp" subdirectory (ServerError::io when either
// cannot be made) and removes the files an interrupted upload left there.
void cleanup_upload_temp_dir(const std::string& upload_dir);

}  // namespace tandemquill::seed
