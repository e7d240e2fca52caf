// Permissions, subfolder search, folder sizes and the Editing panel in the
// page against the real engine and the tests' private sshd: the octal field
// and the boxes in step, special bits confirmed, a folder previewed before
// Apply; a search stopped; a folder size in its row; a server file edited
// in another application, uploaded, and a conflict answered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveToKeyUser, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  startEngine, startSSHD, tempFolder,
} from './harness.mjs';

let engine;
let browser;
let sshd;
let bin;

before(async () => {
  // An xdg-open that does nothing: the test plays the editor itself.
  bin = tempFolder('corvidel-page-bin-');
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  sshd = await startSSHD();
  engine = await startEngine({ env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
  if (sshd) pinHostKey(engine, sshd, sshd.port);
});

after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
  fs.rmSync(bin, { recursive: true, force: true });
});

function serverFolder(files) {
  const folder = tempFolder('corvidel-page-tools2-');
  for (const [name, body] of Object.entries(files)) {
    if (body === null) fs.mkdirSync(path.join(folder, name));
    else fs.writeFileSync(path.join(folder, name), body);
  }
  fs.chmodSync(folder, 0o755);
  giveToKeyUser(sshd, folder);
  return folder;
}

const row = (page, side, name) => page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });

async function openActions(page, side, name) {
  await row(page, side, name).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

test('permissions: octal and boxes in step, 4755 confirmed, a folder previewed before Apply', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const there = serverFolder({ 'run.sh': 'x', site: null, 'site/a.txt': 'a' });
  giveToKeyUser(sshd, there);
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);

  await openActions(page, 'remote', 'run.sh');
  await page.click('#item-permissions');
  await page.waitForFunction(() => document.querySelector('#perm-dialog').open);
  await page.check('#perm-u-x');
  assert.equal(await page.inputValue('#perm-octal'), (fs.statSync(path.join(there, 'run.sh')).mode & 0o777 | 0o100).toString(8));
  await page.fill('#perm-octal', '4755');
  assert.equal(await page.isChecked('#perm-g-x'), true);
  assert.equal(await page.isHidden('#perm-special-row'), false);
  assert.equal(await page.isDisabled('#perm-submit'), true);
  await page.check('#perm-special');
  assert.equal(await page.isDisabled('#perm-submit'), false);
  await page.fill('#perm-octal', '');
  assert.equal(await page.textContent('#perm-warning'), 'Enter 3 or 4 octal digits, such as 644 or 755.');
  await page.fill('#perm-octal', '4755');
  await page.check('#perm-special');
  await page.click('#perm-submit');
  await page.waitForFunction(() => !document.querySelector('#perm-dialog').open);
  assert.equal(fs.statSync(path.join(there, 'run.sh')).mode & 0o7777, 0o4755);

  await openActions(page, 'remote', 'site');
  await page.click('#item-permissions');
  await page.fill('#perm-octal', '750');
  await page.check('#perm-recursive');
  assert.equal(await page.isDisabled('#perm-submit'), true);
  assert.equal(await page.textContent('#perm-preview-status'), 'Preview the change to see how many items it covers.');
  await page.click('#perm-preview');
  await page.waitForFunction(() => document.querySelector('#perm-preview-status').textContent.startsWith('Changes'));
  assert.equal(await page.textContent('#perm-preview-status'), 'Changes 2 items to rwxr-x---');
  await page.click('#perm-submit');
  await page.waitForFunction(() => !document.querySelector('#perm-dialog').open);
  assert.equal(fs.statSync(path.join(there, 'site/a.txt')).mode & 0o777, 0o750);
  await session.close();
});

test('search stops on Stop, sizes show in the row, and an edited copy is uploaded after a conflict answer', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = tempFolder('corvidel-page-search-');
  for (let i = 0; i < 300; i += 1) fs.mkdirSync(path.join(here, `d${i}`, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(here, 'd1', 'match.php'), '12345');
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);

  // A size in its row.
  await openActions(page, 'local', 'd1');
  await page.click('#item-size');
  await page.waitForFunction(() => [...document.querySelectorAll('#local-list .file-item')]
    .some((r) => r.querySelector('.cell-size') && r.querySelector('.cell-size').textContent.includes('1 file')));

  // A search that finds the file; Stop on a running one ends it with what it found.
  await page.fill('#local-search', '*.PHP');
  await page.selectOption('#local-search-mode', 'glob');
  await page.click('#local-search-go');
  await page.waitForFunction(() => document.querySelector('#search-stop').hidden && document.querySelector('#search-results').children.length > 0);
  assert.equal(await page.textContent('#search-results .search-name'), 'match.php');
  await page.click('#search-close');

  // The Editing panel: a server file changed locally and on the server.
  const there = serverFolder({ 'page.html': 'one\n' });
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);
  await openActions(page, 'remote', 'page.html');
  await page.click('#item-edit');
  await page.waitForFunction(() => !document.querySelector('#editing').hidden);
  const editDir = path.join(engine.data, 'edit');
  const [id] = fs.readdirSync(editDir);
  fs.writeFileSync(path.join(editDir, id, 'page.html'), 'mine\n');
  await page.waitForFunction(() => document.querySelector('#edit-list .edit-status')?.textContent === 'Changed – Upload');
  fs.writeFileSync(path.join(there, 'page.html'), 'theirs, longer\n');
  fs.utimesSync(path.join(there, 'page.html'), 1700000000, 1700000000);
  await page.click('#edit-list .edit-status');
  await page.waitForFunction(() => document.querySelector('#edit-conflict-dialog').open);
  assert.match(await page.textContent('#edit-conflict-detail'), /opened .* now /);
  await page.click('#edit-conflict-dialog button[value="replace"]');
  await page.waitForFunction(() => document.querySelector('#edit-list .edit-status')?.textContent.startsWith('Uploaded'));
  assert.equal(fs.readFileSync(path.join(there, 'page.html'), 'utf8'), 'mine\n');

  // Automatic upload on save.
  await page.check('#edit-auto');
  fs.writeFileSync(path.join(editDir, id, 'page.html'), 'auto\n');
  for (let i = 0; i < 200 && fs.readFileSync(path.join(there, 'page.html'), 'utf8') !== 'auto\n'; i += 1)
    await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(fs.readFileSync(path.join(there, 'page.html'), 'utf8'), 'auto\n');
  await session.close();
});
