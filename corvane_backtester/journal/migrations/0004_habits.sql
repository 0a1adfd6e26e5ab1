-- The habit tracker: the trader's rules and daily check-ins, kept apart from accounts.
CREATE TABLE habit_rules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    value REAL,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE daily_checkins (
    day TEXT PRIMARY KEY,
    sleep_hours REAL,
    mood INTEGER,
    news_checked INTEGER,
    has_plan INTEGER,
    manual_rules TEXT,
    note TEXT,
    created_at TEXT,
    updated_at TEXT
);
