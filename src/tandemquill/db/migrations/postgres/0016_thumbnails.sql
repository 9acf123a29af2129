-- Derived thumbnails per source content and spec; their bytes live in file_blobs.
CREATE TABLE thumbnails (
    source_hash  TEXT NOT NULL,
    spec         TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    width        BIGINT NOT NULL,
    height       BIGINT NOT NULL,
    mime_type    TEXT NOT NULL,
    size         BIGINT NOT NULL,
    created_at   BIGINT NOT NULL,
    accessed_at  BIGINT NOT NULL,
    PRIMARY KEY (source_hash, spec)
);
CREATE INDEX idx_thumbnails_accessed ON thumbnails (accessed_at);

ALTER TABLE uploads ADD COLUMN width BIGINT;
ALTER TABLE uploads ADD COLUMN height BIGINT;
