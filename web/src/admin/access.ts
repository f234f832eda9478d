// First-run setup and the administrator sign-in.
import { html } from 'lit';
import { AppElement } from '../base';
import { adminApi, ApiError } from './api';
import type { AdminSession } from './app';
import type { AdminTextKey } from './texts/index';
import { at, fieldErrors, focusFirstError, textField, type FieldErrors } from './ui';

// Setup answers that name a field without a validation line.
const setupRules: Array<[RegExp, string]> = [
  [/^invalid admin_email/, 'admin_email'],
  [/^invalid acme_email/, 'acme_email'],
  [/^fqdn /, 'fqdn'],
  [/^admin_password|^hash admin password/, 'admin_password'],
  [/different admin email/, 'admin_email'],
];

export class AdminSetup extends AppElement {
  static properties = { busy: { state: true }, errors: { state: true } };
  busy = false;
  errors: FieldErrors = {};
  private values: Record<string, string> = { admin_email: '', admin_password: '', fqdn: '', acme_email: '', first_mail_domain: '' };

  private async submit(ev: SubmitEvent) {
    ev.preventDefault();
    if (this.busy) return;
    const data = new FormData(ev.target as HTMLFormElement);
    for (const k of Object.keys(this.values)) this.values[k] = String(data.get(k) ?? '');
    this.busy = true;
    this.errors = {};
    try {
      await adminApi('POST', '/setup/complete', this.values, { quiet: true });
      this.values.admin_password = '';
      this.dispatchEvent(new CustomEvent('setup-completed', { bubbles: true }));
    } catch (e) {
      this.errors = fieldErrors(e, setupRules);
      if (e instanceof ApiError && e.status === 401) this.errors = { '': at('setupAlreadyDone') };
      void focusFirstError(this, '#setup-admin_email');
    } finally {
      this.busy = false;
    }
  }

  private f(name: string, label: AdminTextKey, hint: AdminTextKey | '', type = 'text', autocomplete = 'off', required = true) {
    return textField({
      id: `setup-${name}`,
      name,
      label: at(label),
      hint: hint ? at(hint) : undefined,
      value: this.values[name],
      type,
      autocomplete,
      required,
      error: this.errors[name],
    });
  }

  render() {
    return html`<section class="card admin-card-narrow" aria-labelledby="setup-title">
      <h1 id="setup-title" tabindex="-1">${at('setupTitle')}</h1>
      <p class="muted">${at('setupIntro')}</p>
      <form @submit=${this.submit} novalidate>
        ${this.f('admin_email', 'setupAdminEmail', 'setupAdminEmailHint', 'email', 'username')}
        ${this.f('admin_password', 'setupAdminPassword', 'setupAdminPasswordHint', 'password', 'new-password')}
        ${this.f('fqdn', 'setupFqdn', 'setupFqdnHint')}
        ${this.f('acme_email', 'setupAcmeEmail', 'setupAcmeEmailHint', 'email')}
        ${this.f('first_mail_domain', 'setupFirstDomain', 'setupFirstDomainHint', 'text', 'off', false)}
        <p class="field-error" role="alert">${this.errors[''] ?? ''}</p>
        <button class="btn btn-primary btn-block" type="submit" ?disabled=${this.busy} aria-busy=${this.busy ? 'true' : 'false'}>
          ${this.busy ? html`<span class="spinner" aria-hidden="true"></span>${at('saving')}` : at('setupSubmit')}
        </button>
      </form>
    </section>`;
  }
}
customElements.define('orvane-admin-setup', AdminSetup);

export class AdminSignIn extends AppElement {
  static properties = { note: { type: String }, busy: { state: true }, error: { state: true } };
  note: AdminTextKey | '' = '';
  busy = false;
  error = '';

  private async submit(ev: SubmitEvent) {
    ev.preventDefault();
    if (this.busy) return;
    const data = new FormData(ev.target as HTMLFormElement);
    this.busy = true;
    this.error = '';
    try {
      const s = await adminApi<AdminSession>(
        'POST',
        '/auth/login',
        { email: String(data.get('email') ?? ''), password: String(data.get('password') ?? '') },
        { quiet: true },
      );
      this.dispatchEvent(new CustomEvent<AdminSession>('signed-in', { detail: { actor: s.actor, expires_at: s.expires_at }, bubbles: true }));
    } catch (e) {
      if (e instanceof ApiError && e.error === 'invalid_credentials') this.error = at('errInvalidCredentials');
      else if (e instanceof ApiError && e.status === 0) this.error = at('errNetwork');
      else this.error = e instanceof ApiError ? e.error : String(e);
      this.busy = false;
      await this.updateComplete;
      this.querySelector<HTMLInputElement>('#admin-signin-password')?.focus();
    }
  }

  render() {
    return html`<section class="signin card" aria-labelledby="admin-signin-title">
      <h1 id="admin-signin-title" tabindex="-1">${at('signInTitle')}</h1>
      <p class="muted">${at('signInIntro')}</p>
      ${this.note ? html`<p class="notice" role="status">${at(this.note)}</p>` : ''}
      <form @submit=${this.submit} novalidate>
        <div class="field">
          <label for="admin-signin-email">${at('email')}</label>
          <input id="admin-signin-email" name="email" type="email" autocomplete="username" inputmode="email"
            autocapitalize="none" spellcheck="false" required ?disabled=${this.busy} aria-describedby="admin-signin-error" />
        </div>
        <div class="field">
          <label for="admin-signin-password">${at('password')}</label>
          <input id="admin-signin-password" name="password" type="password" autocomplete="current-password" required
            ?disabled=${this.busy} aria-describedby="admin-signin-error" />
        </div>
        <p id="admin-signin-error" class="field-error" role="alert">${this.error}</p>
        <button class="btn btn-primary btn-block" type="submit" ?disabled=${this.busy} aria-busy=${this.busy ? 'true' : 'false'}>
          ${this.busy ? html`<span class="spinner" aria-hidden="true"></span>${at('signingIn')}` : at('signIn')}
        </button>
      </form>
    </section>`;
  }
}
customElements.define('orvane-admin-signin', AdminSignIn);
