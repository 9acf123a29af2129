// Start-up chores on the opened database and the upload directory.
#pragma once

#include <string>

namespace tandemquill::seed {

// Creates the upload directory and its ".tmp" subdirectory (ServerError::io when either
// cannot be made) and removes the files an interrupted upload left there.
void cleanup_upload_temp_dir(const std::string& upload_dir);

}  // namespace tandemquill::seed
