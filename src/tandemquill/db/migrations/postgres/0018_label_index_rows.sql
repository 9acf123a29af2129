-- The label vector is a generated column of the row itself; nothing to map here.
SELECT 1;
