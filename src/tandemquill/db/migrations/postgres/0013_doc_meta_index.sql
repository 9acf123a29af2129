-- Selected metadata of each child entry, for one-scan metadata predicates.
CREATE TABLE doc_meta_index (
    doc_id      TEXT PRIMARY KEY NOT NULL,
    parent_id   TEXT NOT NULL,
    kind        TEXT NOT NULL,
    label       TEXT,
    priority    INTEGER,
    date_start  DATE,
    date_end    DATE,
    tags        JSONB,
    status      TEXT,
    assigned_to TEXT,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX idx_dmi_kind_parent ON doc_meta_index (kind, parent_id);
CREATE INDEX idx_dmi_kind_priority ON doc_meta_index (kind, priority);
CREATE INDEX idx_dmi_kind_date_start ON doc_meta_index (kind, date_start);
CREATE INDEX idx_dmi_kind_status ON doc_meta_index (kind, status);
CREATE INDEX idx_dmi_kind_assigned_to ON doc_meta_index (kind, assigned_to);
CREATE INDEX idx_dmi_tags_gin ON doc_meta_index USING GIN (tags);
