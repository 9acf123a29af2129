-- Snapshot states stored once per content; unreferenced blobs are swept, not counted.
CREATE TABLE snapshot_blobs (
    content_hash BLOB PRIMARY KEY NOT NULL,
    size_bytes   INTEGER NOT NULL,
    data         BLOB NOT NULL
);

ALTER TABLE doc_snapshots ADD COLUMN data_hash BLOB;
CREATE INDEX idx_doc_snapshots_data_hash ON doc_snapshots (data_hash);
