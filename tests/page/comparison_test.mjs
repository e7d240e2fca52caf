// Folder comparison in the page against the real engine and the tests' sshd
// (reached through its relay, which holds a scan or a run for Stop): the
// Compare folders dialog with its rows paged, a scan and an upload plan
// applied with one of two replacements ticked, plans both ways after "Scan &
// verify contents", Stop during a scan and
// during a run, the panel marks with Select differences, and a plan too
// large for one request refused before anything is sent; and the tab bars'
// "+" buttons free again once the dialog closes after a run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, loadPage, openLocal, openPage, openRemote, peerMissing, shareEngineBrowserAndSSHD, tempFolder,
  testServerFolder, waitUntil,
} from './harness.mjs';

const rig = shareEngineBrowserAndSSHD('corvidel-page-compare-');

const old = new Date('2024-01-02T03:04:05Z');
const recent = new Date('2024-06-01T12:00:00Z');

function writeFile(folder, name, text, when) {
  const file = path.join(folder, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  fs.utimesSync(file, when, when);
}

// Hands everything below `folder` to the key user, as their own files.
function ownServerTree(folder) {
  const uid = execFileSync('id', ['-u', rig.sshd.keyUser], { encoding: 'utf8' }).trim();
  const gid = execFileSync('id', ['-g', rig.sshd.keyUser], { encoding: 'utf8' }).trim();
  execFileSync('chown', ['-R', `${uid}:${gid}`, folder]);
}

// A page connected to the sshd through the relay, with both folders open.
async function openFolders(t, local, remote) {
  const session = await openPage(rig.browser);
  t.after(() => session.close());
  const { page } = session;
  await loadPage(session, rig.engine);
  await connectTestServer(page, rig.engine, rig.sshd, rig.sshd.relayPort);
  await openLocal(page, local);
  await openRemote(page, remote);
  return session;
}

async function openDialog(page) {
  await page.waitForSelector('#compare-open:not([disabled])');
  await page.click('#compare-open');
  await page.waitForFunction(() => document.querySelector('#compare-dialog').open);
}

async function scan(page, button = '#compare-scan') {
  await page.click(button);
  await page.waitForFunction(() => document.querySelector('#compare-stop').hidden
    && !document.querySelector('#compare-scan').disabled, null, { timeout: 60000 });
  const error = await page.$eval('#compare-error', (box) => (box.hidden ? '' : box.innerText));
  assert.equal(error, '', 'the scan failed');
}

const tableRows = (page) => page.$$eval('#compare-rows tr', (rows) => rows.map((row) =>
  [row.querySelector('th')?.textContent, row.dataset.status]));

const results = (page) => page.$$eval('#plan-results li', (lines) => lines.map((line) => [line.textContent, line.dataset.state]));

test('an upload plan creates what is missing and replaces only the ticked file; closed, the dialog frees the tab buttons', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-compare-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'new.txt', 'a new file\n', recent);
  writeFile(local, 'docs/a.txt', 'inside a new folder\n', recent);
  writeFile(local, 'one.txt', 'the longer local version\n', recent);
  writeFile(local, 'two.txt', 'the longer local version too\n', recent);
  writeFile(local, 'same.txt', 'same\n', old);
  writeFile(remote, 'one.txt', 'server\n', old);
  writeFile(remote, 'two.txt', 'server two\n', old);
  writeFile(remote, 'same.txt', 'same\n', old);
  writeFile(remote, 'only-server.txt', 'keep me\n', old);
  ownServerTree(remote);
  const { page, assertClean } = await openFolders(t, local, remote);

  await openDialog(page);
  assert.match(await page.textContent('#compare-summary'), /^6 entries · 5 reported differences · 0 need review · showing 6 of 6$/);
  assert.ok(await page.isDisabled('#compare-view'), 'no plan before a scan');
  await scan(page);
  assert.deepEqual(await tableRows(page), [
    ['docs', 'local-only'], ['docs/a.txt', 'local-only'], ['new.txt', 'local-only'], ['one.txt', 'size-differs'],
    ['only-server.txt', 'remote-only'], ['same.txt', 'metadata-matches'], ['two.txt', 'size-differs'],
  ]);
  assert.match(await page.textContent('#compare-paths'), /Scan: /);

  await page.selectOption('#compare-view', 'upload');
  assert.equal(await page.textContent('#compare-result-heading'), 'Proposed action');
  assert.deepEqual((await tableRows(page)).map(([, action]) => action),
    ['create-folder', 'create-file', 'create-file', 'replace', 'keep', 'keep', 'replace']);
  assert.match(await page.textContent('#compare-summary'),
    /^2 files to add · 1 folder to create · 2 replacements · 0 need review · 2 kept · \d+ B to transfer · 0 deletions · showing 7 of 7$/);
  assert.equal(await page.textContent('#plan-apply-hint'),
    'Creates missing folders and files. Replacements need a separate confirmation per file. Nothing is deleted.');

  await page.click('#plan-apply');
  assert.equal(await page.textContent('#plan-step-title'), 'Apply update to server?');
  assert.equal(await page.textContent('#plan-step-text'), '1 folder to create · 2 files to create · 2 files to replace. '
    + 'Nothing is deleted. Items marked keep or needs review are not touched. You choose each replacement in the next step.');
  assert.ok(await page.isDisabled('#plan-apply'));
  await page.click('#plan-next');
  assert.equal(await page.textContent('#plan-step-title'), 'Choose files to replace');
  assert.deepEqual(await page.$$eval('#plan-replacements .plan-name', (n) => n.map((x) => x.textContent)), ['one.txt', 'two.txt']);
  await page.check('#plan-replacements label:has(.plan-name:text-is("one.txt")) input');
  await page.click('#plan-next');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done', null, { timeout: 60000 });

  assert.equal(await page.textContent('#plan-step-title'), 'Update applied');
  assert.match(await page.textContent('#plan-step-text'), /^4 done · 0 skipped · 0 failed · 0 uncertain\./);
  assert.deepEqual(await results(page), [
    ['docs · Done', 'done'], ['new.txt · Done', 'done'], ['one.txt · Done', 'done'], ['docs/a.txt · Done', 'done'],
  ]);
  assert.equal(fs.readFileSync(path.join(remote, 'one.txt'), 'utf8'), 'the longer local version\n');
  assert.equal(fs.readFileSync(path.join(remote, 'two.txt'), 'utf8'), 'server two\n', 'not ticked, not replaced');
  assert.equal(fs.readFileSync(path.join(remote, 'docs/a.txt'), 'utf8'), 'inside a new folder\n');
  assert.equal(fs.readFileSync(path.join(remote, 'only-server.txt'), 'utf8'), 'keep me\n');
  assert.deepEqual(fs.readdirSync(remote).filter((name) => name.startsWith('.corvidel-')), [], 'no backup left');

  // A bound scan serves one run: the preview now asks for a new scan.
  await page.click('#plan-back');
  assert.ok(await page.isHidden('#plan-panel'));
  assert.equal(await page.textContent('#plan-apply-hint'), 'Scan including subfolders again before applying an update.');
  assert.ok(await page.isDisabled('#plan-apply'));

  // Closed, the dialog gives the "+" buttons of the tab bars back at once.
  await page.click('#compare-close');
  await waitUntil(async () => assert.deepEqual(await page.$$eval('#connection-tab-new, #local-tab-new, #remote-tab-new',
    (buttons) => buttons.map((button) => [button.id, button.disabled])),
  [['connection-tab-new', false], ['local-tab-new', false], ['remote-tab-new', false]]), 'the "+" buttons free after the dialog closed');
  assertClean();
});

