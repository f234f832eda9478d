// Builds the portal into DIR: index.html plus hashed assets (JS, CSS, icon),
// each with a .gz beside it when that is smaller. Deterministic output.
//   node build.mjs --out DIR
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const src = join(here, 'src');
const maxGzipTotal = 100 * 1024;

function fail(message) {
  process.stderr.write(`build.mjs: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  let out = null;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out' && i + 1 < argv.length) out = argv[++i];
    else if (argv[i].startsWith('--out=')) out = argv[i].slice(6);
    else fail(`unknown argument "${argv[i]}" (usage: node build.mjs --out DIR)`);
  }
  if (!out) fail('missing --out DIR');
  return resolve(out);
}

function hashed(stem, ext, bytes) {
  const hash = createHash('sha256').update(bytes).digest('hex').slice(0, 8);
  return `${stem}-${hash}.${ext}`;
}

async function main() {
  const outDir = parseArgs(process.argv.slice(2));
  if (!existsSync(join(here, 'node_modules'))) fail('web/node_modules missing: run scripts/bootstrap');

  let esbuild;
  try {
    esbuild = await import('esbuild');
  } catch (e) {
    fail(`cannot load esbuild: ${e.message}`);
  }

  const common = {
    bundle: true,
    minify: true,
    write: false,
    sourcemap: false,
    legalComments: 'none',
    logLevel: 'silent',
    absWorkingDir: here,
  };
  // The portal entry, the administrator console (loaded with import() on
  // #/admin) and the API reference (on #/api) are split into ES module
  // chunks that keep esbuild's content-hashed names, since the chunks
  // import each other by them.
  let chunks, css;
  try {
    const jsResult = await esbuild.build({
      ...common,
      entryPoints: [
        { in: join(src, 'main.ts'), out: 'app' },
        { in: join(src, 'admin', 'app.ts'), out: 'admin' },
        { in: join(src, 'apiref', 'app.ts'), out: 'apiref' },
      ],
      splitting: true,
      format: 'esm',
      target: 'es2020',
      platform: 'browser',
      outdir: 'out',
      entryNames: '[name]-[hash]',
      chunkNames: 'chunk-[hash]',
      charset: 'utf8',
      metafile: true,
    });
    chunks = jsResult.outputFiles.map((f) => ({ name: f.path.split(/[\\/]/).pop(), bytes: Buffer.from(f.contents) }));
    // The console's and the API reference's styles follow the portal's, in
    // the one stylesheet (the page's CSP allows no inline styles; one file
    // keeps the cascade simple).
    const cssResult = await esbuild.build({
      ...common,
      stdin: { contents: '@import "./app.css";\n@import "./admin/admin.css";\n@import "./apiref/apiref.css";\n', resolveDir: src, loader: 'css' },
      target: ['chrome100', 'firefox100', 'safari15'],
      outfile: 'app.css',
      charset: 'utf8',
    });
    css = cssResult.outputFiles[0].contents;
  } catch (e) {
    const first = e.errors && e.errors[0];
    const where = first && first.location ? `${first.location.file}:${first.location.line}: ` : '';
    fail(first ? `${where}${first.text}` : String(e.message || e));
  }
  chunks.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const entry = chunks.find((c) => /^app-[A-Z0-9]+\.js$/.test(c.name));
  if (!entry) fail('esbuild wrote no app entry chunk');

  const icon = Buffer.from(readFileSync(join(src, 'icon.svg'), 'utf8').replace(/>\s+</g, '><').trim());
  const cssName = hashed('app', 'css', css);
  const iconName = hashed('icon', 'svg', icon);
  const jsName = entry.name;
  const assets = [...chunks, { name: cssName, bytes: Buffer.from(css) }, { name: iconName, bytes: icon }];
  const html = readFileSync(join(src, 'index.html'), 'utf8')
    .replaceAll('{{icon}}', `/assets/${iconName}`)
    .replaceAll('{{css}}', `/assets/${cssName}`)
    .replaceAll('{{js}}', `/assets/${jsName}`);
  if (/\{\{\w+\}\}/.test(html)) fail('index.html template has an unknown placeholder');

  const files = [{ path: 'index.html', bytes: Buffer.from(html) }, ...assets.map((a) => ({ path: `assets/${a.name}`, bytes: a.bytes }))];
  // The API description is served beside the page (GET /api/v1/openapi.json)
  // and read by its reference screen; it is not part of the page's budget.
  const apiDoc = join(src, '..', '..', 'docs', 'openapi.json');
  if (!existsSync(apiDoc)) fail(`${apiDoc} missing`);
  try {
    JSON.parse(readFileSync(apiDoc, 'utf8'));
  } catch (e) {
    fail(`${apiDoc}: ${e.message}`);
  }
  files.push({ path: 'openapi.json', bytes: readFileSync(apiDoc), outsideBudget: true });

  // Start from an empty DIR so stale hashed files never linger.
  mkdirSync(outDir, { recursive: true });
  for (const entry of readdirSync(outDir)) rmSync(join(outDir, entry), { recursive: true, force: true });
  mkdirSync(join(outDir, 'assets'));

  let gzipTotal = 0;
  const lines = [];
  for (const f of files) {
    writeFileSync(join(outDir, f.path), f.bytes);
    const gz = gzipSync(f.bytes, { level: 9 });
    let gzSize = f.bytes.length;
    if (gz.length < f.bytes.length) {
      writeFileSync(join(outDir, `${f.path}.gz`), gz);
      gzSize = gz.length;
    }
    if (!f.outsideBudget) gzipTotal += gzSize;
    lines.push(`${f.path.padEnd(28)} ${String(f.bytes.length).padStart(8)} B  gzip ${String(gzSize).padStart(7)} B`);
  }
  lines.push(`${'total (gzip)'.padEnd(28)} ${' '.repeat(8)}      ${String(gzipTotal).padStart(7)} B`);
  process.stdout.write(lines.join('\n') + '\n');
  if (gzipTotal > maxGzipTotal) {
    for (const entry of readdirSync(outDir)) rmSync(join(outDir, entry), { recursive: true, force: true });
    fail(`gzip total ${gzipTotal} B exceeds the limit of ${maxGzipTotal} B`);
  }
}

main().catch((e) => fail(String((e && e.message) || e)));
