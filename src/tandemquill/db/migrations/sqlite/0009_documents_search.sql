-- Full-text index over document labels, kept in step by triggers.
CREATE VIRTUAL TABLE documents_fts USING fts5(
    doc_id UNINDEXED,
    label,
    tokenize = 'unicode61 remove_diacritics 2'
);

INSERT INTO documents_fts (doc_id, label) SELECT id, COALESCE(label, '') FROM documents;

CREATE TRIGGER documents_fts_after_insert AFTER INSERT ON documents
BEGIN
    INSERT INTO documents_fts (doc_id, label) VALUES (NEW.id, COALESCE(NEW.label, ''));
END;

CREATE TRIGGER documents_fts_after_update AFTER UPDATE OF label ON documents
BEGIN
    UPDATE documents_fts SET label = COALESCE(NEW.label, '') WHERE doc_id = NEW.id;
END;

CREATE TRIGGER documents_fts_after_delete AFTER DELETE ON documents
BEGIN
    DELETE FROM documents_fts WHERE doc_id = OLD.id;
END;
