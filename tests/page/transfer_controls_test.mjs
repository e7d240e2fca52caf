// Transfer controls in the page against the real engine: the Speed limit
// dialog and the queue summary, the verification lines and the filter note
// of job cards, the filter editor, and the history table with its search,
// filter, paging, export and clear; and a real upload held at a limit as
// the graph, the speed line and the history show it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  boxOf, engineRequest, loadPage, makeFiles, openLocal, openPage, quickConnect, shareEngineAndBrowser, tempFolder, waitConnected,
  waitStatus,
} from './harness.mjs';

const shared = shareEngineAndBrowser();

async function transfersPage(session) {
  await loadPage(session, shared.engine);
  await session.page.click('#transfers-nav');
}

function api(action, fields = {}) {
  return engineRequest(shared.engine, action, fields);
}

function settings() {
  return JSON.parse(fs.readFileSync(path.join(shared.engine.data, 'settings.json'), 'utf8'));
}

test('the Speed limit dialog sends whole KB/s, shows a stored limit back and sums it up', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await transfersPage(session);
  await page.click('#bandwidth-open');
  assert.equal(await page.isChecked('#bandwidth-enabled'), false);
  assert.equal(await page.isDisabled('#bandwidth-upload'), true);
  assert.equal(await page.inputValue('#bandwidth-upload-unit'), 'MB');
  await page.check('#bandwidth-enabled');
  await page.fill('#bandwidth-upload', '1.5');
  await page.click('#bandwidth-save');
  await page.waitForFunction(() => !document.querySelector('#bandwidth-dialog').open);
  assert.deepEqual(settings().bandwidth, { uploadKBps: 1536, downloadKBps: 0 });
  assert.equal(await page.textContent('#queue-summary'), 'Limited to 1.5 MB/s ↑');

  // 1536 is no whole number of MB: shown in KB/s.
  await page.click('#bandwidth-open');
  assert.equal(await page.inputValue('#bandwidth-upload'), '1536');
  assert.equal(await page.inputValue('#bandwidth-upload-unit'), 'KB');
  // A bad period stays in the dialog with the engine's problem.
  await page.check('#bandwidth-scheduled');
  await page.fill('#bandwidth-start', '10:00');
  await page.fill('#bandwidth-end', '10:00');
  session.allow(/./);
  await page.click('#bandwidth-save');
  await page.waitForSelector('#bandwidth-error:not([hidden])');
  assert.match(await page.textContent('#bandwidth-error'), /Enter a start and an end time/);
  assert.equal(await page.evaluate(() => document.querySelector('#bandwidth-dialog').open), true);
  await page.click('#bandwidth-cancel');

  // 2048 stored elsewhere reads as 2 MB/s after a reload.
  assert.equal((await api('set-bandwidth', { uploadKBps: 0, downloadKBps: 2048 })).error, undefined);
  await page.reload();
  await page.click('#transfers-nav');
  await page.waitForFunction(() => document.querySelector('#queue-summary').textContent === 'Limited to 2 MB/s ↓');
  await page.click('#bandwidth-open');
  assert.equal(await page.inputValue('#bandwidth-download'), '2');
  assert.equal(await page.inputValue('#bandwidth-download-unit'), 'MB');
  await page.uncheck('#bandwidth-enabled');
  await page.click('#bandwidth-save');
  await page.waitForFunction(() => !document.querySelector('#bandwidth-dialog').open);
  assert.deepEqual(settings().bandwidth, { uploadKBps: 0, downloadKBps: 0 });
  assert.equal(await page.textContent('#queue-summary'), '');
  await session.close();
});

function writeQueue(jobs) {
  fs.writeFileSync(path.join(shared.engine.data, 'queue.json'), JSON.stringify(jobs), { mode: 0o600 });
}

const job = (id, fields) => ({
  id, siteId: '', connectionId: '', profile: { host: 'h.example', user: 'ann', port: 22, key: '' },
  name: `f${id}`, source: `/home/ann/f${id}`, path: '/srv', direction: 'upload', kind: 'file', status: 'Complete', ...fields,
});

