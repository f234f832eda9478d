// The English text tables of the app (src/texts/en.ts), of the
// administrator console (src/admin/texts/{core,ops}.en.ts) and of the API
// reference (src/apiref/texts.en.ts), read by the
// tests through esbuild's TypeScript transform, so the tests and the app
// never disagree about a text.
import { readFileSync } from 'node:fs';
import { transformSync } from 'esbuild';

async function table(file) {
  const source = readFileSync(new URL(file, import.meta.url), 'utf8');
  const { code } = transformSync(source, { loader: 'ts', format: 'esm' });
  return import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
}

export const { en } = await table('../src/texts/en.ts');
export const { refEn: R } = await table('../src/apiref/texts.en.ts');
// The console's texts, core and ops merged as the console merges them.
export const A = { ...(await table('../src/admin/texts/core.en.ts')).coreEn, ...(await table('../src/admin/texts/ops.en.ts')).opsEn };

// A console text with its {name} placeholders filled.
export function adminText(key, params = {}) {
  const text = A[key];
  if (text === undefined) throw new Error(`no console text ${key}`);
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
}
