-- Content kinds used to live in kind; they move to doc_type and the entry becomes a page.
UPDATE documents
SET doc_type = COALESCE(NULLIF(doc_type, ''), kind),
    kind = 'page'
WHERE kind IN ('doc', 'kanban', 'table', 'calendar', 'timeline', 'checklist', 'outline',
               'gallery', 'map', 'graph', 'dashboard', 'desktop', 'slides', 'chart', 'sheets',
               'sheet', 'overview', 'call', 'spatial', 'media', 'coder', 'mindmap', 'code',
               'stream');