test('plans built from a scan that verified contents apply both ways', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-compare-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'new.txt', 'made on this computer\n', recent);
  writeFile(local, 'docs/inside.txt', 'in a new folder\n', recent);
  writeFile(local, 'page.html', 'edited here\n', recent);
  writeFile(local, 'same.txt', 'same bytes\n', recent);
  writeFile(remote, 'page.html', 'the old one\n', old);
  writeFile(remote, 'same.txt', 'same bytes\n', old);
  writeFile(remote, 'fetched.txt', 'made on the server\n', recent);
  ownServerTree(remote);
  const { page, assertClean } = await openFolders(t, local, remote);
  await openDialog(page);

  await scan(page, '#compare-verify');
  assert.equal(await page.textContent('#compare-hint'), 'SHA-256 verification complete for regular files in this scan. '
    + 'Matches describe the bytes read, not an atomic snapshot: files may change during or after verification. '
    + 'Listed links and special items were not read. No files were changed.');
  assert.deepEqual(await tableRows(page), [
    ['docs', 'local-only'], ['docs/inside.txt', 'local-only'], ['fetched.txt', 'remote-only'], ['new.txt', 'local-only'],
    ['page.html', 'content-differs'], ['same.txt', 'content-matches'],
  ]);
  await page.selectOption('#compare-view', 'upload');
  await page.click('#plan-apply');
  await page.click('#plan-next');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done', null, { timeout: 60000 });
  assert.equal(await page.textContent('#plan-step-title'), 'Update applied');
  assert.deepEqual(await results(page), [
    ['docs · Done', 'done'], ['new.txt · Done', 'done'], ['docs/inside.txt · Done', 'done'],
  ]);
  assert.equal(fs.readFileSync(path.join(remote, 'new.txt'), 'utf8'), 'made on this computer\n');
  assert.equal(fs.readFileSync(path.join(remote, 'docs/inside.txt'), 'utf8'), 'in a new folder\n');
  assert.equal(fs.readFileSync(path.join(remote, 'page.html'), 'utf8'), 'the old one\n', 'differing contents need review');

  await page.click('#plan-back');
  await scan(page, '#compare-verify');
  await page.selectOption('#compare-view', 'download');
  await page.click('#plan-apply');
  await page.click('#plan-next');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done', null, { timeout: 60000 });
  assert.equal(await page.textContent('#plan-step-title'), 'Update applied');
  assert.deepEqual(await results(page), [['fetched.txt · Done', 'done']]);
  assert.equal(fs.readFileSync(path.join(local, 'fetched.txt'), 'utf8'), 'made on the server\n');
  assert.equal(fs.readFileSync(path.join(local, 'page.html'), 'utf8'), 'edited here\n');
  assert.deepEqual(fs.readdirSync(remote).filter((name) => name.startsWith('.corvidel-')), [], 'no temporary file left');
  assertClean();
});

