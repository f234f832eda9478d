// Domains: list with search, create and edit every field, activate or
// deactivate, delete after a confirmation that names the domain, and the
// Postfix regeneration with its result.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { adminApi } from './api';
import { collect, renderGroups, savedNote, type GroupSpec } from './recordform';
import { at, confirmBox, errorState, errorText, fieldErrors, focusFirstError, loadingState, type FieldErrors } from './ui';

export interface Domain {
  id: number;
  name: string;
  active: boolean;
  [key: string]: unknown;
}

export const domainGroups: GroupSpec[] = [
  {
    id: 'general', title: 'dgGeneral', fields: [
      { key: 'name', kind: 'text', required: true },
      { key: 'active', kind: 'bool' },
      { key: 'direction', kind: 'select', options: ['inbound', 'outbound', 'both'] },
      { key: 'force_action', kind: 'select', options: ['', 'accept', 'reject', 'greylist'] },
      { key: 'notes', kind: 'long' },
    ],
  },
  {
    id: 'routing', title: 'dgRouting', fields: [
      { key: 'mx_target', kind: 'text' },
      { key: 'relay_host', kind: 'text' },
      { key: 'transport_host', kind: 'text' },
      { key: 'transport_port', kind: 'int', unit: 'unitPort' },
      { key: 'transport_tls', kind: 'select', options: ['none', 'may', 'encrypt'] },
      { key: 'relay_source_ips', kind: 'text' },
      { key: 'smtp_auth_relay', kind: 'bool' },
      { key: 'recipient_verify_enabled', kind: 'bool' },
      { key: 'recipient_verify_host', kind: 'text' },
      { key: 'recipient_verify_port', kind: 'int', unit: 'unitPort' },
      { key: 'backup_mx', kind: 'bool' },
      { key: 'backup_mx_relay', kind: 'text' },
      { key: 'backup_mx_hold_time', kind: 'int', unit: 'unitHours' },
    ],
  },
  {
    id: 'imap', title: 'dgImap', fields: [
      { key: 'imap_auth_enabled', kind: 'bool' },
      { key: 'imap_host', kind: 'text' },
      { key: 'imap_port', kind: 'int', unit: 'unitPort' },
      { key: 'imap_tls', kind: 'bool' },
      { key: 'imap_skip_verify', kind: 'bool' },
      { key: 'allow_external_aliases', kind: 'bool' },
    ],
  },
  {
    id: 'spam', title: 'dgSpam', fields: [
      { key: 'spam_reject_threshold', kind: 'num', unit: 'unitScore' },
      { key: 'spam_add_header_threshold', kind: 'num', unit: 'unitScore' },
      { key: 'spam_greylist_threshold', kind: 'num', unit: 'unitScore' },
      { key: 'greylisting_enabled', kind: 'tri' },
      { key: 'quarantine_enabled', kind: 'tri' },
      { key: 'neural_enabled', kind: 'bool' },
      { key: 'neural_threshold', kind: 'num', unit: 'unitScore' },
      { key: 'ratelimit_enabled', kind: 'bool' },
      { key: 'ratelimit_rate', kind: 'text' },
    ],
  },
  {
    id: 'digest', title: 'dgDigest', fields: [
      { key: 'digest_enabled', kind: 'tri' },
      { key: 'digest_interval', kind: 'text' },
      { key: 'digest_send_time', kind: 'text' },
    ],
  },
  { id: 'dkim', title: 'dgDkim', fields: [{ key: 'dkim_sign', kind: 'bool' }] },
  {
    id: 'outbound', title: 'dgOutbound', fields: [
      { key: 'outbound_rate_limit', kind: 'int', unit: 'unitPerHour' },
      { key: 'outbound_tls_policy', kind: 'select', options: ['none', 'may', 'encrypt', 'dane'] },
      { key: 'header_rewrite_from', kind: 'text' },
      { key: 'outbound_spam_check', kind: 'bool' },
    ],
  },
  {
    id: 'sandbox', title: 'dgSandbox', fields: [
      { key: 'sandbox_enabled', kind: 'bool' },
      { key: 'sandbox_auto_quarantine', kind: 'bool' },
      { key: 'sandbox_auto_score', kind: 'num', unit: 'unitScore' },
      { key: 'sandbox_clawback', kind: 'bool' },
    ],
  },
];

// A new domain starts from the values the API would default to.
const newDomain = (): Record<string, unknown> => ({
  name: '', active: true, direction: 'inbound', transport_port: 25, transport_tls: 'may', imap_port: 993, imap_tls: true,
  outbound_rate_limit: 100, outbound_tls_policy: 'may', neural_threshold: 1, recipient_verify_port: 25, backup_mx_hold_time: 72,
});

