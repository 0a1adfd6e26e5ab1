-- Accounts kept for backtesting practice.
ALTER TABLE accounts ADD COLUMN kind TEXT NOT NULL DEFAULT 'live';
