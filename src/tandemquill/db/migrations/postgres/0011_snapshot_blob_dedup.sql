-- Snapshot states stored once per content; unreferenced blobs are swept, not counted.
CREATE TABLE snapshot_blobs (
    content_hash BYTEA PRIMARY KEY NOT NULL,
    size_bytes   BIGINT NOT NULL,
    data         BYTEA NOT NULL
);

ALTER TABLE doc_snapshots ADD COLUMN data_hash BYTEA;
CREATE INDEX idx_doc_snapshots_data_hash ON doc_snapshots (data_hash);
