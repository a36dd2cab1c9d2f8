// Drives the console page in Debian's Chromium through playwright-core.
//
//   node console_page.mjs <scenario> <base-url> [password | iso-file save-path]
//
// Each scenario checks what the page shows and sends; it prints one JSON
// object with what the Python side verifies on the server afterwards and
// exits non-zero (with the failed assertion on stderr) on the first fault.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const [, , scenario, base] = process.argv;
const STEP_MS = 10000;

async function locale(page, code) {
  return page.evaluate(async c => (await fetch(`/locales/${c}.json`)).json(), code);
}

const fill = (s, vars) => Object.entries(vars).reduce((acc, [k, v]) => acc.split(`{${k}}`).join(String(v)), s);

async function waitText(page, selector, text) {
  try {
    await page.waitForFunction(([sel, want]) => {
      const el = document.querySelector(sel);
      return el && el.textContent.trim() === want;
    }, [selector, text], { timeout: STEP_MS });
  } catch (e) {
    const got = await page.$eval(selector, el => el.textContent.trim()).catch(() => '(absent)');
    assert.fail(`${selector}: expected ${JSON.stringify(text)}, got ${JSON.stringify(got)}`);
  }
}

async function visible(page, selector) {
  return page.$eval(selector, el => !el.closest('[hidden]') && el.getClientRects().length > 0);
}

async function rowMacs(page) {
  return page.$$eval('#clientsBody tr[data-mac]', rows => rows.map(r => r.dataset.mac));
}

// Open console: rendering of the state, escaping, search, the workstation
// dialog, the language switch and a key missing from a dictionary.
async function openConsole(page) {
  const out = {};
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await page.evaluate(async () => (await fetch('/api/admin/state')).json());

  // Header, pills and tabs in Italian; no password, so no logout button.
  await waitText(page, '[data-tab=clients] [data-i18n=tab_clients]', it.tab_clients);
  await waitText(page, '#buildBadge', fill(it.srv_build, { ver: st.server_version }));
  const pills = await page.$eval('#statusPills', el => el.textContent);
  assert.ok(pills.includes(st.services.tftp_running ? it.tftp_on_pill : it.tftp_off_pill), pills);
  assert.ok(pills.includes(it.iso_missing_pill), pills);
  assert.ok(pills.includes(fill(it.ip_server, { ip: `${st.effective_ip}:${st.services.active_http_port}` })), pills);
  assert.equal(await visible(page, '#logoutBtn'), false, 'logout shown without a password');
  assert.equal(await page.$eval('#countClients', el => el.textContent), '2');
  assert.ok((await page.$eval('#warnStrips', el => el.textContent)).includes(it.warn_no_iso));

  // Server texts are shown as text, never as markup.
  const evil = st.clients.find(c => c.name.includes('<script>'));
  assert.ok(evil, 'seeded client missing');
  const cell = await page.$eval(`#clientsBody tr[data-mac="${evil.mac}"] td:nth-child(2) .t-main`, el => el.textContent);
  assert.equal(cell, evil.name);
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'injected script ran');
  assert.equal(await page.$$eval('#clientsBody img, #clientsBody script', els => els.length), 0);
  const groupCell = await page.$eval(`#clientsBody tr[data-mac="${evil.mac}"] .tag.grp`, el => el.textContent);
  assert.equal(groupCell, evil.group);

  // Online with VNC enabled: the viewer button works; never seen: disabled.
  const online = st.clients.find(c => c.online);
  const offline = st.clients.find(c => !c.online);
  assert.equal(await page.$eval(`tr[data-mac="${online.mac}"] [data-act=vnc]`, b => b.disabled), false);
  assert.equal(await page.$eval(`tr[data-mac="${offline.mac}"] [data-act=vnc]`, b => b.disabled), true);
  assert.equal(await page.$eval(`tr[data-mac="${offline.mac}"] [data-act=vnc]`, b => b.title), it.vnc_tip_offline);

  // Search: every word must occur, in any case.
  await page.fill('#clientSearch', 'AULA  ' + online.mac.slice(0, 5).toLowerCase());
  assert.deepEqual(await rowMacs(page), [online.mac]);
  await waitText(page, '#searchResults', fill(it.search_results_fmt, { shown: 1, total: 2 }));
  await page.fill('#clientSearch', 'aula nessuna-corrispondenza');
  assert.deepEqual(await rowMacs(page), []);
  await waitText(page, '#clientsBody td.empty', it.empty_clients_search);
  await page.click('#clearSearchBtn');
  assert.equal((await rowMacs(page)).length, 2);
  // The group filter keeps only that group's members.
  await page.selectOption('#groupFilter', evil.group);
  assert.deepEqual(await rowMacs(page), [evil.mac]);
  assert.equal(await page.$eval('#groupWolBtn', b => b.disabled), false);
  await page.selectOption('#groupFilter', '');

  // A new workstation through the dialog appears in the table.
  await page.click('#addClientBtn');
  await waitText(page, '#clientDlgTitle', it.modal_add_title);
  assert.equal(await page.$eval('#pc_custom', el => el.checked), true, 'own configuration is on for a new workstation');
  await page.fill('#pc_mac', 'aa-bb-cc-00-11-22');
  await page.fill('#pc_name', 'Nuovo PC <b>');
  await page.selectOption('#pc_group', evil.group);
  await page.fill('#pc_default_server', 'rds.example.test');
  await page.click('#clientForm button[type=submit]');
  await page.waitForSelector('#clientsBody tr[data-mac="AA:BB:CC:00:11:22"]', { timeout: STEP_MS });
  await waitText(page, '#toast', it.toast_pc_saved);
  assert.equal(await visible(page, '#clientDlg'), false, 'dialog still open');
  assert.equal(await page.$eval('#countClients', el => el.textContent), '3');
  // A bad MAC is refused with the server's message and keeps the dialog open.
  await page.click('#addClientBtn');
  await page.fill('#pc_mac', 'not-a-mac');
  await page.click('#clientForm button[type=submit]');
  await waitText(page, '#toast', 'indirizzo MAC non valido');
  assert.equal(await visible(page, '#clientDlg'), true);
  await page.click('#clientDlg .dlg-foot [data-close]');

  // English: texts change and the choice is posted and remembered.
  const en = await locale(page, 'en');
  const posted = page.waitForRequest(r => r.url().endsWith('/api/admin/console-language') && r.method() === 'POST',
    { timeout: STEP_MS });
  await page.selectOption('#langSelect', 'en');
  out.language_body = (await posted).postDataJSON();
  await waitText(page, '[data-tab=clients] [data-i18n=tab_clients]', en.tab_clients);
  await waitText(page, '#buildBadge', fill(en.srv_build, { ver: st.server_version }));
  assert.equal(await page.evaluate(() => localStorage.getItem('tc_console_lang')), 'en');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

  // A key absent from a dictionary shows its name.
  const partial = Object.assign({}, en);
  delete partial.tab_groups;
  await page.route('**/locales/de.json', route => route.fulfill({ json: partial }));
  await page.selectOption('#langSelect', 'de');
  await waitText(page, '[data-tab=groups] [data-i18n=tab_groups]', 'tab_groups');
  await waitText(page, '[data-tab=clients] [data-i18n=tab_clients]', en.tab_clients);
  return out;
}

