-- Consecutive failed logins and the lock they set.
ALTER TABLE users ADD COLUMN failed_login_count BIGINT NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN locked_until BIGINT;
ALTER TABLE users ADD COLUMN last_failed_login_at BIGINT;
