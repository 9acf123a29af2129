-- Label index rows are found through a keyed map, so a rename or delete no longer scans the index.
DROP TRIGGER documents_fts_after_insert;
DROP TRIGGER documents_fts_after_update;
DROP TRIGGER documents_fts_after_delete;

CREATE TABLE documents_fts_rows (
    doc_id    TEXT PRIMARY KEY NOT NULL,
    fts_rowid INTEGER NOT NULL
);

DELETE FROM documents_fts;
INSERT INTO documents_fts (doc_id, label) SELECT id, COALESCE(label, '') FROM documents;
INSERT INTO documents_fts_rows (doc_id, fts_rowid) SELECT doc_id, rowid FROM documents_fts;

-- A stale entry of the same id (a replaced row) goes first.
CREATE TRIGGER documents_fts_after_insert AFTER INSERT ON documents
BEGIN
    DELETE FROM documents_fts WHERE rowid = (SELECT fts_rowid FROM documents_fts_rows WHERE doc_id = NEW.id);
    INSERT INTO documents_fts (doc_id, label) VALUES (NEW.id, COALESCE(NEW.label, ''));
    INSERT INTO documents_fts_rows (doc_id, fts_rowid) VALUES (NEW.id, last_insert_rowid())
    ON CONFLICT (doc_id) DO UPDATE SET fts_rowid = excluded.fts_rowid;
END;

CREATE TRIGGER documents_fts_after_update AFTER UPDATE OF label ON documents
BEGIN
    UPDATE documents_fts SET label = COALESCE(NEW.label, '')
    WHERE rowid = (SELECT fts_rowid FROM documents_fts_rows WHERE doc_id = NEW.id);
END;

CREATE TRIGGER documents_fts_after_delete AFTER DELETE ON documents
BEGIN
    DELETE FROM documents_fts WHERE rowid = (SELECT fts_rowid FROM documents_fts_rows WHERE doc_id = OLD.id);
    DELETE FROM documents_fts_rows WHERE doc_id = OLD.id;
END;
