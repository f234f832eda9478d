-- +migrate Up
CREATE TABLE IF NOT EXISTS mail_config (
    id BIGINT PRIMARY KEY CHECK (id = 1),

    -- Postfix core
    hostname        TEXT NOT NULL DEFAULT 'mail.localhost',
    listen_address  TEXT NOT NULL DEFAULT '0.0.0.0',
    smtp_port       INT  NOT NULL DEFAULT 25,
    submission_port INT  NOT NULL DEFAULT 587,
    my_networks     TEXT NOT NULL DEFAULT '127.0.0.0/8',

    -- TLS
    tls_mode        TEXT NOT NULL DEFAULT 'may',
    tls_min_version TEXT NOT NULL DEFAULT 'TLSv1.2',
    tls_cert_path   TEXT NOT NULL DEFAULT '',
    tls_key_path    TEXT NOT NULL DEFAULT '',

    -- limits
    message_size_limit           BIGINT NOT NULL DEFAULT 26214400,
    client_connection_rate_limit INT    NOT NULL DEFAULT 50,
    client_message_rate_limit    INT    NOT NULL DEFAULT 100,
    max_queue_lifetime           INT    NOT NULL DEFAULT 259200,
    max_recipients_per_message   INT    NOT NULL DEFAULT 50,

    -- Rspamd thresholds
    spam_reject_threshold     DOUBLE PRECISION NOT NULL DEFAULT 15.0,
    spam_add_header_threshold DOUBLE PRECISION NOT NULL DEFAULT 6.0,
    spam_greylist_threshold   DOUBLE PRECISION NOT NULL DEFAULT 4.0,

    -- postscreen
    postscreen_enabled         BOOLEAN NOT NULL DEFAULT FALSE,
    postscreen_dnsbl_threshold INT     NOT NULL DEFAULT 3,
    postscreen_greet_wait      INT     NOT NULL DEFAULT 6,
    postscreen_dnsbl_action    TEXT    NOT NULL DEFAULT 'enforce',

    -- Rspamd features
    greylisting_enabled BOOLEAN NOT NULL DEFAULT TRUE,
    dkim_enabled        BOOLEAN NOT NULL DEFAULT FALSE,
    arc_enabled         BOOLEAN NOT NULL DEFAULT FALSE,
    rbl_enabled         BOOLEAN NOT NULL DEFAULT TRUE,
    spf_enabled         BOOLEAN NOT NULL DEFAULT TRUE,
    dmarc_enabled       BOOLEAN NOT NULL DEFAULT TRUE,
    dkim_check_pubkey   BOOLEAN NOT NULL DEFAULT TRUE,

    -- antivirus
    antivirus_mode       TEXT    NOT NULL DEFAULT 'disabled',
    clamav_host          TEXT    NOT NULL DEFAULT '127.0.0.1',
    clamav_port          INT     NOT NULL DEFAULT 3310,
    clamav_on_virus      TEXT    NOT NULL DEFAULT 'quarantine',
    clamav_extended_sigs BOOLEAN NOT NULL DEFAULT TRUE,
    icap_enabled         BOOLEAN NOT NULL DEFAULT FALSE,
    icap_server_url      TEXT    NOT NULL DEFAULT '',
    icap_timeout         INT     NOT NULL DEFAULT 30,
    icap_on_virus        TEXT    NOT NULL DEFAULT 'quarantine',

    -- YARA scan
    yara_enabled      BOOLEAN NOT NULL DEFAULT FALSE,
    yara_update_hours INT     NOT NULL DEFAULT 24,

    -- attachment filter
    attachment_filter_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    blocked_extensions        TEXT    NOT NULL DEFAULT 'exe,bat,cmd,com,scr,pif,vbs,js,wsf,msi',
    blocked_mime_types        TEXT    NOT NULL DEFAULT '',

    -- neural network
    neural_enabled        BOOLEAN          NOT NULL DEFAULT FALSE,
    neural_min_train_ham  INT              NOT NULL DEFAULT 200,
    neural_min_train_spam INT              NOT NULL DEFAULT 200,
    neural_learning_rate  DOUBLE PRECISION NOT NULL DEFAULT 0.01,

    -- Bayes autolearn
    autolearn_threshold_spam DOUBLE PRECISION NOT NULL DEFAULT 12.0,
    autolearn_threshold_ham  DOUBLE PRECISION NOT NULL DEFAULT -1.0,

    -- advanced detection
    mx_check_enabled         BOOLEAN          NOT NULL DEFAULT TRUE,
    phishing_enabled         BOOLEAN          NOT NULL DEFAULT TRUE,
    surbl_enabled            BOOLEAN          NOT NULL DEFAULT TRUE,
    fuzzy_enabled            BOOLEAN          NOT NULL DEFAULT FALSE,
    fuzzy_server             TEXT             NOT NULL DEFAULT 'rspamd.com',
    reputation_enabled       BOOLEAN          NOT NULL DEFAULT FALSE,
    asn_enabled              BOOLEAN          NOT NULL DEFAULT TRUE,
    chartable_enabled        BOOLEAN          NOT NULL DEFAULT TRUE,
    once_received_enabled    BOOLEAN          NOT NULL DEFAULT TRUE,
    replies_enabled          BOOLEAN          NOT NULL DEFAULT TRUE,
    spoof_protection_enabled BOOLEAN          NOT NULL DEFAULT TRUE,
    spoof_protection_score   DOUBLE PRECISION NOT NULL DEFAULT 50.0,
    spamtrap_enabled         BOOLEAN          NOT NULL DEFAULT FALSE,
    spamtrap_addresses       TEXT             NOT NULL DEFAULT '',

    -- rate limit
    ratelimit_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    ratelimit_burst   INT     NOT NULL DEFAULT 100,
    ratelimit_rate    TEXT    NOT NULL DEFAULT '1 / 1m',

    -- group maximum scores
    max_score_antivirus  DOUBLE PRECISION NOT NULL DEFAULT 14.0,
    max_score_rbl        DOUBLE PRECISION NOT NULL DEFAULT 12.0,
    max_score_reputation DOUBLE PRECISION NOT NULL DEFAULT 6.0,
    max_score_hfilter    DOUBLE PRECISION NOT NULL DEFAULT 6.0,

    -- forced actions
    force_reject_virus    BOOLEAN NOT NULL DEFAULT TRUE,
    force_reject_phishing BOOLEAN NOT NULL DEFAULT TRUE,

    -- quarantine
    quarantine_enabled       BOOLEAN NOT NULL DEFAULT TRUE,
    quarantine_retention     INT     NOT NULL DEFAULT 30,
    quarantine_max_size      INT     NOT NULL DEFAULT 1000,
    quarantine_portal_domain TEXT    NOT NULL DEFAULT '',
    quarantine_portal_active BOOLEAN NOT NULL DEFAULT FALSE,

    -- digest
    digest_enabled   BOOLEAN NOT NULL DEFAULT FALSE,
    digest_interval  TEXT    NOT NULL DEFAULT '24h',
    digest_send_time TEXT    NOT NULL DEFAULT '08:00',
    digest_subject   TEXT    NOT NULL DEFAULT 'Quarantäne-Bericht',
    digest_last_sent TIMESTAMPTZ,

    -- high availability
    ha_mode TEXT NOT NULL DEFAULT '',

    -- BCC copy
    bcc_copy_enabled     BOOLEAN NOT NULL DEFAULT FALSE,
    bcc_copy_retention   INT     NOT NULL DEFAULT 72,
    bcc_copy_max_size_mb INT     NOT NULL DEFAULT 5120,

    -- recipient verification
    recipient_verify_enabled BOOLEAN NOT NULL DEFAULT FALSE,

    -- external-sender banner
    external_banner_enabled           BOOLEAN NOT NULL DEFAULT FALSE,
    external_banner_html              TEXT    NOT NULL DEFAULT '',
    external_banner_whitelist_domains TEXT    NOT NULL DEFAULT '',

    -- disclaimer
    disclaimer_enabled  BOOLEAN NOT NULL DEFAULT FALSE,
    disclaimer_html     TEXT    NOT NULL DEFAULT '',
    disclaimer_position TEXT    NOT NULL DEFAULT 'bottom',

    -- DMARC reporting
    dmarc_reporting_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    dmarc_report_email      TEXT    NOT NULL DEFAULT '',

    -- SMTP authentication
    smtp_auth_enabled BOOLEAN NOT NULL DEFAULT FALSE,

    -- blocked-sender notice
    blocked_sender_notify_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    blocked_sender_notify_subject TEXT    NOT NULL DEFAULT 'Ihre E-Mail konnte nicht zugestellt werden',
    blocked_sender_notify_html    TEXT    NOT NULL DEFAULT '',
    blocked_sender_notify_reasons TEXT    NOT NULL DEFAULT 'spam,virus',

    -- the gateway counts as configured only when true
    active BOOLEAN NOT NULL DEFAULT FALSE,

    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- The one row every caller updates; nobody inserts.
INSERT INTO mail_config (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

-- +migrate Down
DROP TABLE IF EXISTS mail_config;