test('Stop ends a held scan and a held run, leaving the replaced file as it was', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-compare-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'big.bin', Buffer.alloc(8 * 1024 * 1024, 7), recent);
  writeFile(remote, 'big.bin', 'original\n', old);
  ownServerTree(remote);
  const { page, assertClean } = await openFolders(t, local, remote);
  await openDialog(page);

  await rig.sshd.relay('pause-after 0');
  await page.click('#compare-scan');
  await page.waitForSelector('#compare-stop:not([hidden]):not([disabled])');
  await page.click('#compare-stop');
  await page.waitForFunction(() => !document.querySelector('#compare-error').hidden);
  await rig.sshd.relay('resume');
  assert.match(await page.textContent('#compare-error'), /^Folder scan stopped/);
  assert.equal(await page.textContent('#compare-summary'), 'Scan incomplete. No comparison results are available.');
  await page.waitForSelector('#compare-scan:not([disabled])');

  await scan(page);
  await page.selectOption('#compare-view', 'upload');
  await page.click('#plan-apply');
  await page.click('#plan-next');
  await page.check('#plan-replacements label:has(.plan-name:text-is("big.bin")) input');
  await rig.sshd.relay('pause-after 1000000');
  await page.click('#plan-next');
  await rig.sshd.relay('wait-paused');
  await page.waitForSelector('#plan-stop:not([hidden]):not([disabled])');
  await page.click('#plan-stop');
  assert.equal(await page.textContent('#plan-stop'), 'Stopping…');
  await rig.sshd.relay('resume');
  await page.waitForFunction(() => document.querySelector('#plan-back').textContent === 'Done', null, { timeout: 60000 });

  assert.equal(await page.textContent('#plan-step-title'), 'Update not completed');
  assert.match(await page.textContent('#plan-error'), /Update stopped/);
  assert.deepEqual((await results(page)).map(([, state]) => state), ['failed']);
  assert.equal(fs.readFileSync(path.join(remote, 'big.bin'), 'utf8'), 'original\n');
  assert.deepEqual(fs.readdirSync(remote), ['big.bin'], 'no temporary file or backup left');
  assertClean();
});

