-- Single-use, time-limited password reset tokens.
CREATE TABLE password_reset_tokens (
    token        TEXT PRIMARY KEY NOT NULL,
    user_id      TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at   BIGINT NOT NULL,
    expires_at   BIGINT NOT NULL,
    used_at      BIGINT,
    requester_ip TEXT
);
CREATE INDEX idx_pwd_reset_user ON password_reset_tokens (user_id);
CREATE INDEX idx_pwd_reset_expires ON password_reset_tokens (expires_at);
