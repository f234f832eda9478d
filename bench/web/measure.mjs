// Front-end timings in Debian's headless Chromium against a real orvane-api
// started by the environment program (tests/web/web_env.cpp, the node that
// is set up and holds mail). Prints figures, never asserts.
//
//   node bench/web/measure.mjs --env PROGRAM --dist DIR [--runs N] [--throttled-runs N]
//
// Measured, each N times after one untimed warm-up, as median and p90:
//   console cold   new browser context (empty cache, no connections), signed
//                  in by cookie, navigation to /#/admin until the overview's
//                  blocks all show data; Navigation/Resource Timing: requests,
//                  bytes transferred (headers included), DOMContentLoaded, load
//   console warm   a second page in the same context: cache hits and 304s
//   screen change  overview → domains → quarantine through the navigation
//                  links: from the click until the new screen's rows are in
//                  the frame, the screen's API call included
//   portal cold    as console cold, /#/ until alice's quarantine list shows
//   throttled      console cold again with 40 ms latency and 10 Mbit/s each
//                  way (CDP Network.emulateNetworkConditions)
// "Shown" is the time of the first animation frame after the DOM holds the
// content (a MutationObserver watches from document start), in ms from
// navigation start or from the click. Sizes come from the build output DIR.
import { existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = await import(pathToFileURL(join(root, 'web', 'node_modules', 'playwright-core', 'index.mjs')).href);
const { portalCookie, startEnv } = await import(pathToFileURL(join(root, 'web', 'tests', 'lib.mjs')).href);

const viewport = { width: 1280, height: 800 };
const waitMs = 30_000;
const throttle = { offline: false, latency: 40, downloadThroughput: 10e6 / 8, uploadThroughput: 10e6 / 8 };

function parseArgs(argv) {
  const o = { env: '', dist: '', runs: 15, throttledRuns: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--env') o.env = resolve(next());
    else if (a === '--dist') o.dist = resolve(next());
    else if (a === '--runs') o.runs = Number(next());
    else if (a === '--throttled-runs') o.throttledRuns = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.env || !o.dist) throw new Error('usage: measure.mjs --env PROGRAM --dist DIR [--runs N] [--throttled-runs N]');
  if (!Number.isInteger(o.runs) || o.runs < 1) throw new Error('--runs takes a whole number ≥ 1');
  if (!o.throttledRuns) o.throttledRuns = o.runs;
  return o;
}

// Runs in every page before its own scripts: waitShown(name) resolves once
// the named screen shows its content, with the DOM time and the time of the
// next animation frame (performance.now(), i.e. ms since navigation start).
function pageWatcher() {
  const busy = (el) => !!el.querySelector('[aria-busy="true"], .spinner');
  const conds = {
    // every block of the overview has left its loading state
    overview: () => {
      const el = document.querySelector('orvane-admin-overview');
      return !!el && !!el.querySelector('h1') && el.querySelectorAll('section.card').length > 0 && !busy(el);
    },
    domains: () => {
      const el = document.querySelector('orvane-admin-domains');
      return !!el && !busy(el) && !!el.querySelector('tbody tr');
    },
    quarantine: () => {
      const el = document.querySelector('orvane-admin-quarantine');
      return !!el && !busy(el) && !!el.querySelector('tbody tr');
    },
    portal: () => {
      const el = document.querySelector('orvane-quarantine');
      return !!el && !busy(el) && !!el.querySelector('li.msg');
    },
  };
  const seen = {};
  const pending = new Map(); // name -> resolvers
  const check = () => {
    for (const name of Object.keys(conds)) {
      if (seen[name] || !conds[name]()) continue;
      const rec = { dom: performance.now(), frame: null };
      seen[name] = rec;
      requestAnimationFrame(() => {
        rec.frame = performance.now();
        for (const r of pending.get(name) ?? []) r(rec);
        pending.delete(name);
      });
    }
  };
  const start = () => new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true });
  start();
  window.__bench = {
    reset: (name) => delete seen[name],
    waitShown: (name) =>
      new Promise((res) => {
        const s = seen[name];
        if (s && s.frame !== null) return res(s);
        pending.set(name, [...(pending.get(name) ?? []), res]);
        check();
      }),
    errors: (selector) => {
      const el = document.querySelector(selector);
      return el ? Array.from(el.querySelectorAll('.error-text')).map((e) => e.textContent.trim()).filter(Boolean) : [];
    },
  };
}

