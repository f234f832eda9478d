// Administrator quarantine: every node's held-back messages, searchable and
// paged, with the stored message's headers, release, discard and download.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { formatNumber } from '../i18n';
import { adminApi } from './api';
import {
  dayBound,
  emptyState,
  errorState,
  fmtInt,
  loadingState,
  opsError,
  ot,
  pageQuery,
  outcomeLine,
  Pager,
  pagerControls,
  timeEl,
  type Outcome,
} from './ops';
import type { OpsKey } from './texts/ops.en';

export interface QMessage {
  id: number;
  domain_id?: number;
  blob_id: string;
  received_at: string;
  sender: string;
  recipient: string;
  subject?: string;
  rspamd_score?: number;
  reason?: string;
  size_bytes: number;
  node_id: string;
  status: string;
  released_at?: string;
  released_by?: string;
  discarded_at?: string;
  discarded_by?: string;
}

export interface Header {
  name: string;
  value: string;
}

const pageSize = 50;

const statusKey: Record<string, OpsKey> = {
  quarantined: 'quStatusQuarantined',
  released: 'quStatusReleased',
  discarded: 'quStatusDiscarded',
};

export function statusBadge(s: string) {
  return html`<span class="badge status-${s}">${statusKey[s] ? ot(statusKey[s]) : s}</span>`;
}

// The headers answer as a list of {name, value}; an object of name -> value
// (or a list of values) is read as well.
function readHeaders(data: unknown): Header[] {
  const raw = data && typeof data === 'object' ? (data as { headers?: unknown }).headers : undefined;
  if (Array.isArray(raw)) {
    return raw
      .filter((h): h is { name: unknown; value: unknown } => !!h && typeof h === 'object')
      .map((h) => ({ name: String(h.name ?? ''), value: String(h.value ?? '') }));
  }
  if (raw && typeof raw === 'object') {
    const out: Header[] = [];
    for (const [name, v] of Object.entries(raw as Record<string, unknown>)) {
      for (const value of Array.isArray(v) ? v : [v]) out.push({ name, value: String(value) });
    }
    return out;
  }
  return [];
}

function shortId(m: QMessage) {
  return m.blob_id.slice(0, 16);
}

