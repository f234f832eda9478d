// The API reference (#/api): the OpenAPI description the server ships
// (GET /api/v1/openapi.json) rendered as operations grouped by tag, with a
// search. Needs no session. Loaded with import() by the portal frame, so it
// is its own chunk.
import { html, nothing, type TemplateResult } from 'lit';
import { AppElement, logo } from '../base';
import { lang, languages, setLang, t } from '../i18n';
import { refDe } from './texts.de';
import { refEn } from './texts.en';

type RefKey = keyof typeof refEn;
const tables: Record<string, Record<RefKey, string>> = { en: refEn, de: refDe };

function rt(key: RefKey, params?: Record<string, string | number>): string {
  const text = tables[lang()]?.[key] ?? refEn[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

type Obj = Record<string, unknown>;

function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

const methods = ['get', 'put', 'post', 'patch', 'delete', 'head', 'options', 'trace'];
// Property lists nest this deep below a body's top level.
const maxDepth = 2;

export interface Operation {
  key: string;
  method: string;
  path: string;
  op: Obj;
  parameters: unknown[];
  listeners: string[];
  tag: string;
  haystack: string;
}

// The last segment of a local reference: "#/components/schemas/Domain" -> "Domain".
function refName(ref: string): string {
  return decodeURIComponent(ref.split('/').pop() ?? ref).replace(/~1/g, '/').replace(/~0/g, '~');
}

// Follows local $refs ("#/components/…"); an unknown or foreign one yields {}.
export function deref(doc: Obj, v: unknown): Obj {
  for (let hops = 0; isObj(v) && typeof v.$ref === 'string'; hops++) {
    const ref = v.$ref;
    if (hops > 8 || !ref.startsWith('#/')) return {};
    let at: unknown = doc;
    for (const raw of ref.slice(2).split('/')) {
      const part = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
      at = isObj(at) ? at[part] : undefined;
    }
    v = at;
  }
  return isObj(v) ? v : {};
}

// All operations in document order; each listed once, under its first tag.
export function operations(doc: Obj): Operation[] {
  const out: Operation[] = [];
  const paths = isObj(doc.paths) ? doc.paths : {};
  for (const [path, rawItem] of Object.entries(paths)) {
    const item = deref(doc, rawItem);
    for (const method of methods) {
      const op = item[method];
      if (!isObj(op)) continue;
      // operation parameters replace path-level ones of the same name and place
      const own = list(op.parameters);
      const ownKeys = new Set(own.map((p) => `${str(deref(doc, p).in)}:${str(deref(doc, p).name)}`));
      const inherited = list(item.parameters).filter((p) => !ownKeys.has(`${str(deref(doc, p).in)}:${str(deref(doc, p).name)}`));
      const listeners = list(op['x-orvane-listeners'] ?? item['x-orvane-listeners']).map(String);
      out.push({
        key: `${method} ${path}`,
        method,
        path,
        op,
        parameters: [...inherited, ...own],
        listeners,
        tag: str(list(op.tags)[0]),
        haystack: `${path}\n${str(op.summary)}\n${str(op.operationId)}`.toLowerCase(),
      });
    }
  }
  return out;
}

// One line naming a schema's type: "Domain", "array of Domain",
// "string (date-time)", "string: a | b", "integer | null".
function typeText(doc: Obj, s: unknown, depth = 0): string {
  if (!isObj(s) || depth > 4) return '';
  if (typeof s.$ref === 'string') return refName(s.$ref);
  for (const [k, sep] of [['oneOf', ' | '], ['anyOf', ' | '], ['allOf', ' & ']] as const) {
    if (Array.isArray(s[k])) return s[k].map((x: unknown) => typeText(doc, x, depth + 1) || '?').join(sep);
  }
  const types = Array.isArray(s.type) ? s.type.map(String) : typeof s.type === 'string' ? [s.type] : [];
  let out = types.map((ty) => (ty === 'array' ? rt('refArrayOf', { type: typeText(doc, s.items, depth + 1) || '*' }) : ty)).join(' | ');
  if (!out && isObj(s.properties)) out = 'object';
  if (typeof s.format === 'string') out += ` (${s.format})`;
  if (Array.isArray(s.enum)) out += `${out ? ': ' : ''}${s.enum.map((v) => JSON.stringify(v)).join(' | ')}`;
  if ('const' in s) out += `${out ? ' ' : ''}= ${JSON.stringify(s.const)}`;
  return out;
}

function methodBadge(method: string) {
  return html`<span class="ref-method ref-m-${method}">${method.toUpperCase()}</span>`;
}

export class ApiRef extends AppElement {
  static properties = {
    doc: { state: true },
    ops: { state: true },
    error: { state: true },
    loading: { state: true },
    query: { state: true },
    open: { state: true },
  };

  doc: Obj | null = null;
  ops: Operation[] = [];
  error = '';
  loading = true;
  query = '';
  open = new Set<string>();

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loading = true;
    this.error = '';
    try {
      const res = await fetch('/api/v1/openapi.json', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
      if (!res.ok) {
        this.error = rt('refLoadFailed', { status: res.status });
      } else {
        let doc: unknown = null;
        try {
          doc = await res.json();
        } catch {
          // handled below with the same text as a document of the wrong shape
        }
        if (isObj(doc) && isObj(doc.paths) && isObj(doc.info)) {
          this.doc = doc;
          this.ops = operations(doc);
        } else {
          this.error = rt('refBadDocument');
        }
      }
    } catch {
      this.error = t('errNetwork');
    }
    this.loading = false;
  }

  private toggled(key: string, e: Event) {
    const isOpen = (e.target as HTMLDetailsElement).open;
    if (isOpen === this.open.has(key)) return;
    const next = new Set(this.open);
    if (isOpen) next.add(key);
    else next.delete(key);
    this.open = next;
  }

  // Tag name -> description, in the document's order, then tags only used.
  private groups(shown: Operation[]): Array<{ name: string; description: string; ops: Operation[] }> {
    const doc = this.doc ?? {};
    const order: Array<[string, string]> = list(doc.tags)
      .filter(isObj)
      .map((tg) => [str(tg.name), str(tg.description)]);
    const byTag = new Map<string, Operation[]>();
    for (const o of shown) {
      const arr = byTag.get(o.tag) ?? [];
      arr.push(o);
      byTag.set(o.tag, arr);
    }
    for (const tag of byTag.keys()) if (!order.some(([n]) => n === tag)) order.push([tag, '']);
    return order
      .filter(([n]) => byTag.has(n))
      .map(([name, description]) => ({ name: name || rt('refOther'), description, ops: byTag.get(name) ?? [] }));
  }

  private security(o: Operation): string {
    const doc = this.doc ?? {};
    const schemes = isObj(doc.components) && isObj(doc.components.securitySchemes) ? doc.components.securitySchemes : {};
    const reqs = list(o.op.security ?? doc.security);
    if (reqs.length === 0) return rt('refAuthNone');
    return reqs
      .filter(isObj)
      .map((req) => {
        const names = Object.keys(req);
        if (names.length === 0) return rt('refAuthNone');
        return names
          .map((n) => {
            const s = isObj(schemes[n]) ? schemes[n] : {};
            const how = s.type === 'apiKey' ? `${str(s.in)} ${str(s.name)}` : s.type === 'http' ? str(s.scheme) : str(s.type);
            return how ? `${n} (${how})` : n;
          })
          .join(' + ');
      })
      .join(' · ');
  }

  // Property names, types and required marks of an object schema, nested
  // up to maxDepth; a $ref shows its name and is opened like the rest.
  private props(s: unknown, depth: number): TemplateResult | typeof nothing {
    const doc = this.doc ?? {};
    let target = deref(doc, s);
    if (target.type === 'array' || (Array.isArray(target.type) && target.type.includes('array'))) target = deref(doc, target.items);
    const alternatives = list(target.oneOf ?? target.anyOf ?? target.allOf);
    if (alternatives.length && depth <= maxDepth) {
      return html`<ul class="ref-props">
        ${alternatives.map((a) => html`<li><span class="ref-type">${typeText(doc, a)}</span>${this.props(a, depth + 1)}</li>`)}
      </ul>`;
    }
    if (!isObj(target.properties) || depth > maxDepth) return nothing;
    const required = new Set(list(target.required).map(String));
    return html`<ul class="ref-props">
      ${Object.entries(target.properties).map(([name, p]) => {
        const desc = str(deref(doc, p).description) || (isObj(p) ? str(p.description) : '');
        return html`<li>
          <code class="ref-name">${name}</code> <span class="ref-type">${typeText(doc, p)}</span>
          ${required.has(name) ? html`<span class="tag ref-req">${rt('refRequired')}</span>` : nothing}
          ${desc ? html`<span class="ref-desc">${desc}</span>` : nothing}
          ${this.props(p, depth + 1)}
        </li>`;
      })}
    </ul>`;
  }

  private parameters(o: Operation) {
    const doc = this.doc ?? {};
    if (o.parameters.length === 0) return nothing;
    return html`<h3>${rt('refParameters')}</h3>
      <div class="ops-table-wrap ref-table">
        <table class="ops-table">
          <thead><tr><th scope="col">${rt('refParamName')}</th><th scope="col">${rt('refParamIn')}</th>
            <th scope="col">${rt('refParamType')}</th><th scope="col">${rt('refParamDescription')}</th></tr></thead>
          <tbody>
            ${o.parameters.map((raw) => {
              const p = deref(doc, raw);
              const schema = deref(doc, p.schema);
              const type = typeText(doc, p.schema);
              const def = 'default' in schema ? rt('refDefault', { value: JSON.stringify(schema.default) }) : '';
              return html`<tr>
                <th scope="row" data-label=${rt('refParamName')}><code class="ref-name">${str(p.name)}</code>
                  ${p.required ? html` <span class="tag ref-req">${rt('refRequired')}</span>` : nothing}</th>
                <td data-label=${rt('refParamIn')}>${str(p.in)}</td>
                <td data-label=${rt('refParamType')}><span class="ref-type">${type}</span>${def ? html`<br /><span class="small muted">${def}</span>` : nothing}</td>
                <td data-label=${p.description ? rt('refParamDescription') : nothing} class="ref-text">${str(p.description)}</td>
              </tr>`;
            })}
          </tbody>
        </table>
      </div>`;
  }

  private requestBody(o: Operation) {
    const doc = this.doc ?? {};
    if (!o.op.requestBody) return nothing;
    const body = deref(doc, o.op.requestBody);
    const content = isObj(body.content) ? body.content : {};
    return html`<h3>${rt('refRequestBody')}${body.required ? html` <span class="tag ref-req">${rt('refRequired')}</span>` : nothing}</h3>
      ${body.description ? html`<p class="ref-text">${str(body.description)}</p>` : nothing}
      ${Object.entries(content).map(([media, m]) => {
        const schema = isObj(m) ? m.schema : undefined;
        return html`<div class="ref-media">
          <p><code>${media}</code>${schema ? html` <span class="ref-type">${typeText(doc, schema)}</span>` : nothing}</p>
          ${this.props(schema, 0)}
        </div>`;
      })}`;
  }

  private responses(o: Operation) {
    const doc = this.doc ?? {};
    const responses = isObj(o.op.responses) ? o.op.responses : {};
    return html`<h3>${rt('refResponses')}</h3>
      <ul class="ref-responses">
        ${Object.entries(responses).map(([status, raw]) => {
          const r = deref(doc, raw);
          const content = isObj(r.content) ? Object.entries(r.content) : [];
          return html`<li>
            <span class="ref-status ref-s${status[0]}">${status}</span>
            <div class="ref-response">
              <p class="ref-text">${str(r.description)}</p>
              <p class="small">
                <span class="sr-only">${rt('refMediaTypes')}: </span>
                ${content.length === 0
                  ? html`<span class="muted">${rt('refNoContent')}</span>`
                  : content.map(([media, m], i) => {
                      const type = typeText(doc, isObj(m) ? m.schema : undefined);
                      return html`${i ? ', ' : ''}<code>${media}</code>${type ? html` <span class="ref-type">${type}</span>` : nothing}`;
                    })}
              </p>
            </div>
          </li>`;
        })}
      </ul>`;
  }

  private details(o: Operation) {
    const db = o.op['x-orvane-database'];
    return html`<div class="ref-body">
      ${o.op.description ? html`<p class="ref-text">${str(o.op.description)}</p>` : nothing}
      <dl class="ref-meta small">
        ${o.op.operationId ? html`<div><dt>${rt('refOperationId')}</dt><dd><code>${str(o.op.operationId)}</code></dd></div>` : nothing}
        <div><dt>${rt('refAuth')}</dt><dd>${this.security(o)}</dd></div>
        ${o.listeners.length ? html`<div><dt>${rt('refListeners')}</dt><dd>${o.listeners.join(', ')}</dd></div>` : nothing}
      </dl>
      ${db ? html`<p class="small muted">${rt('refDatabase')}</p>` : nothing}
      ${this.parameters(o)} ${this.requestBody(o)} ${this.responses(o)}
    </div>`;
  }

  private operation(o: Operation) {
    const isOpen = this.open.has(o.key);
    return html`<li>
      <details class="ref-op" .open=${isOpen} @toggle=${(e: Event) => this.toggled(o.key, e)}>
        <summary>
          ${methodBadge(o.method)}<code class="ref-path">${o.path}</code>
          <span class="ref-sum">${str(o.op.summary)}</span>
          <span class="ref-labels">
            ${o.listeners.map((l) => html`<span class="tag ref-listener">${l}</span>`)}
            ${o.op.deprecated ? html`<span class="tag tag-muted">${rt('refDeprecated')}</span>` : nothing}
          </span>
        </summary>
        ${isOpen ? this.details(o) : nothing}
      </details>
    </li>`;
  }

  private content() {
    if (this.loading) {
      return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${rt('refLoading')}</p></div>`;
    }
    if (this.error || !this.doc) {
      return html`<div class="state state-error">
        <p class="error-text" role="alert">${this.error}</p>
        <button class="btn btn-ghost" type="button" @click=${this.load}>${t('retry')}</button>
      </div>`;
    }
    const info = isObj(this.doc.info) ? this.doc.info : {};
    const q = this.query.trim().toLowerCase();
    const shown = q ? this.ops.filter((o) => o.haystack.includes(q)) : this.ops;
    return html`
      <div class="screen-head ref-head">
        <h1 tabindex="-1">${str(info.title)}</h1>
        <p class="ref-version">
          <span class="badge status-quarantined">${rt('refVersion', { version: str(info.version) })}</span>
          ${this.doc.openapi ? html`<span class="small muted">OpenAPI ${str(this.doc.openapi)}</span>` : nothing}
        </p>
        ${info.description
          ? html`<details class="ref-about"><summary>${rt('refAbout')}</summary><p class="ref-text">${str(info.description)}</p></details>`
          : nothing}
      </div>
      <div class="ref-search">
        <label for="ref-q">${rt('refSearch')}</label>
        <input id="ref-q" type="search" autocomplete="off" spellcheck="false" .value=${this.query}
          aria-describedby="ref-q-hint" @input=${(e: Event) => (this.query = (e.target as HTMLInputElement).value)} />
        <p class="hint" id="ref-q-hint">${rt('refSearchHint')}</p>
      </div>
      <p class="small muted ref-count" role="status">${rt('refCount', { shown: shown.length, total: this.ops.length })}</p>
      ${shown.length === 0 ? html`<div class="state"><p>${rt('refNoMatch', { query: this.query.trim() })}</p></div>` : nothing}
      ${this.groups(shown).map(
        (g, i) => html`<section class="ref-group" aria-labelledby="ref-g${i}">
          <h2 id="ref-g${i}">${g.name}</h2>
          ${g.description ? html`<p class="small muted">${g.description}</p>` : nothing}
          <ul class="ref-ops">${g.ops.map((o) => this.operation(o))}</ul>
        </section>`,
      )}
    `;
  }

  render() {
    return html`
      <header class="top">
        <div class="top-inner">
          <div class="brand">${logo}<span class="brand-name">${t('product')}</span><span class="brand-sub">${rt('refSub')}</span></div>
          <div class="tools">
            <label class="sr-only" for="ref-lang">${t('language')}</label>
            <select id="ref-lang" class="lang" @change=${(e: Event) => setLang((e.target as HTMLSelectElement).value)}>
              ${Object.entries(languages).map(
                ([code, texts]) => html`<option value=${code} lang=${code} ?selected=${code === lang()}>${texts.languageName}</option>`,
              )}
            </select>
          </div>
        </div>
      </header>
      <main id="main" class="ref-main">${this.content()}</main>
      <footer class="ref-foot small">
        <a href="#/">${rt('refPortal')}</a> · <a href="#/admin">${rt('refConsole')}</a>
      </footer>
    `;
  }
}
customElements.define('orvane-api-ref', ApiRef);
