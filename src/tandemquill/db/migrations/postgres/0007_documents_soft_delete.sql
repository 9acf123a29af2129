-- A set deleted_at hides a document and its subtree from listings.
ALTER TABLE documents ADD COLUMN deleted_at BIGINT;
CREATE INDEX idx_documents_parent_deleted ON documents (parent_id, deleted_at);
