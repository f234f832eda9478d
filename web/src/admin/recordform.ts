// A form over a whole record, described by a table of grouped fields: used
// by the domain editor and the mail configuration. Updates replace the
// whole record, so values are merged into the record as loaded and keys the
// form does not show are sent back unchanged.
import { html, nothing, type TemplateResult } from 'lit';
import type { AdminTextKey } from './texts/index';
import { at, checkField, numberField, selectField, textField, type FieldErrors } from './ui';

export type Kind = 'text' | 'long' | 'int' | 'num' | 'bool' | 'tri' | 'select';

export interface FieldSpec {
  key: string;
  kind: Kind;
  options?: string[];
  unit?: AdminTextKey;
  required?: boolean;
}

export interface GroupSpec {
  id: string;
  title: AdminTextKey;
  fields: FieldSpec[];
}

type Rec = Record<string, unknown>;

// Labels are "<prefix><key>", help texts "<prefix>h_<key>" (when present).
export function renderGroups(prefix: string, groups: GroupSpec[], rec: Rec, errors: FieldErrors, idPrefix: string): TemplateResult[] {
  const text = (k: string) => at(k as AdminTextKey) as string | undefined;
  return groups.map(
    (g) => html`<fieldset class="card admin-section">
      <legend>${at(g.title)}</legend>
      <div class="form-grid">
        ${g.fields.map((f) => {
          const id = `${idPrefix}-${f.key}`;
          const label = text(`${prefix}${f.key}`) ?? f.key;
          const hint = text(`${prefix}h_${f.key}`);
          const unit = f.unit ? at(f.unit) : undefined;
          const error = errors[f.key];
          const v = rec[f.key];
          switch (f.kind) {
            case 'bool':
              return checkField({ id, name: f.key, label, hint, checked: v === true });
            case 'tri':
              return selectField({
                id, name: f.key, label, hint, error,
                value: v === true ? 'true' : v === false ? 'false' : '',
                options: [['', at('inherit')], ['true', at('on')], ['false', at('off')]],
              });
            case 'select':
              return selectField({
                id, name: f.key, label, hint, error, value: String(v ?? ''),
                options: (f.options ?? []).map((o) => [o, o === '' ? at('optNone') : o]),
              });
            case 'int':
            case 'num':
              return numberField({ id, name: f.key, label, hint, unit, error, value: Number(v ?? 0), step: f.kind === 'num' ? 'any' : '1' });
            default:
              return textField({ id, name: f.key, label, hint, unit, error, value: String(v ?? ''), multiline: f.kind === 'long', required: f.required });
          }
        })}
      </div>
    </fieldset>`,
  );
}

export interface Collected {
  record: Rec;
  // Client-side problems (a number field that is not a number), by key.
  problems: FieldErrors;
}

// The record from the form: rec's keys overlaid with the form's values.
export function collect(form: HTMLFormElement, groups: GroupSpec[], rec: Rec): Collected {
  const out: Rec = { ...rec };
  const problems: FieldErrors = {};
  for (const g of groups) {
    for (const f of g.fields) {
      const el = form.elements.namedItem(f.key) as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement | null;
      if (!el) continue;
      switch (f.kind) {
        case 'bool':
          out[f.key] = (el as HTMLInputElement).checked;
          break;
        case 'tri':
          out[f.key] = el.value === '' ? null : el.value === 'true';
          break;
        case 'int':
        case 'num': {
          const raw = el.value.trim();
          const n = raw === '' ? 0 : Number(raw);
          if (!Number.isFinite(n) || (f.kind === 'int' && !Number.isInteger(n)) || (el as HTMLInputElement).validity?.badInput) {
            problems[f.key] = at(f.kind === 'int' ? 'errWholeNumber' : 'errNumber');
          } else out[f.key] = n;
          break;
        }
        default:
          out[f.key] = el.value;
      }
    }
  }
  return { record: out, problems };
}

export function savedNote(text: string, ok: boolean) {
  return text ? html`<p class="result ${ok ? 'ok' : 'err'}" role=${ok ? 'status' : 'alert'}>${text}</p>` : nothing;
}
