// The transfer queue page against the real engine: a saved queue restored at
// start (interrupted jobs, a paused queue, jobs waiting for their server),
// cancel and clear with the saves coalesced, a reload that keeps the queue,
// an unreadable file set aside, an unusable one that leaves the queue
// unloaded, F5 without a selection, and the Danish texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, openPage, shareEngineAndBrowser, waitUntil } from './harness.mjs';

// Each test seeds the queue file of an engine of its own: a save the last
// test's page sent before it closed cannot land over the seed.
const shared = shareEngineAndBrowser({ enginePerTest: true });

const queueFile = () => path.join(shared.engine.data, 'queue.json');

function job(id, fields = {}) {
  return {
    id, siteId: '', connectionId: 'c-3', profile: { host: 'files.example.com', user: 'ann', port: 22, key: '' },
    name: `file-${id}.txt`, source: `/home/ann/file-${id}.txt`, path: '/srv/in', direction: 'upload', kind: 'file',
    status: 'Waiting', ...fields,
  };
}

function seedQueue(jobs) {
  for (const name of fs.readdirSync(shared.engine.data)) if (name.startsWith('queue')) fs.rmSync(path.join(shared.engine.data, name), { recursive: true });
  fs.writeFileSync(queueFile(), JSON.stringify(jobs), { mode: 0o600 });
}

const savedQueue = () => JSON.parse(fs.readFileSync(queueFile(), 'utf8'));

// Waits until the saved queue satisfies the check.
async function waitSaved(check) {
  await waitUntil(() => {
    const text = fs.readFileSync(queueFile(), 'utf8');
    assert.ok(check(JSON.parse(text)), text);
  }, 'the saved queue to match');
}

const cards = (page) => page.$$eval('#history .job', (nodes) => nodes.map((node) => ({
  id: node.dataset.id,
  status: node.querySelector('.job-status').textContent,
  line: node.querySelector('.job-line').textContent,
  notes: [...node.querySelectorAll('.job-note')].map((note) => note.textContent),
  problem: node.querySelector('.diagnosis strong')?.textContent || '',
  buttons: [...node.querySelectorAll('.job-actions button')].map((button) => button.getAttribute('aria-label')),
})));

async function openTransfers(session) {
  await loadPage(session, shared.engine);
  await session.page.click('#transfers-nav');
  await session.page.waitForSelector('#history .job');
}

// The page's saves of the queue, counted, with the jobs each one sent.
function countSaves(page) {
  const seen = { saves: 0, jobs: [] };
  page.on('request', (req) => {
    if (new URL(req.url()).pathname !== '/api') return;
    const body = JSON.parse(req.postData() || '{}');
    if (body.action !== 'save-queue') return;
    seen.saves += 1;
    seen.jobs.push(body.jobs);
  });
  return seen;
}

