-- +migrate Up
-- The administrator lists page newest first by (time stamp, id) and filter
-- by status, domain and actor. Each index below serves the order, the page
-- boundary and the time bounds of one list; the single-column indexes it
-- starts with or extends are dropped.
CREATE INDEX IF NOT EXISTS idx_quarantine_received_id ON quarantine_messages (received_at DESC, id DESC);
DROP INDEX IF EXISTS idx_quarantine_received;
CREATE INDEX IF NOT EXISTS idx_quarantine_status_received ON quarantine_messages (status, received_at DESC, id DESC);
DROP INDEX IF EXISTS idx_quarantine_status;

CREATE INDEX IF NOT EXISTS idx_dmarc_created_id ON dmarc_reports (created_at DESC, id DESC);
DROP INDEX IF EXISTS idx_dmarc_created_at;
CREATE INDEX IF NOT EXISTS idx_dmarc_domain_created ON dmarc_reports (domain, created_at DESC, id DESC);
DROP INDEX IF EXISTS idx_dmarc_domain;

CREATE INDEX IF NOT EXISTS idx_audit_log_created_id ON audit_log (created_at DESC, id DESC);
DROP INDEX IF EXISTS idx_audit_log_created_at;
CREATE INDEX IF NOT EXISTS idx_audit_log_actor_created ON audit_log (actor, created_at DESC, id DESC);

-- +migrate Down
CREATE INDEX IF NOT EXISTS idx_quarantine_received ON quarantine_messages (received_at DESC);
CREATE INDEX IF NOT EXISTS idx_quarantine_status ON quarantine_messages (status);
DROP INDEX IF EXISTS idx_quarantine_received_id;
DROP INDEX IF EXISTS idx_quarantine_status_received;
CREATE INDEX IF NOT EXISTS idx_dmarc_created_at ON dmarc_reports (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_dmarc_domain ON dmarc_reports (domain);
DROP INDEX IF EXISTS idx_dmarc_created_id;
DROP INDEX IF EXISTS idx_dmarc_domain_created;
CREATE INDEX IF NOT EXISTS idx_audit_log_created_at ON audit_log (created_at DESC);
DROP INDEX IF EXISTS idx_audit_log_created_id;
DROP INDEX IF EXISTS idx_audit_log_actor_created;
