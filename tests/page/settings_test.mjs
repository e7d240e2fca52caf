// The settings dialog against the real engine: it mirrors the queue's
// Parallel and Verify, the export's name and content (a member whose action
// a build lacks is left out), no file when a load fails, the import table:
// what each file applies, rejects and ignores, and that refusals and
// inherited names change nothing; and the engine's members (speed limit,
// filters, local folder) carried from one data folder to another.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { engineRequest, loadPage, openPage, pageWithSettings, shareEngineAndBrowser, startEngine, tempFolder } from './harness.mjs';

const shared = shareEngineAndBrowser();

const openSettings = (storage = null) => pageWithSettings(shared.browser, shared.engine, { storage });

const stored = (page) => page.evaluate(() => Object.fromEntries(Object.entries(localStorage)
  .filter(([key]) => key.startsWith('corvidel-') && key !== 'corvidel-token')));

async function importText(page, text, name = 'settings.json') {
  await page.evaluate(() => {
    document.querySelector('#settings-status').textContent = 'waiting';
  });
  await page.setInputFiles('#settings-import-file', { name, mimeType: 'application/json', buffer: Buffer.from(text) });
  await page.waitForFunction(() => !['waiting', ''].includes(document.querySelector('#settings-status').textContent));
  return {
    status: await page.textContent('#settings-status'),
    errors: await page.$$eval('#settings-error li', (items) => items.map((item) => item.textContent)),
  };
}

// The engine's speed limit without whether it applies at this moment.
async function storedLimit(engine) {
  const { active, ...limit } = (await engineRequest(engine, 'bandwidth')).bandwidth;
  assert.equal(typeof active, 'boolean');
  return limit;
}

function settingsFile(members) {
  return JSON.stringify({ format: 'corvidel-settings', version: 1, ...members });
}

test('the dialog and the queue mirror Parallel and Verify both ways', async () => {
  const session = await openSettings();
  const { page } = session;
  await page.selectOption('#settings-parallel', '3');
  assert.equal(await page.inputValue('#queue-parallel'), '3');
  await page.check('#settings-verify');
  assert.equal(await page.isChecked('#queue-verify'), true);
  await page.click('#settings-close');
  await page.evaluate(() => {
    const queue = document.querySelector('#queue-parallel');
    queue.value = '1';
    queue.dispatchEvent(new Event('change'));
    const verify = document.querySelector('#queue-verify');
    verify.checked = false;
    verify.dispatchEvent(new Event('change'));
  });
  await page.click('#settings-open');
  assert.equal(await page.inputValue('#settings-parallel'), '1');
  assert.equal(await page.isChecked('#settings-verify'), false);
  const saved = await stored(page);
  assert.equal(saved['corvidel-parallel'], '1');
  assert.equal(saved['corvidel-verify'], '0');
  session.assertClean();
  await session.close();
});

