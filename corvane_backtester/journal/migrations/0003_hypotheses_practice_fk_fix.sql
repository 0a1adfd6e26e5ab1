-- Hypotheses and practice sessions belong to an account and point to no insight by foreign key;
-- practice sessions keep their scenario trades and a status. Both are leaf tables.
CREATE TABLE hypotheses_new (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    description TEXT NOT NULL,
    source TEXT NOT NULL,
    source_insight_id TEXT,
    playbook_id TEXT,
    journal_evidence TEXT,
    backtest_run_id TEXT,
    backtest_metrics TEXT,
    conclusion TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO hypotheses_new (id, account_id, description, source, source_insight_id, playbook_id, journal_evidence,
                            backtest_run_id, backtest_metrics, conclusion, status, created_at, updated_at)
SELECT id,
       COALESCE((SELECT id FROM accounts ORDER BY is_default DESC, created_at LIMIT 1), ''),
       description, source, source_insight_id, playbook_id, journal_evidence, backtest_run_id, backtest_metrics,
       conclusion, status, created_at, updated_at
FROM hypotheses;
DROP TABLE hypotheses;
ALTER TABLE hypotheses_new RENAME TO hypotheses;

CREATE TABLE practice_sessions_new (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    insight_kind TEXT,
    symbol TEXT,
    scenario_trade_ids TEXT NOT NULL,
    scenario_count INTEGER NOT NULL,
    correct_count INTEGER NOT NULL DEFAULT 0,
    score REAL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    completed_at TEXT
);
INSERT INTO practice_sessions_new (id, account_id, insight_kind, symbol, scenario_trade_ids, scenario_count,
                                   correct_count, score, status, created_at, completed_at)
SELECT id,
       COALESCE((SELECT id FROM accounts ORDER BY is_default DESC, created_at LIMIT 1), ''),
       insight_kind, symbol, '[]', scenario_count, correct_count, score,
       CASE WHEN completed_at IS NULL THEN 'pending' ELSE 'completed' END, created_at, completed_at
FROM practice_sessions;
DROP TABLE practice_sessions;
ALTER TABLE practice_sessions_new RENAME TO practice_sessions;