export class AdminQuarantineScreen extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    messages: { state: true },
    q: { state: true },
    status: { state: true },
    since: { state: true },
    until: { state: true },
    selected: { state: true },
    headers: { state: true },
    headersError: { state: true },
    headersLoading: { state: true },
    headersTruncated: { state: true },
    busy: { state: true },
    confirming: { state: true },
    outcome: { state: true },
  };

  loading = true;
  loadError = '';
  messages: QMessage[] = [];
  q = '';
  status = '';
  since = '';
  until = '';
  selected: QMessage | null = null;
  headers: Header[] = [];
  headersError = '';
  headersLoading = false;
  headersTruncated = false;
  busy = false;
  confirming = false;
  outcome: Outcome = null;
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
      const data = await adminApi<{ messages: QMessage[] | null; next?: unknown }>(
        'GET',
        `/quarantine${pageQuery({
          limit: pageSize,
          q: this.q.trim(),
          status: this.status,
          since: dayBound(this.since, false),
          until: dayBound(this.until, true),
        }, this.pager.cursor)}`,
      );
      if (mine !== this.seq) return;
      this.messages = data?.messages ?? [];
      this.pager.take(data);
    } catch (e) {
      if (mine !== this.seq) return;
      this.loadError = opsError(e);
    }
    this.loading = false;
  }

  private search(e: Event) {
    e.preventDefault();
    const f = new FormData(e.target as HTMLFormElement);
    this.q = String(f.get('q') ?? '');
    this.status = String(f.get('status') ?? '');
    this.since = String(f.get('since') ?? '');
    this.until = String(f.get('until') ?? '');
    this.pager.reset();
    void this.load();
  }

  private clear() {
    this.q = this.status = this.since = this.until = '';
    this.pager.reset();
    void this.load();
  }

  private page(dir: 'newer' | 'older') {
    if (dir === 'older' ? this.pager.older() : this.pager.newer()) {
      void this.load().then(() => this.focusAfterRender('#qu-results'));
    }
  }

  private async open(m: QMessage) {
    this.selected = m;
    this.outcome = null;
    this.confirming = false;
    this.headers = [];
    this.headersError = '';
    this.headersTruncated = false;
    this.headersLoading = true;
    void this.focusAfterRender('#qu-detail-title');
    try {
      const [fresh, hdrs] = await Promise.allSettled([
        adminApi<QMessage>('GET', `/quarantine/${m.id}`),
        adminApi<unknown>('GET', `/quarantine/${m.id}/headers`),
      ]);
      if (this.selected?.id !== m.id) return;
      if (fresh.status === 'fulfilled') this.selected = fresh.value;
      if (hdrs.status === 'fulfilled') {
        this.headers = readHeaders(hdrs.value);
        this.headersTruncated = !!(hdrs.value as { truncated?: boolean } | null)?.truncated;
      }
      else this.headersError = opsError(hdrs.reason);
    } finally {
      this.headersLoading = false;
    }
  }

  private back() {
    const id = this.selected?.id;
    this.selected = null;
    this.confirming = false;
    void this.focusAfterRender(id ? `#qu-open-${id}` : '#screen-title');
  }

  private async act(kind: 'release' | 'discard') {
    const m = this.selected;
    if (!m) return;
    this.busy = true;
    this.confirming = false;
    this.outcome = null;
    try {
      const changed = await adminApi<QMessage>('POST', `/quarantine/${m.id}/${kind}`);
      this.selected = changed;
      this.messages = this.messages.map((x) => (x.id === changed.id ? changed : x));
      const subject = m.subject || ot('quNoSubject');
      this.outcome = { ok: true, text: ot(kind === 'release' ? 'quReleased' : 'quDiscarded', { subject }) };
    } catch (e) {
      this.outcome = { ok: false, text: ot('quActionFailed', { error: opsError(e) }) };
    }
    this.busy = false;
    void this.focusAfterRender('#qu-outcome');
  }

  private askDiscard() {
    this.confirming = true;
    void this.focusAfterRender('#qu-confirm .btn-cancel');
  }

  private cancelDiscard() {
    this.confirming = false;
    void this.focusAfterRender('#qu-discard');
  }

  private filters() {
    return html`<form class="card ops-filters" role="search" aria-label=${ot('quSearchForm')} @submit=${this.search}>
      <div class="field ops-grow">
        <label for="qu-q">${ot('quSearch')}</label>
        <input id="qu-q" name="q" type="search" autocomplete="off" .value=${this.q} />
      </div>
      <div class="field">
        <label for="qu-status">${ot('quStatus')}</label>
        <select id="qu-status" name="status">
          <option value="" ?selected=${!this.status}>${ot('quStatusAll')}</option>
          ${Object.entries(statusKey).map(
            ([v, k]) => html`<option value=${v} ?selected=${this.status === v}>${ot(k)}</option>`,
          )}
        </select>
      </div>
      <div class="field">
        <label for="qu-since">${ot('quSince')}</label>
        <input id="qu-since" name="since" type="date" .value=${this.since} />
      </div>
      <div class="field">
        <label for="qu-until">${ot('quUntil')}</label>
        <input id="qu-until" name="until" type="date" .value=${this.until} />
      </div>
      <div class="ops-filter-actions">
        <button class="btn btn-primary" type="submit">${ot('quApply')}</button>
        <button class="btn btn-ghost" type="button" @click=${this.clear}>${ot('quReset')}</button>
      </div>
    </form>`;
  }

  private table() {
    if (this.loading) return loadingState(ot('quLoading'));
    if (this.loadError) return errorState(ot('quLoadFailed'), this.loadError, () => void this.load());
    const filtered = !!(this.q || this.status || this.since || this.until);
    if (!this.messages.length) return emptyState(filtered ? ot('quNoMatches') : ot('quEmpty'));
    return html`<div class="ops-table-wrap">
      <table class="ops-table">
        <caption class="sr-only">${ot('quTableCaption')}</caption>
        <thead>
          <tr>
            <th scope="col">${ot('quReceived')}</th>
            <th scope="col">${ot('quSubject')}</th>
            <th scope="col">${ot('quSender')}</th>
            <th scope="col">${ot('quRecipient')}</th>
            <th scope="col" class="num">${ot('quScore')}</th>
            <th scope="col">${ot('quStatus')}</th>
            <th scope="col">${ot('quNode')}</th>
          </tr>
        </thead>
        <tbody>
          ${this.messages.map(
            (m) => html`<tr>
              <td data-label=${ot('quReceived')}>${timeEl(m.received_at)}</td>
              <td data-label=${ot('quSubject')} class="ops-break">
                <button class="link-btn" type="button" id="qu-open-${m.id}" @click=${() => this.open(m)}
                  aria-label=${ot('quOpen', { subject: m.subject || ot('quNoSubject') })}>${m.subject || ot('quNoSubject')}</button>
              </td>
              <td data-label=${ot('quSender')} class="ops-break">${m.sender || '<>'}</td>
              <td data-label=${ot('quRecipient')} class="ops-break">${m.recipient}</td>
              <td data-label=${ot('quScore')} class="num">${m.rspamd_score !== undefined ? formatNumber(m.rspamd_score, 2) : '–'}</td>
              <td data-label=${ot('quStatus')}>${statusBadge(m.status)}</td>
              <td data-label=${ot('quNode')}>${m.node_id}</td>
            </tr>`,
          )}
        </tbody>
      </table>
    </div>`;
  }

  private detail(m: QMessage) {
    const open = m.status === 'quarantined';
    const row = (k: OpsKey, v: unknown) => html`<div><dt>${ot(k)}</dt><dd>${v}</dd></div>`;
    return html`
      <button class="btn btn-ghost btn-small ops-back" type="button" @click=${this.back}>${ot('quBack')}</button>
      <article class="card ops-detail" aria-labelledby="qu-detail-title">
        <div class="ops-detail-head">
          <h2 id="qu-detail-title" tabindex="-1" class="ops-break">${m.subject || ot('quNoSubject')}</h2>
          ${statusBadge(m.status)}
        </div>
        <dl class="ops-dl">
          ${row('quSender', m.sender || '<>')} ${row('quRecipient', m.recipient)} ${row('quReceived', timeEl(m.received_at))}
          ${m.rspamd_score !== undefined ? row('quScore', formatNumber(m.rspamd_score, 2)) : nothing}
          ${m.reason ? row('quReason', m.reason) : nothing} ${row('quSize', ot('quBytes', { n: fmtInt(m.size_bytes) }))}
          ${row('quNode', m.node_id)} ${row('quBlob', shortId(m))}
          ${m.released_at ? row('quReleasedBy', html`${m.released_by ?? ''} · ${timeEl(m.released_at)}`) : nothing}
          ${m.discarded_at ? row('quDiscardedBy', html`${m.discarded_by ?? ''} · ${timeEl(m.discarded_at)}`) : nothing}
        </dl>
        <div class="actions">
          ${open
            ? html`<button class="btn btn-primary" type="button" id="qu-release" ?disabled=${this.busy || this.confirming}
                  @click=${() => this.act('release')}>${this.busy ? ot('quWorking') : ot('quRelease')}</button>
                <button class="btn btn-danger-outline" type="button" id="qu-discard" ?disabled=${this.busy || this.confirming}
                  @click=${this.askDiscard}>${ot('quDiscard')}</button>`
            : nothing}
          ${m.status !== 'discarded'
            ? html`<a class="btn btn-ghost" href="/api/v1/quarantine/${m.id}/body" download="${shortId(m)}.eml">${ot('quDownload')}</a>`
            : nothing}
        </div>
        ${this.confirming
          ? html`<div class="confirm" id="qu-confirm" role="group" aria-labelledby="qu-confirm-text">
              <p id="qu-confirm-text">${ot('quDiscardConfirm')}</p>
              <div class="actions">
                <button class="btn btn-danger" type="button" @click=${() => this.act('discard')}>${ot('quDiscardYes')}</button>
                <button class="btn btn-ghost btn-cancel" type="button" @click=${this.cancelDiscard}>${ot('opCancel')}</button>
              </div>
            </div>`
          : nothing}
        <section class="ops-headers" aria-labelledby="qu-headers-title">
          <h3 id="qu-headers-title">${ot('quHeaders')}</h3>
          ${this.headersLoading
            ? html`<p class="muted" aria-busy="true">${ot('quHeadersLoading')}</p>`
            : this.headersError
              ? html`<p class="error-text field-error">${ot('quHeadersFailed', { error: this.headersError })}</p>`
              : this.headers.length
                ? html`<dl class="ops-headers-list">
                    ${this.headers.map((h) => html`<div><dt>${h.name}</dt><dd>${h.value}</dd></div>`)}
                  </dl>
                  ${this.headersTruncated ? html`<p class="hint">${ot('quHeadersTruncated')}</p>` : nothing}`
                : html`<p class="muted">${ot('quNoHeaders')}</p>`}
        </section>
      </article>
    `;
  }

  render() {
    const m = this.selected;
    return html`<section class="screen ops-screen" aria-labelledby="screen-title">
      <div class="screen-head">
        <h1 id="screen-title" tabindex="-1">${ot('quTitle')}</h1>
        <p class="muted">${ot('quIntro')}</p>
      </div>
      ${outcomeLine(this.outcome, 'qu-outcome')}
      ${m
        ? this.detail(m)
        : html`${this.filters()}
            <div id="qu-results" tabindex="-1" class="ops-results">
              ${!this.loading && !this.loadError && this.messages.length
                ? html`<p class="muted small">${ot('quShown', { n: this.messages.length })}</p>`
                : nothing}
              ${this.table()}
            </div>
            ${pagerControls(this.pager, ot('quPaging'), (d) => this.page(d), this.loading)}`}
    </section>`;
  }
}
customElements.define('orvane-admin-quarantine', AdminQuarantineScreen);

