// The audit log listing: AuditLogRow and the parameterised page query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tandemquill/db/db.hpp"

namespace tandemquill::db {

struct AuditLogRow {
  std::string id;
  std::int64_t ts = 0;
  std::string event_type;
  std::optional<std::string> actor_user_id;
  std::optional<std::string> actor_ip;
  std::optional<std::string> request_id;
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::optional<std::string> metadata;  // JSON text
  std::string outcome;                  // "success", "failure" or "denied"
  std::optional<std::string> prev_hash;  // empty too when the result has no such column
  std::optional<std::string> row_hash;   // empty too when the result has no such column

  static AuditLogRow decode(const Row& row);
  bool operator==(const AuditLogRow&) const = default;
};

struct AuditLogFilter {
  std::optional<std::string> event_type;
  std::optional<std::string> actor_user_id;
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::optional<std::int64_t> since_ts;  // inclusive
  std::optional<std::int64_t> until_ts;  // exclusive
  std::uint32_t limit = 100;             // clamped to 1..1000
  std::uint32_t offset = 0;
};

struct AuditLogQuery {
  std::string sql;
  Params params;
};

// The listing statement for a filter: conditions in a fixed order, each value a parameter.
AuditLogQuery audit_log_query(const AuditLogFilter& filter);

// One page of matching rows, newest first; prev_hash and row_hash are not selected.
std::vector<AuditLogRow> build_audit_log_query(Conn& c, const AuditLogFilter& filter);

}  // namespace tandemquill::db