// Password: a page-side mismatch, setting it through the settings form
// (the page signs in with it), logout, then the login box with a wrong and
// the right password, and logout again.
async function passwordLogin(page, password) {
  const out = { settings_posts: 0 };
  page.on('request', r => { if (r.url().endsWith('/api/admin/settings')) out.settings_posts++; });
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  await page.click('[data-tab=network]');
  assert.equal(await visible(page, '#clearPwdWrap'), false, 'password removal offered without a password');

  // Page-side checks: nothing is sent while one of them fails.
  const refused = [
    [async () => page.fill('#s_http_port', '0'), it.err_invalid_ports],
    [async () => page.fill('#s_http_port', '8090'), it.err_same_ports],
    [async () => { await page.fill('#s_http_port', '8080'); await page.uncheck('#s_allow_server'); }, it.err_lock_server_empty],
    [async () => {
      await page.check('#s_allow_server');
      await page.fill('#s_new_pwd', password);
      await page.fill('#s_confirm_pwd', password + 'x');
    }, it.toast_pwd_mismatch],
    [async () => { await page.fill('#s_new_pwd', '   '); await page.fill('#s_confirm_pwd', '   '); }, it.toast_pwd_empty],
  ];
  for (const [change, message] of refused) {
    await change();
    await page.click('#saveSettingsBtn');
    await waitText(page, '#toast', message);
  }
  assert.equal(out.settings_posts, 0, 'a refused form was sent');

  await page.fill('#s_new_pwd', password);

  await page.fill('#s_confirm_pwd', password);
  await page.click('#saveSettingsBtn');
  await waitText(page, '#toast', it.toast_settings_saved);
  // The page signed in with the new password: it stays, now with logout.
  await page.waitForSelector('#logoutBtn:not([hidden])', { timeout: STEP_MS });
  assert.equal(await visible(page, '#app'), true);
  assert.equal(await page.$eval('#s_new_pwd', el => el.value), '', 'password fields not cleared');
  assert.equal(await visible(page, '#clearPwdWrap'), true, 'password removal not offered');

  // Logging out reloads into the login box.
  await Promise.all([page.waitForNavigation({ timeout: STEP_MS }), page.click('#logoutBtn')]);
  await page.waitForSelector('#loginView:not([hidden])', { timeout: STEP_MS });
  assert.equal(await visible(page, '#app'), false);
  await waitText(page, '#loginView [data-i18n=login_heading]', it.login_heading);

  await page.fill('#loginPassword', 'sbagliata');
  await page.click('#loginBtn');
  await waitText(page, '#loginError', it.err_wrong_pwd);
  assert.equal(await visible(page, '#loginView'), true);

  await page.fill('#loginPassword', password);
  await page.click('#loginBtn');
  await page.waitForSelector('#app:not([hidden])', { timeout: STEP_MS });
  await page.waitForSelector('#clientsBody tr', { timeout: STEP_MS });
  await page.waitForSelector('#logoutBtn:not([hidden])', { timeout: STEP_MS });
  await waitText(page, '#logoutBtn', it.btn_logout);
  out.cookie = (await page.context().cookies()).some(c => c.name === 'tc_admin_sess' && c.value);
  // The state rendered after the login: the seeded workstations are there.
  assert.equal((await rowMacs(page)).length, 2);

  await Promise.all([page.waitForNavigation({ timeout: STEP_MS }), page.click('#logoutBtn')]);
  await page.waitForSelector('#loginView:not([hidden])', { timeout: STEP_MS });
  out.cookie_after_logout = (await page.context().cookies()).some(c => c.name === 'tc_admin_sess' && c.value);
  return out;
}

