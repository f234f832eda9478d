// The English text table of the app (src/texts/en.ts), read by the tests
// through esbuild's TypeScript transform, so the tests and the app never
// disagree about a text.
import { readFileSync } from 'node:fs';
import { transformSync } from 'esbuild';

const source = readFileSync(new URL('../src/texts/en.ts', import.meta.url), 'utf8');
const { code } = transformSync(source, { loader: 'ts', format: 'esm' });
export const { en } = await import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
