// Zip archives in the page against the real engine: a .zip opened as a
// read-only folder with its bar, the item dialog inside it, a preview,
// Extract to… asking before it replaces, Compress to .zip and Extract here,
// and an upload from an archive through the queue to the tests' sshd.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveFolderToKeyUser, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  rowNames, startEngine, startSSHD, tempFolder, waitFolder, waitUntil,
} from './harness.mjs';

let engine;
let browser;
let sshd;

before(async () => {
  sshd = await startSSHD();
  engine = await startEngine();
  browser = await launchBrowser();
  if (sshd) pinHostKey(engine, sshd, sshd.port);
});

after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
});

const marker = ' \u203a';

// A folder holding docs.zip (notes.txt, docs/readme.txt) made by Info-ZIP.
function archiveFolder() {
  const folder = tempFolder('corvidel-page-archive-');
  const source = path.join(folder, 'src');
  fs.mkdirSync(path.join(source, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(source, 'notes.txt'), 'notes from the archive\n');
  fs.writeFileSync(path.join(source, 'docs', 'readme.txt'), 'readme\n');
  execFileSync('zip', ['-qr', path.join(folder, 'docs.zip'), 'notes.txt', 'docs'], { cwd: source });
  fs.rmSync(source, { recursive: true });
  return folder;
}

const row = (page, name) => page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });
const folderStatus = async (page) => {
  await page.waitForFunction(() => document.querySelector('#folder-status').textContent !== '');
  return page.textContent('#folder-status');
};
// The folder's status once it says what the last action did: the line of an
// earlier action stays until the listing after this one has arrived.
const statusBecomes = (page, text) => page.waitForFunction(
  (want) => document.querySelector('#folder-status').textContent === want, text);
const shownButtons = (page) => page.$$eval('#item-actions button', (buttons) => buttons.filter((b) => !b.hidden).map((b) => b.id));

