-- The uploads each snapshot refers to (snapshot_id is the snapshot's surrogate id).
CREATE TABLE snapshot_files (
    snapshot_id BIGINT NOT NULL REFERENCES doc_snapshots (id) ON DELETE CASCADE,
    doc_id      TEXT NOT NULL,
    upload_id   TEXT NOT NULL,
    PRIMARY KEY (snapshot_id, upload_id)
);
CREATE INDEX idx_snapshot_files_upload ON snapshot_files (doc_id, upload_id);
