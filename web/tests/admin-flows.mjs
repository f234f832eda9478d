// The administrator console's browser flows, run by run.mjs against a fresh
// node (web_e2e_env --fresh) in this order: the first flow sets the node up
// through the console, the others sign in and work on data of their own, so
// each runs at both widths. Controls are found by role and accessible name,
// with the texts taken from the console's English tables.
//
// A flow whose screen is not finished carries `pending` (the reason) and is
// left out unless run.mjs gets --include-pending. A flow with env
// 'replicated' runs after the others against web_e2e_env --replicated (the
// console of a replica over PostgreSQL streaming replication).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, call, eventually, recordedCalls } from './lib.mjs';
import { A, adminText } from './texts.mjs';

// The administrator the setup flow creates.
export const ADMIN = { email: 'root@example.com', password: 'a long enough admin password' };

// Helpers every console flow gets beside the runner's own (page, shot,
// a11y, allow, ...): the environment, its commands, and a session cookie of
// the administrator for setting data up through the API.
export function makeAdminKit(env, command) {
  let cookie = null;
  // The replicated environment is set up with an administrator of its own.
  const admin = env.admin ?? ADMIN;
  const kit = {
    env,
    command,
    adminCookie: async () => {
      if (cookie) return cookie;
      const r = await call(env, 'POST', '/api/v1/auth/login', { body: { email: admin.email, password: admin.password } });
      assert(r.status === 200, `administrator sign-in through the API: ${r.status} ${r.text}`);
      const m = /orvane_session=([^;]+)/.exec(r.headers.get('set-cookie') ?? '');
      assert(m, 'administrator sign-in: no cookie');
      cookie = `orvane_session=${m[1]}`;
      return cookie;
    },
    api: async (method, path, body) => call(env, method, path, { cookie: await kit.adminCookie(), body }),
  };
  return kit;
}

// The browser context of t signed in as the administrator, the page on
// route (e.g. '#/admin/domains') with its screen's heading shown.
async function openSignedIn(t, route, heading) {
  const c = await t.adminCookie();
  await t.context.addCookies([{ name: 'orvane_session', value: c.split('=')[1], url: t.env.url }]);
  await t.page.goto(`${t.env.url}${route}`);
  await t.page.getByRole('heading', { level: 1, name: heading }).waitFor();
}

// The text of the error shown at the field labelled label: the field is
// marked invalid and names the error in its description.
async function fieldError(page, label) {
  const input = page.getByLabel(label, { exact: true });
  await eventually(async () => (await input.getAttribute('aria-invalid')) === 'true', `field "${label}" marked invalid`);
  const ids = ((await input.getAttribute('aria-describedby')) ?? '').split(/\s+/).filter(Boolean);
  const texts = [];
  for (const id of ids) texts.push(await page.locator(`[id="${id}"]`).innerText());
  return texts.join('\n');
}

async function expectFieldError(page, label, want) {
  const got = await fieldError(page, label);
  assert(got.includes(want), `field "${label}" shows ${JSON.stringify(got)}, expected it to name ${JSON.stringify(want)}`);
}

// Domains of a flow at one width, so both widths work on their own.
const domainOf = (t, what) => `${what}-${t.width}.example`;

// The reason a flow cannot run yet when its screen's texts are missing from
// the console's tables; undefined when all are there.
function missingTexts(...keys) {
  const gone = keys.filter((k) => !(k in A));
  return gone.length ? `console texts not there yet: ${gone.join(', ')}` : undefined;
}

// A DMARC aggregate report about domain with one passing and one failing
// record.
function dmarcReport(domain, reportID) {
  return `<?xml version="1.0" encoding="UTF-8"?>
<feedback>
  <report_metadata><org_name>receiver.example</org_name><email>dmarc@receiver.example</email>
    <report_id>${reportID}</report_id><date_range><begin>1717372800</begin><end>1717459199</end></date_range></report_metadata>
  <policy_published><domain>${domain}</domain><p>quarantine</p></policy_published>
  <record><row><source_ip>192.0.2.25</source_ip><count>7</count>
    <policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf></policy_evaluated></row>
    <auth_results><dkim><domain>${domain}</domain><result>pass</result></dkim><spf><domain>${domain}</domain><result>pass</result></spf></auth_results></record>
  <record><row><source_ip>198.51.100.9</source_ip><count>3</count>
    <policy_evaluated><disposition>quarantine</disposition><dkim>fail</dkim><spf>fail</spf></policy_evaluated></row>
    <auth_results><spf><domain>spoof.example</domain><result>fail</result></spf></auth_results></record>
</feedback>
`;
}

