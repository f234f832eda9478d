// Sender and content rules: two lists with filters (scope, action, active),
// create, edit and delete, the API's validation text at its field.
import { html, nothing } from 'lit';
import { AppElement } from '../base';
import { adminApi } from './api';
import { savedNote } from './recordform';
import type { AdminTextKey } from './texts/index';
import { at, checkField, confirmBox, errorState, errorText, fieldErrors, focusFirstError, loadingState, numberField, selectField, textField, type FieldErrors } from './ui';

type Rule = Record<string, unknown> & { id?: number; active?: boolean };
type Kind = 'sender' | 'content';

const senderRules: Array<[RegExp, string]> = [
  [/: value is required|^invalid filter: (sender|sender_domain|ip) /, 'value'],
  [/: user_email|mutually exclusive/, 'user_email'],
  [/: list_type/, 'list_type'],
  [/: match_type/, 'match_type'],
  [/: invalid action/, 'action'],
  [/domain_id|foreign key/, 'domain_id'],
];
const contentRules: Array<[RegExp, string]> = [
  [/: pattern is required|: invalid regex/, 'pattern'],
  [/scope=user/, 'user_email'],
  [/scope=domain|foreign key|domain_id/, 'domain_id'],
  [/: scope/, 'scope'],
  [/: invalid filter_type/, 'filter_type'],
  [/: invalid match_mode/, 'match_mode'],
  [/requires header_name/, 'header_name'],
  [/: invalid action/, 'action'],
];

const senderActions = ['reject', 'accept', 'quarantine', 'tag', 'greylist'];
const contentActions = ['quarantine', 'reject', 'discard', 'add_header', 'accept'];

function scopeOf(k: Kind, r: Rule): string {
  if (k === 'content') return String(r.scope ?? 'global');
  return r.domain_id ? 'domain' : r.user_email ? 'user' : 'global';
}

export class AdminRules extends AppElement {
  static properties = {
    senders: { state: true }, contents: { state: true }, domains: { state: true }, loadError: { state: true },
    fScope: { state: true }, fAction: { state: true }, fActive: { state: true },
    editing: { state: true }, errors: { state: true }, busy: { state: true }, note: { state: true }, confirm: { state: true },
  };
  senders: Rule[] | null = null;
  contents: Rule[] | null = null;
  domains: Array<{ id: number; name: string }> = [];
  loadError = '';
  fScope = '';
  fAction = '';
  fActive = '';
  editing: { kind: Kind; rule: Rule } | null = null;
  errors: FieldErrors = {};
  busy = false;
  note = { text: '', ok: true };
  confirm: { kind: Kind; rule: Rule } | null = null;

  connectedCallback() {
    super.connectedCallback();
    void this.load();
  }

  private async load() {
    this.loadError = '';
    try {
      const [s, c, d] = await Promise.all([
        adminApi<{ filters: Rule[] }>('GET', '/mail/sender-filters'),
        adminApi<{ filters: Rule[] }>('GET', '/mail/content-filters'),
        adminApi<{ domains: Array<{ id: number; name: string }> }>('GET', '/domains'),
      ]);
      this.senders = s.filters ?? [];
      this.contents = c.filters ?? [];
      this.domains = d.domains ?? [];
    } catch (e) {
      this.loadError = errorText(e);
    }
  }

  private path(k: Kind) {
    return k === 'sender' ? '/mail/sender-filters' : '/mail/content-filters';
  }

  private edit(kind: Kind, rule: Rule | null) {
    this.editing = {
      kind,
      rule: rule
        ? { ...rule, scope: scopeOf(kind, rule) }
        : kind === 'sender'
          ? { scope: 'global', list_type: 'blacklist', match_type: 'sender', value: '', action: 'reject', active: true }
          : { scope: 'global', filter_type: 'subject_keyword', match_mode: 'contains', pattern: '', action: 'quarantine', priority: 100, active: true },
    };
    this.errors = {};
    void this.focusAfterRender('#rule-form-title');
  }

