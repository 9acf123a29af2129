// The sync ports over the running server: documents through the document store and its
// actors, the update log and account lookups through the database.
#pragma once

#include <memory>

#include "tandemquill/db/db.hpp"
#include "tandemquill/sync/ports.hpp"

namespace tandemquill::document {
class DocumentStore;
}

namespace tandemquill::sync {

std::shared_ptr<DocumentPort> make_engine_documents(std::shared_ptr<document::DocumentStore> store);
std::shared_ptr<AccountPort> make_db_accounts(db::Db db);

}  // namespace tandemquill::sync
