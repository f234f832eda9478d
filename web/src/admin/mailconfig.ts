// Mail configuration: the one global record as one form, every field with
// its unit and a short help text. A save replaces the whole record and
// reports what changed in Postfix and Rspamd.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { formatDate } from '../i18n';
import { adminApi } from './api';
import { collect, renderGroups, savedNote, type FieldSpec, type GroupSpec, type Kind } from './recordform';
import type { AdminTextKey } from './texts/index';
import { at, errorState, errorText, fieldErrors, focusFirstError, loadingState, type FieldErrors } from './ui';

// "key:kind[:unit]" per field; select options below.
const g = (id: string, title: AdminTextKey, spec: string): GroupSpec => ({
  id,
  title,
  fields: spec.split(/\s+/).filter(Boolean).map((s): FieldSpec => {
    const [key, kind, unit] = s.split(':');
    return { key, kind: kind as Kind, unit: unit as AdminTextKey | undefined, options: selectOptions[key] };
  }),
});

const selectOptions: Record<string, string[]> = {
  tls_mode: ['none', 'may', 'encrypt'],
  tls_min_version: ['TLSv1', 'TLSv1.1', 'TLSv1.2', 'TLSv1.3'],
  antivirus_mode: ['disabled', 'clamav', 'icap'],
  clamav_on_virus: ['quarantine', 'reject', 'tag'],
  icap_on_virus: ['quarantine', 'reject', 'tag'],
  postscreen_dnsbl_action: ['enforce', 'drop', 'ignore'],
  ha_mode: ['', 'vip', 'mx_priority'],
  disclaimer_position: ['top', 'bottom'],
};

export const mailConfigGroups: GroupSpec[] = [
  g('core', 'mgCore', 'active:bool hostname:text listen_address:text smtp_port:int:unitPort submission_port:int:unitPort my_networks:text smtp_auth_enabled:bool ha_mode:select'),
  g('tls', 'mgTls', 'tls_mode:select tls_min_version:select tls_cert_path:text tls_key_path:text'),
  g('limits', 'mgLimits', 'message_size_limit:int:unitBytes client_connection_rate_limit:int:unitPerMinute client_message_rate_limit:int:unitPerMinute max_queue_lifetime:int:unitSeconds max_recipients_per_message:int:unitRecipients'),
  g('thresholds', 'mgThresholds', 'spam_reject_threshold:num:unitScore spam_add_header_threshold:num:unitScore spam_greylist_threshold:num:unitScore'),
  g('postscreen', 'mgPostscreen', 'postscreen_enabled:bool postscreen_dnsbl_threshold:int:unitScore postscreen_greet_wait:int:unitSeconds postscreen_dnsbl_action:select'),
  g('features', 'mgFeatures', 'greylisting_enabled:bool dkim_enabled:bool dkim_check_pubkey:bool arc_enabled:bool rbl_enabled:bool spf_enabled:bool dmarc_enabled:bool mx_check_enabled:bool phishing_enabled:bool surbl_enabled:bool asn_enabled:bool chartable_enabled:bool once_received_enabled:bool replies_enabled:bool reputation_enabled:bool fuzzy_enabled:bool fuzzy_server:text'),
  g('spoof', 'mgSpoof', 'spoof_protection_enabled:bool spoof_protection_score:num:unitScore spamtrap_enabled:bool spamtrap_addresses:long'),
  g('antivirus', 'mgAntivirus', 'antivirus_mode:select clamav_host:text clamav_port:int:unitPort clamav_on_virus:select clamav_extended_sigs:bool icap_enabled:bool icap_server_url:text icap_timeout:int:unitSeconds icap_on_virus:select yara_enabled:bool yara_update_hours:int:unitHours'),
  g('attachments', 'mgAttachments', 'attachment_filter_enabled:bool blocked_extensions:text blocked_mime_types:text'),
  g('learning', 'mgLearning', 'neural_enabled:bool neural_min_train_ham:int:unitMessages neural_min_train_spam:int:unitMessages neural_learning_rate:num autolearn_threshold_spam:num:unitScore autolearn_threshold_ham:num:unitScore'),
  g('ratelimit', 'mgRatelimit', 'ratelimit_enabled:bool ratelimit_burst:int:unitMessages ratelimit_rate:text'),
  g('scores', 'mgScores', 'max_score_antivirus:num:unitScore max_score_rbl:num:unitScore max_score_reputation:num:unitScore max_score_hfilter:num:unitScore force_reject_virus:bool force_reject_phishing:bool'),
  g('quarantine', 'mgQuarantine', 'quarantine_enabled:bool quarantine_retention:int:unitDays quarantine_max_size:int:unitMessages quarantine_portal_domain:text quarantine_portal_active:bool'),
  g('digest', 'mgDigest', 'digest_enabled:bool digest_interval:text digest_send_time:text digest_subject:text'),
  g('bcc', 'mgBcc', 'bcc_copy_enabled:bool bcc_copy_retention:int:unitHours bcc_copy_max_size_mb:int:unitMiB recipient_verify_enabled:bool'),
  g('banner', 'mgBanner', 'external_banner_enabled:bool external_banner_html:long external_banner_whitelist_domains:text disclaimer_enabled:bool disclaimer_html:long disclaimer_position:select'),
  g('reporting', 'mgReporting', 'dmarc_reporting_enabled:bool dmarc_report_email:text blocked_sender_notify_enabled:bool blocked_sender_notify_subject:text blocked_sender_notify_html:long blocked_sender_notify_reasons:text'),
];

