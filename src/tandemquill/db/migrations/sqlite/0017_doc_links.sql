-- Outbound links of each document; targets are not foreign keys (they may be gone or remote).
CREATE TABLE doc_links (
    doc_id    TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
    target_id TEXT NOT NULL,
    PRIMARY KEY (doc_id, target_id)
);
CREATE INDEX idx_doc_links_target ON doc_links (target_id);