test('job cards show the verification and what the filters left out', async () => {
  writeQueue([
    job(1, { verify: { checked: 1, matched: 1, mismatched: [], skipped: 0 } }),
    job(2, { status: 'Failed', verify: { checked: 2, matched: 1, mismatched: ['b.txt'], skipped: 0 },
      error: { stage: 'Verify transfer', code: 'VERIFY_MISMATCH', title: 'The copy does not match the source', next: 'x', noRetry: true } }),
    job(3, { verify: { checked: 1, matched: 1, mismatched: [], skipped: 2, reasonCode: 'VERIFY_HASH_FAILED', reason: 'English reason', detail: { name: 'c.txt', reply: '550' } },
      error: { stage: 'Verify transfer', code: 'VERIFY_SKIPPED', title: 'Some files were not verified', next: 'English reason', warning: true } }),
    job(4, { kind: 'folder', excluded: { count: 203, items: ['.git/', 'a.tmp'] } }),
  ]);
  const session = await openPage(shared.browser);
  const { page } = session;
  await transfersPage(session);
  await page.waitForSelector('#history .job[data-id="4"]');
  const lines = await page.$$eval('.job-verify', (nodes) => nodes.map((n) => [n.dataset.verify, n.textContent]));
  assert.deepEqual(lines, [
    ['verified', 'Verified ✓'],
    ['failed', 'Verification failed: b.txt'],
    ['partial', 'Verified ✓ 1 of 3 files · 2 not verified'],
  ]);
  assert.equal(await page.textContent('.job[data-id="3"] .diagnosis p'), 'The server did not hash c.txt (reply 550).');
  assert.equal(await page.textContent('.job[data-id="4"] .job-excluded summary'), '203 items left out by filters');
  assert.deepEqual(await page.$$eval('.job[data-id="4"] .job-excluded li', (n) => n.map((x) => x.textContent)), ['.git/', 'a.tmp']);
  assert.equal(await page.textContent('.job[data-id="4"] .job-excluded p'), 'and 201 more');
  fs.rmSync(path.join(shared.engine.data, 'queue.json'));
  await session.close();
});

test('the filter editor saves trimmed lines, refuses a bad one and restores the defaults', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  // The settings dialog hosts the editor in its Transfers group.
  await loadPage(session, shared.engine);
  await page.click('#settings-open');
  await page.waitForFunction(() => document.querySelector('#settings-filters-status').textContent === '6 filters are on.');
  await page.fill('#settings-filters', '  *.bak \n\nbuild/\n*.bak');
  await page.click('#settings-filters-save');
  await page.waitForFunction(() => document.querySelector('#settings-filters-status').textContent.startsWith('Filters saved.'));
  assert.equal(await page.textContent('#settings-filters-status'), 'Filters saved. 2 filters are on.');
  assert.deepEqual(settings().transferFilters, { enabled: true, patterns: ['*.bak', 'build/'] });
  session.allow(/./);
  await page.fill('#settings-filters', 'a/b');
  await page.click('#settings-filters-save');
  await page.waitForSelector('#settings-filters-error:not([hidden])');
  assert.match(await page.textContent('#settings-filters-error'), /This filter pattern cannot be used: a\/b/);
  await page.uncheck('#settings-filters-enabled');
  await page.waitForFunction(() => document.querySelector('#settings-filters-status').textContent.endsWith('Folders are transferred in full.'));
  assert.deepEqual(settings().transferFilters, { enabled: false, patterns: ['*.bak', 'build/'] }, 'the saved list, not the text');
  const saved = page.waitForResponse((reply) => reply.url().endsWith('/api')
    && reply.request().postDataJSON().action === 'set-transfer-filters');
  await page.click('#settings-filters-defaults');
  await saved;
  assert.ok((await page.inputValue('#settings-filters')).startsWith('.git'));
  assert.equal(settings().transferFilters.patterns.length, 6);
  await session.close();
});

function writeHistory(count) {
  const lines = [];
  for (let i = 1; i <= count; i += 1) {
    lines.push(JSON.stringify({
      seq: i, time: 1700000000000 + i * 1000, direction: i % 3 ? 'upload' : 'download', protocol: 'sftp',
      host: i % 2 ? 'alpha.example' : 'beta.example', user: 'ann', source: i === 7 ? '/home/ann/=sum,x.txt' : `/home/ann/file-${i}.txt`,
      destination: `/srv/file-${i}.txt`, kind: 'file', bytes: 2048, durationMs: 1000, bytesPerSecond: i === 1 ? 0 : 2048,
      result: i % 10 === 0 ? 'failed' : 'completed', ...(i % 10 === 0 ? { errorCode: 'UNREACHABLE' } : {}),
    }));
  }
  writeHistoryLines(lines);
}

function writeHistoryLines(lines) {
  fs.writeFileSync(path.join(shared.engine.data, 'history.jsonl'), `${lines.join('\n')}\n`, { mode: 0o600 });
}

