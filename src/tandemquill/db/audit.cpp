/*
 * Builds and runs filtered reads of the audit log: audit_log_query turns an AuditLogFilter into
 * SQL with numbered placeholders and a matching parameter list, and build_audit_log_query executes
 * it and decodes each row.
 */
#include "tandemquill/db/audit.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tandemquill::db {

AuditLogRow AuditLogRow::decode(const Row& r) {
  AuditLogRow a;
  a.id = r.get<std::string>("id");
  a.ts = r.get<std::int64_t>("ts");
  a.event_type = r.get<std::string>("event_type");
  a.actor_user_id = r.get<std::optional<std::string>>("actor_user_id");
  a.actor_ip = r.get<std::optional<std::string>>("actor_ip");
  a.request_id = r.get<std::optional<std::string>>("request_id");
  a.target_type = r.get<std::optional<std::string>>("target_type");
  a.target_id = r.get<std::optional<std::string>>("target_id");
  a.metadata = r.get<std::optional<std::string>>("metadata");
  a.outcome = r.get<std::string>("outcome");
  // The hash columns are read only when present; the query built below does not select them, so
  // they stay unset for its rows.
  if (r.has("prev_hash")) a.prev_hash = r.get<std::optional<std::string>>("prev_hash");
  if (r.has("row_hash")) a.row_hash = r.get<std::optional<std::string>>("row_hash");
  return a;
}

AuditLogQuery audit_log_query(const AuditLogFilter& f) {
  AuditLogQuery s;
  s.sql =
      "SELECT id, ts, event_type, actor_user_id, actor_ip, request_id, target_type, target_id, metadata, outcome "
      "FROM audit_log WHERE 1=1";
  // Pushing the value first makes params.size() the placeholder number, so the first filter gets
  // $1, the next $2, and so on.
  auto add = [&](std::string_view fragment, Value v) {
    s.params.push_back(std::move(v));
    s.sql += fmt::format("{}${}", fragment, s.params.size());
  };
  if (f.event_type) add(" AND event_type = ", *f.event_type);
  if (f.actor_user_id) add(" AND actor_user_id = ", *f.actor_user_id);
  if (f.target_type) add(" AND target_type = ", *f.target_type);
  if (f.target_id) add(" AND target_id = ", *f.target_id);
  if (f.since_ts) add(" AND ts >= ", *f.since_ts);
  if (f.until_ts) add(" AND ts < ", *f.until_ts);
  // The limit is clamped to 1..1000, so 0 becomes 1 and 5000 becomes 1000; with no filters set,
  // LIMIT is $1 and OFFSET is $2.
  add(" ORDER BY ts DESC LIMIT ", static_cast<std::int64_t>(std::clamp<std::uint32_t>(f.limit, 1, 1000)));
  add(" OFFSET ", static_cast<std::int64_t>(f.offset));
  return s;
}

std::vector<AuditLogRow> build_audit_log_query(Conn& c, const AuditLogFilter& filter) {
  AuditLogQuery s = audit_log_query(filter);
  std::vector<AuditLogRow> out;
  for (const Row& r : c.query(s.sql, s.params)) out.push_back(AuditLogRow::decode(r));
  return out;
}

}  // namespace tandemquill::db
