CREATE INDEX idx_documents_kind_owner ON documents (kind, owner_id);
CREATE INDEX idx_documents_owner_id ON documents (owner_id);
CREATE INDEX idx_dmi_parent ON doc_meta_index (parent_id);
