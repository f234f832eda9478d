// Runs the browser flows in Debian's headless Chromium at a phone and a
// desktop width against a real orvane-api started by the environment
// program (tests/web/web_env.cpp): the portal's flows against a node that is
// set up and holds mail, the administrator console's flows (admin-flows.mjs)
// against a fresh node started with --fresh, and its replication flows
// against a replica's node started with --replicated.
//
//   node web/tests/run.mjs --env build/x/tests/web_e2e_env --screenshots build/x/web-screenshots
//                          [--suite portal|admin] [--only NAME] [--width 390|1280]
//                          [--include-pending]
//
// Each flow runs in a fresh browser context (locale en-US) and fails on a
// broken step, on any console error or failed request it did not expect,
// and on any serious or critical axe-core finding on a screen it visits.
// The portal's flows run width by width; the console's flows run flow by
// flow (each at both widths), in their order, because the first one sets
// the node up. Console flows marked pending (their screen is not there yet)
// run only with --include-pending. Screenshots:
// <screenshots>/<screen>-<width>.png. Exit status 0 when every flow passed,
// 1 otherwise.
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { adminFlows, makeAdminKit } from './admin-flows.mjs';
import { flows } from './flows.mjs';
import { assert, axeFindings, call, monitor, portalCookie, recordedCalls, startEnv } from './lib.mjs';

const widths = [
  { width: 390, height: 844 },
  { width: 1280, height: 800 },
];

function parseArgs(argv) {
  const o = { env: '', screenshots: '', only: '', width: 0, suite: '', includePending: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--env') o.env = resolve(next());
    else if (a === '--screenshots') o.screenshots = resolve(next());
    else if (a === '--only') o.only = next();
    else if (a === '--width') o.width = Number(next());
    else if (a === '--suite') o.suite = next();
    else if (a === '--include-pending') o.includePending = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.env || !o.screenshots)
    throw new Error('usage: run.mjs --env PROGRAM --screenshots DIR [--suite portal|admin] [--only FLOW] [--width N] [--include-pending]');
  if (o.suite && o.suite !== 'portal' && o.suite !== 'admin') throw new Error(`--suite is portal or admin, not ${o.suite}`);
  return o;
}

// One flow at one width in a fresh browser context. makeT(context, page,
// kit) adds the suite's own helpers to the common ones in kit. Prints the
// outcome and records failures and screenshots in run.
async function runFlow(run, { browser, flow, size, contextOptions = {}, makeT }) {
  const label = `${flow.name} @ ${size.width}px`;
  run.ran++;
  const t0 = Date.now();
  const context = await browser.newContext({ viewport: size, locale: 'en-US', acceptDownloads: false, ...contextOptions });
  context.setDefaultTimeout(15_000);
  const mon = monitor();
  const page = await context.newPage();
  const a11y = [];
  // The server's own link pages (digest actions, alias confirmation) are
  // not the app: what axe and the console say about them is printed as
  // notes, not failures.
  const serverPages = new Set();
  const notes = [];
  const kit = {
    page,
    width: size.width,
    allow: mon.allow,
    watch: mon.watch,
    shot: async (screen, p = page) => {
      const file = join(run.opts.screenshots, `${screen}-${size.width}.png`);
      await p.screenshot({ path: file, fullPage: true });
      run.shots.push(file);
    },
    a11y: async (screen, p = page) => {
      for (const f of await axeFindings(p)) (serverPages.has(p) ? notes : a11y).push(`${screen}: ${f}`);
    },
    serverPage: async () => {
      const p = await context.newPage();
      serverPages.add(p);
      mon.watch(p, notes);
      return p;
    },
  };
  const t = makeT(context, page, kit);
  mon.watch(page);

  const problems = [];
  try {
    await flow.run(t);
  } catch (e) {
    problems.push(e.message);
    try {
      const file = join(run.opts.screenshots, `FAILED-${flow.name.replaceAll(' ', '-')}-${size.width}.png`);
      await page.screenshot({ path: file, fullPage: true });
      problems.push(`screenshot of the failure: ${file}`);
    } catch {
      // the page may be gone
    }
  }
  problems.push(...a11y.map((f) => `accessibility: ${f}`), ...mon.problems);
  await context.close();
  const secs = ((Date.now() - t0) / 1000).toFixed(1);
  for (const n of notes) console.log(`note ${label}: ${n}`);
  if (problems.length) {
    run.failures.push(label);
    console.log(`FAIL ${label} (${secs} s)\n${problems.map((p) => `  - ${p}`).join('\n')}`);
  } else {
    console.log(`ok   ${label} (${secs} s)`);
  }
}

// Starts an environment; null (and a failure) when it does not come up.
async function startSuiteEnv(run, name, args) {
  const t0 = Date.now();
  const envProc = startEnv(run.opts.env, { args });
  try {
    const env = await envProc.ready;
    console.log(`${name} environment ready in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${env.url}`);
    return { envProc, env };
  } catch (e) {
    run.failures.push(`${name} environment`);
    console.error(`FAIL ${name} environment: ${e.message}`);
    return null;
  }
}

async function stopSuiteEnv(run, name, envProc) {
  const st = await envProc.stop();
  if (st.code !== 0) {
    run.failures.push(`${name} environment`);
    console.log(`FAIL ${name} environment ended with code ${st.code} (signal ${st.signal}):\n${envProc.stderr()}`);
  }
  if (run.failures.length) run.logs.push(`${name} environment log:\n${envProc.stderr()}`);
}