  private async save(ev: SubmitEvent) {
    ev.preventDefault();
    if (!this.editing || this.busy) return;
    const { kind, rule } = this.editing;
    const fd = new FormData(ev.target as HTMLFormElement);
    const get = (n: string) => String(fd.get(n) ?? '');
    const scope = get('scope');
    const body: Rule = { ...rule };
    for (const k of kind === 'sender' ? ['list_type', 'match_type', 'value', 'action', 'description'] : ['filter_type', 'match_mode', 'pattern', 'action', 'header_name', 'header_value', 'description']) body[k] = get(k);
    body.active = (ev.target as HTMLFormElement).querySelector<HTMLInputElement>('#rule-active')?.checked ?? false;
    if (kind === 'content') {
      body.scope = scope;
      const p = Number(get('priority'));
      if (!Number.isInteger(p)) {
        this.errors = { priority: at('errWholeNumber') };
        void focusFirstError(this);
        return;
      }
      body.priority = p;
    } else delete body.scope;
    body.domain_id = scope === 'domain' && get('domain_id') ? Number(get('domain_id')) : undefined;
    body.user_email = scope === 'user' ? get('user_email') : '';
    if (scope === 'domain' && !body.domain_id) body.domain_id = undefined;
    this.editing = { kind, rule: { ...body, scope } };
    this.busy = true;
    this.errors = {};
    try {
      if (rule.id) await adminApi('PUT', `${this.path(kind)}/${rule.id}`, body);
      else await adminApi('POST', this.path(kind), body);
      this.note = { text: at('ruleSaved'), ok: true };
      this.editing = null;
      await this.load();
      void this.focusAfterRender('#rules-title');
    } catch (e) {
      this.errors = fieldErrors(e, kind === 'sender' ? senderRules : contentRules);
      void focusFirstError(this, '#rule-form-error');
    } finally {
      this.busy = false;
    }
  }

  private async removeRule(kind: Kind, r: Rule) {
    this.busy = true;
    try {
      await adminApi('DELETE', `${this.path(kind)}/${r.id}`);
      this.note = { text: at('ruleDeleted'), ok: true };
      await this.load();
    } catch (e) {
      this.note = { text: errorText(e), ok: false };
    } finally {
      this.confirm = null;
      this.busy = false;
    }
  }

  private opts(values: string[], prefix: string): Array<[string, string]> {
    return values.map((v) => [v, this.valueText(prefix, v)]);
  }

  // The console's name of an API value (act_quarantine), else the value.
  private valueText(prefix: string, value: unknown): string {
    return (at(`${prefix}${String(value ?? '')}` as AdminTextKey) as string | undefined) ?? String(value ?? '');
  }