interface SaveAnswer {
  config: Record<string, unknown>;
  postfix_changed: string[] | null;
  postfix_reload: boolean;
  rspamd_changed: string[] | null;
  rspamd_reload: boolean;
}

export class AdminMailConfig extends AppElement {
  static properties = { config: { state: true }, loadError: { state: true }, errors: { state: true }, busy: { state: true }, answer: { state: true } };
  config: Record<string, unknown> | null = null;
  loadError = '';
  errors: FieldErrors = {};
  busy = false;
  answer: SaveAnswer | null = null;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loadError = '';
    try {
      this.config = await adminApi<Record<string, unknown>>('GET', '/mail-config');
    } catch (e) {
      this.loadError = errorText(e);
    }
  }

  private async save(ev: SubmitEvent) {
    ev.preventDefault();
    if (!this.config || this.busy) return;
    const { record, problems } = collect(ev.target as HTMLFormElement, mailConfigGroups, this.config);
    this.config = record;
    this.answer = null;
    if (Object.keys(problems).length) {
      this.errors = problems;
      void focusFirstError(this);
      return;
    }
    this.busy = true;
    this.errors = {};
    try {
      this.answer = await adminApi<SaveAnswer>('PUT', '/mail-config', record);
      this.config = this.answer.config;
      void this.focusAfterRender('#mc-result');
    } catch (e) {
      this.errors = fieldErrors(e);
      void focusFirstError(this, '#mc-error');
    } finally {
      this.busy = false;
    }
  }

  private result() {
    const a = this.answer;
    if (!a) return nothing;
    const list = (v: string[] | null) => (v && v.length ? v.join(', ') : at('none'));
    return html`<div id="mc-result" class="result ok" role="status" tabindex="-1">${at('saved')}
      <dl class="kv">
        <dt>${at('mcPostfixChanged')}</dt><dd>${list(a.postfix_changed)}</dd>
        <dt>${at('mcPostfixReload')}</dt><dd>${a.postfix_reload ? at('yes') : at('no')}</dd>
        <dt>${at('mcRspamdChanged')}</dt><dd>${list(a.rspamd_changed)}</dd>
        <dt>${at('mcRspamdReload')}</dt><dd>${a.rspamd_reload ? at('yes') : at('no')}</dd>
      </dl></div>`;
  }

  render() {
    const c = this.config;
    return html`<section class="admin-screen" aria-labelledby="mc-title">
      <div class="screen-head"><h1 id="mc-title" tabindex="-1">${at('navMailConfig')}</h1><p class="muted">${at('mcIntro')}</p>
        ${c?.updated_at ? html`<p class="small muted">${at('mcUpdated', { time: formatDate(String(c.updated_at)) })}</p>` : nothing}</div>
      ${this.loadError
        ? errorState(this.loadError, () => void this.load())
        : !c
          ? loadingState()
          : html`<form @submit=${this.save} novalidate>
              ${renderGroups('m_', mailConfigGroups, c, this.errors, 'mc')}
              <p id="mc-error" class="field-error" role="alert" tabindex="-1">${this.errors[''] ?? ''}</p>
              ${this.result()} ${savedNote('', true)}
              <div class="form-foot"><button class="btn btn-primary" type="submit" ?disabled=${this.busy}>${this.busy ? at('saving') : at('mcSave')}</button></div>
            </form>`}
    </section>`;
  }
}
customElements.define('orvane-admin-mail-config', AdminMailConfig);
