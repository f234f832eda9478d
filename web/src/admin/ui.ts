// Shared bits of the administrator screens: error texts at their fields,
// labelled inputs, an inline confirmation and a paging control.
import { html, nothing, type TemplateResult } from 'lit';
import { ApiError } from './api';
import { at } from './texts/index';

export { at };

// Field key -> error line. Rules map further error texts to a field
// ([/^invalid filter: value /, 'value']); lines no field claims go to "".
export type FieldErrors = Record<string, string>;

export function fieldErrors(e: unknown, rules: Array<[RegExp, string]> = []): FieldErrors {
  const out: FieldErrors = {};
  if (!e) return out;
  if (!(e instanceof ApiError)) {
    out[''] = String(e);
    return out;
  }
  if (e.status === 0) {
    out[''] = at('errNetwork');
    return out;
  }
  const parsed = e.fields;
  for (const line of e.error.split('\n')) {
    let key = Object.keys(parsed).find((k) => parsed[k] === line);
    if (key === undefined) key = rules.find(([re]) => re.test(line))?.[1];
    const k = key ?? '';
    out[k] = out[k] ? `${out[k]}\n${line}` : line;
  }
  return out;
}

// The text to show for a failed call that concerns no field.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.status === 0 ? at('errNetwork') : e.error;
  return String(e);
}

export interface FieldOpts {
  id: string;
  label: string;
  error?: string;
  hint?: string;
  unit?: string;
}

function describedBy(o: FieldOpts): string {
  const ids = [];
  if (o.hint || o.unit) ids.push(`${o.id}-hint`);
  if (o.error) ids.push(`${o.id}-err`);
  return ids.join(' ');
}

function foot(o: FieldOpts) {
  return html`${o.hint || o.unit
      ? html`<p class="hint" id="${o.id}-hint">${o.unit ? html`<span class="unit">${at('unit')}: ${o.unit}</span>` : nothing}${o.unit && o.hint ? ' · ' : ''}${o.hint ?? ''}</p>`
      : nothing}
    <p class="field-error" id="${o.id}-err" role=${o.error ? 'alert' : nothing}>${o.error ?? ''}</p>`;
}

export function textField(
  o: FieldOpts & { name: string; value: string; type?: string; required?: boolean; multiline?: boolean; placeholder?: string; autocomplete?: string },
): TemplateResult {
  const d = describedBy(o);
  return html`<div class="field">
    <label for=${o.id}>${o.label}</label>
    ${o.multiline
      ? html`<textarea id=${o.id} name=${o.name} rows="3" .value=${o.value} aria-invalid=${o.error ? 'true' : 'false'}
          aria-describedby=${d || nothing}></textarea>`
      : html`<input id=${o.id} name=${o.name} type=${o.type ?? 'text'} .value=${o.value} ?required=${!!o.required}
          autocomplete=${o.autocomplete ?? 'off'} spellcheck="false" placeholder=${o.placeholder ?? nothing}
          aria-invalid=${o.error ? 'true' : 'false'} aria-describedby=${d || nothing} />`}
    ${foot(o)}
  </div>`;
}

export function numberField(o: FieldOpts & { name: string; value: number; step?: string; min?: number }): TemplateResult {
  const d = describedBy(o);
  return html`<div class="field">
    <label for=${o.id}>${o.label}</label>
    <input id=${o.id} name=${o.name} type="number" inputmode="decimal" step=${o.step ?? '1'} min=${o.min ?? nothing}
      .value=${String(o.value ?? 0)} class="narrow" aria-invalid=${o.error ? 'true' : 'false'} aria-describedby=${d || nothing} />
    ${foot(o)}
  </div>`;
}

export function checkField(o: FieldOpts & { name: string; checked: boolean }): TemplateResult {
  const d = describedBy(o);
  return html`<div class="field check-field">
    <div class="check">
      <input id=${o.id} name=${o.name} type="checkbox" .checked=${o.checked} aria-describedby=${d || nothing} />
      <label for=${o.id}>${o.label}</label>
    </div>
    ${foot(o)}
  </div>`;
}

export function selectField(
  o: FieldOpts & { name: string; value: string; options: Array<[string, string]> },
): TemplateResult {
  const d = describedBy(o);
  const known = o.options.some(([v]) => v === o.value);
  return html`<div class="field">
    <label for=${o.id}>${o.label}</label>
    <select id=${o.id} name=${o.name} aria-invalid=${o.error ? 'true' : 'false'} aria-describedby=${d || nothing}>
      ${known ? nothing : html`<option value=${o.value} selected>${o.value}</option>`}
      ${o.options.map(([v, l]) => html`<option value=${v} ?selected=${v === o.value}>${l}</option>`)}
    </select>
    ${foot(o)}
  </div>`;
}

// Inline confirmation: the question names what is affected.
export function confirmBox(question: string, yes: string, onYes: () => void, onNo: () => void, busy = false): TemplateResult {
  return html`<div class="confirm" role="group" aria-label=${question}>
    <p>${question}</p>
    <div class="actions">
      <button class="btn btn-danger btn-small confirm-yes" type="button" ?disabled=${busy} @click=${onYes}>${yes}</button>
      <button class="btn btn-ghost btn-small" type="button" ?disabled=${busy} @click=${onNo}>${at('cancel')}</button>
    </div>
  </div>`;
}

// Previous/next paging for keyset lists.
export function pager(o: { label: string; page: number; hasPrev: boolean; hasNext: boolean; onPrev: () => void; onNext: () => void }): TemplateResult {
  return html`<nav class="pager" aria-label=${o.label}>
    <button class="btn btn-ghost btn-small" type="button" ?disabled=${!o.hasPrev} @click=${o.onPrev}>${at('pagePrev')}</button>
    <span class="pager-page">${at('pageN', { n: o.page })}</span>
    <button class="btn btn-ghost btn-small" type="button" ?disabled=${!o.hasNext} @click=${o.onNext}>${at('pageNext')}</button>
  </nav>`;
}

export function loadingState(): TemplateResult {
  return html`<div class="state" aria-busy="true"><span class="spinner" aria-hidden="true"></span><p>${at('loading')}</p></div>`;
}

export function errorState(text: string, retry: () => void): TemplateResult {
  return html`<div class="state state-error">
    <p class="error-text" role="alert">${text}</p>
    <button class="btn btn-ghost" type="button" @click=${retry}>${at('retry')}</button>
  </div>`;
}

// Values of a form by name: checkboxes as booleans, number inputs as numbers.
export function formValues(form: HTMLFormElement): Record<string, string | number | boolean> {
  const out: Record<string, string | number | boolean> = {};
  for (const el of Array.from(form.elements)) {
    const i = el as HTMLInputElement;
    if (!i.name) continue;
    if (i.type === 'checkbox') out[i.name] = i.checked;
    else if (i.type === 'number') out[i.name] = i.value.trim() === '' ? 0 : Number(i.value);
    else out[i.name] = i.value;
  }
  return out;
}

// Moves focus to the first field with an error, else to the fallback.
export async function focusFirstError(root: HTMLElement & { updateComplete: Promise<unknown> }, fallback?: string) {
  await root.updateComplete;
  const el = root.querySelector<HTMLElement>('[aria-invalid="true"]') ?? (fallback ? root.querySelector<HTMLElement>(fallback) : null);
  el?.focus();
}
