-- Single-use e-mail confirmation tokens, bound to the address they were issued for.
ALTER TABLE users ADD COLUMN email_verified_at BIGINT;

CREATE TABLE email_verification_tokens (
    token      TEXT PRIMARY KEY NOT NULL,
    user_id    TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    email      TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL,
    used_at    BIGINT
);
CREATE INDEX idx_email_verif_user ON email_verification_tokens (user_id);
CREATE INDEX idx_email_verif_expires ON email_verification_tokens (expires_at);
