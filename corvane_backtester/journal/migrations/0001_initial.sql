-- The core tables in their first shape.
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    broker TEXT,
    currency TEXT NOT NULL,
    is_default INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE TABLE playbooks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    market TEXT,
    session TEXT,
    timeframe TEXT,
    context_rules TEXT,
    entry_rules TEXT,
    stop_loss_rule TEXT,
    take_profit_rule TEXT,
    management_rule TEXT,
    invalidations TEXT,
    risk_pct REAL,
    checklist TEXT,
    status TEXT NOT NULL DEFAULT 'validando',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE import_batches (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    file_name TEXT,
    imported_count INTEGER NOT NULL DEFAULT 0,
    skipped_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    errors TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE trades (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    source TEXT NOT NULL,
    source_session_id TEXT,
    source_run_id TEXT,
    source_position_id TEXT,
    import_batch_id TEXT REFERENCES import_batches(id),
    symbol TEXT NOT NULL,
    direction TEXT NOT NULL,
    entry_time TEXT NOT NULL,
    exit_time TEXT,
    entry_price REAL NOT NULL,
    exit_price REAL,
    volume REAL NOT NULL,
    stop_loss_at_open REAL,
    take_profit_at_open REAL,
    stop_loss_final REAL,
    sl_moved INTEGER NOT NULL DEFAULT 0,
    commission REAL NOT NULL DEFAULT 0,
    swap REAL NOT NULL DEFAULT 0,
    pnl_account_currency REAL,
    pnl_gross_account_currency REAL,
    pnl_percent REAL,
    r_multiple REAL,
    mae_price REAL,
    mfe_price REAL,
    mae_account_currency REAL,
    mfe_account_currency REAL,
    close_reason TEXT,
    session_label TEXT,
    setup TEXT,
    playbook_id TEXT REFERENCES playbooks(id),
    followed_plan TEXT,
    execution_rating INTEGER,
    execution_score REAL,
    execution_score_breakdown TEXT,
    notes TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE trade_tags (
    trade_id TEXT NOT NULL REFERENCES trades(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (trade_id, tag)
);

CREATE TABLE trade_plans (
    id TEXT PRIMARY KEY,
    trade_id TEXT NOT NULL UNIQUE REFERENCES trades(id) ON DELETE CASCADE,
    planned_entry REAL,
    planned_sl REAL,
    planned_tp REAL,
    planned_risk_pct REAL,
    planned_rr REAL,
    rules TEXT,
    checklist TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE trade_screenshots (
    id TEXT PRIMARY KEY,
    trade_id TEXT NOT NULL REFERENCES trades(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    file_path TEXT NOT NULL,
    annotations TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE missed_trades (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    instrument TEXT NOT NULL,
    setup TEXT,
    playbook_id TEXT REFERENCES playbooks(id),
    occurred_at TEXT NOT NULL,
    screenshot_path TEXT,
    reason TEXT,
    hypothetical_result_r REAL,
    created_at TEXT NOT NULL
);

CREATE TABLE weekly_reviews (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    week_start TEXT NOT NULL,
    week_end TEXT NOT NULL,
    trades_count INTEGER NOT NULL,
    result_r REAL,
    execution_score REAL,
    compliance_pct REAL,
    strength TEXT,
    weakness TEXT,
    objective TEXT,
    ai_narrative TEXT,
    created_at TEXT NOT NULL
);

-- Goals, hypotheses and practice sessions before they belonged to an account.
CREATE TABLE goals (
    id TEXT PRIMARY KEY,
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

CREATE TABLE hypotheses (
    id TEXT PRIMARY KEY,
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

CREATE TABLE practice_sessions (
    id TEXT PRIMARY KEY,
    insight_kind TEXT,
    symbol TEXT,
    scenario_count INTEGER NOT NULL,
    correct_count INTEGER NOT NULL DEFAULT 0,
    score REAL,
    created_at TEXT NOT NULL,
    completed_at TEXT
);
