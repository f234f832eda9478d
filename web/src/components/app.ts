import { html, nothing } from 'lit';
import { api, ApiError, setSessionEndedHandler, type Session } from '../api';
import { AppElement, logo } from '../base';
import { lang, languages, setLang, t } from '../i18n';
import type { TextKey } from '../texts/en';
import './aliases';
import './filters';
import './prefs';
import './quarantine';
import './sign-in';

type Route = 'quarantine' | 'filters' | 'prefs' | 'aliases';

const routes: Array<[Route, TextKey]> = [
  ['quarantine', 'navQuarantine'],
  ['filters', 'navFilters'],
  ['prefs', 'navPrefs'],
  ['aliases', 'navAliases'],
];

// #/admin… belongs to the administrator console, #/api to the API
// reference; each is a chunk of its own, loaded on first use.
function isAdminHash(): boolean {
  return /^#\/admin(\/|$|\?)/.test(location.hash);
}
function isApiRefHash(): boolean {
  return /^#\/api(\/|$|\?)/.test(location.hash);
}
let adminLoad: Promise<unknown> | null = null;
let apiRefLoad: Promise<unknown> | null = null;

function routeFromHash(): Route {
  const name = location.hash.replace(/^#\/?/, '').split(/[/?]/)[0];
  return routes.some(([r]) => r === name) ? (name as Route) : 'quarantine';
}

export class OrvaneApp extends AppElement {
  static properties = {
    session: { state: true },
    checking: { state: true },
    route: { state: true },
    note: { state: true },
    startError: { state: true },
    admin: { state: true },
    adminError: { state: true },
    apiRef: { state: true },
    apiRefError: { state: true },
  };

  session: Session | null = null;
  checking = true;
  route: Route = routeFromHash();
  note: TextKey | '' = '';
  startError = '';
  admin = isAdminHash();
  adminError = '';
  apiRef = isApiRefHash();
  apiRefError = '';
  private portalStarted = false;

  private onHash = () => {
    this.admin = isAdminHash();
    this.apiRef = isApiRefHash();
    if (this.admin) {
      void this.loadAdmin();
      return;
    }
    if (this.apiRef) {
      void this.loadApiRef();
      return;
    }
    if (!this.portalStarted) void this.start();
    const next = routeFromHash();
    if (next === this.route) return;
    this.route = next;
    if (this.session) void this.focusScreen();
  };

  connectedCallback() {
    super.connectedCallback();
    window.addEventListener('hashchange', this.onHash);
    // Any 401 of a signed-in call: back to sign-in, the route stays.
    setSessionEndedHandler(() => {
      if (!this.session) return;
      this.session = null;
      this.note = 'sessionEnded';
      void this.focusScreen();
    });
    if (this.admin) void this.loadAdmin();
    else if (this.apiRef) void this.loadApiRef();
    else void this.start();
  }

  private async loadAdmin() {
    this.adminError = '';
    adminLoad ??= import('../admin/app');
    try {
      await adminLoad;
    } catch {
      adminLoad = null;
      this.adminError = t('errNetwork');
    }
  }

  private async loadApiRef() {
    this.apiRefError = '';
    apiRefLoad ??= import('../apiref/app');
    try {
      await apiRefLoad;
    } catch {
      apiRefLoad = null;
      this.apiRefError = t('errNetwork');
    }
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    window.removeEventListener('hashchange', this.onHash);
  }

  private async start() {
    this.portalStarted = true;
    this.checking = true;
    this.startError = '';
    try {
      this.session = await api.me();
    } catch (e) {
      this.session = null;
      if (!(e instanceof ApiError && e.status === 401)) {
        this.startError = e instanceof ApiError && e.status !== 0 ? e.error : t('errNetwork');
      }
    }
    this.checking = false;
  }

  private async focusScreen() {
    await this.updateComplete;
    // the screen renders its heading in its own first update
    const screen = this.querySelector('main > *') as (HTMLElement & { updateComplete?: Promise<unknown> }) | null;
    await screen?.updateComplete;
    this.querySelector<HTMLElement>('main h1')?.focus();
  }

  private signedIn(e: CustomEvent<Session>) {
    this.session = e.detail;
    this.note = '';
    void this.focusScreen();
  }

  private async signOut() {
    try {
      await api.signOut();
    } catch {
      // the cookie may stay until it expires; the screen still signs out
    }
    this.session = null;
    this.note = '';
    void this.focusScreen();
  }

  private screen() {
    switch (this.route) {
      case 'filters':
        return html`<orvane-filters></orvane-filters>`;
      case 'prefs':
        return html`<orvane-prefs></orvane-prefs>`;
      case 'aliases':
        return html`<orvane-aliases></orvane-aliases>`;
      default:
        return html`<orvane-quarantine></orvane-quarantine>`;
    }
  }

  private main() {
    if (this.checking) {
      return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${t('loading')}</p></div>`;
    }
    if (this.startError) {
      return html`<div class="state state-error">
        <p class="error-text">${this.startError}</p>
        <button class="btn btn-ghost" type="button" @click=${this.start}>${t('retry')}</button>
      </div>`;
    }
    if (!this.session) return html`<orvane-sign-in .note=${this.note} @signed-in=${this.signedIn}></orvane-sign-in>`;
    return this.screen();
  }

  render() {
    if (this.admin) {
      return this.adminError
        ? html`<main id="main" class="narrow-main"><div class="state state-error"><p class="error-text">${this.adminError}</p>
            <button class="btn btn-ghost" type="button" @click=${this.loadAdmin}>${t('retry')}</button></div></main>`
        : html`<orvane-admin-app></orvane-admin-app>`;
    }
    if (this.apiRef) {
      return this.apiRefError
        ? html`<main id="main" class="narrow-main"><div class="state state-error"><p class="error-text">${this.apiRefError}</p>
            <button class="btn btn-ghost" type="button" @click=${this.loadApiRef}>${t('retry')}</button></div></main>`
        : html`<orvane-api-ref></orvane-api-ref>`;
    }
    const s = this.session;
    return html`
      <header class="top">
        <div class="top-inner">
          <div class="brand">${logo}<span class="brand-name">${t('product')}</span><span class="brand-sub">${t('productSub')}</span></div>
          ${s ? html`<p class="who"><span class="sr-only">${t('signedInAs')} </span><span class="who-addr">${s.actor}</span></p>` : nothing}
          <div class="tools">
            <label class="sr-only" for="lang">${t('language')}</label>
            <select id="lang" class="lang" @change=${(e: Event) => setLang((e.target as HTMLSelectElement).value)}>
              ${Object.entries(languages).map(
                ([code, texts]) => html`<option value=${code} lang=${code} ?selected=${code === lang()}>${texts.languageName}</option>`,
              )}
            </select>
            ${s
              ? html`<button class="btn btn-ghost btn-small" type="button" @click=${this.signOut}>${t('signOut')}</button>`
              : nothing}
          </div>
        </div>
        ${s
          ? html`<nav class="tabs" aria-label=${t('mainNav')}>
              <ul>
                ${routes.map(
                  ([r, key]) => html`<li><a href="#/${r}" class="tab-${r}" aria-current=${r === this.route ? 'page' : 'false'}>${t(key)}</a></li>`,
                )}
              </ul>
            </nav>`
          : nothing}
      </header>
      <main id="main" class=${s ? 'wide' : 'narrow-main'}>${this.main()}</main>
    `;
  }
}
customElements.define('orvane-app', OrvaneApp);