test('the export: a dated name, two-space JSON, every member; one a build lacks is left out', async () => {
  const session = await openSettings({ 'corvidel-appearance': 'light', 'corvidel-time-tolerance': '7' });
  const { page } = session;
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#settings-export')]);
  const today = new Date().toISOString().slice(0, 10);
  assert.equal(download.suggestedFilename(), `corvidel-settings-${today}.json`);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(text.endsWith('}\n'));
  assert.match(text, /^\{\n {2}"format": "corvidel-settings",\n {2}"version": 1,\n {2}"ui": \{\n {4}"theme": "light"/);
  const file = JSON.parse(text);
  assert.deepEqual(Object.keys(file), ['format', 'version', 'ui', 'bandwidth', 'defaultLocalPath', 'transferFilters']);
  assert.deepEqual(file.ui, { theme: 'light', language: 'en', parallel: 2, verify: false, confirmReplace: true,
    showHidden: false, timeTolerance: 7 });
  assert.deepEqual(file.bandwidth, { uploadKBps: 0, downloadKBps: 0, scheduleStart: '', scheduleEnd: '' });
  assert.equal(file.defaultLocalPath, '');
  // The engine's list as it stands, without the defaults the answer also carries.
  const filters = (await engineRequest(shared.engine, 'transfer-filters')).transferFilters;
  assert.deepEqual(file.transferFilters, { enabled: filters.enabled, patterns: filters.patterns });
  assert.equal(await page.textContent('#settings-status'), 'Settings were exported. The file holds no passwords or servers.');

  // Fields outside the file's shape are dropped; an action this build does
  // not have leaves its member out.
  await page.route('**/api', async (route) => {
    const action = route.request().postDataJSON().action;
    if (action === 'bandwidth') {
      await route.fulfill({ json: { bandwidth: { uploadKBps: 512, downloadKBps: 1.5, scheduleStart: '22:00', scheduleEnd: '06:00', active: true } } });
    } else if (action === 'transfer-filters') {
      await route.fulfill({ json: { error: { code: 'UNKNOWN_ACTION', stage: 'Request', title: 'Unknown action', next: '' } } });
    } else {
      await route.continue();
    }
  });
  const [second] = await Promise.all([page.waitForEvent('download'), page.click('#settings-export')]);
  const part = JSON.parse(fs.readFileSync(await second.path(), 'utf8'));
  assert.deepEqual(Object.keys(part), ['format', 'version', 'ui', 'bandwidth', 'defaultLocalPath']);
  assert.deepEqual(part.bandwidth, { uploadKBps: 512, downloadKBps: 0, scheduleStart: '22:00', scheduleEnd: '06:00' });
  session.assertClean();
  await session.close();
});

test('a failed load of the local folder, the speed limit or the filters writes no file', async () => {
  const failing = {
    'default-local-path': { code: 'SETTINGS_STORE', title: 'The settings could not be saved' },
    bandwidth: { code: 'SETTINGS_STORE', title: 'The speed limit could not be read' },
    'transfer-filters': { code: 'SETTINGS_STORE', title: 'The filters could not be read' },
  };
  for (const [action, error] of Object.entries(failing)) {
    const session = await openSettings();
    const { page } = session;
    const downloads = [];
    page.on('download', (download) => downloads.push(download));
    await page.route('**/api', async (route) => {
      const body = route.request().postDataJSON();
      if (body.action === action) await route.fulfill({ json: { error: { stage: 'Settings', next: 'Try again.', ...error } } });
      else if (body.action === 'bandwidth') await route.fulfill({ json: { bandwidth: { uploadKBps: 0, downloadKBps: 0 } } });
      else if (body.action === 'transfer-filters') await route.fulfill({ json: { transferFilters: { enabled: true, patterns: [] } } });
      else await route.continue();
    });
    await page.click('#settings-export');
    await page.waitForFunction(() => !document.querySelector('#settings-error').hidden);
    assert.match(await page.textContent('#settings-error'), new RegExp(error.title), action);
    assert.equal(await page.textContent('#settings-status'), '', action);
    assert.deepEqual(downloads, [], action);
    await session.close();
  }
});

test('the import table: each member on its own, inherited names ignored', async () => {
  const session = await openSettings();
  const { page } = session;
  const rows = [
    [{ ui: { parallel: 5, theme: 'light' } }, '1 setting was imported.', ['ui.parallel: the value is not valid']],
    [{ bandwidth: { uploadKBps: 4, downloadKBps: 0 } }, '0 settings were imported.', ['bandwidth.uploadKBps: the value is not valid']],
    [{ bandwidth: { uploadKBps: 8, downloadKBps: 1000000, scheduleStart: '22:00', scheduleEnd: '06:00' } },
      '1 setting was imported.', []],
    [{ bandwidth: { uploadKBps: 0, downloadKBps: 0, scheduleStart: '08:00', scheduleEnd: '08:00' } }, '0 settings were imported.',
      ['bandwidth.scheduleStart/scheduleEnd: the value is not valid']],
    [{ theme: 'dark', ui: { shiny: true } }, '0 settings were imported. Unknown fields were ignored: theme, ui.shiny.', []],
    [{ defaultLocalPath: 'docs' }, '0 settings were imported.', ['defaultLocalPath: the value is not valid']],
    // Accepted by the page, refused by the engine with its reason.
    [{ defaultLocalPath: 'C:\\Users\\me' }, '0 settings were imported.', [/^defaultLocalPath: \S/]],
    [{ ui: { timeTolerance: 0 } }, '1 setting was imported.', []],
    [{ ui: { timeTolerance: 60, showHidden: true, confirmReplace: false, verify: true, language: 'en' } }, '5 settings were imported.', []],
    [{ ui: { timeTolerance: 61 } }, '0 settings were imported.', ['ui.timeTolerance: the value is not valid']],
    [{ ui: { timeTolerance: 2.5 } }, '0 settings were imported.', ['ui.timeTolerance: the value is not valid']],
    [{ transferFilters: { enabled: true, patterns: ['.git'], extra: 1 } }, '0 settings were imported.', ['transferFilters: the value is not valid']],
    [{ ui: 'dark' }, '0 settings were imported.', ['ui: the value is not valid']],
  ];
  for (const [members, status, errors] of rows) {
    const label = JSON.stringify(members);
    const shown = await importText(page, settingsFile(members));
    assert.equal(shown.status, status, label);
    assert.equal(shown.errors.length, errors.length, `${label}: ${shown.errors}`);
    errors.forEach((expected, i) => assert.match(shown.errors[i], expected instanceof RegExp ? expected : new RegExp(`^${expected.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), label));
  }
  // What the rows applied, and nothing else.
  const saved = await stored(page);
  assert.equal(saved['corvidel-appearance'], 'light');
  assert.equal(saved['corvidel-parallel'], undefined);
  assert.equal(saved['corvidel-time-tolerance'], '60');
  assert.equal(saved['corvidel-hidden'], '1');
  assert.equal(saved['corvidel-confirm-replace'], '0');
  assert.equal(await page.isChecked('#queue-verify'), true);
  assert.deepEqual(await storedLimit(shared.engine),
    { uploadKBps: 8, downloadKBps: 1000000, scheduleStart: '22:00', scheduleEnd: '06:00' });
  assert.equal(await page.textContent('#settings-bandwidth-summary'), 'Limited to 8 KB/s ↑ / 976.6 MB/s ↓ from 22:00 to 06:00.');
  await engineRequest(shared.engine, 'set-bandwidth', { uploadKBps: 0, downloadKBps: 0, scheduleStart: '', scheduleEnd: '' });

  // __proto__ and constructor are plain unknown names, never members.
  const before = await stored(page);
  const inherited = '{"format":"corvidel-settings","version":1,"__proto__":{"polluted":1},"constructor":{"prototype":{"polluted":1}},'
    + '"ui":{"__proto__":{"theme":"dark"},"constructor":"dark","hasOwnProperty":1}}';
  const shown = await importText(page, inherited);
  assert.equal(shown.status, '0 settings were imported. Unknown fields were ignored: __proto__, constructor, ui.__proto__, ui.constructor, ui.hasOwnProperty.');
  assert.deepEqual(shown.errors, []);
  assert.equal(await page.evaluate(() => ({}).polluted), undefined);
  assert.deepEqual(await stored(page), before);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  session.assertClean();
  await session.close();
});

test('the speed limit and the filters travel: exported from one data folder, imported into another', async () => {
  const session = await openSettings();
  const { page } = session;
  // The limit set through the dialog's own button; the line follows it.
  assert.equal(await page.textContent('#settings-bandwidth-summary'), 'No speed limit.');
  await page.click('#settings-bandwidth');
  await page.check('#bandwidth-enabled');
  await page.fill('#bandwidth-upload', '2');
  await page.fill('#bandwidth-download', '300');
  await page.selectOption('#bandwidth-download-unit', 'KB');
  await page.check('#bandwidth-scheduled');
  await page.fill('#bandwidth-start', '23:00');
  await page.fill('#bandwidth-end', '05:30');
  await page.click('#bandwidth-save');
  const limit = { uploadKBps: 2048, downloadKBps: 300, scheduleStart: '23:00', scheduleEnd: '05:30' };
  const line = 'Limited to 2 MB/s ↑ / 300 KB/s ↓ from 23:00 to 05:30.';
  // The line follows once the speed limit dialog has closed.
  await page.waitForFunction((text) => !document.querySelector('#bandwidth-dialog').open
    && document.querySelector('#settings-bandwidth-summary').textContent === text, line);
  assert.equal(await page.evaluate(() => document.querySelector('#settings-dialog').open), true);
  const filters = { enabled: false, patterns: ['node_modules/', '*.log'] };
  assert.equal((await engineRequest(shared.engine, 'set-transfer-filters', { filters })).error, undefined);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#settings-export')]);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.deepEqual(JSON.parse(text).bandwidth, limit);
  assert.deepEqual(JSON.parse(text).transferFilters, filters);
  await session.close();
  await engineRequest(shared.engine, 'set-bandwidth', { uploadKBps: 0, downloadKBps: 0, scheduleStart: '', scheduleEnd: '' });
  await engineRequest(shared.engine, 'set-transfer-filters', { filters: { enabled: true, patterns: [] } });

  const other = await startEngine();
  try {
    const there = await openPage(shared.browser);
    await loadPage(there, other);
    await there.page.click('#settings-open');
    await there.page.waitForFunction(() => document.querySelector('#settings-dialog').open);
    await there.page.waitForFunction(() => document.querySelector('#settings-filters-enabled').checked);
    const shown = await importText(there.page, text);
    assert.equal(shown.status, '10 settings were imported.');
    assert.deepEqual(shown.errors, []);
    assert.deepEqual(await storedLimit(other), limit);
    const stored = (await engineRequest(other, 'transfer-filters')).transferFilters;
    assert.deepEqual({ enabled: stored.enabled, patterns: stored.patterns }, filters);
    // The dialog shows what now holds: the limit's line, the editor's list and switch.
    assert.equal(await there.page.textContent('#settings-bandwidth-summary'), line);
    assert.equal(await there.page.inputValue('#settings-filters'), 'node_modules/\n*.log');
    assert.equal(await there.page.isChecked('#settings-filters-enabled'), false);
    there.assertClean();
    await there.close();
  } finally {
    other.stop();
    await other.exited;
  }
});

test('refused files change nothing', async () => {
  const session = await openSettings();
  const { page } = session;
  const before = await stored(page);
  // Exactly 64 KiB is read, one byte more is refused before it is read.
  const limit = settingsFile({ ui: { theme: 'light' }, pad: '' });
  const padded = limit.replace('"pad":""', `"pad":"${'x'.repeat(64 * 1024 - limit.length)}"`);
  const rows = [
    [`${padded} `, 'The file is too large for a settings file.'],
    ['{"format": "corvidel-settings", ', 'The file could not be read as JSON.'],
    [JSON.stringify({ format: 'corvidel-sites', version: 1, ui: { theme: 'light' } }), 'This file does not hold Corvidel settings.'],
    [JSON.stringify([{ format: 'corvidel-settings' }]), 'This file does not hold Corvidel settings.'],
    [JSON.stringify({ format: 'corvidel-settings', version: 2, ui: { theme: 'light' } }),
      'This settings file has an unsupported version. Corvidel reads version 1.'],
  ];
  assert.equal(rows[0][0].length, 64 * 1024 + 1);
  for (const [text, refusal] of rows) {
    await page.evaluate(() => {
      document.querySelector('#settings-status').textContent = 'waiting';
      document.querySelector('#settings-error').hidden = true;
    });
    await page.setInputFiles('#settings-import-file', { name: 'settings.json', mimeType: 'application/json', buffer: Buffer.from(text) });
    await page.waitForFunction(() => !document.querySelector('#settings-error').hidden);
    assert.equal(await page.textContent('#settings-error li'), refusal);
    assert.equal(await page.textContent('#settings-status'), '');
    assert.deepEqual(await stored(page), before, refusal);
  }
  assert.equal(padded.length, 64 * 1024);
  const shown = await importText(page, padded);
  assert.equal(shown.status, '1 setting was imported. Unknown fields were ignored: pad.');
  session.assertClean();
  await session.close();
});

test('a stored appearance that is not one gives the dark theme; the tolerance field keeps the value in force', async () => {
  const session = await openSettings({ 'corvidel-appearance': 'blue' });
  const { page } = session;
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.inputValue('#settings-theme'), 'dark');
  for (const [typed, kept, message] of [['61', '2', 'Enter whole seconds from 0 to 60.'], ['0', '0', ''], ['60', '60', ''], ['2.5', '60', 'Enter whole seconds from 0 to 60.']]) {
    await page.fill('#settings-tolerance', typed);
    await page.dispatchEvent('#settings-tolerance', 'change');
    assert.equal(await page.inputValue('#settings-tolerance'), kept, typed);
    assert.equal((await page.textContent('#settings-error')).trim(), message, typed);
  }
  session.assertClean();
  await session.close();
});

test('a damaged settings file is set aside and the page says where it went, in Danish too', async () => {
  for (const [locale, title] of [['en-US', 'The saved settings could not be read'], ['da-DK', 'De gemte indstillinger kunne ikke læses']]) {
    const data = tempFolder('corvidel-page-data-');
    const damaged = '{\n  "transferFilters": {\n    "enabled": true,\n    "patterns": ["*.sec';
    fs.writeFileSync(path.join(data, 'settings.json'), damaged, { mode: 0o600 });
    const engine = await startEngine({ data });
    try {
      const session = await openPage(shared.browser, { locale });
      await loadPage(session, engine);
      await session.page.waitForFunction(() => !document.querySelector('#notice').hidden, null, { timeout: 60000 });
      const shown = await session.page.textContent('#notice');
      assert.ok(shown.includes(title), shown);
      const aside = fs.readdirSync(data).filter((name) => name.startsWith('settings-unreadable-'));
      assert.equal(aside.length, 1);
      assert.ok(shown.includes(aside[0]), shown);
      assert.equal(fs.readFileSync(path.join(data, aside[0]), 'utf8'), damaged);
      assert.equal(await session.page.getAttribute('#notice', 'data-kind'), 'warning');
      session.assertClean();
      await session.close();
    } finally {
      engine.stop();
      await engine.exited;
    }
  }
});
