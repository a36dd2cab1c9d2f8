// Drives the console page in Debian's Chromium through playwright-core.
//
//   node console_page.mjs <scenario> <base-url> [password | iso-file save-path | backup-path]
//
// Each scenario checks what the page shows and sends; it prints one JSON
// object with what the Python side verifies on the server afterwards and
// exits non-zero (with the failed assertion on stderr) on the first fault.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const [, , scenario, base] = process.argv;
const STEP_MS = 10000;

// The page's texts in one language: the base file and its extension.
async function locale(page, code) {
  return page.evaluate(async c => Object.assign(
    await (await fetch(`/locales/ext-${c}.json`)).json(), await (await fetch(`/locales/${c}.json`)).json()), code);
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

async function adminState(page) {
  return page.evaluate(async () => (await fetch('/api/admin/state')).json());
}

// Browser confirmations: every question is recorded; the next `dismiss`
// ones are refused, the others accepted.
const dialogs = { seen: [], dismiss: 0 };

async function until(what, predicate) {
  for (const end = Date.now() + STEP_MS; Date.now() < end;) {
    if (predicate()) return;
    await new Promise(r => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Runs action, which must ask one question, answered as told; returns the
// question. A refused question must leave nothing sent to `route`.
async function confirmation(page, action, { refuse = false, route = null } = {}) {
  const asked = dialogs.seen.length;
  const sent = [];
  const watch = r => { if (route && r.url().split('?')[0].endsWith(route)) sent.push(r.url()); };
  page.on('request', watch);
  dialogs.dismiss = refuse ? 1 : 0;
  await action();
  await until('a confirmation', () => dialogs.seen.length > asked);
  if (refuse) {
    await page.waitForTimeout(300);
    assert.deepEqual(sent, [], `sent to ${route} after a refused confirmation`);
  }
  page.off('request', watch);
  return dialogs.seen[asked];
}

// The next request to route (method, path without query) made while action
// runs, with its reply.
async function exchange(page, method, route, action) {
  const match = r => r.method() === method && r.url().split('?')[0].endsWith(route);
  const [req, res] = await Promise.all([
    page.waitForRequest(match, { timeout: STEP_MS }),
    page.waitForResponse(r => match(r.request()), { timeout: STEP_MS }),
    action(),
  ]);
  return { req, body: req.postData() ? req.postDataJSON() : null, reply: await res.json() };
}

// Clears the message strip, so the next message is told apart from the last.
async function clearToast(page) {
  await page.$eval('#toast', el => { el.textContent = ''; el.hidden = true; });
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
  // A bad MAC is refused inside the dialog (the server's text in the
  // console's language), which stays open; reopened, the error is gone.
  await page.click('#addClientBtn');
  await page.fill('#pc_mac', 'not-a-mac');
  await page.click('#clientForm button[type=submit]');
  await waitText(page, '#clientDlgErr', it.err_srv_bad_mac);
  assert.equal(await visible(page, '#clientDlg'), true);
  assert.equal(await visible(page, '#clientDlgErr'), true);
  await page.click('#clientDlg .dlg-foot [data-close]');
  await page.click('#addClientBtn');
  assert.equal(await visible(page, '#clientDlgErr'), false, 'old error shown in a new dialog');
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
  // Without a password every tab warns that the console is open, and the
  // first-run checklist lists the password as not done; the warning's link
  // leads to the password field.
  for (const tab of ['groups', 'logs', 'clients']) {
    await page.click(`[data-tab=${tab}]`);
    assert.equal(await visible(page, '#openWarn'), true, `no open-console warning on ${tab}`);
  }
  await waitText(page, '#openWarn [data-i18n=warn_open_console]', it.warn_open_console);
  assert.equal(await visible(page, '#setupList'), true);
  assert.equal(await page.$eval('#setupPwd', el => el.classList.contains('done')), false);
  await page.click('#openWarn .linkbtn');
  assert.equal(await page.$eval('[data-tab=network]', el => el.classList.contains('active')), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 's_new_pwd');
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
  await page.waitForSelector('#openWarn[hidden]', { state: 'attached', timeout: STEP_MS });
  assert.equal(await page.$eval('#setupPwd', el => el.classList.contains('done')), true);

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

  // The scripted server has stopped listening: the workstation does not
  // answer at all, which the viewer tells apart from a refusal.
  await page.waitForTimeout(1000);
  await page.click(open);
  await waitText(page, '#vncStatus', it.vnc_unreachable);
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

// Groups: the two group actions of the workstations tab on the filtered
// group, then the group dialog (an empty name refused, a new group, an
// edit that renames it and switches its own configuration off) and the
// removal of a group whose confirmation names its workstations.
async function groupsAndGroupActions(page) {
  const out = { actions: [] };
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await adminState(page);
  const evil = st.group_records.find(g => g.name.includes('<i>'));
  const lab = st.group_records.find(g => g.id === 'lab 2');
  assert.ok(evil && lab, JSON.stringify(st.group_records));
  assert.equal(await page.$eval('#countGroups', el => el.textContent), '2');

  await page.selectOption('#groupFilter', evil.name);
  const actions = [
    ['#groupWolBtn', 'confirm_group_wol', 'msg_group_wol_ok', r => `${r.affected}/${r.total}`],
    ['#groupResetBtn', 'confirm_group_reset', 'msg_group_reset_ok', r => r.affected],
  ];
  for (const [button, question, done, count] of actions) {
    const asked = await confirmation(page, () => page.click(button), { refuse: true, route: '/api/admin/group-action' });
    assert.equal(asked, fill(it[question], { group: evil.name }));
    await clearToast(page);
    const { body, reply } = await exchange(page, 'POST', '/api/admin/group-action', () => page.click(button));
    assert.equal(reply.ok, true, JSON.stringify(reply));
    out.actions.push(body);
    await waitText(page, '#toast', fill(it[done], { group: evil.name, count: count(reply) }));
    if (body.action === 'wol') {
      out.wol_total = reply.total;
      const line = `Inviato Wake-on-LAN al gruppo '${evil.name}' (${reply.affected}/${reply.total} postazioni)`;
      await page.waitForFunction(l => document.getElementById('eventLog').textContent.includes(l), line, { timeout: STEP_MS });
    } else {
      out.reset_affected = reply.affected;
    }
  }

  await page.click('[data-tab=groups]');
  const groupPosts = [];
  page.on('request', r => { if (r.url().split('?')[0].endsWith('/api/admin/group') && r.method() === 'POST') groupPosts.push(r); });
  const save = () => page.click('#groupForm button[type=submit]');

  // A name is required: empty and blank names are refused by the page.
  await page.click('#addGroupBtn');
  await waitText(page, '#groupDlgTitle', it.modal_add_group_title);
  for (const name of ['', '   ']) {
    await clearToast(page);
    await page.fill('#grp_name', name);
    await save();
    await waitText(page, '#groupDlgErr', it.err_group_name_empty);
    assert.equal(await visible(page, '#groupDlg'), true, 'dialog closed on a refused name');
  }
  assert.equal(groupPosts.length, 0, 'a group without a name was sent');

  await page.fill('#grp_name', ' Aula 2 ');
  await page.fill('#grp_desc', 'Piano terra');
  await page.selectOption('#grp_pxe', 'menu');
  await page.check('#grp_custom');
  await page.fill('#grp_default_server', 'rds2.example.test');
  await page.fill('#grp_default_domain', 'SCUOLA');
  await page.selectOption('#grp_language', 'en');
  await clearToast(page);
  let { body, reply } = await exchange(page, 'POST', '/api/admin/group', save);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(body.orig_id, '');
  const g = body.group;
  assert.deepEqual([g.name, g.description, g.pxe_mode, g.use_custom_config], ['Aula 2', 'Piano terra', 'menu', true]);
  assert.deepEqual([g.profile.default_server, g.profile.default_domain, g.profile.language],
    ['rds2.example.test', 'SCUOLA', 'en']);
  // What the dialog does not edit comes from the global profile.
  for (const k of ['title', 'subtitle', 'enable_vnc', 'vnc_require_consent', 'vnc_password', 'extra_freerdp_args', 'default_pxe_mode']) {
    assert.deepEqual(g.profile[k], st.global[k], k);
  }
  await waitText(page, '#toast', fill(it.msg_group_saved, { name: 'Aula 2' }));
  await page.waitForSelector('#groupsBody tr[data-id="aula 2"]', { timeout: STEP_MS });
  assert.equal(await visible(page, '#groupDlg'), false);
  assert.equal(await page.$eval('#countGroups', el => el.textContent), '3');

  // Edit: the dialog holds the saved values; rename and use the global profile.
  await page.click('#groupsBody tr[data-id="aula 2"] [data-act=gedit]');
  await waitText(page, '#groupDlgTitle', fill(it.modal_edit_group_title, { name: 'Aula 2' }));
  assert.deepEqual(await page.evaluate(() => ['grp_name', 'grp_desc', 'grp_pxe', 'grp_default_server']
    .map(id => document.getElementById(id).value)), ['Aula 2', 'Piano terra', 'menu', 'rds2.example.test']);
  assert.equal(await page.$eval('#grp_custom', el => el.checked), true);
  await page.fill('#grp_name', 'Aula Due');
  await page.uncheck('#grp_custom');
  assert.equal(await page.$eval('#grp_default_server', el => el.disabled), true, 'inherited fields editable');
  await clearToast(page);
  ({ body, reply } = await exchange(page, 'POST', '/api/admin/group', save));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(body.orig_id, 'aula 2');
  assert.deepEqual([body.group.name, body.group.use_custom_config], ['Aula Due', false]);
  await waitText(page, '#toast', fill(it.msg_group_saved, { name: 'Aula Due' }));
  await page.waitForSelector('#groupsBody tr[data-id="aula due"]', { timeout: STEP_MS });
  assert.equal(await page.$$eval('#groupsBody tr[data-id="aula 2"]', r => r.length), 0, 'old name still listed');

  // Removal: the question names the workstations; refused first.
  const del = () => page.click(`#groupsBody tr[data-id="lab 2"] [data-act=gdelete]`);
  const asked = await confirmation(page, del, { refuse: true, route: '/api/admin/group' });
  assert.equal(asked, fill(it.confirm_delete_group_with_pcs, { name: 'Lab 2', count: 1 }));
  await clearToast(page);
  const removal = await exchange(page, 'DELETE', '/api/admin/group', del);
  assert.equal(new URL(removal.req.url()).search, '?id=lab%202');
  assert.deepEqual(removal.reply, { ok: true, detached: 1 });
  await waitText(page, '#toast', fill(it.msg_group_deleted, { name: 'Lab 2', count: 1 }));
  await page.waitForFunction(() => !document.querySelector('#groupsBody tr[data-id="lab 2"]'), null, { timeout: STEP_MS });
  return out;
}

// Default configuration: typing survives polling, the VNC password is
// required, and the save sends the whole profile with the values that
// the form does not show taken from the current profile.
async function defaultConfiguration(page) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await adminState(page);
  await page.click('[data-tab=global]');
  assert.equal(await page.$eval('#g_title', el => el.value), st.global.title);

  await page.fill('#g_title', 'Aula Magna');
  const polled = await page.waitForResponse(r => new URL(r.url()).pathname === '/api/admin/state', { timeout: STEP_MS });
  await polled.finished();
  await page.waitForTimeout(300);
  assert.equal(await page.$eval('#g_title', el => el.value), 'Aula Magna', 'polling overwrote the form');

  // [control, value typed or chosen (true/false: check box), stored value]
  const edits = [
    ['subtitle', 'Accedi al server', 'Accedi al server'],
    ['default_user', ' studente ', 'studente'],
    ['rd_gateway', 'gw.example.test', 'gw.example.test'],
    ['language', 'en', 'en'],
    ['keyboard_layout', 'us', 'us'],
    ['default_pxe_mode', 'menu', 'menu'],
    ['sink_volume', '', 85],
    ['source_volume', '150', 100],
    ['extra_freerdp_args', '/cert:ignore', '/cert:ignore'],
    ['enable_printers', false, false],
    ['clear_all_on_disconnect', true, true],
    ['allow_user_bt_change', false, false],
    ['vnc_require_consent', false, false],
    ['vnc_password', '', ''],
  ];
  const expected = { title: 'Aula Magna' };
  for (const [k, value, stored] of edits) {
    const sel = `#g_${k}`;
    const tag = await page.$eval(sel, el => el.tagName + ':' + el.type);
    if (value === true) await page.check(sel);
    else if (value === false) await page.uncheck(sel);
    else if (tag.startsWith('SELECT')) await page.selectOption(sel, value);
    else await page.fill(sel, value);
    expected[k] = stored;
  }
  const posts = [];
  page.on('request', r => { if (r.url().endsWith('/api/admin/global-config')) posts.push(r); });
  const save = () => page.click('#globalForm button[type=submit]');
  await clearToast(page);
  await save();
  await waitText(page, '#toast', it.err_vnc_pwd_empty);
  assert.equal(posts.length, 0, 'VNC enabled without a password was sent');

  await page.fill('#g_vnc_password', 'nuova-vnc');
  expected.vnc_password = 'nuova-vnc';
  await clearToast(page);
  const { body, reply } = await exchange(page, 'POST', '/api/admin/global-config', save);
  assert.equal(reply.ok, true, JSON.stringify(reply));
  await waitText(page, '#toast', it.toast_global_saved);
  for (const [k, v] of Object.entries(expected)) assert.deepEqual(body[k], v, k);
  for (const k of ['default_server', 'default_domain', 'allow_user_server_change', 'allow_user_domain_change']) {
    assert.deepEqual(body[k], st.global[k], k);
  }

  // A settings save right after a profile save sends that profile back
  // with the two switches, also while a state fetched before the profile
  // save is still on its way.
  let release, held = 0, holding = true;
  const gate = new Promise(r => { release = r; });
  await page.route(u => u.pathname === '/api/admin/state', async route => {
    const res = await route.fetch();
    if (holding) { held++; await gate; }
    await route.fulfill({ response: res });
  });
  await until('a state request held back', () => held > 0);
  await page.fill('#g_title', 'Aula Magna 2');
  await clearToast(page);
  await save();
  await waitText(page, '#toast', it.toast_global_saved);
  await page.click('[data-tab=network]');
  const settingsReq = page.waitForRequest(r => r.url().endsWith('/api/admin/settings'), { timeout: STEP_MS });
  const globalReq = page.waitForRequest(r => r.url().endsWith('/api/admin/global-config'), { timeout: STEP_MS });
  await clearToast(page);
  await page.click('#saveSettingsBtn');
  await settingsReq;
  holding = false;
  release();
  const followUp = (await globalReq).postDataJSON();
  await waitText(page, '#toast', it.toast_settings_saved);
  await page.unrouteAll({ behavior: 'wait' });
  assert.equal(followUp.title, 'Aula Magna 2', 'the settings save undid the profile save');
  expected.title = 'Aula Magna 2';
  return { body, expected };
}

// Network and PXE service: the bind list and the per-adapter defaults in
// the settings request, in automatic, single and multiple choice, each
// save followed by the profile with the two user switches replaced, and
// the form filled again from the state after every save.
async function networkSettings(page) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await adminState(page);
  await page.click('[data-tab=network]');
  const row = ip => `#adaptersBody tr[data-ip="${ip}"]`;
  for (const ip of ['10.0.0.1', '10.1.0.1']) await page.waitForSelector(row(ip), { timeout: STEP_MS });
  const settingsPosts = [];
  page.on('request', r => { if (r.url().endsWith('/api/admin/settings')) settingsPosts.push(r); });

  await page.fill(`${row('10.0.0.1')} .nic-srv`, ' rds-a.test ');
  await page.fill(`${row('10.0.0.1')} .nic-dom`, 'DOMA');
  await page.fill(`${row('10.1.0.1')} .nic-dom`, 'DOMB');
  const overrides = {
    '10.0.0.1': { default_server: 'rds-a.test', default_domain: 'DOMA' },
    '10.1.0.1': { default_server: '', default_domain: 'DOMB' },
  };

  // Manual choice without any adapter is refused by the page.
  await page.selectOption('#bindMode', 'manual');
  for (const el of await page.$$('#adaptersBody .nic-chk')) await el.uncheck();
  await clearToast(page);
  await page.click('#saveSettingsBtn');
  await waitText(page, '#toast', it.err_select_one_nic);
  assert.equal(settingsPosts.length, 0, 'a choice without adapters was sent');

  const cases = [
    { mode: 'auto', pick: [], bind_ip: 'auto' },
    { mode: 'manual', pick: ['10.0.0.1'], bind_ip: '10.0.0.1' },
    { mode: 'manual', pick: ['10.0.0.1', '10.1.0.1'], bind_ip: 'multi' },
  ];
  const seen = [];
  for (const c of cases) {
    await page.selectOption('#bindMode', c.mode);
    if (c.mode === 'manual') {
      for (const el of await page.$$('#adaptersBody .nic-chk')) {
        if (c.pick.includes(await el.getAttribute('value'))) await el.check(); else await el.uncheck();
      }
    }
    await page.uncheck('#s_allow_server');
    await page.uncheck('#s_allow_domain');
    await clearToast(page);
    const settingsReq = page.waitForRequest(r => r.url().endsWith('/api/admin/settings'), { timeout: STEP_MS });
    const globalReq = page.waitForRequest(r => r.url().endsWith('/api/admin/global-config'), { timeout: STEP_MS });
    await page.click('#saveSettingsBtn');
    const sent = (await settingsReq).postDataJSON(), profile = (await globalReq).postDataJSON();
    await waitText(page, '#toast', it.toast_settings_saved);
    const where = JSON.stringify(c);
    assert.equal(sent.settings.bind_ip, c.bind_ip, where);
    assert.deepEqual(sent.settings.bind_ips, c.pick, where);
    assert.deepEqual(sent.settings.adapter_overrides, overrides, where);
    assert.deepEqual([sent.new_password, sent.confirm_password, sent.clear_password], ['', '', false], where);
    assert.deepEqual([sent.settings.http_port, sent.settings.admin_port], [st.settings.http_port, st.settings.admin_port]);
    assert.deepEqual(profile, { ...st.global, allow_user_server_change: false, allow_user_domain_change: false }, where);
    seen.push({ bind_ip: sent.settings.bind_ip });

    // The form is filled again from the saved state: the blanks typed
    // around the server name are gone.
    await page.waitForFunction(v => document.querySelector('#adaptersBody tr[data-ip="10.0.0.1"] .nic-srv').value === v,
      'rds-a.test', { timeout: STEP_MS });
    assert.equal(await page.$eval('#bindMode', el => el.value), c.mode, where);
    if (c.mode === 'manual') {
      const checked = await page.$$eval('#adaptersBody .nic-chk', els => els.filter(e => e.checked).map(e => e.value));
      assert.deepEqual(checked, c.pick, where);
    }
    assert.equal(await page.$eval('#s_allow_server', el => el.checked), false, where);
    // Blanks again, to see the next refill.
    await page.fill(`${row('10.0.0.1')} .nic-srv`, ' rds-a.test ');
  }
  return { cases: seen };
}

// Maintenance: the backup download, changes made after it, the restore of
// that file (refused once, then confirmed) that brings them back and fills
// the forms again, and the release check with the release server out of
// reach.
async function maintenance(page, savePath) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const st = await adminState(page);
  await page.click('[data-tab=maintenance]');

  const [download] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#backupBtn')]);
  await download.saveAs(savePath);
  assert.match(download.suggestedFilename(), /^velmio-backup-\d{8}-\d{4}\.json$/);
  const text = fs.readFileSync(savePath, 'utf8');
  const backup = JSON.parse(text);
  assert.equal(backup.format, 'velmio-config-backup');
  assert.deepEqual(Object.keys(backup.clients).sort(), st.clients.map(c => c.mac).sort());

  // After the backup: one workstation removed, the global title changed,
  // and an unsaved title typed into the form (which polling leaves alone).
  const gone = st.clients[0].mac;
  await page.click('[data-tab=clients]');
  await page.click(`#clientsBody tr[data-mac="${gone}"] [data-act=delete]`);
  await page.waitForFunction(m => !document.querySelector(`#clientsBody tr[data-mac="${m}"]`), gone, { timeout: STEP_MS });
  const changed = await page.evaluate(async g => (await fetch('/api/admin/global-config',
    { method: 'POST', body: JSON.stringify({ ...g, title: 'Dopo il backup' }) })).json(), st.global);
  assert.equal(changed.ok, true);
  await page.click('[data-tab=global]');
  await page.fill('#g_title', 'Bozza non salvata');

  await page.click('[data-tab=maintenance]');
  const asked = await confirmation(page, () => page.setInputFiles('#restoreFile', savePath),
    { refuse: true, route: '/api/admin/restore' });
  assert.equal(asked, it.confirm_restore_backup);
  await clearToast(page);
  const { req, reply } = await exchange(page, 'POST', '/api/admin/restore', () => page.setInputFiles('#restoreFile', savePath));
  assert.equal(req.postData(), text, 'the restore did not send the file as it is');
  assert.equal(reply.ok, true, JSON.stringify(reply));
  await waitText(page, '#toast', fill(it.msg_restore_ok, { count: reply.clients_restored }));
  await page.waitForSelector(`#clientsBody tr[data-mac="${gone}"]`, { state: 'attached', timeout: STEP_MS });
  // The forms show the restored configuration.
  await page.waitForFunction(v => document.getElementById('g_title').value === v, st.global.title, { timeout: STEP_MS });

  // No release server can be reached from here: the check says so.
  await page.click('#checkUpdatesBtn');
  await waitText(page, '#updatesText', it.msg_updates_unreachable);
  return { clients_restored: reply.clients_restored };
}



// ---------------------------------------------------------------- a site of 1,000 workstations

const OUT_DIR = new URL('./output/', import.meta.url).pathname;

async function shot(page, name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  for (const [w, h] of [[1366, 768], [390, 844]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(150);
    await page.screenshot({ path: `${OUT_DIR}${name}-${w}x${h}.png` });
  }
  await page.setViewportSize({ width: 1366, height: 768 });
}

// The state requests' bytes on the wire (headers and body as received,
// after any content encoding) while fn runs, through the browser's own
// network events.
async function stateBytes(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map();
  const got = { requests: 0, bytes: 0, notModified: 0, encodings: new Set() };
  cdp.on('Network.requestWillBeSent', e => urls.set(e.requestId, e.request.url));
  cdp.on('Network.responseReceived', e => {
    if (!String(urls.get(e.requestId)).includes('/api/admin/state')) return;
    if (e.response.status === 304) got.notModified++;
    const enc = Object.entries(e.response.headers).find(([k]) => k.toLowerCase() === 'content-encoding');
    got.encodings.add(enc ? enc[1] : 'identity');
  });
  cdp.on('Network.loadingFinished', e => {
    if (!String(urls.get(e.requestId)).includes('/api/admin/state')) return;
    got.requests++;
    got.bytes += e.encodedDataLength;
  });
  await fn();
  await cdp.detach();
  return { requests: got.requests, bytes: got.bytes, not_modified: got.notModified, encodings: [...got.encodings] };
}

async function scale(page) {
  const out = {};
  await page.setViewportSize({ width: 1366, height: 768 });
  // The page, its texts and the state come gzip-coded (the browser asks).
  const coded = {};
  const watch = r => {
    const path = new URL(r.url()).pathname;
    if (['/', '/locales/it.json', '/locales/ext-it.json', '/api/admin/state'].includes(path)) {
      coded[path] = r.headers()['content-encoding'] || 'identity';
    }
  };
  page.on('response', watch);
  const loadStart = Date.now();
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: 30000 });
  out.first_render_ms = Date.now() - loadStart;
  page.off('response', watch);
  out.content_encoding = coded;
  for (const path of ['/', '/locales/it.json', '/locales/ext-it.json', '/api/admin/state']) {
    assert.equal(coded[path], 'gzip', `${path} not gzip-coded`);
  }
  const it = await locale(page, 'it');
  const st = await adminState(page);
  const total = st.clients.length;
  assert.ok(total >= 1000, `seeded ${total}`);
  await waitText(page, '#countClients', String(total));
  out.dom_nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  out.rows_in_dom = (await rowMacs(page)).length;

  // A refresh: parse and render a state; once as it is, once with a tenth
  // of the workstations changed (their rows rewritten in place).
  out.refresh_ms = await page.evaluate(async () => {
    const text = await (await fetch('/api/admin/state?view=compact')).text();
    const run = change => {
      const t0 = performance.now();
      const st = JSON.parse(text);
      if (change) st.clients.forEach((c, i) => { if (i % 10 === 0) { c.online = !c.online; c.last_seen_fmt = 'x' + i; } });
      lastState = st;
      renderState(st);
      return performance.now() - t0;
    };
    const same = [], changed = [];
    for (let i = 0; i < 5; i++) { same.push(run(false)); changed.push(run(true)); }
    return { unchanged_max: Math.max(...same), tenth_changed_max: Math.max(...changed) };
  });
  // Long tasks (50 ms or more) seen during three real polls.
  out.longest_task_during_polls_ms = await page.evaluate(async () => {
    let longest = 0;
    const obs = new PerformanceObserver(l => { for (const e of l.getEntries()) longest = Math.max(longest, e.duration); });
    obs.observe({ entryTypes: ['longtask'] });
    await new Promise(r => setTimeout(r, 12500));
    obs.disconnect();
    return longest;
  });

  // Focus and selection survive refreshes that rewrite the rows.
  const third = (await rowMacs(page))[2];
  await page.check(`#clientsBody tr[data-mac="${third}"] input.sel`);
  await page.focus(`#clientsBody tr[data-mac="${third}"] [data-act=edit]`);
  await page.evaluate(() => { const st = JSON.parse(JSON.stringify(lastState)); st.clients.forEach(c => { c.last_seen_fmt += ' '; }); renderState(st); });
  await page.evaluate(() => refreshState());
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act + ' ' + document.activeElement.dataset.mac), `edit ${third}`,
    'focus lost by a refresh');
  assert.equal(await page.$eval(`#clientsBody tr[data-mac="${third}"] input.sel`, el => el.checked), true, 'selection lost');
  await waitText(page, '#bulkCount', fill(it.bulk_selected, { count: 1 }));
  await shot(page, 'workstations-1000');
  await page.click('#bulkClearBtn');

  // Four letters of search, each shown before the next.
  // Each step ends when the browser has painted it (two frames).
  out.search_ms = await page.evaluate(async () => {
    const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
    const box = document.getElementById('clientSearch');
    const each = [];
    const t0 = performance.now();
    for (const text of ['0', '01', '012', '0123']) {
      const t = performance.now();
      box.value = text;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await frames();
      each.push(performance.now() - t);
    }
    return { total: performance.now() - t0, per_letter_max: Math.max(...each) };
  });
  const shown = await rowMacs(page);
  assert.ok(shown.length >= 1 && shown.length < 10, `search 0123 shows ${shown.length}`);
  await page.fill('#clientSearch', '');

  // Tab switches, each until painted.
  out.tab_switch_ms = await page.evaluate(async () => {
    const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
    const times = [];
    for (const tab of ['groups', 'logs', 'global', 'clients', 'network', 'clients']) {
      const t = performance.now();
      document.querySelector(`[data-tab=${tab}]`).click();
      await frames();
      times.push(performance.now() - t);
    }
    return Math.max(...times);
  });

  // Sorting: by MAC both ways, by IP as numbers, newest contact first,
  // online first; the filter keeps only online or only offline rows.
  const byState = new Map(st.clients.map(c => [c.mac, c]));
  const ipNum = ip => ip.split('.').reduce((n, x) => n * 256 + Number(x), 0);
  const check = async (label, key, cmp) => {
    const macs = await rowMacs(page);
    assert.equal(macs.length, 50, `${label}: one page of rows`);
    const vals = macs.map(m => key(byState.get(m)));
    for (let i = 1; i < vals.length; i++) assert.ok(cmp(vals[i - 1], vals[i]) <= 0, `${label}: ${vals[i - 1]} before ${vals[i]}`);
  };
  await page.click('button.sort[data-sort=mac]');
  await check('mac asc', c => c.mac, (a, b) => a.localeCompare(b));
  await page.click('button.sort[data-sort=mac]');
  await check('mac desc', c => c.mac, (a, b) => b.localeCompare(a));
  await page.click('button.sort[data-sort=ip]');
  await check('ip asc', c => ipNum(c.last_ip), (a, b) => a - b);
  await page.click('button.sort[data-sort=seen]');
  await check('seen desc', c => c.last_seen, (a, b) => b.localeCompare(a));
  await page.click('button.sort[data-sort=status]');
  await check('status', c => (c.online ? 0 : 1), (a, b) => a - b);
  const online = st.clients.filter(c => c.online).length;
  await page.selectOption('#statusFilter', 'online');
  await waitText(page, '#searchResults', fill(it.search_results_fmt, { shown: online, total }));
  assert.ok((await page.$$eval('#clientsBody .dot', ds => ds.every(d => d.classList.contains('on')))), 'offline row under online');
  await page.selectOption('#statusFilter', 'offline');
  await waitText(page, '#searchResults', fill(it.search_results_fmt, { shown: total - online, total }));
  assert.ok((await page.$$eval('#clientsBody .dot', ds => ds.every(d => d.classList.contains('off')))), 'online row under offline');
  // Select-all takes every filtered row, on every page.
  await page.check('#selectAll');
  await waitText(page, '#bulkCount', fill(it.bulk_selected, { count: total - online }));
  await page.click('#pageNext');
  assert.equal(await page.$$eval('#clientsBody input.sel', els => els.every(e => e.checked)), true, 'second page not selected');
  await shot(page, 'workstations-offline-selected');
  await page.click('#bulkClearBtn');
  await page.selectOption('#statusFilter', '');
  await page.click('button.sort[data-sort=name]');

  // An idle, visible tab for 30 seconds, then a hidden one for 12.
  out.idle_visible_30s = await stateBytes(page, () => page.waitForTimeout(30000));
  out.idle_bytes_per_minute = out.idle_visible_30s.bytes * 2;
  // A busy site: 50 workstation contacts a second (each of the 1,000 every
  // 20 s) change the state between polls, so every poll carries a body.
  const bootAPI = base.replace(/:\d+$/, ':8080');
  let contacts = 0;
  out.busy_visible_20s = await stateBytes(page, async () => {
    for (const end = Date.now() + 20000; Date.now() < end;) {
      const batch = [];
      for (let k = 0; k < 50; k++, contacts++) {
        const mac = st.clients[contacts % total].mac;
        batch.push(fetch(`${bootAPI}/api/v1/client-config?mac=${mac}`).then(r => r.arrayBuffer()).catch(() => null));
      }
      await Promise.all(batch);
      await new Promise(r => setTimeout(r, 1000));
    }
  });
  out.busy_bytes_per_minute = out.busy_visible_20s.bytes * 3;
  assert.deepEqual(out.busy_visible_20s.encodings, ['gzip'], 'state replies not gzip-coded');
  out.hidden_12s = await stateBytes(page, async () => {
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForTimeout(12000);
  });
  assert.equal(out.hidden_12s.requests, 0, 'a hidden tab polled');
  const back = page.waitForResponse(r => new URL(r.url()).pathname === '/api/admin/state', { timeout: 2000 });
  await page.evaluate(() => {
    delete document.hidden; delete document.visibilityState;
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await back;  // visible again: polled at once
  return out;
}

// The server stops answering: after two failed polls a lasting strip with
// the time of the data shown, greyed online dots and pills; polls back off;
// everything returns when the server answers again.
async function connectionLost(page) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const stamp = await page.evaluate(() => clockText(lastGoodAt));
  const failed = [];
  await page.route(u => u.pathname === '/api/admin/state', route => { failed.push(Date.now()); return route.abort('connectionrefused'); });
  await until('the first failed poll', () => failed.length >= 1);
  assert.equal(await visible(page, '#connLost'), false, 'lost after one failed poll');
  for (const end = Date.now() + 30000; failed.length < 3 && Date.now() < end;) await page.waitForTimeout(200);
  assert.ok(failed.length >= 3, `only ${failed.length} polls in 30 s`);
  await waitText(page, '#connLost', fill(it.conn_lost, { time: stamp }));
  assert.equal(await page.$eval('#app', el => el.classList.contains('stale')), true);
  const dot = await page.$eval('#clientsBody .dot.on', el => getComputedStyle(el, '::before').backgroundColor);
  assert.equal(dot, 'rgb(169, 179, 193)', 'online dot not greyed');
  await shot(page, 'connection-lost');
  const gaps = [failed[1] - failed[0], failed[2] - failed[1]];
  assert.ok(gaps[1] > gaps[0] * 1.5, `no back-off: ${gaps}`);
  await page.unrouteAll({ behavior: 'wait' });
  await page.waitForSelector('#connLost[hidden]', { state: 'attached', timeout: 40000 });
  assert.equal(await page.$eval('#app', el => el.classList.contains('stale')), false);
  return { stamp, poll_gaps_ms: gaps };
}