test('the history table searches, filters, pages, exports and clears', async () => {
  writeHistory(150);
  const session = await openPage(shared.browser);
  const { page } = session;
  await transfersPage(session);
  await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 100);
  assert.equal(await page.textContent('#history-summary'), 'Showing 100 of 150 transfers');
  // A long history scrolls inside the Transfers section: the panels keep
  // their room, so a row's box is still there to be clicked.
  const here = tempFolder('corvidel-page-history-');
  makeFiles(here, ['kept.txt']);
  await openLocal(page, here);
  await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 100);
  assert.equal(await page.evaluate(() => {
    const box = document.querySelector('#local-list .file-item .file-select');
    const r = box.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === box;
  }), true);
  fs.rmSync(here, { recursive: true, force: true });
  const first = await page.$$eval('#history-rows tr:first-child td', (cells) => cells.map((c) => [c.textContent, c.title]));
  assert.equal(first[2][0], 'file-150.txt');
  assert.equal(first[2][1], '/home/ann/file-150.txt → /srv/file-150.txt');
  assert.equal(first[3][0], 'ann@beta.example');
  assert.equal(first[6][0], 'Failed');
  assert.equal(first[6][1], 'UNREACHABLE');
  await page.click('#history-older');
  await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 150);
  assert.equal(await page.isHidden('#history-older'), true);

  await page.fill('#history-search', 'ALPHA  download');
  await page.waitForFunction(() => document.querySelector('#history-summary').textContent === 'Showing 25 of 25 matching transfers');
  await page.fill('#history-search', 'beta download');
  await page.selectOption('#history-result', 'failed');
  await page.waitForFunction(() => document.querySelector('#history-summary').textContent === 'Showing 5 of 5 matching transfers');
  await page.fill('#history-search', 'nothing-like-this');
  await page.waitForFunction(() => document.querySelector('#history-summary').textContent === 'No transfers match.');
  assert.equal(await page.isDisabled('#history-export'), true);
  await page.fill('#history-search', '');
  await page.selectOption('#history-result', '');
  await page.waitForFunction(() => document.querySelector('#history-summary').textContent === 'Showing 100 of 150 transfers');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#history-export')]);
  assert.match(download.suggestedFilename(), /^corvidel-history-\d{4}-\d\d-\d\d\.csv$/);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.equal(csv.split('\n')[0], 'time,direction,protocol,host,user,source,destination,kind,bytes,duration_ms,bytes_per_second,result,error_code');
  assert.equal(csv.trim().split('\n').length, 151);
  assert.ok(csv.includes(',"/home/ann/=sum,x.txt",'), 'a comma is quoted');

  await page.click('#history-clear');
  await page.click('#history-clear-keep');
  assert.equal(fs.existsSync(path.join(shared.engine.data, 'history.jsonl')), true, 'keeping keeps');
  await page.click('#history-clear');
  await page.click('#history-clear-confirm');
  await page.waitForFunction(() => document.querySelector('#history-summary').textContent === 'No transfers recorded yet.');
  assert.equal(fs.existsSync(path.join(shared.engine.data, 'history.jsonl')), false);
  assert.equal(await page.isDisabled('#history-clear'), true);
  session.assertClean();
  await session.close();
});

test('each history row marks its direction; a copy between servers shows ⇄', async () => {
  const rows = [
    ['upload', 'file', '↑', 'Upload'],
    ['download', 'file', '↓', 'Download'],
    ['relay', 'file', '⇄', 'Server to server'],
    ['relay', 'folder', '⇄', 'Server to server'],
    ['upload', 'plan', '⇅', 'Update plan (Upload)'],
    ['sync', 'plan', '⇅', 'Update plan (sync)'],
    ['', 'plan', '⇅', 'Update plan (unknown)'],
    ['mirror', 'file', '·', 'mirror'],
  ];
  // Newest first on the page: the first row is the last line.
  writeHistoryLines(rows.map(([direction, kind], i) => JSON.stringify({
    seq: rows.length - i, time: 1700000000000 - i * 1000, direction, protocol: 'sftp', host: 'h.example', user: 'ann',
    source: `/src/item-${i}`, destination: `/dst/item-${i}`, kind, bytes: 1, durationMs: 1, bytesPerSecond: 0, result: 'completed',
  })).reverse());
  const session = await openPage(shared.browser);
  const { page } = session;
  await transfersPage(session);
  await page.waitForFunction((n) => document.querySelectorAll('#history-rows tr').length === n, rows.length);
  const marks = await page.$$eval('#history-rows tr td:nth-child(2)',
    (cells) => cells.map((c) => [c.textContent, c.getAttribute('aria-label'), c.title]));
  assert.deepEqual(marks, rows.map(([, , mark, label]) => [mark, label, label]));
  session.assertClean();
  await session.close();
});