test('a saved queue is restored paused, with interrupted jobs failed, and a reload keeps every change', async () => {
  seedQueue([
    job(4),
    job(5, { status: 'Transferring', progress: { bytes: 10, total: 40 } }),
    job(9, { status: 'Complete', destination: '/srv/in/file-9.txt', progress: { bytes: 2048, total: 2048 } }),
    job(12, { status: 'Failed', error: { stage: 'Transfer', code: 'DESTINATION_EXISTS', title: 'A file with this name already exists', next: 'x' } }),
  ]);
  const session = await openPage(shared.browser);
  const { page } = session;
  const seen = countSaves(page);
  await openTransfers(session);

  let shown = await cards(page);
  assert.deepEqual(shown.map((card) => card.status), ['Waiting', 'Failed', 'Complete', 'Failed']);
  assert.equal(shown[0].line, 'Upload · /srv/in/file-4.txt');
  assert.deepEqual(shown[0].notes, ['Waiting for connection to files.example.com']);
  assert.deepEqual(shown[0].buttons, ['Cancel waiting transfer: file-4.txt']);
  // The interrupted job offers no retry: it is not to be sent again blindly.
  assert.equal(shown[1].problem, 'This transfer was interrupted');
  assert.deepEqual(shown[1].buttons, ['Remove from list: file-5.txt']);
  assert.deepEqual(shown[2].notes, ['2.0 KB transferred']);
  assert.equal(shown[2].line, 'Upload · /srv/in/file-9.txt');
  // Without its server connected, a replaceable job only offers the way back.
  assert.deepEqual(shown[3].buttons, ['Back to files: file-12.txt', 'Remove from list: file-12.txt']);

  // Restored waiting work stays paused until the user resumes.
  assert.equal(await page.textContent('#queue-summary'), 'Paused · 1 waiting · 1 complete · 2 failed');
  assert.equal(await page.textContent('#pause-queue'), 'Resume queue');
  assert.equal(await page.isDisabled('#pause-queue'), false);
  assert.equal(await page.textContent('#count'), '1');
  assert.equal(await page.isDisabled('#clear-finished'), false);
  assert.equal(seen.saves, 0, 'a restore writes nothing');

  // Cancel the waiting job: announced, the pause ends, the queue is saved.
  await page.click('#history .job[data-id="4"] button');
  assert.equal(await page.textContent('#transfer-status'), 'file-4.txt: Cancelled.');
  assert.equal(await page.textContent('#pause-queue'), 'Pause after current files');
  assert.equal(await page.isDisabled('#pause-queue'), true);
  assert.equal(await page.isHidden('#count'), true);
  await waitSaved((jobs) => jobs[0].status === 'Cancelled');
  const saved = savedQueue();
  assert.deepEqual(saved.map((j) => [j.id, j.status]), [[4, 'Cancelled'], [5, 'Failed'], [9, 'Complete'], [12, 'Failed']]);
  assert.equal(saved[1].error.code, 'TRANSFER_INTERRUPTED');
  assert.equal(saved[1].error.noRetry, true);
  assert.deepEqual(saved[2].progress, { bytes: 2048, total: 2048 });
  assert.equal(JSON.stringify(saved).includes('password'), false);

  // Removing one failed job, then a reload: the queue is as it was left.
  await page.click('#history .job[data-id="12"] button[data-role="remove"]');
  await waitSaved((jobs) => jobs.length === 3);
  await page.reload();
  await page.click('#transfers-nav');
  await page.waitForSelector('#history .job');
  shown = await cards(page);
  assert.deepEqual(shown.map((card) => [card.id, card.status]), [['4', 'Cancelled'], ['5', 'Failed'], ['9', 'Complete']]);
  assert.equal(await page.textContent('#queue-summary'), '1 complete · 1 failed · 1 cancelled');

  await page.click('#clear-finished');
  await waitSaved((jobs) => jobs.length === 0);
  assert.equal(await page.isVisible('#empty-queue'), true);
  assert.equal(await page.isDisabled('#clear-finished'), true);
  session.assertClean();
  await session.close();
});

test('a burst of changes is saved once, with the last state', async () => {
  seedQueue(Array.from({ length: 30 }, (_, i) => job(i + 1)));
  const session = await openPage(shared.browser);
  const { page } = session;
  const seen = countSaves(page);
  await openTransfers(session);
  // Thirty cancellations in one task: the coalescing holds them all.
  await page.evaluate(() => {
    for (const button of document.querySelectorAll('#history button[data-role="cancel"]')) button.click();
  });
  await waitSaved((jobs) => jobs.every((j) => j.status === 'Cancelled'));
  assert.equal(savedQueue().length, 30);
  // One more change, after the burst: the page sends its saves in order, so
  // any second save of the burst would come before this change's save.
  await page.click('#clear-finished');
  await waitSaved((jobs) => jobs.length === 0);
  // The browser's request event can reach the test after the engine has
  // written the file.
  await waitUntil(() => assert.deepEqual(seen.jobs.map((jobs) => jobs.length), [30, 0]), 'the page to have sent two saves');
  assert.ok(seen.jobs[0].every((j) => j.status === 'Cancelled'));
  session.assertClean();
  await session.close();
});