function withTimeout(promise, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out after ${waitMs} ms waiting for ${what}`)), waitMs))),
  ]);
}

// Per-page CDP records: status and cache source of every response.
async function networkLog(context, page, conditions) {
  const cdp = await context.newCDPSession(page);
  const log = { responses: new Map(), memoryHits: 0, wireBytes: 0 };
  cdp.on('Network.responseReceived', (e) =>
    log.responses.set(e.requestId, { url: e.response.url, status: e.response.status, disk: !!e.response.fromDiskCache }),
  );
  cdp.on('Network.requestServedFromCache', () => log.memoryHits++);
  cdp.on('Network.loadingFinished', (e) => (log.wireBytes += e.encodedDataLength));
  await cdp.send('Network.enable');
  if (conditions) await cdp.send('Network.emulateNetworkConditions', conditions);
  return log;
}

// Navigation and Resource Timing of the page as it is now.
async function timings(page) {
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const res = performance.getEntriesByType('resource');
    const api = res.filter((r) => new URL(r.name).pathname.match(/^\/(api|portal)\//) || new URL(r.name).pathname === '/healthz');
    return {
      requests: 1 + res.length,
      apiRequests: api.length,
      bytes: nav.transferSize + res.reduce((s, r) => s + r.transferSize, 0),
      staticBytes: nav.transferSize + res.filter((r) => !api.includes(r)).reduce((s, r) => s + r.transferSize, 0),
      fromCache: res.filter((r) => r.transferSize === 0 && r.decodedBodySize > 0).length,
      // Chromium counts a flat 300 B of headers per response: a 304 that
      // revalidated a cached copy transfers less than that copy plus 300.
      revalidated: [nav, ...res].filter((r) => r.transferSize > 0 && r.transferSize < r.encodedBodySize + 300).length,
      api: Object.fromEntries(api.map((r) => [new URL(r.name).pathname, r.responseEnd - r.startTime])),
      dcl: nav.domContentLoadedEventEnd,
      load: nav.loadEventEnd,
    };
  });
}

// One load of url in page until screen shows; all figures of it.
async function load(context, page, url, screen, conditions) {
  const net = await networkLog(context, page, conditions);
  await page.goto(url, { waitUntil: 'commit' });
  const shown = await withTimeout(
    page.evaluate((name) => window.__bench.waitShown(name), screen),
    `${screen} after loading ${url}`,
  );
  await page.waitForLoadState('load');
  const t = await timings(page);
  return {
    shown: shown.frame,
    dom: shown.dom,
    ...t,
    wireBytes: net.wireBytes,

    diskHits: [...net.responses.values()].filter((r) => r.disk).length,
    memoryHits: net.memoryHits,
  };
}

async function newContext(browser, cookie, url) {
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  const eq = cookie.indexOf('=');
  await context.addCookies([{ name: cookie.slice(0, eq), value: cookie.slice(eq + 1), url }]);
  await context.addInitScript(pageWatcher);
  return context;
}

// Console errors and failed requests do not stop a benchmark, but a figure
// taken on a broken page is worth a note.
function watchProblems(page, notes) {
  page.on('console', (m) => m.type() === 'error' && notes.add(`console error: ${m.text()}`));
  page.on('pageerror', (e) => notes.add(`page error: ${e.message}`));
  page.on('requestfailed', (r) => notes.add(`request failed: ${r.url()}: ${r.failure()?.errorText}`));
  page.on('response', (r) => r.status() >= 400 && notes.add(`HTTP ${r.status()}: ${r.url()}`));
}

async function repeat(n, label, fn) {
  await fn(-1); // warm-up: server-side caches, the browser's own start-up
  const out = [];
  for (let i = 0; i < n; i++) out.push(await fn(i));
  process.stderr.write(`  ${label}: ${n} runs done\n`);
  return out;
}

function quantile(xs, q) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
}
const med = (xs) => quantile(xs, 0.5);
const p90 = (xs) => quantile(xs, 0.9);
const ms = (v) => `${Math.round(v)} ms`;
const kb = (v) => `${(v / 1024).toFixed(1)} KiB`;
const col = (rows, key) => rows.map((r) => r[key]);

function sizes(dist) {
  const files = [];
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (!name.endsWith('.gz')) {
        const raw = statSync(p).size;
        const gz = existsSync(`${p}.gz`) ? statSync(`${p}.gz`).size : raw;
        files.push({ path: relative(dist, p), raw, gz });
      }
    }
  };
  walk(dist);
  return files;
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const files = sizes(o.dist);
  if (!files.length) throw new Error(`no files in ${o.dist}`);

  const t0 = Date.now();
  const envProc = startEnv(o.env);
  let env;
  try {
    env = await envProc.ready;
  } catch (e) {
    throw new Error(`environment: ${e.message}`);
  }
  process.stderr.write(`environment ready in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${env.url}\n`);
  const alice = env.users.find((u) => u.email === 'alice@example.com') ?? env.users[0];
  const portal = `orvane_portal=${await portalCookie(env, alice.email, alice.password)}`;
  const adminUrl = new URL('/#/admin', env.url).href;
  const portalUrl = new URL('/#/', env.url).href;

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--lang=en-US'],
  });
  const notes = new Set();
  const result = {};
  const version = browser.version();
  try {
    process.stderr.write(`chromium ${version}\n`);
    const cold = [];
    const warm = [];
    await repeat(o.runs, 'console cold + warm', async (i) => {
      const context = await newContext(browser, env.admin.cookie, env.url);
      try {
        const first = await context.newPage();
        watchProblems(first, notes);
        const c = await load(context, first, adminUrl, 'overview');
        for (const e of await first.evaluate(() => window.__bench.errors('orvane-admin-overview'))) notes.add(`overview shows an error: ${e}`);
        await first.close();
        const second = await context.newPage();
        watchProblems(second, notes);
        const w = await load(context, second, adminUrl, 'overview');
        if (i >= 0) cold.push(c), warm.push(w);
      } finally {
        await context.close();
      }
    });
    result.cold = cold;
    result.warm = warm;

    // Screen changes in one page, as someone clicking through the console.
    {
      const context = await newContext(browser, env.admin.cookie, env.url);
      const page = await context.newPage();
      watchProblems(page, notes);
      await load(context, page, adminUrl, 'overview');
      const click = (href, screen) =>
        withTimeout(
          page.evaluate(
            async ({ href, screen }) => {
              window.__bench.reset(screen);
              const link = document.querySelector(`nav a[href="${href}"]`);
              const t = performance.now();
              if (link) link.click();
              else location.hash = href;
              const s = await window.__bench.waitShown(screen);
              const api = performance
                .getEntriesByType('resource')
                .filter((r) => r.startTime >= t && /^\/api\//.test(new URL(r.name).pathname));
              return {
                apiCalls: api.length,
                shown: s.frame - t,
                dom: s.dom - t,
                api: api.length ? Math.max(...api.map((r) => r.responseEnd)) - t : NaN,
                viaLink: !!link,
              };
            },
            { href, screen },
          ),
          `${screen} after a click on ${href}`,
        );
      const toDomains = [];
      const toQuarantine = [];
      await repeat(o.runs, 'screen changes', async (i) => {
        await withTimeout(
          page.evaluate(() => {
            window.__bench.reset('overview');
            location.hash = '#/admin';
            return window.__bench.waitShown('overview');
          }),
          'overview',
        );
        const d = await click('#/admin/domains', 'domains');
        const q = await click('#/admin/quarantine', 'quarantine');
        if (!d.viaLink || !q.viaLink) notes.add('a navigation link was missing; the hash was set instead');
        if (i >= 0) toDomains.push(d), toQuarantine.push(q);
      });
      await context.close();
      result.toDomains = toDomains;
      result.toQuarantine = toQuarantine;
    }

    result.portal = await repeat(o.runs, 'portal cold', async () => {
      const context = await newContext(browser, portal, env.url);
      try {
        const page = await context.newPage();
        watchProblems(page, notes);
        return await load(context, page, portalUrl, 'portal');
      } finally {
        await context.close();
      }
    });

    result.throttled = await repeat(o.throttledRuns, 'console cold, throttled', async () => {
      const context = await newContext(browser, env.admin.cookie, env.url);
      try {
        const page = await context.newPage();
        watchProblems(page, notes);
        return await load(context, page, adminUrl, 'overview', throttle);
      } finally {
        await context.close();
      }
    });
  } finally {
    await browser.close();
    const st = await envProc.stop();
    if (st.code !== 0) process.stderr.write(`environment ended with code ${st.code}:\n${envProc.stderr()}\n`);
  }

  // Raw figures first, then the tables.
  const line = (label, rows) => {
    console.log(`${label} (${rows.length} runs)`);
    for (const key of ['shown', 'dom', 'dcl', 'load']) {
      if (rows[0]?.[key] === undefined) continue;
      console.log(`  ${key.padEnd(12)} median ${ms(med(col(rows, key))).padStart(8)}  p90 ${ms(p90(col(rows, key))).padStart(8)}  min ${ms(Math.min(...col(rows, key)))}  max ${ms(Math.max(...col(rows, key)))}`);
    }
    const r = rows[Math.floor(rows.length / 2)];
    if (r.requests !== undefined)
      console.log(
        `  requests ${r.requests} (${r.apiRequests} API), transferred ${kb(r.bytes)} (static ${kb(r.staticBytes)}; CDP on the wire ${kb(r.wireBytes)}), ` +
          `revalidated (304): ${r.revalidated}, from cache: ${r.fromCache} (disk ${r.diskHits}, memory ${r.memoryHits})`,
      );
    if (typeof r.api === 'object') {
      const paths = Object.keys(r.api).sort();
      console.log(`  API calls, start to end, median: ${paths.map((p) => `${p} ${ms(med(rows.map((x) => x.api[p] ?? NaN)))}`).join(', ')}`);
    }
    if (typeof r.api === 'number') console.log(`  API answer   median ${ms(med(col(rows, 'api')))}  p90 ${ms(p90(col(rows, 'api')))}`);
  };
  console.log('');
  line('console, cold cache: /#/admin to the overview with data', result.cold);
  line('console, warm cache: second page in the same context', result.warm);
  line('screen change overview → domains', result.toDomains);
  line('screen change domains → quarantine', result.toQuarantine);
  line('portal, cold cache: /#/ to the quarantine list', result.portal);
  line('console, cold cache, 40 ms latency, 10 Mbit/s', result.throttled);
  if (notes.size) console.log(`\nnotes:\n${[...notes].map((n) => `  ${n}`).join('\n')}`);

  const mid = (rows, key) => med(col(rows, key));
  const loadRow = (label, rows, extra = '') =>
    `| ${label} | ${ms(mid(rows, 'shown'))} | ${ms(p90(col(rows, 'shown')))} | ${Math.round(mid(rows, 'requests'))}${extra} | ${kb(mid(rows, 'bytes'))} | ${ms(mid(rows, 'dcl'))} | ${ms(mid(rows, 'load'))} |`;
  const w = result.warm;
  console.log(`\n### Front end in headless Chromium ${version} (median of ${o.runs}, 1280×800, loopback)\n`);
  console.log('| Measurement | shown, median | shown, p90 | requests | transferred | DOMContentLoaded | load |');
  console.log('|---|---|---|---|---|---|---|');
  console.log(loadRow('Console, cold cache: `/#/admin` → overview with data', result.cold));
  console.log(
    loadRow(
      'Console, warm cache (second load, same context)',
      w,
      ` (${Math.round(mid(w, 'revalidated'))} × 304, ${Math.round(mid(w, 'fromCache'))} from cache)`,
    ),
  );
  console.log(loadRow(`Console, cold cache, ${throttle.latency} ms latency, 10 Mbit/s (median of ${o.throttledRuns})`, result.throttled));
  console.log(loadRow('Portal, cold cache: `/#/` → quarantine list', result.portal));
  for (const [label, rows] of [
    ['Screen change overview → domains (click → rows shown)', result.toDomains],
    ['Screen change domains → quarantine (click → rows shown)', result.toQuarantine],
  ])
    console.log(
      `| ${label} | ${ms(mid(rows, 'shown'))} | ${ms(p90(col(rows, 'shown')))} | ${Math.round(mid(rows, 'apiCalls'))} API call, answered after ${ms(mid(rows, 'api'))} | | | |`,
    );

  console.log('\n| Served file | raw | gzip |');
  console.log('|---|---|---|');
  for (const f of files) console.log(`| \`${f.path}\` | ${f.raw.toLocaleString('en-US')} B | ${f.gz.toLocaleString('en-US')} B |`);
  const sum = (k) => files.reduce((s, f) => s + f[k], 0);
  console.log(`| total | ${sum('raw').toLocaleString('en-US')} B | ${sum('gz').toLocaleString('en-US')} B |`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`measure.mjs: ${e.stack ?? e}`);
    process.exit(1);
  },
);
