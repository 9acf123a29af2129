-- Full-text vector over document labels, kept in step by the database itself.
ALTER TABLE documents ADD COLUMN label_tsv tsvector
    GENERATED ALWAYS AS (to_tsvector('simple', coalesce(label, ''))) STORED;
CREATE INDEX idx_documents_label_tsv ON documents USING GIN (label_tsv);