const domainRules: Array<[RegExp, string]> = [
  [/^invalid domain name|^domain already exists|domains_name/, 'name'],
];

export class AdminDomains extends AppElement {
  static properties = {
    domains: { state: true }, loadError: { state: true }, search: { state: true }, editing: { state: true },
    errors: { state: true }, busy: { state: true }, note: { state: true }, confirmDelete: { state: true }, regen: { state: true },
  };

  domains: Domain[] | null = null;
  loadError = '';
  search = '';
  // The record being edited (no id: a new domain), or null for the list.
  editing: Record<string, unknown> | null = null;
  errors: FieldErrors = {};
  busy = false;
  note: { text: string; ok: boolean } = { text: '', ok: true };
  confirmDelete: Domain | null = null;
  regen: { busy: boolean; result?: Record<string, unknown>; error?: string } = { busy: false };

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loadError = '';
    try {
      this.domains = (await adminApi<{ domains: Domain[] }>('GET', '/domains')).domains ?? [];
    } catch (e) {
      this.loadError = errorText(e);
    }
  }

  private edit(d: Record<string, unknown> | null) {
    this.editing = d ? { ...d } : newDomain();
    this.errors = {};
    this.note = { text: '', ok: true };
    void this.focusAfterRender('#domain-form-title');
  }

  private close() {
    this.editing = null;
    this.errors = {};
    void this.focusAfterRender('#domains-title');
  }

  private async save(ev: SubmitEvent) {
    ev.preventDefault();
    if (!this.editing || this.busy) return;
    const { record, problems } = collect(ev.target as HTMLFormElement, domainGroups, this.editing);
    this.editing = record;
    if (Object.keys(problems).length) {
      this.errors = problems;
      void focusFirstError(this);
      return;
    }
    this.busy = true;
    this.errors = {};
    try {
      const id = record.id as number | undefined;
      const stored = id
        ? await adminApi<Domain>('PUT', `/domains/${id}`, record)
        : await adminApi<Domain>('POST', '/domains', record);
      this.note = { text: at(id ? 'domainSaved' : 'domainCreated', { name: stored.name }), ok: true };
      this.editing = null;
      await this.load();
      void this.focusAfterRender('#domains-title');
    } catch (e) {
      this.errors = fieldErrors(e, domainRules);
      void focusFirstError(this, '#domain-form-error');
    } finally {
      this.busy = false;
    }
  }

  private async setActive(d: Domain, active: boolean) {
    this.note = { text: '', ok: true };
    try {
      const full = await adminApi<Domain>('GET', `/domains/${d.id}`);
      const stored = await adminApi<Domain>('PUT', `/domains/${d.id}`, { ...full, active });
      this.note = { text: at(active ? 'domainActivated' : 'domainDeactivated', { name: stored.name }), ok: true };
      await this.load();
    } catch (e) {
      this.note = { text: errorText(e), ok: false };
    }
  }

  private async removeDomain(d: Domain) {
    this.busy = true;
    try {
      await adminApi('DELETE', `/domains/${d.id}`);
      this.note = { text: at('domainDeleted', { name: d.name }), ok: true };
      this.confirmDelete = null;
      await this.load();
    } catch (e) {
      this.note = { text: errorText(e), ok: false };
      this.confirmDelete = null;
    } finally {
      this.busy = false;
    }
  }

  private async regenerate() {
    this.regen = { busy: true };
    try {
      this.regen = { busy: false, result: await adminApi<Record<string, unknown>>('POST', '/postfix/regenerate') };
    } catch (e) {
      this.regen = { busy: false, error: errorText(e) };
    }
  }

  private list(v: unknown): string {
    return Array.isArray(v) && v.length ? v.join(', ') : at('none');
  }

  private regenResult() {
    const r = this.regen;
    if (r.busy) return html`<p class="muted" role="status">${at('regenRunning')}</p>`;
    if (r.error) return html`<p class="result err" role="alert">${r.error}</p>`;
    if (!r.result) return nothing;
    const x = r.result;
    return html`<div role="status" class="result ok">${at('regenDone')}
      <dl class="kv">
        <dt>${at('regenDir')}</dt><dd>${String(x.dir ?? '')}</dd>
        <dt>${at('regenTouched')}</dt><dd>${this.list(x.touched)}</dd>
        <dt>${at('regenReloaded')}</dt><dd>${x.reloaded ? at('yes') : at('no')}</dd>
        <dt>${at('regenMainCf')}</dt><dd>${this.list(x.main_cf_changed)}</dd>
        <dt>${at('regenMainCfReload')}</dt><dd>${x.main_cf_reload ? at('yes') : at('no')}</dd>
      </dl></div>`;
  }

  private form() {
    const d = this.editing as Record<string, unknown>;
    const isNew = !d.id;
    return html`<section class="admin-screen" aria-labelledby="domain-form-title">
      <div class="screen-head"><h1 id="domain-form-title" tabindex="-1">${isNew ? at('domainNew') : at('domainEdit', { name: String(d.name) })}</h1></div>
      <form @submit=${this.save} novalidate>
        ${renderGroups('d_', domainGroups, d, this.errors, 'domain')}
        <p id="domain-form-error" class="field-error" role="alert" tabindex="-1">${this.errors[''] ?? ''}</p>
        <div class="form-foot row-actions">
          <button class="btn btn-primary" type="submit" ?disabled=${this.busy}>${this.busy ? at('saving') : isNew ? at('domainCreate') : at('save')}</button>
          <button class="btn btn-ghost" type="button" @click=${this.close}>${at('cancel')}</button>
        </div>
      </form>
    </section>`;
  }

  private row(d: Domain) {
    const confirming = this.confirmDelete?.id === d.id;
    return html`<tr>
      <th scope="row">${d.name}</th>
      <td data-label=${at('status')}><span class="badge ${d.active ? 'status-released' : 'status-pending'}">${d.active ? at('active') : at('inactive')}</span></td>
      <td data-label=${at('d_direction')}>${String(d.direction ?? '')}</td>
      <td data-label=${at('dgImap')}>${d.imap_auth_enabled ? at('yes') : at('no')}</td>
      <td>
        <div class="actions">
          <button class="btn btn-ghost btn-small" type="button" aria-label=${at('editNamed', { name: d.name })} @click=${() => this.edit(d)}>${at('edit')}</button>
          <button class="btn btn-ghost btn-small" type="button" aria-label=${at(d.active ? 'deactivateNamed' : 'activateNamed', { name: d.name })}
            @click=${() => this.setActive(d, !d.active)}>${d.active ? at('deactivate') : at('activate')}</button>
          <button class="btn btn-danger-outline btn-small" type="button" aria-label=${at('deleteNamed', { name: d.name })}
            @click=${() => (this.confirmDelete = d)}>${at('delete')}</button>
        </div>
        ${confirming
          ? confirmBox(at('domainDeleteConfirm', { name: d.name }), at('domainDeleteYes', { name: d.name }), () => void this.removeDomain(d), () => (this.confirmDelete = null), this.busy)
          : nothing}
      </td>
    </tr>`;
  }

  render() {
    if (this.editing) return this.form();
    const q = this.search.trim().toLowerCase();
    const shown = (this.domains ?? []).filter((d) => !q || d.name.includes(q) || String(d.notes ?? '').toLowerCase().includes(q));
    return html`<section class="admin-screen" aria-labelledby="domains-title">
      <div class="screen-head"><h1 id="domains-title" tabindex="-1">${at('navDomains')}</h1><p class="muted">${at('domainsIntro')}</p></div>
      ${savedNote(this.note.text, this.note.ok)}
      <div class="filters">
        <div class="field"><label for="domain-search">${at('domainSearch')}</label>
          <input id="domain-search" type="search" .value=${this.search} @input=${(e: Event) => (this.search = (e.target as HTMLInputElement).value)} /></div>
        <button class="btn btn-primary" type="button" @click=${() => this.edit(null)}>${at('domainAdd')}</button>
        <button class="btn btn-ghost" type="button" ?disabled=${this.regen.busy} @click=${this.regenerate}>${at('regenPostfix')}</button>
      </div>
      ${this.regenResult()}
      ${this.loadError
        ? errorState(this.loadError, () => void this.load())
        : this.domains === null
          ? loadingState()
          : shown.length === 0
            ? html`<p class="muted">${this.domains.length ? at('domainsNoMatch') : at('domainsEmpty')}</p>`
            : html`<div class="table-wrap"><table class="admin-table">
                <caption class="sr-only">${at('navDomains')}</caption>
                <thead><tr><th scope="col">${at('d_name')}</th><th scope="col">${at('status')}</th><th scope="col">${at('d_direction')}</th>
                  <th scope="col">${at('dgImap')}</th><th scope="col"><span class="sr-only">${at('actions')}</span></th></tr></thead>
                <tbody>${shown.map((d) => this.row(d))}</tbody></table></div>`}
    </section>`;
  }
}
customElements.define('orvane-admin-domains', AdminDomains);