// Remote assistance against a scripted VNC server at the workstation's
// address: a session that connects, one whose authentication fails and one
// that the workstation drops before sending anything (consent refused).
async function vncViewer(page) {
  const out = { rfb_loads: 0 };
  page.on('request', r => { if (r.url().endsWith('/novnc/core/rfb.js')) out.rfb_loads++; });
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await page.evaluate(async () => (await fetch('/api/admin/state')).json());
  const c = st.clients.find(x => x.online);
  const open = `#clientsBody tr[data-mac="${c.mac}"] [data-act=vnc]`;

  await page.click(open);
  await waitText(page, '#vncTitle', `${c.name} — ${c.last_ip}`);
  await waitText(page, '#vncStatus', it.vnc_connected);
  assert.equal(await page.$$eval('#vncScreen canvas', els => els.length), 1, 'no remote screen');
  await page.click('#vncCad');
  await page.click('#vncViewOnly');
  assert.equal(await page.$eval('#vncViewOnly', b => b.getAttribute('aria-pressed')), 'true');
  await page.click('#vncClose');
  assert.equal(await visible(page, '#vncDlg'), false, 'viewer still open after disconnect');

  await page.click(open);
  await waitText(page, '#vncStatus', it.vnc_auth_failed);
  assert.equal(await page.$eval('#vncViewOnly', b => b.getAttribute('aria-pressed')), 'false');
  await page.click('#vncClose');

  await page.click(open);
  await waitText(page, '#vncStatus', it.vnc_denied_or_timeout);
  await page.click('#vncClose');
  return out;
}

// OS image: the upload form with its progress, the confirmation naming the
// version, the ISO pill, and the preconfigured USB ISO download that the
// kept image enables.
async function isoUploadAndUSBExport(page, isoPath, savePath) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  await page.click('[data-tab=iso]');
  assert.equal(await page.$eval('#exportIsoBtn', b => b.disabled), true, 'USB ISO export enabled without an image');

  await page.setInputFiles('#isoFile', isoPath);
  const [reply] = await Promise.all([
    page.waitForResponse(r => r.url().endsWith('/api/admin/upload-iso'), { timeout: 120000 }),
    page.click('#uploadBtn'),
  ]);
  const body = await reply.json();
  assert.equal(body.ok, true, JSON.stringify(body));
  await waitText(page, '#toast', fill(it.toast_iso_ready, { ver: body.version }));
  await page.waitForFunction(() => !document.getElementById('exportIsoBtn').disabled, null, { timeout: STEP_MS });
  const pills = await page.$eval('#statusPills', el => el.textContent);
  assert.ok(pills.includes(fill(it.iso_ready_pill, { ver: body.version })), pills);

  await page.selectOption('#usbLang', 'de');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#exportIsoBtn')]);
  await download.saveAs(savePath);
  return { version: body.version, url: download.url(), file_name: download.suggestedFilename() };
}

const scenarios = {
  iso: page => isoUploadAndUSBExport(page, process.argv[4], process.argv[5]),
  vnc: vncViewer,
  open: openConsole,
  password: page => passwordLogin(page, process.argv[4] || 'segreta-1'),
};

if (!scenarios[scenario] || !base) {
  console.error(`usage: node console_page.mjs <${Object.keys(scenarios).join('|')}> <base-url> [password | iso-file save-path]`);
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ locale: 'it-IT', acceptDownloads: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', e => pageErrors.push(String(e)));
  page.on('dialog', d => d.accept());
  const out = await scenarios[scenario](page);
  assert.deepEqual(pageErrors, [], 'script errors in the page');
  console.log(JSON.stringify(out));
} catch (e) {
  console.error(e && e.stack || String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
