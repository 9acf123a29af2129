-- Revoked token ids, kept until the token would have expired anyway; a per-user cut-off.
CREATE TABLE revoked_tokens (
    jti        TEXT PRIMARY KEY NOT NULL,
    user_id    TEXT NOT NULL,
    revoked_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX idx_revoked_tokens_user ON revoked_tokens (user_id);
CREATE INDEX idx_revoked_tokens_expires ON revoked_tokens (expires_at);

ALTER TABLE users ADD COLUMN tokens_invalid_before INTEGER;
