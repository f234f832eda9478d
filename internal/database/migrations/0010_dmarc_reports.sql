-- +migrate Up
CREATE TABLE IF NOT EXISTS dmarc_reports (
    id               BIGSERIAL PRIMARY KEY,
    report_id        TEXT NOT NULL,
    org_name         TEXT NOT NULL DEFAULT '',
    reporter_email   TEXT NOT NULL DEFAULT '',
    domain           TEXT NOT NULL,
    date_range_begin TIMESTAMPTZ,
    date_range_end   TIMESTAMPTZ,
    source_ip        TEXT NOT NULL DEFAULT '',
    count            INT  NOT NULL DEFAULT 0,
    disposition      TEXT NOT NULL DEFAULT 'none',
    dkim_result      TEXT NOT NULL DEFAULT '',
    spf_result       TEXT NOT NULL DEFAULT '',
    dkim_domain      TEXT NOT NULL DEFAULT '',
    spf_domain       TEXT NOT NULL DEFAULT '',
    policy_published TEXT NOT NULL DEFAULT '',
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_dmarc_domain ON dmarc_reports (domain);
CREATE INDEX IF NOT EXISTS idx_dmarc_report_id ON dmarc_reports (report_id);
CREATE INDEX IF NOT EXISTS idx_dmarc_created_at ON dmarc_reports (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_dmarc_disposition ON dmarc_reports (disposition);

-- +migrate Down
DROP TABLE IF EXISTS dmarc_reports;
