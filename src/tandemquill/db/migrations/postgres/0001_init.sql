-- Accounts, invites, device keys, the document tree with its root, update log, grants,
-- uploads, file blobs, encryption, key envelopes, device sessions and snapshots.

CREATE TABLE users (
    id            TEXT PRIMARY KEY NOT NULL,
    username      TEXT NOT NULL UNIQUE,
    email         TEXT UNIQUE,
    password_hash TEXT,
    display_name  TEXT,
    public_key    TEXT,
    revoked       BOOLEAN NOT NULL DEFAULT FALSE,
    role          TEXT NOT NULL DEFAULT '',
    created_at    BIGINT NOT NULL
);
CREATE UNIQUE INDEX idx_users_public_key ON users (public_key);

CREATE TABLE invites (
    code       TEXT PRIMARY KEY NOT NULL,
    created_by TEXT REFERENCES users (id) ON DELETE SET NULL,
    role       TEXT NOT NULL DEFAULT 'viewer',
    max_uses   BIGINT NOT NULL DEFAULT 1,
    use_count  BIGINT NOT NULL DEFAULT 0,
    expires_at BIGINT,
    revoked    BOOLEAN NOT NULL DEFAULT FALSE,
    created_at BIGINT NOT NULL
);
CREATE INDEX idx_invites_created_by ON invites (created_by);

CREATE TABLE device_invites (
    code       TEXT PRIMARY KEY NOT NULL,
    user_id    TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    max_uses   BIGINT NOT NULL DEFAULT 1,
    use_count  BIGINT NOT NULL DEFAULT 0,
    expires_at BIGINT,
    revoked    BOOLEAN NOT NULL DEFAULT FALSE,
    created_at BIGINT NOT NULL
);
CREATE INDEX idx_device_invites_user_id ON device_invites (user_id);

CREATE TABLE user_keys (
    id          TEXT PRIMARY KEY NOT NULL,
    user_id     TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    public_key  TEXT NOT NULL,
    device_name TEXT,
    x25519_key  TEXT,
    revoked     BOOLEAN NOT NULL DEFAULT FALSE,
    created_at  BIGINT NOT NULL,
    paired_by   TEXT,
    paired_via  TEXT
);
CREATE UNIQUE INDEX idx_user_keys_pubkey ON user_keys (public_key);
CREATE INDEX idx_user_keys_user_id ON user_keys (user_id);

CREATE TABLE documents (
    id            TEXT PRIMARY KEY NOT NULL,
    parent_id     TEXT REFERENCES documents (id) ON DELETE CASCADE,
    doc_type      TEXT,
    label         TEXT,
    owner_id      TEXT,
    description   TEXT,
    public_access TEXT,
    kind          TEXT,
    created_at    BIGINT NOT NULL,
    updated_at    BIGINT
);
CREATE INDEX idx_documents_parent_id ON documents (parent_id);

-- The root of the tree; every document chains up to it.
INSERT INTO documents (id, parent_id, kind, created_at)
VALUES ('00000000-0000-0000-0000-000000000000', NULL, 'server', EXTRACT(EPOCH FROM NOW())::BIGINT)
ON CONFLICT (id) DO NOTHING;

CREATE TABLE doc_updates (
    id         BIGSERIAL PRIMARY KEY,
    doc_id     TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    seq        BIGINT NOT NULL,
    data       BYTEA NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX idx_doc_updates_doc_id ON doc_updates (doc_id, seq);

CREATE TABLE permissions (
    doc_id  TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role    TEXT NOT NULL,
    PRIMARY KEY (doc_id, user_id)
);

CREATE TABLE uploads (
    id           TEXT PRIMARY KEY NOT NULL,
    doc_id       TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    owner_id     TEXT NOT NULL REFERENCES users (id),
    filename     TEXT NOT NULL,
    mime_type    TEXT,
    size         BIGINT,
    path         TEXT NOT NULL,
    content_hash TEXT,
    created_at   BIGINT NOT NULL
);
CREATE INDEX idx_uploads_doc_id ON uploads (doc_id);

CREATE TABLE file_blobs (
    content_hash TEXT PRIMARY KEY NOT NULL,
    ref_count    BIGINT NOT NULL DEFAULT 1,
    size         BIGINT NOT NULL,
    path         TEXT NOT NULL
);

CREATE TABLE doc_encryption (
    doc_id     TEXT PRIMARY KEY NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    mode       TEXT NOT NULL,
    created_at BIGINT NOT NULL
);

CREATE TABLE key_envelopes (
    doc_id           TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    recipient_key_id TEXT NOT NULL,
    encrypted_key    BYTEA NOT NULL,
    key_epoch        BIGINT NOT NULL DEFAULT 0,
    created_at       BIGINT NOT NULL,
    PRIMARY KEY (doc_id, recipient_key_id, key_epoch)
);
CREATE INDEX idx_key_envelopes_doc_id ON key_envelopes (doc_id, key_epoch);

CREATE TABLE device_sessions (
    id            TEXT PRIMARY KEY NOT NULL,
    user_id       TEXT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    key_id        TEXT NOT NULL REFERENCES user_keys (id) ON DELETE CASCADE,
    session_token TEXT NOT NULL UNIQUE,
    device_name   TEXT,
    issued_at     BIGINT NOT NULL,
    expires_at    BIGINT NOT NULL,
    last_used_at  BIGINT,
    revoked       BOOLEAN NOT NULL DEFAULT FALSE,
    created_at    BIGINT NOT NULL
);
CREATE INDEX idx_device_sessions_token ON device_sessions (session_token);
CREATE INDEX idx_device_sessions_user_id ON device_sessions (user_id);
CREATE INDEX idx_device_sessions_expires_at ON device_sessions (expires_at);

CREATE TABLE doc_snapshots (
    id         BIGSERIAL PRIMARY KEY,
    doc_id     TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    version    BIGINT NOT NULL,
    data       BYTEA NOT NULL,
    size_bytes BIGINT NOT NULL,
    trigger    TEXT NOT NULL DEFAULT 'auto',
    label      TEXT,
    created_by TEXT,
    created_at BIGINT NOT NULL,
    UNIQUE (doc_id, version)
);
CREATE INDEX idx_doc_snapshots_doc_id ON doc_snapshots (doc_id, version);
