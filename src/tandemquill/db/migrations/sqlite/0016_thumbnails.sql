-- Derived thumbnails per source content and spec; their bytes live in file_blobs.
CREATE TABLE thumbnails (
    source_hash  TEXT NOT NULL,
    spec         TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    width        INTEGER NOT NULL,
    height       INTEGER NOT NULL,
    mime_type    TEXT NOT NULL,
    size         INTEGER NOT NULL,
    created_at   INTEGER NOT NULL,
    accessed_at  INTEGER NOT NULL,
    PRIMARY KEY (source_hash, spec)
);
CREATE INDEX idx_thumbnails_accessed ON thumbnails (accessed_at);

ALTER TABLE uploads ADD COLUMN width INTEGER;
ALTER TABLE uploads ADD COLUMN height INTEGER;
