-- Runtime configuration overrides; value is JSON text, route '' for the global scope.
CREATE TABLE settings_overrides (
    scope  TEXT NOT NULL,
    route  TEXT NOT NULL DEFAULT '',
    key    TEXT NOT NULL,
    value  TEXT NOT NULL,
    set_at BIGINT NOT NULL,
    set_by TEXT NOT NULL,
    PRIMARY KEY (scope, route, key)
);
CREATE INDEX idx_settings_overrides_scope ON settings_overrides (scope, route);
