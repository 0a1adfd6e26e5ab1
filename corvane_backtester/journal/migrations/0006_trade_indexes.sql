-- The trade list orders by entry time (newest first, then id) and filters by account, symbol,
-- playbook, source and origin key.
CREATE INDEX trades_entry_order ON trades (entry_time DESC, id);
CREATE INDEX trades_account_entry ON trades (account_id, entry_time DESC, id);
CREATE INDEX trades_symbol ON trades (symbol);
CREATE INDEX trades_playbook ON trades (playbook_id);
CREATE INDEX trades_origin ON trades (source, source_position_id);
CREATE INDEX trades_import_batch ON trades (import_batch_id);
CREATE INDEX trade_tags_tag ON trade_tags (tag);
CREATE INDEX trade_screenshots_trade ON trade_screenshots (trade_id);
CREATE INDEX missed_trades_playbook ON missed_trades (playbook_id);