async function openActions(page, name) {
  await row(page, name).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

async function openArchive(page, folder) {
  await row(page, 'docs.zip').locator('.file-row').dblclick();
  await waitFolder(page, path.join(folder, 'docs.zip') + marker);
}

test('an archive opens read-only, previews, and extracts asking before it replaces', async () => {
  const folder = archiveFolder();
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, folder);
  await openArchive(page, folder);
  assert.deepEqual(await rowNames(page), ['docs', 'notes.txt']);
  assert.ok(await page.isVisible('#local-archive'));
  assert.match(await page.textContent('#local-archive-text'), /^Inside docs\.zip, read-only\./);
  assert.ok(await page.isDisabled('#local-new-folder'));
  assert.ok(await page.isDisabled('#local-archive-extract'), 'nothing selected yet');

  await openActions(page, 'notes.txt');
  assert.deepEqual(await shownButtons(page), ['item-cancel', 'item-preview', 'item-archive-extract']);
  assert.equal(await page.textContent('#item-hint'),
    'This item is inside a .zip archive: preview it or extract it. Changes are off inside an archive.');
  await page.click('#item-preview');
  await page.waitForFunction(() => document.querySelector('#preview-dialog').open
    && document.querySelector('#preview-dialog').innerText.includes('notes from the archive'));
  await page.click('#preview-close');
  if (await page.evaluate(() => document.querySelector('#item-dialog').open)) await page.keyboard.press('Escape');
  await page.waitForFunction(() => ![...document.querySelectorAll('dialog')].some((d) => d.open));
  await row(page, 'notes.txt').locator('.file-row').focus();
  await page.evaluate(() => window.corvidelCommand('rename'));
  await page.waitForFunction(() => !document.querySelector('#notice').hidden);
  assert.match(await page.textContent('#notice'), /Rename is unavailable right now/);

  // Extract to… the folder that holds the archive.
  await row(page, 'notes.txt').locator('.file-select').check();
  await page.click('#local-archive-extract');
  await page.waitForFunction(() => document.querySelector('#archive-extract-dialog').open);
  assert.equal(await page.textContent('#archive-extract-title'), 'Extract notes.txt');
  assert.equal(await page.inputValue('#archive-extract-destination'), folder);
  await page.click('#archive-extract-submit');
  await page.waitForFunction(() => !document.querySelector('#archive-extract-dialog').open);
  assert.equal(fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8'), 'notes from the archive\n');
  assert.equal(await page.textContent('#folder-status'), `Extracted 1 item to ${folder}`);

  // Again: the name exists, so the dialog asks; Replace writes it.
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'mine');
  await row(page, 'notes.txt').locator('.file-select').check();
  await page.click('#local-archive-extract');
  await page.click('#archive-extract-submit');
  await page.waitForSelector('#archive-extract-replace:not([hidden])');
  assert.equal(await page.textContent('#archive-extract-replace-title'), 'Replace existing items?');
  assert.equal(await page.textContent('#archive-extract-replace-path'), `An item named notes.txt already exists · ${folder}`);
  assert.equal(fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8'), 'mine', 'nothing replaced before the answer');
  await page.click('#archive-extract-replace-confirm');
  await page.waitForFunction(() => !document.querySelector('#archive-extract-dialog').open);
  assert.equal(fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8'), 'notes from the archive\n');

  await page.click('#local-archive-close');
  await waitFolder(page, folder);
  assert.ok(await page.isHidden('#local-archive'));
  session.assertClean();
  await session.close();
});

test('Compress to .zip and Extract here', async () => {
  const folder = tempFolder('corvidel-page-zip-');
  fs.mkdirSync(path.join(folder, 'project'));
  fs.writeFileSync(path.join(folder, 'project', 'main.c'), 'int main(void) { return 0; }\n');
  fs.symlinkSync('main.c', path.join(folder, 'project', 'link.c'));
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, folder);

  await openActions(page, 'project');
  assert.ok((await shownButtons(page)).includes('item-zip'));
  await page.click('#item-zip');
  await page.waitForFunction(() => document.querySelector('#zip-dialog').open);
  assert.equal(await page.inputValue('#zip-name'), 'project.zip');
  assert.equal(await page.textContent('#zip-title'), 'Compress project');
  await page.fill('#zip-name', 'bad/name');
  await page.click('#zip-submit');
  assert.match(await page.textContent('#zip-error'), /Choose a valid archive name/);
  await page.fill('#zip-name', 'bundle');
  await page.click('#zip-submit');
  await page.waitForFunction(() => !document.querySelector('#zip-dialog').open);
  assert.ok(fs.existsSync(path.join(folder, 'bundle.zip')));
  assert.equal(await folderStatus(page), 'Created bundle.zip with 1 file · 1 item skipped (links or special files)');
  assert.equal(await page.textContent('#selection'), 'bundle.zip');
  execFileSync('unzip', ['-tq', path.join(folder, 'bundle.zip')]);

  fs.rmSync(path.join(folder, 'project'), { recursive: true });
  await openActions(page, 'bundle.zip');
  assert.ok((await shownButtons(page)).includes('item-unzip'));
  await page.click('#item-unzip');
  await page.waitForFunction(() => !document.querySelector('#item-dialog').open);
  assert.equal(fs.readFileSync(path.join(folder, 'bundle', 'project', 'main.c'), 'utf8'), 'int main(void) { return 0; }\n');
  await statusBecomes(page, 'Extracted bundle.zip to bundle (1 file)');
  session.assertClean();
  await session.close();
});

test('an upload from an archive goes through a staging folder that is released afterwards', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const folder = archiveFolder();
  const there = tempFolder('corvidel-page-archive-server-');
  fs.chmodSync(there, 0o755);
  giveFolderToKeyUser(sshd, there);
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);
  await openLocal(page, folder);
  await openArchive(page, folder);
  await row(page, 'notes.txt').locator('.file-select').check();
  await page.click('#transfer');
  await page.waitForFunction(() => {
    const status = document.querySelector('#history .job .job-status');
    return status && status.textContent === 'Complete';
  }, null, { timeout: 60000 });
  assert.equal(fs.readFileSync(path.join(there, 'notes.txt'), 'utf8'), 'notes from the archive\n');
  const staging = path.join(engine.data, 'archive-staging');
  // The release is sent without waiting for its answer: look until it is done.
  await waitUntil(() => assert.deepEqual(fs.readdirSync(staging), []), 'the staging folder to be emptied');
  assert.equal(fs.statSync(staging).mode & 0o777, 0o700);
  session.assertClean();
  await session.close();
});