// Bulk work: select by check box, move to a group, wake and delete with
// one question each; a refused question sends nothing; an unnamed
// workstation takes its reported host name.
async function bulk(page) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const out = {};
  const pick = async macs => { for (const m of macs) await page.check(`#clientsBody tr[data-mac="${m}"] input.sel`); };
  const two = ['0A:00:00:00:00:01', '0A:00:00:00:00:02'];
  await pick(two);
  await waitText(page, '#bulkCount', fill(it.bulk_selected, { count: 2 }));
  await page.selectOption('#bulkGroup', { label: 'Lab 2' });
  const q = await confirmation(page, () => page.click('#bulkMoveBtn'), { refuse: true, route: '/api/admin/clients-bulk' });
  assert.equal(q, fill(it.confirm_bulk_move, { count: 2, group: 'Lab 2' }));
  let ex = await exchange(page, 'POST', '/api/admin/clients-bulk', () => page.click('#bulkMoveBtn'));
  assert.deepEqual(ex.body, { action: 'move', macs: two, group: 'Lab 2' });
  await waitText(page, '#toast', fill(it.msg_bulk_moved, { count: 2, group: 'Lab 2' }));
  await page.waitForFunction(() => document.querySelectorAll('#clientsBody .tag.grp').length >= 2);

  ex = await exchange(page, 'POST', '/api/admin/clients-bulk', () => page.click('#bulkWakeBtn'));
  assert.equal(ex.body.action, 'wake');
  out.wake = ex.reply;
  assert.equal(dialogs.seen.at(-1), fill(it.confirm_bulk_wake, { count: 2 }));

  // The unnamed workstation offers its host name as name.
  const unnamed = '0A:00:00:00:00:03';
  ex = await exchange(page, 'POST', '/api/admin/clients-bulk', () => page.click(`#clientsBody tr[data-mac="${unnamed}"] [data-act=hostname-name]`));
  assert.deepEqual(ex.body, { action: 'name_from_hostname', macs: [unnamed], group: '' });
  await page.waitForFunction(m => document.querySelector(`#clientsBody tr[data-mac="${m}"] .t-main`).textContent === 'pc-tre', unnamed);

  ex = await exchange(page, 'POST', '/api/admin/clients-bulk', () => page.click('#bulkDeleteBtn'));
  assert.equal(dialogs.seen.at(-1), fill(it.confirm_bulk_delete, { count: 2 }));
  await page.waitForFunction(() => document.querySelectorAll('#clientsBody tr[data-mac]').length === 1);
  assert.equal(await visible(page, '#bulkBar'), false, 'bulk bar left after the selection was deleted');
  return out;
}