test('an unreadable queue file is set aside and the page starts empty', async () => {
  seedQueue([job(1), job(1)]);
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.textContent('#notice strong'), 'The saved transfer queue could not be read');
  const next = await page.textContent('#notice p');
  const kept = /kept the old file as (queue-unreadable-\d{8}-\d{6}\.json) in its settings folder/.exec(next);
  assert.ok(kept, next);
  assert.equal(fs.readFileSync(path.join(shared.engine.data, kept[1]), 'utf8'), JSON.stringify([job(1), job(1)]));
  assert.equal(fs.existsSync(queueFile()), false);
  assert.equal(await page.$$eval('#history .job', (nodes) => nodes.length), 0);
  // The loaded (empty) queue is saved on its first change; here: nothing yet.
  session.assertClean();
  await session.close();
});

test('a queue file that cannot be set aside leaves the queue unloaded and the file untouched', async () => {
  seedQueue([{ id: 0 }]);
  const pad = (n) => String(n).padStart(2, '0');
  // Every set-aside name of the next two minutes is taken.
  const start = Date.now();
  for (let s = 0; s < 120; s += 1) {
    const d = new Date(start + s * 1000);
    const base = `queue-unreadable-${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}-${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}`;
    for (let n = 0; n <= 99; n += 1) fs.writeFileSync(path.join(shared.engine.data, `${base}${n ? `-${n}` : ''}.json`), 'older');
  }
  const session = await openPage(shared.browser);
  const { page } = session;
  const seen = countSaves(page);
  await loadPage(session, shared.engine);
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.textContent('#notice strong'), 'The transfer queue could not be saved or restored');
  assert.equal(fs.readFileSync(queueFile(), 'utf8'), '[{"id":0}]');
  assert.equal(seen.saves, 0);
  for (const name of fs.readdirSync(shared.engine.data)) if (name.startsWith('queue-unreadable-')) fs.rmSync(path.join(shared.engine.data, name));
  session.assertClean();
  await session.close();
});

test('F5 without a connection or selection explains itself and never reloads the page', async () => {
  seedQueue([]);
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await page.evaluate(() => { window.notReloaded = true; });
  await page.focus('#local-list');
  await page.keyboard.press('F5');
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.textContent('#notice strong'), 'Nothing was transferred');
  assert.equal(await page.textContent('#notice p'), 'Connect to a server first.');
  // Typed in a text field, F5 does nothing at all.
  await page.click('#notice');
  await page.evaluate(() => { document.querySelector('#notice').hidden = true; });
  await page.focus('#local-filter');
  await page.keyboard.press('F5');
  assert.equal(await page.isHidden('#notice'), true);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  session.assertClean();
  await session.close();
});

test('the queue speaks Danish', async () => {
  seedQueue([job(2), job(3, { status: 'Transferring' })]);
  const session = await openPage(shared.browser, { locale: 'da-DK' });
  const { page } = session;
  await openTransfers(session);
  const shown = await cards(page);
  assert.deepEqual(shown.map((card) => card.status), ['Venter', 'Mislykkedes']);
  assert.deepEqual(shown[0].notes, ['Venter på forbindelse til files.example.com']);
  assert.equal(shown[1].problem, 'Overførslen blev afbrudt');
  assert.deepEqual(shown[0].buttons, ['Annuller ventende overførsel: file-2.txt']);
  assert.equal(await page.textContent('#queue-summary'), 'På pause · 1 venter · 1 mislykkedes');
  assert.equal(await page.textContent('#pause-queue'), 'Genoptag køen');
  assert.equal(await page.textContent('#clear-finished'), 'Ryd færdige');
  session.assertClean();
  await session.close();
});
