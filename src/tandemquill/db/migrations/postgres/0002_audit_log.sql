-- Append-only security events.
CREATE TABLE audit_log (
    id            TEXT PRIMARY KEY NOT NULL,
    ts            BIGINT NOT NULL,
    event_type    TEXT NOT NULL,
    actor_user_id TEXT,
    actor_ip      TEXT,
    request_id    TEXT,
    target_type   TEXT,
    target_id     TEXT,
    metadata      TEXT,
    outcome       TEXT NOT NULL
);
CREATE INDEX idx_audit_log_ts ON audit_log (ts);
CREATE INDEX idx_audit_log_actor_ts ON audit_log (actor_user_id, ts);
CREATE INDEX idx_audit_log_target_ts ON audit_log (target_type, target_id, ts);
CREATE INDEX idx_audit_log_event_ts ON audit_log (event_type, ts);