// CSV: the export downloaded, an import with a bad line previewed with
// its per-line error inside the dialog, then only the valid lines applied.
async function csvRoundTrip(page, workDir) {
  await page.goto(base + '/');
  await page.waitForSelector('#clientsBody tr[data-mac]', { timeout: STEP_MS });
  const it = await locale(page, 'it');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: STEP_MS }), page.click('#exportCsvBtn')]);
  const exported = `${workDir}/export.csv`;
  await download.saveAs(exported);
  const text = fs.readFileSync(exported, 'utf8');
  const lines = text.trimEnd().split('\r\n');
  assert.equal(lines[0], 'mac,name,group,hostname,pxe_mode,last_ip,last_seen');
  // Edited as in a spreadsheet: one renamed, one new, one broken line.
  const edited = lines.map((l, i) => (i === 1 ? l.replace(/^([^,]*),[^,]*/, '$1,Rinominato') : l))
    .concat(['AA:BB:CC:00:00:77,Nuova da CSV,Lab 2,pc-77,menu,,', 'non-un-mac,Rotta,,,,,']).join('\r\n');
  const imported = `${workDir}/import.csv`;
  fs.writeFileSync(imported, edited);
  const preview = page.waitForResponse(r => r.url().endsWith('/api/admin/clients-csv'), { timeout: STEP_MS });
  await page.setInputFiles('#csvFile', imported);
  const plan = await (await preview).json();
  await page.waitForSelector('#csvDlg[open]', { timeout: STEP_MS });
  assert.equal(plan.valid, lines.length - 1 + 1);
  assert.equal(plan.errors, 1);
  const bad = await page.$eval('#csvBody tr:first-child', tr => tr.textContent);
  assert.ok(bad.includes(it.err_csv_bad_mac) && bad.includes('non-un-mac'), bad);
  await waitText(page, '#csvApplyBtn', fill(it.btn_csv_apply, { count: plan.valid }));
  await shot(page, 'csv-preview');
  const applied = page.waitForResponse(r => r.url().includes('/api/admin/clients-csv?apply=1'), { timeout: STEP_MS });
  await page.click('#csvApplyBtn');
  const reply = await (await applied).json();
  await waitText(page, '#toast', fill(it.msg_csv_applied, { count: reply.applied }));
  assert.equal(await visible(page, '#csvDlg'), false);
  await page.waitForSelector('#clientsBody tr[data-mac="AA:BB:CC:00:00:77"]', { timeout: STEP_MS });

  // A file without a mac column: the error shows inside the dialog.
  fs.writeFileSync(imported, 'name,group\nx,y\n');
  await page.setInputFiles('#csvFile', imported);
  await waitText(page, '#csvDlgErr', it.err_csv_no_mac_column);
  assert.equal(await page.$eval('#csvApplyBtn', b => b.disabled), true);
  return { applied: reply.applied, errors: reply.errors };
}

const scenarios = {
  scale,
  lost: connectionLost,
  bulk,
  csv: page => csvRoundTrip(page, process.argv[4]),
  iso: page => isoUploadAndUSBExport(page, process.argv[4], process.argv[5]),
  groups: groupsAndGroupActions,
  global: defaultConfiguration,
  network: networkSettings,
  maintenance: page => maintenance(page, process.argv[4]),
  vnc: vncViewer,
  open: openConsole,
  password: page => passwordLogin(page, process.argv[4] || 'segreta-1'),
};

if (!scenarios[scenario] || !base) {
  console.error(`usage: node console_page.mjs <${Object.keys(scenarios).join('|')}> <base-url> [password | iso-file save-path | backup-path]`);
  process.exit(2);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ locale: 'it-IT', acceptDownloads: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', e => pageErrors.push(String(e)));
  page.on('dialog', d => {
    dialogs.seen.push(d.message());
    if (dialogs.dismiss > 0) { dialogs.dismiss--; return d.dismiss(); }
    return d.accept();
  });
  const out = await scenarios[scenario](page);
  assert.deepEqual(pageErrors, [], 'script errors in the page');
  console.log(JSON.stringify(out));
} catch (e) {
  console.error(e && e.stack || String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