  private form() {
    const { kind, rule: r } = this.editing as { kind: Kind; rule: Rule };
    const e = this.errors;
    const s = (k: string) => String(r[k] ?? '');
    const scope = s('scope') || 'global';
    return html`<section class="admin-screen" aria-labelledby="rule-form-title">
      <h1 id="rule-form-title" tabindex="-1">${at(r.id ? (kind === 'sender' ? 'ruleEditSender' : 'ruleEditContent') : kind === 'sender' ? 'ruleNewSender' : 'ruleNewContent')}</h1>
      <form class="card" @submit=${this.save} novalidate>
        <div class="form-grid">
          ${selectField({ id: 'rule-scope', name: 'scope', label: at('ruleScope'), value: scope, error: e.scope, options: this.opts(['global', 'domain', 'user'], 'scope_') })}
          ${selectField({ id: 'rule-domain_id', name: 'domain_id', label: at('ruleDomain'), hint: at('ruleDomainHint'), value: String(r.domain_id ?? ''), error: e.domain_id,
            options: [['', at('optNone')], ...this.domains.map((d): [string, string] => [String(d.id), d.name])] })}
          ${textField({ id: 'rule-user_email', name: 'user_email', label: at('ruleUser'), hint: at('ruleUserHint'), value: s('user_email'), type: 'email', error: e.user_email })}
          ${kind === 'sender'
            ? html`${selectField({ id: 'rule-list_type', name: 'list_type', label: at('ruleListType'), value: s('list_type'), error: e.list_type, options: this.opts(['blacklist', 'whitelist'], 'lt_') })}
                ${selectField({ id: 'rule-match_type', name: 'match_type', label: at('ruleMatchType'), value: s('match_type'), error: e.match_type, options: this.opts(['sender', 'sender_domain', 'ip'], 'mt_') })}
                ${textField({ id: 'rule-value', name: 'value', label: at('ruleValue'), hint: at('ruleValueHint'), value: s('value'), error: e.value, required: true })}
                ${selectField({ id: 'rule-action', name: 'action', label: at('ruleAction'), value: s('action'), error: e.action, options: this.opts(senderActions, 'act_') })}`
            : html`${selectField({ id: 'rule-filter_type', name: 'filter_type', label: at('ruleFilterType'), value: s('filter_type'), error: e.filter_type,
                  options: this.opts(['subject_keyword', 'body_keyword', 'sender', 'header_match', 'attachment_name', 'attachment_type'], 'ft_') })}
                ${selectField({ id: 'rule-match_mode', name: 'match_mode', label: at('ruleMatchMode'), value: s('match_mode'), error: e.match_mode, options: this.opts(['contains', 'exact', 'regex'], 'mm_') })}
                ${textField({ id: 'rule-pattern', name: 'pattern', label: at('rulePattern'), hint: at('rulePatternHint'), value: s('pattern'), error: e.pattern, required: true })}
                ${selectField({ id: 'rule-action', name: 'action', label: at('ruleAction'), value: s('action'), error: e.action, options: this.opts(contentActions, 'act_') })}
                ${textField({ id: 'rule-header_name', name: 'header_name', label: at('ruleHeaderName'), hint: at('ruleHeaderNameHint'), value: s('header_name'), error: e.header_name })}
                ${textField({ id: 'rule-header_value', name: 'header_value', label: at('ruleHeaderValue'), value: s('header_value'), error: e.header_value })}
                ${numberField({ id: 'rule-priority', name: 'priority', label: at('rulePriority'), hint: at('rulePriorityHint'), value: Number(r.priority ?? 100), error: e.priority })}`}
          ${textField({ id: 'rule-description', name: 'description', label: at('ruleDescription'), value: s('description'), error: e.description })}
          ${checkField({ id: 'rule-active', name: 'active', label: at('active'), checked: r.active === true })}
        </div>
        <p id="rule-form-error" class="field-error" role="alert" tabindex="-1">${e[''] ?? ''}</p>
        <div class="row-actions">
          <button class="btn btn-primary" type="submit" ?disabled=${this.busy}>${this.busy ? at('saving') : at('save')}</button>
          <button class="btn btn-ghost" type="button" @click=${() => { this.editing = null; void this.focusAfterRender('#rules-title'); }}>${at('cancel')}</button>
        </div>
      </form>
    </section>`;
  }

  private match(kind: Kind, r: Rule) {
    if (this.fScope && scopeOf(kind, r) !== this.fScope) return false;
    if (this.fAction && r.action !== this.fAction) return false;
    if (this.fActive && String(!!r.active) !== this.fActive) return false;
    return true;
  }

  private scopeText(kind: Kind, r: Rule) {
    const sc = scopeOf(kind, r);
    if (sc === 'domain') return this.domains.find((d) => d.id === r.domain_id)?.name ?? `#${r.domain_id}`;
    if (sc === 'user') return String(r.user_email ?? '');
    return at('scope_global');
  }