test('the marks show both panels\' differences and Select differences picks only transferable ones', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-compare-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'only-here.txt', 'x', old);
  writeFile(local, 'same.txt', 'same', old);
  writeFile(local, 'sized.txt', 'longer', old);
  writeFile(local, 'rounded.txt', 'r', new Date(old.getTime() + 2000));
  writeFile(local, 'kind', 'a file here', old);
  writeFile(remote, 'same.txt', 'same', old);
  writeFile(remote, 'sized.txt', 'short', old);
  writeFile(remote, 'rounded.txt', 'r', old);
  writeFile(remote, 'newer.txt', 'n', recent);
  fs.mkdirSync(path.join(remote, 'kind'));
  ownServerTree(remote);
  writeFile(local, 'newer.txt', 'n', old);
  const { page, assertClean } = await openFolders(t, local, remote);

  const marks = (side) => page.$$eval(`#${side}-list .file-item`, (items) => items.map((item) =>
    [item.querySelector('.name-text').textContent, item.dataset.compare, item.querySelector('.cmp-mark')?.getAttribute('aria-label')]));
  await page.waitForSelector('#panel-compare:not([disabled])');
  await page.click('#panel-compare');
  assert.equal(await page.getAttribute('#panel-compare', 'aria-pressed'), 'true');
  assert.deepEqual(await marks('local'), [
    ['kind', 'type', 'Different type'], ['newer.txt', 'older', 'Older here'], ['only-here.txt', 'only', 'Only here'],
    ['rounded.txt', 'same', 'Same'], ['same.txt', 'same', 'Same'], ['sized.txt', 'size', 'Different size'],
  ]);
  assert.deepEqual((await marks('remote')).map(([name, kind]) => [name, kind]), [
    ['kind', 'type'], ['newer.txt', 'newer'], ['rounded.txt', 'same'], ['same.txt', 'same'], ['sized.txt', 'size'],
  ]);
  assert.equal(await page.textContent('#panel-compare-summary'),
    '4 differences · 2 same. Only this folder level; contents are not checked.');

  // Two seconds apart counts as the same only while small differences are ignored.
  await page.uncheck('#panel-compare-time');
  assert.equal((await marks('local')).find(([name]) => name === 'rounded.txt')[1], 'newer');
  await page.check('#panel-compare-time');

  await page.check('#panel-compare-differences');
  assert.deepEqual((await marks('local')).map(([name]) => name), ['kind', 'newer.txt', 'only-here.txt', 'sized.txt']);

  await page.focus('#local-filter');
  await page.click('#panel-compare-select');
  const selected = await page.$$eval('#local-list .file-item .file-select', (boxes) => boxes.filter((b) => b.checked)
    .map((b) => b.closest('.file-item').querySelector('.name-text').textContent));
  assert.deepEqual(selected, ['newer.txt', 'only-here.txt', 'sized.txt'], 'a type conflict is never selected');
  assert.equal(await page.textContent('#panel-compare-summary'),
    '3 differences selected in This computer. Press F5 or Transfer to copy them.');

  await page.click('#panel-compare');
  assert.deepEqual((await marks('local')).filter(([, kind]) => kind), [], 'marks off');
  assert.equal((await marks('local')).length, 6, 'same rows shown again');
  assertClean();
});

test('450 rows are drawn 200 at a time', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const local = tempFolder('corvidel-page-compare-local-');
  for (let i = 0; i < 450; i++) fs.writeFileSync(path.join(local, `f${String(i).padStart(3, '0')}`), '');
  const remote = testServerFolder(rig.sshd, true);
  const { page, assertClean } = await openFolders(t, local, remote);
  await openDialog(page);
  const drawn = () => page.$$eval('#compare-rows tr', (rows) => rows.length);
  assert.equal(await drawn(), 200);
  assert.equal(await page.textContent('#compare-more'), 'Show 200 more');
  await page.click('#compare-more');
  assert.equal(await drawn(), 400);
  assert.equal(await page.textContent('#compare-more'), 'Show 50 more');
  await page.click('#compare-more');
  assert.equal(await drawn(), 450);
  assert.ok(await page.isHidden('#compare-more'));
  await page.selectOption('#compare-filter', 'remote-only');
  assert.equal(await page.textContent('#compare-rows'), 'No entries match this view.');
  await page.click('#compare-close');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'compare-open');
  assertClean();
});

test('a plan too large for one request is refused before it is sent', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  // 7,500 files whose relative names are about 500 bytes: within the item
  // limit, beyond the request's 4 MiB.
  const local = tempFolder('corvidel-page-compare-local-');
  const deep = path.join(local, 'd'.repeat(250));
  fs.mkdirSync(deep);
  for (let i = 0; i < 7500; i++) fs.writeFileSync(path.join(deep, `${String(i).padStart(5, '0')}${'n'.repeat(240)}`), '');
  const remote = testServerFolder(rig.sshd, true);
  const { page, assertClean } = await openFolders(t, local, remote);
  const sent = [];
  page.on('request', (request) => {
    if ((request.postData() || '').includes('"execute-plan"')) sent.push(request.url());
  });
  await openDialog(page);
  await scan(page);
  await page.selectOption('#compare-view', 'upload');
  await page.click('#plan-apply');
  assert.equal(await page.textContent('#plan-next'), 'Apply update');
  await page.click('#plan-next');
  await page.waitForFunction(() => !document.querySelector('#plan-error').hidden);
  assert.match(await page.textContent('#plan-error'), /^This update is too large to apply at once/);
  assert.deepEqual(sent, []);
  assert.deepEqual(fs.readdirSync(remote), [], 'nothing changed');
  assert.ok(await page.isVisible('#plan-next'), 'the steps stay open');
  assertClean();
});
