import { html } from 'lit';
import { api, ApiError, type Alias } from '../api';
import { AppElement, errorText, type Result } from '../base';
import { formatDate, t } from '../i18n';

function byAddress(a: Alias, b: Alias) {
  return a.alias_email.localeCompare(b.alias_email);
}

export class AliasesView extends AppElement {
  static properties = {
    loading: { state: true },
    loadError: { state: true },
    aliases: { state: true },
    fieldError: { state: true },
    busy: { state: true },
    result: { state: true },
  };

  loading = true;
  loadError = '';
  aliases: Alias[] = [];
  fieldError = '';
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
      this.aliases = [...((await api.aliases()).aliases ?? [])].sort(byAddress);
    } catch (e) {
      this.loadError = errorText(e);
    }
    this.loading = false;
  }

  private upsert(a: Alias) {
    this.aliases = [...this.aliases.filter((x) => x.id !== a.id), a].sort(byAddress);
  }

  private async request(ev: SubmitEvent) {
    ev.preventDefault();
    const input = this.querySelector<HTMLInputElement>('#alias-email');
    if (!input || this.busy) return;
    this.busy = 'add';
    this.fieldError = '';
    this.result = null;
    try {
      const stored = await api.requestAlias(input.value.trim());
      this.upsert(stored);
      input.value = '';
      this.result = { ok: true, text: t('aliasRequested', { address: stored.alias_email }) };
    } catch (e) {
      // A failed confirmation mail still leaves the pending alias.
      const pending = e instanceof ApiError && e.status === 502 ? (e.body as { alias?: Alias } | null)?.alias : undefined;
      if (pending) {
        this.upsert(pending);
        input.value = '';
        this.result = { ok: false, text: t('aliasMailFailed', { address: pending.alias_email, error: errorText(e) }) };
      } else {
        this.fieldError = errorText(e);
      }
    }
    this.busy = '';
    await this.updateComplete;
    input.focus();
  }

  private async removeEntry(a: Alias) {
    this.busy = `rm-${a.id}`;
    this.result = null;
    try {
      await api.removeAlias(a.id);
      this.aliases = this.aliases.filter((x) => x.id !== a.id);
      this.result = { ok: true, text: t('aliasRemoved', { address: a.alias_email }) };
    } catch (e) {
      this.result = { ok: false, text: t('actionFailed', { error: errorText(e) }) };
    }
    this.busy = '';
    void this.focusAfterRender('#alias-email');
  }

  private list() {
    if (this.loading) {
      return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${t('loading')}</p></div>`;
    }
    if (this.loadError) {
      return html`<div class="state state-error">
        <p><strong>${t('aliasesLoadFailed')}</strong></p>
        <p class="error-text">${this.loadError}</p>
        <button class="btn btn-ghost" type="button" @click=${this.load}>${t('retry')}</button>
      </div>`;
    }
    if (!this.aliases.length) return html`<p class="muted empty-line">${t('aliasesEmpty')}</p>`;
    return html`<ul class="entries">
      ${this.aliases.map(
        (a) => html`<li>
          <span class="entry-value">${a.alias_email}</span>
          <span class="badge ${a.confirmed ? 'status-released' : 'status-pending'}">${a.confirmed ? t('confirmed') : t('pending')}</span>
          <span class="muted small entry-date"><time datetime=${a.confirmed_at ?? a.created_at}>${formatDate(a.confirmed_at ?? a.created_at)}</time></span>
          <button class="btn btn-link-danger" type="button" aria-label=${t('removeAlias', { address: a.alias_email })}
            ?disabled=${this.busy === `rm-${a.id}`} @click=${() => this.removeEntry(a)}>${t('remove')}</button>
        </li>`,
      )}
    </ul>`;
  }

  render() {
    return html`
      <section class="screen" aria-labelledby="screen-title">
        <div class="screen-head">
          <h1 id="screen-title" tabindex="-1">${t('aliasesTitle')}</h1>
          <p class="muted">${t('aliasesIntro')}</p>
        </div>
        <p class="result ${this.result ? (this.result.ok ? 'ok' : 'err') : ''}" role="status">${this.result?.text ?? ''}</p>
        <div class="card card-narrow">
          <form class="add-form" @submit=${this.request} novalidate>
            <label for="alias-email">${t('aliasEmail')}</label>
            <div class="inline">
              <input id="alias-email" type="email" autocomplete="off" autocapitalize="none" spellcheck="false"
                aria-invalid=${this.fieldError ? 'true' : 'false'} aria-describedby="alias-error"
                ?disabled=${this.busy === 'add'} @input=${() => (this.fieldError = '')} />
              <button class="btn btn-primary" type="submit" ?disabled=${this.busy === 'add'}>
                ${this.busy === 'add' ? t('requesting') : t('requestAlias')}
              </button>
            </div>
            <p id="alias-error" class="field-error">${this.fieldError}</p>
          </form>
          ${this.list()}
        </div>
      </section>
    `;
  }
}
customElements.define('orvane-aliases', AliasesView);
