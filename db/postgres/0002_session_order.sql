-- The order sessions were made in. SQLite lists sessions active in the same second in the order
-- they were made; the session list takes this column as its last key to answer the same.
ALTER TABLE sessions ADD COLUMN made_order bigserial;
