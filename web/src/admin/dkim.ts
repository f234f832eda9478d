// DKIM: keys per domain, generate a key, the DNS TXT record with a copy
// button, deactivate. The API has no way to activate a key again.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { formatDate } from '../i18n';
import { adminApi } from './api';
import { savedNote } from './recordform';
import { at, confirmBox, errorState, errorText, fieldErrors, focusFirstError, loadingState, selectField, textField, type FieldErrors } from './ui';

interface Key {
  id: number;
  domain_id: number;
  selector: string;
  algorithm: string;
  public_key_txt: string;
  active: boolean;
  created_at: string;
  revoked_at?: string;
}

export class AdminDkim extends AppElement {
  static properties = {
    domains: { state: true }, domainId: { state: true }, keys: { state: true }, loadError: { state: true },
    errors: { state: true }, busy: { state: true }, note: { state: true }, confirm: { state: true }, copied: { state: true },
  };
  domains: Array<{ id: number; name: string }> | null = null;
  domainId = 0;
  keys: Key[] | null = null;
  loadError = '';
  errors: FieldErrors = {};
  busy = false;
  note = { text: '', ok: true };
  confirm: Key | null = null;
  copied = 0;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loadError = '';
    try {
      this.domains = (await adminApi<{ domains: Array<{ id: number; name: string }> }>('GET', '/domains')).domains ?? [];
      if (!this.domains.some((d) => d.id === this.domainId)) this.domainId = this.domains[0]?.id ?? 0;
      await this.loadKeys();
    } catch (e) {
      this.loadError = errorText(e);
    }
  }

  private async loadKeys() {
    this.keys = null;
    if (!this.domainId) {
      this.keys = [];
      return;
    }
    this.keys = (await adminApi<{ keys: Key[] }>('GET', `/domains/${this.domainId}/dkim`)).keys ?? [];
  }

  private domainName() {
    return this.domains?.find((d) => d.id === this.domainId)?.name ?? '';
  }

  private async generate(ev: SubmitEvent) {
    ev.preventDefault();
    if (this.busy) return;
    const form = ev.target as HTMLFormElement;
    const selector = String(new FormData(form).get('selector') ?? '').trim();
    this.busy = true;
    this.errors = {};
    try {
      const k = await adminApi<Key>('POST', `/domains/${this.domainId}/dkim`, { selector });
      this.note = { text: at('dkimCreated', { selector: k.selector }), ok: true };
      form.reset();
      await this.loadKeys();
    } catch (e) {
      const fe = fieldErrors(e, [[/.*/, 'selector']]);
      this.errors = fe;
      void focusFirstError(this);
    } finally {
      this.busy = false;
    }
  }

  private async deactivate(k: Key) {
    this.busy = true;
    try {
      await adminApi('DELETE', `/dkim/${k.id}`);
      this.note = { text: at('dkimDeactivated', { selector: k.selector }), ok: true };
      await this.loadKeys();
    } catch (e) {
      this.note = { text: errorText(e), ok: false };
    } finally {
      this.confirm = null;
      this.busy = false;
    }
  }

  private async copy(k: Key) {
    try {
      await navigator.clipboard.writeText(k.public_key_txt);
      this.copied = k.id;
      this.note = { text: at('dkimCopied'), ok: true };
    } catch {
      this.note = { text: at('dkimCopyFailed'), ok: false };
    }
  }

  private keyCard(k: Key) {
    const name = `${k.selector}._domainkey.${this.domainName()}`;
    return html`<li class="card">
      <h3>${k.selector} <span class="badge ${k.active ? 'status-released' : 'status-pending'}">${k.active ? at('active') : at('inactive')}</span></h3>
      <dl class="kv">
        <dt>${at('dkimAlgorithm')}</dt><dd>${k.algorithm}</dd>
        <dt>${at('dkimCreatedAt')}</dt><dd>${formatDate(k.created_at)}</dd>
        ${k.revoked_at ? html`<dt>${at('dkimRevokedAt')}</dt><dd>${formatDate(k.revoked_at)}</dd>` : nothing}
        <dt>${at('dkimRecordName')}</dt><dd><code>${name}</code></dd>
        <dt>${at('dkimRecordType')}</dt><dd>TXT</dd>
      </dl>
      <p class="small muted" id="dkim-txt-label-${k.id}">${at('dkimRecordValue')}</p>
      <pre class="txt-record" aria-labelledby="dkim-txt-label-${k.id}">${k.public_key_txt}</pre>
      <div class="row-actions">
        <button class="btn btn-ghost btn-small" type="button" aria-label=${at('dkimCopyNamed', { selector: k.selector })} @click=${() => this.copy(k)}>${this.copied === k.id ? at('dkimCopiedShort') : at('dkimCopy')}</button>
        ${k.active ? html`<button class="btn btn-danger-outline btn-small" type="button" aria-label=${at('dkimDeactivateNamed', { selector: k.selector })} @click=${() => (this.confirm = k)}>${at('deactivate')}</button>` : nothing}
      </div>
      ${this.confirm?.id === k.id ? confirmBox(at('dkimDeactivateConfirm', { selector: k.selector, domain: this.domainName() }), at('deactivate'), () => void this.deactivate(k), () => (this.confirm = null), this.busy) : nothing}
    </li>`;
  }

  render() {
    return html`<section class="admin-screen" aria-labelledby="dkim-title">
      <div class="screen-head"><h1 id="dkim-title" tabindex="-1">${at('navDkim')}</h1><p class="muted">${at('dkimIntro')}</p></div>
      ${savedNote(this.note.text, this.note.ok)}
      ${this.loadError
        ? errorState(this.loadError, () => void this.load())
        : !this.domains
          ? loadingState()
          : this.domains.length === 0
            ? html`<p class="muted">${at('dkimNoDomains')} <a href="#/admin/domains">${at('navDomains')}</a></p>`
            : html`<div class="filters">
                  ${selectField({ id: 'dkim-domain', name: 'domain', label: at('dkimDomain'), value: String(this.domainId), options: this.domains.map((d): [string, string] => [String(d.id), d.name]) })}
                </div>
                <form class="card admin-section" @submit=${this.generate} novalidate>
                  <h2>${at('dkimGenerateTitle', { domain: this.domainName() })}</h2>
                  ${textField({ id: 'dkim-selector', name: 'selector', label: at('dkimSelector'), hint: at('dkimSelectorHint'), value: '', error: this.errors.selector, required: true })}
                  <button class="btn btn-primary" type="submit" ?disabled=${this.busy}>${at('dkimGenerate')}</button>
                </form>
                <h2>${at('dkimKeys')}</h2>
                ${this.keys === null ? loadingState() : this.keys.length === 0 ? html`<p class="muted">${at('dkimNoKeys')}</p>` : html`<ul class="key-list">${this.keys.map((k) => this.keyCard(k))}</ul>`}`}
    </section>`;
  }

  protected firstUpdated() {
    this.addEventListener('change', (ev) => {
      const t = ev.target as HTMLSelectElement;
      if (t.id !== 'dkim-domain') return;
      this.domainId = Number(t.value);
      this.note = { text: '', ok: true };
      this.loadKeys().catch((e) => (this.loadError = errorText(e)));
    });
  }
}
customElements.define('orvane-admin-dkim', AdminDkim);