  private table(kind: Kind, rows: Rule[]) {
    const shown = rows.filter((r) => this.match(kind, r));
    const title = kind === 'sender' ? at('rulesSender') : at('rulesContent');
    return html`<section class="admin-section" aria-labelledby="rules-${kind}">
      <div class="section-head"><h2 id="rules-${kind}">${title}</h2>
        <button class="btn btn-primary btn-small" type="button" @click=${() => this.edit(kind, null)}>${kind === 'sender' ? at('ruleAddSender') : at('ruleAddContent')}</button></div>
      ${shown.length === 0
        ? html`<p class="muted">${rows.length ? at('rulesNoMatch') : at('rulesEmpty')}</p>`
        : html`<div class="table-wrap"><table class="admin-table"><caption class="sr-only">${title}</caption>
          <thead><tr><th scope="col">${kind === 'sender' ? at('ruleValue') : at('rulePattern')}</th><th scope="col">${at('ruleType')}</th>
            <th scope="col">${at('ruleScope')}</th><th scope="col">${at('ruleAction')}</th><th scope="col">${at('status')}</th><th scope="col"><span class="sr-only">${at('actions')}</span></th></tr></thead>
          <tbody>${shown.map((r) => {
            const name = String(kind === 'sender' ? r.value : r.pattern);
            const v = (prefix: string, k: string) => this.valueText(prefix, r[k]);
            return html`<tr><th scope="row">${name}${r.description ? html`<div class="small muted">${r.description}</div>` : nothing}</th>
              <td data-label=${at('ruleType')}>${kind === 'sender' ? `${v('lt_', 'list_type')} · ${v('mt_', 'match_type')}` : `${v('ft_', 'filter_type')} · ${v('mm_', 'match_mode')} · ${r.priority}`}</td>
              <td data-label=${at('ruleScope')}>${this.scopeText(kind, r)}</td><td data-label=${at('ruleAction')}>${v('act_', 'action')}</td>
              <td data-label=${at('status')}><span class="badge ${r.active ? 'status-released' : 'status-pending'}">${r.active ? at('active') : at('inactive')}</span></td>
              <td><div class="actions">
                <button class="btn btn-ghost btn-small" type="button" aria-label=${at('editNamed', { name })} @click=${() => this.edit(kind, r)}>${at('edit')}</button>
                <button class="btn btn-danger-outline btn-small" type="button" aria-label=${at('deleteNamed', { name })} @click=${() => (this.confirm = { kind, rule: r })}>${at('delete')}</button></div>
                ${this.confirm?.rule === r ? confirmBox(at('ruleDeleteConfirm', { name }), at('delete'), () => void this.removeRule(kind, r), () => (this.confirm = null), this.busy) : nothing}
              </td></tr>`;
          })}</tbody></table></div>`}
    </section>`;
  }

  render() {
    if (this.editing) return this.form();
    const allActions = [...new Set([...senderActions, ...contentActions])];
    return html`<section class="admin-screen" aria-labelledby="rules-title">
      <div class="screen-head"><h1 id="rules-title" tabindex="-1">${at('navRules')}</h1><p class="muted">${at('rulesIntro')}</p></div>
      ${savedNote(this.note.text, this.note.ok)}
      <div class="filters" role="search" aria-label=${at('rulesFilters')}>
        ${selectField({ id: 'rf-scope', name: 'f-scope', label: at('ruleScope'), value: this.fScope, options: [['', at('all')], ...this.opts(['global', 'domain', 'user'], 'scope_')] })}
        ${selectField({ id: 'rf-action', name: 'f-action', label: at('ruleAction'), value: this.fAction, options: [['', at('all')], ...this.opts(allActions, 'act_')] })}
        ${selectField({ id: 'rf-active', name: 'f-active', label: at('status'), value: this.fActive, options: [['', at('all')], ['true', at('active')], ['false', at('inactive')]] })}
      </div>
      ${this.loadError
        ? errorState(this.loadError, () => void this.load())
        : !this.senders || !this.contents
          ? loadingState()
          : html`${this.table('sender', this.senders)} ${this.table('content', this.contents)}`}
    </section>`;
  }

  protected firstUpdated() {
    this.addEventListener('change', (ev) => {
      const t = ev.target as HTMLSelectElement;
      if (t.id === 'rf-scope') this.fScope = t.value;
      else if (t.id === 'rf-action') this.fAction = t.value;
      else if (t.id === 'rf-active') this.fActive = t.value;
    });
  }
}
customElements.define('orvane-admin-rules', AdminRules);
