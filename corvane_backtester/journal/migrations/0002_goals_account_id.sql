-- Goals belong to an account; their insight reference is a plain value. Goals are a leaf table,
-- so the rebuild (new table, copy, drop, rename) touches no other table's references. Goals
-- written before accounts were recorded go to the default account, else the first one.
CREATE TABLE goals_new (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    category TEXT NOT NULL,
    description TEXT NOT NULL,
    target TEXT NOT NULL,
    progress TEXT,
    start_date TEXT NOT NULL,
    end_date TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    source_insight_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO goals_new (id, account_id, category, description, target, progress, start_date, end_date, status,
                       source_insight_id, created_at, updated_at)
SELECT id,
       COALESCE((SELECT id FROM accounts ORDER BY is_default DESC, created_at LIMIT 1), ''),
       category, description, target, progress, start_date, end_date, status, source_insight_id, created_at,
       updated_at
FROM goals;
DROP TABLE goals;
ALTER TABLE goals_new RENAME TO goals;