test('an upload held at 1 MB/s: the limit label at its size above its line, one story in the speed line, the history in the limit\'s units', async () => {
  assert.equal((await api('set-bandwidth', { uploadKBps: 1024, downloadKBps: 0 })).error, undefined);
  assert.equal((await api('history-clear')).error, undefined);
  writeQueue([]);
  const here = tempFolder('corvidel-page-limited-');
  fs.writeFileSync(path.join(here, 'three.bin'), Buffer.alloc(3 * 1024 * 1024, 7));
  const session = await openPage(shared.browser, { width: 1440, height: 900 });
  const { page } = session;
  try {
    await loadPage(session, shared.engine);
    await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
    await quickConnect(page, { protocol: 'ftp', host: 'demo.corvidel.invalid', user: 'kiwi', password: 'kiwi', port: 21 });
    await waitConnected(page, 'kiwi@demo.corvidel.invalid');
    await openLocal(page, here);
    await page.evaluate(() => {
      const line = document.querySelector('#speed-text');
      window.speedLines = [];
      new MutationObserver(() => window.speedLines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
    });
    await page.check('#local-list .file-item:has(.name-text:text-is("three.bin")) .file-select');
    await page.click('#transfer');
    await page.click('#transfers-nav');

    await page.waitForSelector('#speed-limit-label:not([hidden])');
    const drawn = await page.evaluate(() => {
      const label = document.querySelector('#speed-limit-label');
      const context = document.createElement('canvas').getContext('2d');
      context.font = getComputedStyle(label).font;
      return { text: label.textContent, own: context.measureText(label.textContent).width,
        line: document.querySelector('#speed-limit-line').getBoundingClientRect().y };
    });
    const label = await boxOf(page, '#speed-limit-label', { text: true });
    assert.equal(drawn.text, 'Limit 1.0 MB/s');
    assert.ok(Math.abs(label.width - drawn.own) <= drawn.own * 0.2, `the label is ${label.width} px wide, its words ${drawn.own} px`);
    assert.ok(label.bottom <= drawn.line + 1, `the label spans ${label.y}–${label.bottom}, the line runs at ${drawn.line}`);

    const id = await page.$eval('#history .job', (card) => card.dataset.id);
    await waitStatus(page, id, 'Complete');
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length === 1);
    const row = await page.$$eval('#history-rows tr td', (cells) => cells.map((cell) => cell.textContent));
    assert.match(row[5], /^[0-9]{1,3}\.[0-9] (KB|MB)\/s$/, 'a speed never has four figures before the point');
    const recorded = (await api('history', { query: '', result: '', limit: 1, before: 0 })).history.entries[0].bytesPerSecond;
    if (recorded >= 1000 * 1024 && recorded < 1.05 * 1024 * 1024) assert.equal(row[5], '1.0 MB/s', `${recorded} B/s`);
    const head = await page.$eval('#history-table th:nth-child(2)', (cell) => cell.innerText);
    assert.equal(head, 'Direction');

    // Once nothing runs, the line no longer gives a speed of now.
    await page.waitForFunction(() => document.querySelector('#speed-text').textContent.endsWith('No transfers running'));
    const told = await page.evaluate(() => window.speedLines.filter((line) => line.endsWith('No transfers running')));
    assert.deepEqual(told.filter((line) => !line.startsWith('Now 0 B/s')), []);

    // With the finished job cleared, the history below is what there is: no
    // "No transfers yet" above it.
    await page.click('#clear-finished');
    await page.waitForFunction(() => document.querySelectorAll('#history .job').length === 0);
    assert.equal(await page.isHidden('#empty-queue'), true);
    assert.equal(await page.isVisible('#history-rows tr'), true);
    session.assertClean();
  } finally {
    await session.close();
    await api('set-bandwidth', { uploadKBps: 0, downloadKBps: 0 });
  }
});

test('history speeds keep three figures before the point, as the limits read', async () => {
  const speeds = [[1048576, '1.0 MB/s'], [1048371, '1.0 MB/s'], [1023999, '1.0 MB/s'], [512000, '500.0 KB/s'], [1000, '1.0 KB/s'],
    [999, '999 B/s'], [1536 * 1024, '1.5 MB/s']];
  writeHistoryLines(speeds.map(([bytesPerSecond], i) => JSON.stringify({
    seq: speeds.length - i, time: 1700000000000 - i * 1000, direction: 'upload', protocol: 'sftp', host: 'h.example', user: 'ann',
    source: `/src/item-${i}`, destination: `/dst/item-${i}`, kind: 'file', bytes: 4096, durationMs: 1, bytesPerSecond, result: 'completed',
  })).reverse());
  const session = await openPage(shared.browser);
  const { page } = session;
  await transfersPage(session);
  await page.waitForFunction((n) => document.querySelectorAll('#history-rows tr').length === n, speeds.length);
  assert.deepEqual(await page.$$eval('#history-rows tr td:nth-child(6)', (cells) => cells.map((c) => c.textContent)),
    speeds.map(([, text]) => text));
  session.assertClean();
  await session.close();
});
