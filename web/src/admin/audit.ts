// Audit log: every change with who made it, newest first, filtered by actor
// and action, paged.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { adminApi } from './api';
import { emptyState, errorState, loadingState, opsError, ot, pageQuery, Pager, pagerControls, timeEl } from './ops';

interface Entry {
  id: number;
  actor: string;
  action: string;
  subject?: string;
  detail?: unknown;
  node_id?: string;
  created_at: string;
}

const pageSize = 50;

// The actions the system writes, offered as suggestions for the filter.
const knownActions = [
  'domain.create', 'domain.update', 'domain.delete', 'mail_config.update', 'dkim.create', 'dkim.deactivate',
  'mail_sender_filter.create', 'mail_sender_filter.update', 'mail_sender_filter.delete',
  'mail_content_filter.create', 'mail_content_filter.update', 'mail_content_filter.delete',
  'quarantine.store', 'quarantine.release', 'quarantine.discard',
  'mail_digest.run', 'mail_digest.release', 'mail_digest.discard', 'portal.login',
  'portal.release', 'portal.discard', 'portal.prefs.update',
  'portal.sender_filter.create', 'portal.sender_filter.update', 'portal.sender_filter.delete',
  'portal.content_filter.create', 'portal.content_filter.update', 'portal.content_filter.delete',
  'portal.alias.request', 'portal.alias.delete', 'portal.alias.confirm', 'dmarc.ingest',
];

export class AdminAuditScreen extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    entries: { state: true },
    actor: { state: true },
    action: { state: true },
  };

  loading = true;
  loadError = '';
  entries: Entry[] = [];
  actor = '';
  action = '';
  private pager = new Pager();
  private seq = 0;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    const mine = ++this.seq;
    this.loading = true;
    this.loadError = '';
    try {
      const data = await adminApi<{ entries: Entry[] | null; next?: unknown }>(
        'GET',
        `/audit-log${pageQuery({ limit: pageSize, actor: this.actor.trim(), action: this.action.trim() }, this.pager.cursor)}`,
      );
      if (mine !== this.seq) return;
      this.entries = data?.entries ?? [];
      this.pager.take(data);
    } catch (e) {
      if (mine !== this.seq) return;
      this.loadError = opsError(e);
    }
    this.loading = false;
  }

  private filter(e: Event) {
    e.preventDefault();
    const f = new FormData(e.target as HTMLFormElement);
    this.actor = String(f.get('actor') ?? '');
    this.action = String(f.get('action') ?? '');
    this.pager.reset();
    void this.load();
  }

  private clear() {
    this.actor = this.action = '';
    this.pager.reset();
    void this.load();
  }

  private page(dir: 'newer' | 'older') {
    if (dir === 'older' ? this.pager.older() : this.pager.newer()) {
      void this.load().then(() => this.focusAfterRender('#au-results'));
    }
  }

  private list() {
    if (this.loading) return loadingState(ot('auLoading'));
    if (this.loadError) return errorState(ot('auLoadFailed'), this.loadError, () => void this.load());
    if (!this.entries.length) return emptyState(this.actor || this.action ? ot('auNoMatches') : ot('auEmpty'));
    return html`<div class="ops-table-wrap"><table class="ops-table">
      <caption class="sr-only">${ot('auTitle')}</caption>
      <thead><tr>
        <th scope="col">${ot('auTime')}</th><th scope="col">${ot('auActor')}</th><th scope="col">${ot('auAction')}</th>
        <th scope="col">${ot('auSubject')}</th><th scope="col">${ot('auDetail')}</th>
      </tr></thead>
      <tbody>
        ${this.entries.map(
          (e) => html`<tr>
            <td data-label=${ot('auTime')}>${timeEl(e.created_at)}</td>
            <td data-label=${ot('auActor')} class="ops-break">${e.actor}</td>
            <td data-label=${ot('auAction')}><code>${e.action}</code></td>
            <td data-label=${ot('auSubject')} class="ops-break">${e.subject ?? ''}${e.node_id ? html`<br /><span class="muted small">${ot('auNode', { node: e.node_id })}</span>` : nothing}</td>
            <td data-label=${ot('auDetail')}>
              ${e.detail !== undefined && e.detail !== null
                ? html`<details class="ops-json"><summary>${ot('auShowDetail')}</summary><pre>${JSON.stringify(e.detail, null, 2)}</pre></details>`
                : html`<span class="muted">–</span>`}
            </td>
          </tr>`,
        )}
      </tbody>
    </table></div>`;
  }

  render() {
    return html`<section class="screen ops-screen" aria-labelledby="screen-title">
      <div class="screen-head">
        <h1 id="screen-title" tabindex="-1">${ot('auTitle')}</h1>
        <p class="muted">${ot('auIntro')}</p>
      </div>
      <form class="card ops-filters" role="search" aria-label=${ot('auFilterForm')} @submit=${this.filter}>
        <div class="field ops-grow">
          <label for="au-actor">${ot('auActor')}</label>
          <input id="au-actor" name="actor" type="search" autocomplete="off" aria-describedby="au-actor-hint" .value=${this.actor} />
          <p class="hint" id="au-actor-hint">${ot('auActorHint')}</p>
        </div>
        <div class="field ops-grow">
          <label for="au-action">${ot('auAction')}</label>
          <input id="au-action" name="action" type="search" autocomplete="off" list="au-actions" aria-describedby="au-action-hint" .value=${this.action} />
          <p class="hint" id="au-action-hint">${ot('auActionHint')}</p>
          <datalist id="au-actions">${knownActions.map((a) => html`<option value=${a}></option>`)}</datalist>
        </div>
        <div class="ops-filter-actions">
          <button class="btn btn-primary" type="submit">${ot('auApply')}</button>
          <button class="btn btn-ghost" type="button" @click=${this.clear}>${ot('auReset')}</button>
        </div>
      </form>
      <div id="au-results" tabindex="-1" class="ops-results">${this.list()}</div>
      ${pagerControls(this.pager, ot('auPaging'), (d) => this.page(d), this.loading)}
    </section>`;
  }
}
customElements.define('orvane-admin-audit', AdminAuditScreen);
