import { html, nothing } from 'lit';
import { api, type Message } from '../api';
import { AppElement, errorText, type Result } from '../base';
import { formatDate, formatNumber, t } from '../i18n';
import type { TextKey } from '../texts/en';

const statusText: Record<string, TextKey> = {
  quarantined: 'statusQuarantined',
  released: 'statusReleased',
  discarded: 'statusDiscarded',
};

function newestFirst(a: Message, b: Message) {
  return Date.parse(b.received_at) - Date.parse(a.received_at) || b.id - a.id;
}

export class QuarantineView extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    messages: { state: true },
    recipients: { state: true },
    query: { state: true },
    busyId: { state: true },
    confirmId: { state: true },
    result: { state: true },
  };

  loading = true;
  loadError = '';
  messages: Message[] = [];
  recipients: string[] = [];
  query = '';
  busyId = 0;
  confirmId = 0;
  result: Result = null;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loading = true;
    this.loadError = '';
    try {
      const data = await api.quarantine();
      // A discarded message is gone for good (its file is deleted): it is
      // not listed, only released ones stay visible as a record.
      this.messages = (data.messages ?? []).filter((m) => m.status !== 'discarded').sort(newestFirst);
      this.recipients = data.recipients ?? [];
    } catch (e) {
      this.loadError = errorText(e);
    }
    this.loading = false;
  }

  private visible(): Message[] {
    const q = this.query.trim().toLowerCase();
    if (!q) return this.messages;
    return this.messages.filter(
      (m) => m.sender.toLowerCase().includes(q) || (m.subject ?? '').toLowerCase().includes(q),
    );
  }

  private replace(updated: Message) {
    this.messages = this.messages.map((m) => (m.id === updated.id ? updated : m));
  }

  private async act(m: Message, kind: 'release' | 'discard') {
    this.busyId = m.id;
    this.confirmId = 0;
    this.result = null;
    const subject = m.subject || t('noSubject');
    try {
      if (kind === 'release') {
        this.replace(await api.release(m.id));
      } else {
        await api.discard(m.id);
        this.messages = this.messages.filter((x) => x.id !== m.id);
      }
      this.result = { ok: true, text: t(kind === 'release' ? 'released' : 'discarded', { subject }) };
    } catch (e) {
      this.result = { ok: false, text: t('actionFailed', { error: errorText(e) }) };
    }
    this.busyId = 0;
    const gone = !this.messages.some((x) => x.id === m.id);
    void this.focusAfterRender(gone ? '#screen-title' : `#msg-${m.id} .msg-subject`);
  }

  private askDiscard(m: Message) {
    this.confirmId = m.id;
    void this.focusAfterRender(`#msg-${m.id} .confirm .btn-cancel`);
  }

  private cancelDiscard(m: Message) {
    this.confirmId = 0;
    void this.focusAfterRender(`#msg-${m.id} .btn-discard`);
  }

  private row(m: Message) {
    const busy = this.busyId === m.id;
    const open = m.status === 'quarantined';
    const showFor = this.recipients.length > 1;
    return html`
      <li class="card msg" id="msg-${m.id}">
        <div class="msg-main">
          <h2 class="msg-subject" tabindex="-1">${m.subject || t('noSubject')}</h2>
          <p class="msg-from"><span class="k">${t('from')}</span> <span class="v">${m.sender || '<>'}</span></p>
          <dl class="meta">
            ${showFor ? html`<div><dt>${t('forAddress')}</dt><dd>${m.recipient}</dd></div>` : nothing}
            <div><dt>${t('received')}</dt><dd><time datetime=${m.received_at}>${formatDate(m.received_at)}</time></dd></div>
            ${m.rspamd_score !== undefined ? html`<div><dt>${t('score')}</dt><dd>${formatNumber(m.rspamd_score, 2)}</dd></div>` : nothing}
            ${m.reason ? html`<div class="meta-reason"><dt>${t('reason')}</dt><dd>${m.reason}</dd></div>` : nothing}
          </dl>
        </div>
        <div class="msg-side">
          <span class="badge status-${m.status}">${statusText[m.status] ? t(statusText[m.status]) : m.status}</span>
          <div class="actions">
            ${open
              ? html`<button class="btn btn-primary btn-release" type="button" ?disabled=${busy || this.confirmId === m.id}
                    @click=${() => this.act(m, 'release')}>${busy ? t('releasing') : t('release')}</button>
                  <button class="btn btn-danger-outline btn-discard" type="button" ?disabled=${busy || this.confirmId === m.id}
                    @click=${() => this.askDiscard(m)}>${t('discard')}</button>`
              : nothing}
            <a class="btn btn-ghost" href=${api.bodyUrl(m.id)} download>${t('download')}</a>
          </div>
        </div>
        ${this.confirmId === m.id
          ? html`<div class="confirm" role="group" aria-labelledby="confirm-${m.id}">
              <p id="confirm-${m.id}">${t('discardConfirm')}</p>
              <div class="actions">
                <button class="btn btn-danger" type="button" @click=${() => this.act(m, 'discard')}>${t('discardYes')}</button>
                <button class="btn btn-ghost btn-cancel" type="button" @click=${() => this.cancelDiscard(m)}>${t('cancel')}</button>
              </div>
            </div>`
          : nothing}
      </li>
    `;
  }

  private body() {
    if (this.loading) {
      return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${t('loadingMessages')}</p></div>`;
    }
    if (this.loadError) {
      return html`<div class="state state-error">
        <p><strong>${t('loadFailed')}</strong></p>
        <p class="error-text">${this.loadError}</p>
        <button class="btn btn-ghost" type="button" @click=${this.load}>${t('retry')}</button>
      </div>`;
    }
    if (this.messages.length === 0) {
      return html`<div class="state state-empty">
        <svg class="state-icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M4 13h4l1.5 2.5h5L16 13h4M4 13l2.5-7h11L20 13v6H4z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/></svg>
        <h2>${t('emptyTitle')}</h2>
        <p class="muted">${t('emptyText')}</p>
      </div>`;
    }
    const shown = this.visible();
    return html`
      <div class="toolbar">
        <div class="field search">
          <label for="q">${t('search')}</label>
          <input id="q" type="search" autocomplete="off" .value=${this.query}
            @input=${(e: Event) => (this.query = (e.target as HTMLInputElement).value)} />
        </div>
        <p class="count muted">${t('searchCount', { shown: shown.length, total: this.messages.length })}</p>
      </div>
      ${shown.length
        ? html`<ul class="msgs">${shown.map((m) => this.row(m))}</ul>`
        : html`<div class="state"><p>${t('noMatches')}</p></div>`}
    `;
  }

  render() {
    return html`
      <section class="screen" aria-labelledby="screen-title">
        <div class="screen-head">
          <h1 id="screen-title" tabindex="-1">${t('quarantineTitle')}</h1>
          <p class="muted">${t('quarantineIntro')}</p>
        </div>
        <p class="result ${this.result ? (this.result.ok ? 'ok' : 'err') : ''}" role="status">${this.result?.text ?? ''}</p>
        ${this.body()}
      </section>
    `;
  }
}
customElements.define('orvane-quarantine', QuarantineView);