// The portal's flows, width by width, against the set-up node.
async function runPortal(run, browser, selected) {
  const started = await startSuiteEnv(run, 'portal', []);
  if (!started) return;
  const { envProc, env } = started;
  // One digest run serves both widths: a second run within the interval
  // sends nothing.
  let digestMail = null;
  try {
    for (const size of widths) {
      if (run.opts.width && run.opts.width !== size.width) continue;
      for (const flow of selected) {
        await runFlow(run, {
          browser,
          flow,
          size,
          makeT: (context, page, kit) => {
            const t = {
              ...kit,
              env,
              user: (email) => env.users.find((u) => u.email === email),
              message: (key) => {
                const m = env.messages.find((x) => x.key === key);
                if (!m) throw new Error(`no message ${key} in the environment`);
                return m;
              },
              signInByApi: async (email) => {
                const value = await portalCookie(env, email, t.user(email).password);
                await context.addCookies([{ name: 'orvane_portal', value, url: env.url }]);
                return value;
              },
              digestMail: async () => {
                if (digestMail) return digestMail;
                const before = recordedCalls(env.sendmail_calls).length;
                const r = await call(env, 'POST', '/api/v1/mail/digest/run', { cookie: env.admin.cookie });
                assert(r.status === 200 && r.json?.mails_sent >= 1, `digest run: ${r.status} ${r.text}`);
                digestMail = recordedCalls(env.sendmail_calls)
                  .slice(before)
                  .find((c) => c.args.includes('-t') && /^To: alice@example\.com\r?$/m.test(c.stdin));
                assert(digestMail, 'the digest run sent no mail to alice@example.com');
                return digestMail;
              },
            };
            return t;
          },
        });
      }
    }
  } finally {
    await stopSuiteEnv(run, 'portal', envProc);
  }
}

// The console's flows, flow by flow at both widths, against a fresh node:
// the first flow sets it up, so their order matters. The replication flows
// follow against an environment of their own (--replicated).
async function runAdmin(run, browser, selected) {
  const fresh = selected.filter((f) => !f.env);
  const replicated = selected.filter((f) => f.env === 'replicated');
  if (fresh.length) await runAdminEnv(run, browser, fresh, 'admin', ['--fresh']);
  if (replicated.length) await runAdminEnv(run, browser, replicated, 'admin replicated', ['--replicated']);
}

async function runAdminEnv(run, browser, selected, name, args) {
  const started = await startSuiteEnv(run, name, args);
  if (!started) return;
  const { envProc, env } = started;
  const sizes = widths.filter((s) => !run.opts.width || run.opts.width === s.width);
  const kit = makeAdminKit(env, envProc.command);
  try {
    for (const flow of selected) {
      for (const [i, size] of sizes.entries()) {
        await runFlow(run, {
          browser,
          flow,
          size,
          // The DKIM flow copies a record to the clipboard and reads it back.
          contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
          makeT: (context, page, common) => ({ ...common, ...kit, context, lastWidth: i === sizes.length - 1 }),
        });
      }
    }
  } finally {
    await stopSuiteEnv(run, name, envProc);
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const started = Date.now();
  mkdirSync(opts.screenshots, { recursive: true });
  // Only this run's pictures stay; a run of one suite leaves the other's.
  const isAdminShot = (f) => f.startsWith('admin-') || f.startsWith('FAILED-admin-');
  for (const f of readdirSync(opts.screenshots)) {
    if (!f.endsWith('.png')) continue;
    if ((opts.suite === 'portal' && isAdminShot(f)) || (opts.suite === 'admin' && !isAdminShot(f))) continue;
    rmSync(join(opts.screenshots, f));
  }

  const named = (f) => !opts.only || opts.only === f.name;
  const portalSel = opts.suite === 'admin' ? [] : flows.filter(named);
  const adminSel = opts.suite === 'portal' ? [] : adminFlows.filter((f) => named(f) && (opts.includePending || !f.pending));
  const pendingLeft = adminFlows.filter((f) => f.pending && !opts.includePending && (!opts.only || opts.only === f.name));

  const run = { opts, shots: [], failures: [], logs: [], ran: 0 };
  // launch() gives the browser a fresh temporary profile (user-data dir)
  // of its own and removes it on close.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--lang=en-US',
    ],
  });
  try {
    if (portalSel.length) await runPortal(run, browser, portalSel);
    if (adminSel.length) await runAdmin(run, browser, adminSel);
  } finally {
    await browser.close();
  }

  for (const f of pendingLeft) console.log(`skipped ${f.name}: pending (${f.pending}); --include-pending runs it`);
  if (run.ran === 0 && !pendingLeft.length) run.failures.push(`no flow matched --only ${opts.only}`);
  console.log(`\nscreenshots:\n${run.shots.map((s) => `  ${s}`).join('\n')}`);
  const { failures } = run;
  console.log(`\n${failures.length ? `${failures.length} failed: ${failures.join(', ')}` : 'all flows passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  for (const l of run.logs) console.log(`\n${l}`);
  return failures.length ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(`FAIL ${e.stack ?? e}`);
    process.exit(1);
  },
);
