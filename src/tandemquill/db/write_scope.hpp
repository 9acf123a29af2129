// A write transaction that joins the caller's when one is already open on the connection, so a
// query function that must be atomic also composes into a larger transaction.
#pragma once

#include <optional>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

class WriteScope {
 public:
  explicit WriteScope(Conn& c) {
    if (!c.in_transaction()) tx_.emplace(c.transaction());
  }
  // Commits only a transaction this scope opened; a joined one is the caller's to commit.
  void commit() {
    if (tx_) tx_->commit();
  }

 private:
  std::optional<Transaction> tx_;
};

// Postgres only: serialises writers of one document's update log until the transaction ends.
// SQLite needs nothing, its writers already run one at a time.
inline void lock_update_log(Conn& c, std::string_view doc_id) {
  if (c.is_postgres()) c.execute("SELECT pg_advisory_xact_lock(3105, hashtext($1))", {doc_id});
}

}  // namespace tandemquill::db
