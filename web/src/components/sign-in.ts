import { html } from 'lit';
import { api, ApiError, type Session } from '../api';
import { AppElement } from '../base';
import { formatWait, t } from '../i18n';
import type { TextKey } from '../texts/en';

const knownErrors: Record<string, TextKey> = {
  invalid_credentials: 'errInvalidCredentials',
  portal_not_available: 'errPortalNotAvailable',
  imap_unreachable: 'errImapUnreachable',
  'invalid email': 'errInvalidEmail',
  sign_in_busy: 'errSignInBusy',
};

export class SignIn extends AppElement {
  static properties = {
    note: { type: String },
    busy: { state: true },
    error: { state: true },
  };

  // Key of a note shown above the form ("session ended").
  note: TextKey | '' = '';
  busy = false;
  error: unknown = null;

  private errorMessage(): string {
    const e = this.error;
    if (!e) return '';
    if (e instanceof ApiError) {
      if (e.status === 0) return t('errNetwork');
      if (e.error === 'too_many_attempts') {
        return e.retryAfter && e.retryAfter > 0
          ? t('errTooManyAttempts', { time: formatWait(e.retryAfter) })
          : t('errTooManyAttemptsLater');
      }
      const key = knownErrors[e.error];
      if (key) return t(key);
      return e.error;
    }
    return String(e);
  }

  private async submit(ev: SubmitEvent) {
    ev.preventDefault();
    if (this.busy) return;
    const form = ev.target as HTMLFormElement;
    const data = new FormData(form);
    this.busy = true;
    this.error = null;
    try {
      const session = await api.signIn(String(data.get('email') ?? ''), String(data.get('password') ?? ''));
      this.dispatchEvent(new CustomEvent<Session>('signed-in', { detail: session, bubbles: true }));
    } catch (e) {
      this.error = e;
      this.busy = false;
      await this.updateComplete;
      const field = this.error instanceof ApiError && this.error.error === 'invalid email' ? '#signin-email' : '#signin-password';
      this.querySelector<HTMLInputElement>(field)?.focus();
    }
  }

  render() {
    const msg = this.errorMessage();
    return html`
      <section class="signin card" aria-labelledby="signin-title">
        <h1 id="signin-title" tabindex="-1">${t('signInTitle')}</h1>
        <p class="muted">${t('signInIntro')}</p>
        ${this.note ? html`<p class="notice" role="status">${t(this.note)}</p>` : ''}
        <form @submit=${this.submit} novalidate>
          <div class="field">
            <label for="signin-email">${t('email')}</label>
            <input id="signin-email" name="email" type="email" autocomplete="username" inputmode="email"
              autocapitalize="none" spellcheck="false" required ?disabled=${this.busy}
              aria-describedby="signin-error" />
          </div>
          <div class="field">
            <label for="signin-password">${t('password')}</label>
            <input id="signin-password" name="password" type="password" autocomplete="current-password" required
              ?disabled=${this.busy} aria-describedby="signin-error" />
          </div>
          <p id="signin-error" class="field-error" role="alert">${msg}</p>
          <button class="btn btn-primary btn-block" type="submit" ?disabled=${this.busy} aria-busy=${this.busy ? 'true' : 'false'}>
            ${this.busy ? html`<span class="spinner" aria-hidden="true"></span>${t('signingIn')}` : t('signIn')}
          </button>
        </form>
      </section>
      <p class="signin-foot small"><a href="#/api">${t('apiRefLink')}</a></p>
    `;
  }
}
customElements.define('orvane-sign-in', SignIn);