// The value of key in the transport map, asked of the compiled map with the
// real postmap (the node's main.cf beside it).
function transportLookup(env, key) {
  try {
    return execFileSync('postmap', ['-c', env.postfix_etc, '-q', key, `hash:${join(env.postfix_dir, 'transport')}`], {
      encoding: 'utf8',
    }).trim();
  } catch {
    return null; // postmap -q exits 1 for a key that is not there
  }
}

export const adminFlows = [
  {
    // Before setup every console route shows the setup form; the API's
    // reason for a refused value stands at its field. The last width of
    // the run completes setup, which lands on the sign-in.
    name: 'admin-setup',
    async run(t) {
      const { page } = t;
      t.allow('/api/v1/setup/complete', 400);
      await page.goto(`${t.env.url}#/admin/domains`);
      await page.getByRole('heading', { level: 1, name: A.setupTitle }).waitFor();
      await page.getByLabel(A.setupAdminEmail, { exact: true }).fill(ADMIN.email);
      await page.getByLabel(A.setupAdminPassword, { exact: true }).fill(ADMIN.password);
      await page.getByLabel(A.setupFqdn, { exact: true }).fill('localhost');
      await page.getByLabel(A.setupAcmeEmail, { exact: true }).fill('acme@example.com');
      await page.getByRole('button', { name: A.setupSubmit }).click();
      await expectFieldError(page, A.setupFqdn, 'fqdn "localhost" does not look like a fully-qualified hostname');
      await t.a11y('admin-setup');
      await t.shot('admin-setup');
      const st = await call(t.env, 'GET', '/api/v1/setup/status');
      assert(st.json?.completed === false, `setup completed by a refused form: ${st.text}`);
      if (!t.lastWidth) return;

      await page.getByLabel(A.setupFqdn, { exact: true }).fill('gw.example.com');
      await page.getByLabel(A.setupAdminPassword, { exact: true }).fill(ADMIN.password);
      await page.getByRole('button', { name: A.setupSubmit }).click();
      await page.getByRole('heading', { level: 1, name: A.signInTitle }).waitFor();
      await page.getByText(A.setupDoneSignIn).waitFor();
      const done = await call(t.env, 'GET', '/api/v1/setup/status');
      assert(done.json?.completed === true && done.json?.fqdn === 'gw.example.com', `setup status after setup: ${done.text}`);
    },
  },
  {
    // A deep link without a session shows the sign-in and keeps the route;
    // a wrong password is refused, the right one opens the screen.
    name: 'admin-signin',
    async run(t) {
      const { page } = t;
      t.allow('/api/v1/auth/me', 401);
      t.allow('/api/v1/auth/login', 401);
      await page.goto(`${t.env.url}#/admin/domains`);
      await page.getByRole('heading', { level: 1, name: A.signInTitle }).waitFor();
      await page.getByLabel(A.email, { exact: true }).fill(ADMIN.email);
      await page.getByLabel(A.password, { exact: true }).fill('not the password');
      await page.getByRole('button', { name: A.signIn, exact: true }).click();
      await page.getByRole('alert').filter({ hasText: A.errInvalidCredentials }).waitFor();
      await t.a11y('admin-signin');
      await t.shot('admin-signin');
      await page.getByLabel(A.password, { exact: true }).fill(ADMIN.password);
      await page.getByRole('button', { name: A.signIn, exact: true }).click();
      await page.getByRole('button', { name: A.signOut }).waitFor();
      assert(new URL(page.url()).hash === '#/admin/domains', `after sign-in the page is at ${page.url()}`);
      const current = page.getByRole('navigation', { name: A.adminNav }).locator('a[aria-current="page"]');
      assert((await current.textContent()).trim() === A.navDomains, `current screen after sign-in: ${await current.textContent()}`);
      // The overview through the navigation (behind its menu button when narrow).
      const nav = page.getByRole('navigation', { name: A.adminNav });
      const menu = nav.getByRole('button', { name: A.menu });
      if (await menu.isVisible()) await menu.click();
      await nav.getByRole('link', { name: A.navOverview }).click();
      await page.getByRole('heading', { level: 1, name: A.navOverview }).waitFor();
      await t.a11y('admin-overview');
      await t.shot('admin-overview');
    },
  },
  {
    // A new domain reaches the transport map, compiled by the real postmap;
    // a changed field is in the list after a reload.
    name: 'admin-domains',
    pending: missingTexts('domainAdd', 'd_name', 'd_relay_host', 'domainCreate', 'd_direction', 'editNamed'),
    async run(t) {
      const { page } = t;
      const name = domainOf(t, 'mail');
      await openSignedIn(t, '#/admin/domains', A.navDomains);
      await page.getByRole('button', { name: A.domainAdd }).click();
      await page.getByLabel(A.d_name, { exact: true }).fill(name);
      await page.getByLabel(A.d_relay_host, { exact: true }).fill('smtp:[mailstore.internal.example]:25');
      await page.getByRole('button', { name: A.domainCreate }).click();
      await page.getByRole('heading', { level: 1, name: A.navDomains }).waitFor();
      await page.getByRole('rowheader', { name, exact: true }).waitFor();
      await eventually(() => transportLookup(t.env, name) === 'smtp:[mailstore.internal.example]:25', `${name} in the compiled transport map`);
      assert(readFileSync(join(t.env.postfix_dir, 'transport'), 'utf8').includes(name), 'the transport map file does not name the domain');
      assert(existsSync(join(t.env.postfix_dir, 'transport.db')), 'no transport.db beside the transport map');
      const rspamd = await t.command('rspamd-check');
      assert(rspamd.ok, `generated Rspamd files after a domain change: ${JSON.stringify(rspamd)}`);
      await t.a11y('admin-domains');
      await t.shot('admin-domains');

      // Direction is a column of the list.
      await page.getByRole('button', { name: adminText('editNamed', { name }) }).click();
      await page.getByLabel(A.d_direction, { exact: true }).selectOption('both');
      await t.a11y('admin-domain-form');
      await t.shot('admin-domain-form');
      await page.getByRole('button', { name: A.save, exact: true }).click();
      await page.getByRole('heading', { level: 1, name: A.navDomains }).waitFor();
      // The list loads again after a save; a reload in the middle would
      // abort that request.
      await page.getByRole('row').filter({ has: page.getByRole('rowheader', { name, exact: true }) }).getByRole('cell', { name: 'both', exact: true }).waitFor();
      await page.reload();
      await page.getByRole('heading', { level: 1, name: A.navDomains }).waitFor();
      const row = page.getByRole('row').filter({ has: page.getByRole('rowheader', { name, exact: true }) });
      await row.getByRole('cell', { name: 'both', exact: true }).waitFor();
      const stored = await t.api('GET', '/api/v1/domains');
      const d = (stored.json?.domains ?? stored.json ?? []).find?.((x) => x.name === name);
      assert(d?.direction === 'both', `stored direction of ${name}: ${JSON.stringify(d)}`);
    },
  },
  {
    // An invalid content rule is refused; the API's reason stands at the
    // field it concerns. A valid one is listed after a reload, and the
    // generated Rspamd files that carry it pass configtest.
    name: 'admin-rules',
    async run(t) {
      const { page } = t;
      t.allow('/api/v1/mail/content-filters', 400);
      const pattern = `Invoice [0-9]+ w${t.width}`;
      // Each refused form: what is set, the field the reason belongs to.
      const refused = [
        { set: { [A.ruleMatchMode]: 'regex', [A.rulePattern]: '(unclosed' }, field: A.rulePattern,
          body: { filter_type: 'subject_keyword', match_mode: 'regex', pattern: '(unclosed' } },
        { set: { [A.ruleFilterType]: 'header_match', [A.ruleMatchMode]: 'contains', [A.rulePattern]: 'x' }, field: A.ruleHeaderName,
          body: { filter_type: 'header_match', match_mode: 'contains', pattern: 'x' } },
      ];
      await openSignedIn(t, '#/admin/rules', A.navRules);
      await page.getByRole('button', { name: A.ruleAddContent, exact: true }).click();
      await page.getByRole('heading', { level: 1, name: A.ruleNewContent }).waitFor();
      for (const c of refused) {
        // The API's own answer to the same rule is the text to show.
        const api = await t.api('POST', '/api/v1/mail/content-filters', { scope: 'global', action: 'quarantine', active: true, ...c.body });
        assert(api.status === 400 && api.json?.error, `the API took ${JSON.stringify(c.body)}: ${api.status} ${api.text}`);
        for (const [label, value] of Object.entries(c.set)) {
          const field = page.getByLabel(label, { exact: true });
          if ((await field.evaluate((el) => el.tagName)) === 'SELECT') await field.selectOption(value);
          else await field.fill(value);
        }
        await page.getByRole('button', { name: A.save, exact: true }).click();
        await expectFieldError(page, c.field, api.json.error);
        assert(
          (await page.evaluate(() => document.activeElement?.getAttribute('aria-invalid'))) === 'true',
          `focus after the refused rule ${JSON.stringify(c.body)} is not on the invalid field`,
        );
      }
      await t.a11y('admin-rule-form');
      await t.shot('admin-rule-form');

      await page.getByLabel(A.ruleFilterType, { exact: true }).selectOption('subject_keyword');
      await page.getByLabel(A.ruleMatchMode, { exact: true }).selectOption('regex');
      await page.getByLabel(A.rulePattern, { exact: true }).fill(pattern);
      await page.getByRole('button', { name: A.save, exact: true }).click();
      await page.getByText(A.ruleSaved).waitFor();
      // Listed once the list has loaded again; then from the server anew.
      await page.getByRole('rowheader', { name: pattern, exact: true }).waitFor();
      await page.reload();
      await page.getByRole('heading', { level: 1, name: A.navRules }).waitFor();
      await page.getByRole('rowheader', { name: pattern, exact: true }).waitFor();
      const stored = (await t.api('GET', '/api/v1/mail/content-filters')).json?.filters ?? [];
      const rule = stored.find((f) => f.pattern === pattern);
      assert(rule?.match_mode === 'regex' && rule?.filter_type === 'subject_keyword' && rule?.active === true, `stored rule: ${JSON.stringify(rule)}`);
      assert(!stored.some((f) => f.pattern === '(unclosed' || f.filter_type === 'header_match'), `a refused rule was stored: ${JSON.stringify(stored)}`);
      const rspamd = await t.command('rspamd-check');
      assert(rspamd.ok, `generated Rspamd files after a content rule: ${JSON.stringify(rspamd)}`);
      await t.a11y('admin-rules');
      await t.shot('admin-rules');
    },
  },
  {
    // A new DKIM key; its TXT value copied to the clipboard is the one the
    // API gives for DNS, and the generated Rspamd tree signs with it and
    // still passes configtest.
    name: 'admin-dkim',
    async run(t) {
      const { page } = t;
      t.allow(/^\/api\/v1\/domains\/\d+\/dkim$/, 400);
      const name = domainOf(t, 'dkim');
      const selector = `sel${t.width}`;
      // Keys of active domains only are signed with.
      const made = await t.api('POST', '/api/v1/domains', { name, active: true, relay_host: 'smtp:[mailstore.internal.example]:25' });
      assert(made.status === 201, `domain ${name}: ${made.status} ${made.text}`);
      const domainID = made.json.id;

      await openSignedIn(t, '#/admin/dkim', A.navDkim);
      await page.getByLabel(A.dkimDomain, { exact: true }).selectOption({ label: name });
      await page.getByRole('heading', { level: 2, name: adminText('dkimGenerateTitle', { domain: name }) }).waitFor();
      // A refused selector: the API's reason at the field.
      const bad = await t.api('POST', `/api/v1/domains/${domainID}/dkim`, { selector: 'no spaces' });
      assert(bad.status === 400 && bad.json?.error, `the API took the selector "no spaces": ${bad.status} ${bad.text}`);
      await page.getByLabel(A.dkimSelector, { exact: true }).fill('no spaces');
      await page.getByRole('button', { name: A.dkimGenerate, exact: true }).click();
      await expectFieldError(page, A.dkimSelector, bad.json.error);

      await page.getByLabel(A.dkimSelector, { exact: true }).fill(selector);
      await page.getByRole('button', { name: A.dkimGenerate, exact: true }).click();
      await page.getByText(adminText('dkimCreated', { selector })).waitFor();
      const keys = (await t.api('GET', `/api/v1/domains/${domainID}/dkim`)).json?.keys ?? [];
      const key = keys.find((k) => k.selector === selector);
      assert(key?.active && /^v=DKIM1;.*p=[A-Za-z0-9+/]{40,}={0,2}$/.test(key.public_key_txt), `key ${selector} of ${name}: ${JSON.stringify(key)}`);
      await page.getByText(`${selector}._domainkey.${name}`, { exact: true }).waitFor();

      await page.getByRole('button', { name: adminText('dkimCopyNamed', { selector }) }).click();
      await page.getByText(A.dkimCopied).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert(copied === key.public_key_txt, `clipboard holds ${JSON.stringify(copied)}, the API's TXT value is ${JSON.stringify(key.public_key_txt)}`);
      await t.a11y('admin-dkim');
      await t.shot('admin-dkim');

      // Rspamd's signing configuration names the new key (written in the
      // background after the answer).
      const signing = join(t.env.rspamd_local_dir, 'dkim_signing.conf');
      await eventually(() => {
        const text = existsSync(signing) ? readFileSync(signing, 'utf8') : '';
        return text.includes(`"${name}" {`) && text.includes(`selector = "${selector}";`);
      }, `${selector} of ${name} in ${signing}`);
      const rspamd = await t.command('rspamd-check');
      assert(rspamd.ok, `generated Rspamd files after a new DKIM key: ${JSON.stringify(rspamd)}`);
    },
  },
  {
    // A message found by the search and released: the sendmail stand-in
    // gets its bytes.
    name: 'admin-quarantine',
    pending: missingTexts('quTitle', 'quSearch', 'quApply', 'quOpen', 'quRelease', 'quReleased'),
    async run(t) {
      const { page } = t;
      const subject = `Quarterly figures ${t.width}`;
      const raw = `From: cfo@partner.example\r\nTo: ceo@example.com\r\nSubject: ${subject}\r\nMessage-ID: <q-${t.width}@web-e2e.example>\r\n\r\nFigures for ${t.width}.\r\n`;
      const held = await t.api('POST', '/api/v1/quarantine', {
        sender: 'cfo@partner.example',
        recipient: 'ceo@example.com',
        subject,
        rspamd_score: 12.5,
        reason: 'BAYES_SPAM',
        body_b64: Buffer.from(raw).toString('base64'),
      });
      assert(held.status === 201, `quarantine intake: ${held.status} ${held.text}`);
      // Another message the search must leave out.
      const other = await t.api('POST', '/api/v1/quarantine', {
        sender: 'news@shop.example',
        recipient: 'ceo@example.com',
        subject: `Spring sale ${t.width}`,
        rspamd_score: 8,
        reason: 'BAYES_SPAM',
        body_b64: Buffer.from('Subject: sale\r\n\r\nsale\r\n').toString('base64'),
      });
      assert(other.status === 201, `quarantine intake: ${other.status} ${other.text}`);

      await openSignedIn(t, '#/admin/quarantine', A.quTitle);
      await page.getByLabel(A.quSearch, { exact: true }).fill(subject);
      await page.getByRole('button', { name: A.quApply, exact: true }).click();
      const open = page.getByRole('button', { name: adminText('quOpen', { subject }) });
      await open.waitFor();
      await eventually(async () => (await page.getByText(`Spring sale ${t.width}`).count()) === 0, 'the search to leave other messages out');
      await t.a11y('admin-quarantine');
      await t.shot('admin-quarantine');

      const before = recordedCalls(t.env.sendmail_calls).length;
      await open.click();
      await page.getByRole('button', { name: A.quRelease, exact: true }).click();
      await page.getByText(adminText('quReleased', { subject })).waitFor();
      await t.a11y('admin-quarantine-detail');
      await t.shot('admin-quarantine-detail');
      const sent = await eventually(
        () => recordedCalls(t.env.sendmail_calls).slice(before).find((c) => c.stdin.includes(`Subject: ${subject}`)),
        'the released message at sendmail',
      );
      assert(sent.stdin.replace(/\r\n/g, '\n').includes(`Figures for ${t.width}.`), `sendmail got: ${sent.stdin}`);
    },
  },
  {
    // An uploaded report's rows show in the per-domain statistics.
    name: 'admin-dmarc',
    pending: missingTexts('dmTitle', 'dmFile', 'dmUpload', 'dmUploaded', 'dmStatsTitle'),
    async run(t) {
      const { page } = t;
      const domain = domainOf(t, 'dmarc');
      const file = `report-${t.width}.xml`;
      await openSignedIn(t, '#/admin/dmarc', A.dmTitle);
      await page.getByLabel(A.dmFile, { exact: true }).setInputFiles({
        name: file,
        mimeType: 'application/xml',
        buffer: Buffer.from(dmarcReport(domain, `r-${t.width}`)),
      });
      await page.getByRole('button', { name: A.dmUpload, exact: true }).click();
      await page.getByText(adminText('dmUploaded', { file, n: 2 })).waitFor();
      // The statistics row of the domain: 10 mails, 7 pass, 3 fail.
      const rows = page.getByRole('row').filter({ hasText: domain });
      const seen = [];
      const found = eventually(async () => {
        seen.length = 0;
        for (const r of await rows.all()) {
          const cells = (await r.getByRole('cell').allInnerTexts()).map((c) => c.trim());
          seen.push(cells.join(' | '));
          if (['10', '7', '3'].every((n) => cells.includes(n))) return true;
        }
        return false;
      }, `a statistics row of ${domain} with 10 mails, 7 passing, 3 failing`);
      await found.catch((e) => {
        throw new Error(`${e.message}; rows: ${seen.join('; ')}`);
      });
      await t.a11y('admin-dmarc');
      await t.shot('admin-dmarc');
    },
  },
  {
    // Both nodes of the registry; the stopped one is shown as not answering
    // beside the other's mail queue.
    name: 'admin-cluster',
    pending: missingTexts('clTitle', 'clNodesTitle', 'clQueueTitle', 'clPeerFailed', 'clQueueOf'),
    async run(t) {
      const { page } = t;
      const stopped = await t.command('stop-node2');
      assert(stopped.ok, `stop-node2: ${JSON.stringify(stopped)}`);
      const [n1, n2] = t.env.nodes;
      await openSignedIn(t, '#/admin/cluster', A.clTitle);
      const nodes = page.getByRole('table', { name: A.clNodesTitle });
      for (const n of [n1, n2]) await nodes.getByRole('rowheader').filter({ hasText: n.id }).waitFor();
      // The fan-out of the mail queue: the answering node's own queue beside
      // node 2's error. (Registered peers are asked without a session; with
      // no peer certificates here node 1's registered entry is refused.)
      const queue = page.getByRole('region', { name: A.clQueueTitle });
      const peer = (n) => queue.locator('article').filter({ has: page.getByRole('heading', { name: n.id }) });
      await peer({ id: 'local' }).getByRole('table', { name: adminText('clQueueOf', { node: 'local' }) }).getByText('4B7D21C0031').waitFor();
      const failed = adminText('clPeerFailed', { error: '' }).trim();
      await peer(n2).getByText(failed).waitFor();
      const why = (await peer(n2).getByText(failed).innerText()).trim();
      assert(why.length > failed.length, `node 2's failure gives no reason: ${why}`);
      assert(why.includes(new URL(n2.api_url).host), `node 2's failure does not name its address: ${why}`);
      // ... and the node table marks node 2 as not answering, node 1 not.
      const row = (n) => nodes.getByRole('row').filter({ has: page.getByRole('rowheader').filter({ hasText: n.id }) });
      await row(n2).getByText(A.clStateDown, { exact: true }).waitFor();
      assert((await row(n1).getByText(A.clStateDown, { exact: true }).count()) === 0, 'node 1 is marked as not answering');
      await t.a11y('admin-cluster');
      await t.shot('admin-cluster');
    },
  },
  {
    // A mail-configuration change is stored (it survives a reload) and
    // reaches main.cf through the real postconf.
    name: 'admin-mail-config',
    async run(t) {
      const { page } = t;
      const limit = t.width === 390 ? '20971520' : '31457280';
      await openSignedIn(t, '#/admin/mail-config', A.navMailConfig);
      const field = page.getByLabel(A.m_message_size_limit, { exact: true });
      await field.fill(limit);
      await page.getByRole('button', { name: A.mcSave, exact: true }).click();
      // Saving runs postconf for every main.cf parameter: allow it time.
      await page.getByRole('status').filter({ hasText: A.saved }).first().waitFor({ timeout: 60000 });
      const mainCf = join(t.env.postfix_etc, 'main.cf');
      await eventually(() => /^message_size_limit = (\d+)$/m.exec(readFileSync(mainCf, 'utf8'))?.[1] === limit,
        `message_size_limit = ${limit} in ${mainCf}`);
      await page.reload();
      await page.getByRole('heading', { level: 1, name: A.navMailConfig }).waitFor();
      const shown = await page.getByLabel(A.m_message_size_limit, { exact: true }).inputValue();
      assert(shown === limit, `after a reload the form shows ${shown}, not ${limit}`);
      await t.a11y('admin-mail-config');
      await t.shot('admin-mail-config');
    },
  },
  {
    // The digest run from the System screen shows its statistics: as many
    // mails sent as reached the sendmail stand-in.
    name: 'admin-system',
    async run(t) {
      const { page } = t;
      await openSignedIn(t, '#/admin/system', A.syTitle);
      const before = recordedCalls(t.env.sendmail_calls).length;
      await page.getByRole('button', { name: A.syDigestRun, exact: true }).click();
      await page.getByText(A.syDigestDone).waitFor();
      const digest = page.getByRole('region', { name: A.syDigestTitle });
      const stat = async (label) => {
        const text = await digest.locator('dt', { hasText: label }).locator('xpath=following-sibling::dd').innerText();
        assert(/^\d+$/.test(text.trim()), `digest statistic "${label}" shows ${JSON.stringify(text)}`);
        return Number(text.trim());
      };
      const mails = await stat(A.syDigestMails);
      const recipients = await stat(A.syDigestRecipients);
      await stat(A.syDigestEntries);
      const sent = recordedCalls(t.env.sendmail_calls).slice(before).filter((c) => c.args.includes('-t'));
      assert(sent.length === mails, `the screen says ${mails} mails sent, sendmail got ${sent.length}`);
      assert(mails <= recipients, `${mails} mails sent to ${recipients} recipients`);
      await t.a11y('admin-system');
      await t.shot('admin-system');
    },
  },
  {
    // The actions of the flows before are listed; an action prefix leaves
    // only its own actions.
    name: 'admin-audit',
    async run(t) {
      const { page } = t;
      await openSignedIn(t, '#/admin/audit', A.auTitle);
      const actions = () => page.getByRole('table', { name: A.auTitle }).getByRole('row').locator('td code').allInnerTexts();
      await eventually(async () => (await actions()).includes('dkim.create'), 'dkim.create in the unfiltered audit log');
      await page.getByLabel(A.auAction, { exact: true }).fill('mail_content_filter.');
      await page.getByRole('button', { name: A.auApply, exact: true }).click();
      let seen = [];
      await eventually(async () => {
        seen = await actions();
        return seen.length > 0 && seen.every((a) => a === 'mail_content_filter.create');
      }, 'only mail_content_filter.create entries after filtering').catch((e) => {
        throw new Error(`${e.message}; listed: ${seen.join(', ')}`);
      });
      // Every rule the rules flow made is there by its pattern.
      const made = ((await t.api('GET', '/api/v1/mail/content-filters')).json?.filters ?? []).filter((f) => f.pattern.startsWith('Invoice '));
      assert(made.length > 0, 'no content rule of the rules flow to look for');
      for (const f of made) await page.getByRole('table', { name: A.auTitle }).getByRole('cell', { name: f.pattern, exact: true }).waitFor();
      await t.a11y('admin-audit');
      await t.shot('admin-audit');
    },
  },
  {
    // The replica's console: its database is a replica streaming with
    // nothing to replay; the primary is the node at the published URL, and
    // the primary's own console shows the replica's slot streaming.
    name: 'admin-replication',
    env: 'replicated',
    async run(t) {
      const { page } = t;
      const [p, r] = t.env.nodes;
      await openSignedIn(t, '#/admin/cluster', A.clTitle);
      const db = page.getByRole('region', { name: A.clDbTitle });
      const facts = db.locator('dl');
      await facts.locator('dd').first().getByText(A.clRoleReplica, { exact: true }).waitFor();
      await facts.getByText(A.clStreaming, { exact: true }).waitFor();
      await facts.getByText(A.clCaughtUp, { exact: true }).waitFor();
      await facts.getByText(new URL(p.api_url).origin, { exact: true }).waitFor();
      // The last replay happened this session: seconds or minutes, not unknown.
      const since = (await facts.getByText(adminText('clLastReplay', { time: 'X' }).split('X')[0].trim()).innerText()).trim();
      assert(/\d/.test(since), `the replay delay shows no figure: ${since}`);
      const nodes = page.getByRole('table', { name: A.clNodesTitle });
      const row = (n) => nodes.getByRole('row').filter({ has: page.getByRole('rowheader').filter({ hasText: n.id }) });
      await row(p).getByText(A.clRolePrimary, { exact: true }).waitFor();
      await row(r).getByText(A.clRoleReplica, { exact: true }).waitFor();
      // Promotion is offered for this node only.
      await db.getByRole('button', { name: A.clPromote, exact: true }).waitFor();
      await t.a11y('admin-cluster-replica');
      await t.shot('admin-cluster-replica');

      // The primary's console, same administrator: the replica's slot.
      await page.goto(`${t.env.primary_url}#/admin/cluster`);
      await page.getByRole('heading', { level: 1, name: A.clTitle }).waitFor();
      const onPrimary = page.getByRole('region', { name: A.clDbTitle });
      await onPrimary.locator('dl dd').first().getByText(A.clRolePrimary, { exact: true }).waitFor();
      const replicaRow = row(r);
      await replicaRow.getByText(A.clStreaming, { exact: true }).waitFor();
      await replicaRow.getByText(adminText('clSlotState', { name: 'orvane_n_0000000000000002', state: 'streaming' })).waitFor();
      await replicaRow.getByText('orvane-ctl promote', { exact: true }).waitFor();
      assert((await onPrimary.getByRole('button', { name: A.clPromote, exact: true }).count()) === 0, 'the primary offers to promote itself');
      await t.a11y('admin-cluster-primary');
      await t.shot('admin-cluster-primary');
    },
  },
  {
    // Promotion while the primary still answers is refused with the API's
    // reason and only then offers the forced promotion; with the primary
    // gone (last width) the promotion goes through and writes are taken.
    name: 'admin-promote',
    env: 'replicated',
    async run(t) {
      const { page } = t;
      t.allow('/api/v1/cluster/promote', 409);
      await openSignedIn(t, '#/admin/cluster', A.clTitle);
      const db = page.getByRole('region', { name: A.clDbTitle });
      assert((await db.getByRole('button', { name: A.clPromoteForce }).count()) === 0, 'force is offered before any refusal');
      await db.getByRole('button', { name: A.clPromote, exact: true }).click();
      await db.getByRole('group', { name: A.clPromoteConfirm }).getByRole('button', { name: A.clPromoteYes, exact: true }).click();
      const refusal = db.getByRole('alert').filter({ hasText: 'still answers' });
      await refusal.waitFor();
      const text = (await refusal.innerText()).trim();
      assert(text.includes(new URL(t.env.primary_url).origin), `the refusal does not name the primary: ${text}`);
      await db.getByRole('button', { name: A.clPromoteForce, exact: true }).waitFor();
      const still = await t.api('GET', '/api/v1/cluster/database');
      assert(still.json?.role === 'replica', `after the refusal: ${still.text}`);
      await t.a11y('admin-promote-refused');
      await t.shot('admin-promote-refused');
      if (!t.lastWidth) return;

      const stopped = await t.command('stop-primary');
      assert(stopped.ok, `stop-primary: ${JSON.stringify(stopped)}`);
      await page.reload();
      await page.getByRole('heading', { level: 1, name: A.clTitle }).waitFor();
      await db.getByRole('button', { name: A.clPromote, exact: true }).click();
      await db.getByRole('group', { name: A.clPromoteConfirm }).getByRole('button', { name: A.clPromoteYes, exact: true }).click();
      await db.getByText(adminText('clPromoted', { url: new URL(t.env.url).origin })).waitFor({ timeout: 90_000 });
      await db.locator('dl dd').first().getByText(A.clRolePrimary, { exact: true }).waitFor();
      const written = await t.api('POST', '/api/v1/domains', { name: 'after-promote.example' });
      assert(written.status === 201, `a write after the promotion: ${written.status} ${written.text}`);
      await t.a11y('admin-promoted');
      await t.shot('admin-promoted');
    },
  },
];
