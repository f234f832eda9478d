import { html, nothing } from 'lit';
import { api, type SenderFilter } from '../api';
import { AppElement, errorText, type Result } from '../base';
import { t } from '../i18n';
import type { TextKey } from '../texts/en';

type ListType = 'whitelist' | 'blacklist';

interface ListInfo {
  type: ListType;
  id: string;
  title: TextKey;
  field: TextKey;
  add: TextKey;
  lower: TextKey;
  action: string;
}

const lists: ListInfo[] = [
  { type: 'whitelist', id: 'allow', title: 'allowList', field: 'allowValue', add: 'addAllow', lower: 'allowListLower', action: 'accept' },
  { type: 'blacklist', id: 'block', title: 'blockList', field: 'blockValue', add: 'addBlock', lower: 'blockListLower', action: 'reject' },
];

const kindText: Record<string, TextKey> = { sender: 'kindSender', sender_domain: 'kindDomain', ip: 'kindIp' };

// What the user typed, as the filter's match type and value: an address,
// a domain ("@example.com" and "*.example.com" mean the domain too) or an
// IP address / network. The API validates the result.
export function classify(input: string): { match_type: string; value: string } {
  let value = input.trim();
  if (/^[0-9.]+(\/\d+)?$/.test(value) || (value.includes(':') && !value.includes('@'))) return { match_type: 'ip', value };
  if (value.startsWith('@')) value = value.slice(1);
  else if (value.startsWith('*.')) value = value.slice(2);
  else if (value.includes('@')) return { match_type: 'sender', value };
  return { match_type: 'sender_domain', value };
}

export class FiltersView extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    filters: { state: true },
    fieldError: { state: true },
    busy: { state: true },
    result: { state: true },
  };

  loading = true;
  loadError = '';
  filters: SenderFilter[] = [];
  fieldError: Record<string, string> = {};
  busy = '';
  result: Result = null;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loading = true;
    this.loadError = '';
    try {
      this.filters = (await api.senderFilters()).filters ?? [];
    } catch (e) {
      this.loadError = errorText(e);
    }
    this.loading = false;
  }

  private async add(ev: SubmitEvent, list: ListInfo) {
    ev.preventDefault();
    const input = this.querySelector<HTMLInputElement>(`#value-${list.id}`);
    if (!input || this.busy) return;
    const { match_type, value } = classify(input.value);
    this.busy = list.type;
    this.result = null;
    this.fieldError = { ...this.fieldError, [list.type]: '' };
    try {
      const stored = await api.addSenderFilter({ list_type: list.type, match_type, value, action: list.action, active: true });
      this.filters = [...this.filters, stored];
      input.value = '';
      this.result = { ok: true, text: t('filterAdded', { value: stored.value, list: t(list.lower) }) };
    } catch (e) {
      this.fieldError = { ...this.fieldError, [list.type]: errorText(e) };
    }
    this.busy = '';
    await this.updateComplete;
    input.focus();
  }

  private async removeEntry(f: SenderFilter, list: ListInfo) {
    this.busy = `rm-${f.id}`;
    this.result = null;
    try {
      await api.removeSenderFilter(f.id);
      this.filters = this.filters.filter((x) => x.id !== f.id);
      this.result = { ok: true, text: t('filterRemoved', { value: f.value }) };
    } catch (e) {
      this.result = { ok: false, text: t('actionFailed', { error: errorText(e) }) };
    }
    this.busy = '';
    void this.focusAfterRender(`#value-${list.id}`);
  }

  private card(list: ListInfo) {
    const entries = this.filters.filter((f) => f.list_type === list.type);
    const err = this.fieldError[list.type] ?? '';
    return html`
      <section class="card list-card" aria-labelledby="title-${list.id}">
        <h2 id="title-${list.id}">${t(list.title)}</h2>
        <form class="add-form" @submit=${(e: SubmitEvent) => this.add(e, list)} novalidate>
          <label for="value-${list.id}">${t(list.field)}</label>
          <div class="inline">
            <input id="value-${list.id}" type="text" autocomplete="off" autocapitalize="none" spellcheck="false"
              placeholder="name@example.com, example.com" aria-invalid=${err ? 'true' : 'false'}
              aria-describedby="error-${list.id}" ?disabled=${this.busy === list.type}
              @input=${() => err && (this.fieldError = { ...this.fieldError, [list.type]: '' })} />
            <button class="btn btn-primary" type="submit" ?disabled=${this.busy === list.type}>
              ${this.busy === list.type ? t('adding') : t(list.add)}
            </button>
          </div>
          <p id="error-${list.id}" class="field-error">${err}</p>
        </form>
        ${entries.length
          ? html`<ul class="entries">
              ${entries.map(
                (f) => html`<li>
                  <span class="entry-value">${f.value}</span>
                  <span class="tag">${kindText[f.match_type] ? t(kindText[f.match_type]) : f.match_type}</span>
                  ${f.active ? nothing : html`<span class="tag tag-muted">${t('inactive')}</span>`}
                  <button class="btn btn-link-danger" type="button" aria-label=${t('removeItem', { value: f.value })}
                    ?disabled=${this.busy === `rm-${f.id}`} @click=${() => this.removeEntry(f, list)}>${t('remove')}</button>
                </li>`,
              )}
            </ul>`
          : html`<p class="muted empty-line">${t('listEmpty')}</p>`}
      </section>
    `;
  }

  render() {
    return html`
      <section class="screen" aria-labelledby="screen-title">
        <div class="screen-head">
          <h1 id="screen-title" tabindex="-1">${t('filtersTitle')}</h1>
          <p class="muted">${t('filtersIntro')}</p>
          <p class="muted small">${t('filtersNote')}</p>
        </div>
        <p class="result ${this.result ? (this.result.ok ? 'ok' : 'err') : ''}" role="status">${this.result?.text ?? ''}</p>
        ${this.loading
          ? html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${t('loading')}</p></div>`
          : this.loadError
            ? html`<div class="state state-error">
                <p><strong>${t('filtersLoadFailed')}</strong></p>
                <p class="error-text">${this.loadError}</p>
                <button class="btn btn-ghost" type="button" @click=${this.load}>${t('retry')}</button>
              </div>`
            : html`<div class="two-col">${lists.map((l) => this.card(l))}</div>`}
      </section>
    `;
  }
}
customElements.define('orvane-filters', FiltersView);
