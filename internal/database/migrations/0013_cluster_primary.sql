-- +migrate Up
-- The main API URL of the node whose database is the primary: written there
-- (at start-up and by orvane-ctl promote) and read on the replicas, which
-- get it through streaming replication like every other row, so a replica
-- learns where to forward writes without any other store. At most one row.
CREATE TABLE IF NOT EXISTS cluster_primary (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
    api_url   TEXT NOT NULL,
    since     TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS cluster_primary;
