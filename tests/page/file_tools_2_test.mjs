// Permissions, subfolder search, folder sizes, the built-in editor and the
// Editing panel in the page against the real engine and the tests' private
// sshd: the octal field and the boxes in step, special bits confirmed, a
// folder previewed before Apply; a search stopped; a folder size in its row;
// find, replace and indenting in the editor, its saves, conflicts and close
// question, each match scrolled into view while typing in the find box; a
// server file edited in another application, uploaded after a conflict
// answer and automatically.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey, startEngine,
  startSSHD, tempFolder,
} from './harness.mjs';

let engine;
let browser;
let sshd;
let bin;

before(async () => {
  // An xdg-open that does nothing: the test plays the other application.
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

// A folder of files (null: a folder), owned through and through by the
// server's key user when `sshd` is given, so it may change them.
function folderOf(files, owner = null) {
  const folder = tempFolder('corvidel-page-tools2-');
  fs.chmodSync(folder, 0o755);
  for (const [name, body] of Object.entries(files)) {
    if (body === null) fs.mkdirSync(path.join(folder, name));
    else fs.writeFileSync(path.join(folder, name), body);
  }
  if (owner) execFileSync('chown', ['-R', `${owner.keyUser}:`, folder]);
  return folder;
}

const row = (page, side, name) => page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: new RegExp(`^${name.replace('.', '\\.')}$`) }) });

async function openActions(page, side, name) {
  await row(page, side, name).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

const dialogOpen = (page, id, open = true) => page.waitForFunction(([which, wanted]) => document.getElementById(which).open === wanted, [id, open]);

// The editor is done saving (and uploading): no state text, nothing unsaved.
const editorSaved = (page) => page.waitForFunction(() => document.querySelector('#text-state').textContent === ''
  && document.querySelector('#text-unsaved').hidden && !document.querySelector('#text-editor-save').disabled);

async function openEditor(page, side, name) {
  await openActions(page, side, name);
  await page.click('#item-text-edit');
  await dialogOpen(page, 'text-editor-dialog');
}

const editorText = (page) => page.inputValue('#text-area');

// Keep editing in one of the editor's questions. The editor takes the
// answer from the dialog's close event, which comes after the dialog has
// closed and given the focus back; a key pressed in between would still
// meet the question. So this waits until the close event has been handled.
async function keepEditing(page, dialog) {
  await page.evaluate((id) => {
    window.corvidelTestAnswered = new Promise((resolve) => {
      document.getElementById(id).addEventListener('close', () => setTimeout(resolve, 0), { once: true });
    });
  }, dialog);
  await page.click(`#${dialog} button[value="keep"]`);
  await page.evaluate(() => window.corvidelTestAnswered);
  await page.waitForFunction(() => document.activeElement === document.querySelector('#text-area'));
}

async function selectText(page, start, end) {
  await page.$eval('#text-area', (area, [from, to]) => {
    area.focus();
    area.setSelectionRange(from, to);
  }, [start, end]);
}

test('permissions: octal and boxes in step, 4755 confirmed, a folder previewed before Apply', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const there = folderOf({ 'run.sh': 'x', site: null, 'site/a.txt': 'a' }, sshd);
  fs.chmodSync(path.join(there, 'run.sh'), 0o644);
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);

  await openActions(page, 'remote', 'run.sh');
  await page.click('#item-permissions');
  await dialogOpen(page, 'perm-dialog');
  await page.check('#perm-u-x');
  assert.equal(await page.inputValue('#perm-octal'), '744');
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
  await dialogOpen(page, 'perm-dialog', false);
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
  await dialogOpen(page, 'perm-dialog', false);
  assert.equal(fs.statSync(path.join(there, 'site/a.txt')).mode & 0o777, 0o750);
  assert.equal(fs.statSync(path.join(there, 'site')).mode & 0o777, 0o750);
  session.assertClean();
  await session.close();
});

test('a folder size shows in its row and Stop ends a search with what it found', async () => {
  const here = folderOf({ d1: null, 'd1/match.php': '12345', d2: null });
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);

  await openActions(page, 'local', 'd1');
  await page.click('#item-size');
  await page.waitForFunction(() => [...document.querySelectorAll('#local-list .file-item .cell-size')]
    .some((cell) => cell.textContent.includes('1 file')));

  await page.fill('#local-search', '*.PHP');
  await page.selectOption('#local-search-mode', 'glob');
  await page.click('#local-search-go');
  await page.waitForFunction(() => document.querySelector('#search-stop').hidden && document.querySelector('#search-results').children.length > 0);
  assert.equal(await page.textContent('#search-results .search-name'), 'match.php');
  await page.click('#search-close');

  // The search is held back until the engine has answered its Stop, so the
  // engine starts it already cancelled, whatever the machine's speed.
  let stopped;
  const stopSeen = new Promise((resolve) => { stopped = resolve; });
  await page.route('**/api', async (route) => {
    const body = route.request().postDataJSON();
    if (body.action === 'search') await stopSeen;
    if (body.action !== 'cancel-search') return route.continue();
    const answer = await route.fetch();
    await route.fulfill({ response: answer });
    stopped();
  });
  await page.click('#local-search-go');
  await dialogOpen(page, 'search-dialog');
  await page.click('#search-stop');
  assert.equal(await page.textContent('#search-stop'), 'Stopping…');
  await page.waitForFunction(() => document.querySelector('#search-stop').hidden);
  assert.match(await page.textContent('#search-summary'), /Search stopped\. These are the matches found so far\.$/);
  await page.unroute('**/api');
  session.assertClean();
  await session.close();
});

test('the editor finds, replaces, indents, saves, asks on a change on disk and before discarding', async () => {
  const here = folderOf({ 'notes.txt': 'alpha one\r\nAlpha two\r\n      six\r\nend alpha\r\n' });
  const file = path.join(here, 'notes.txt');
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);
  await openEditor(page, 'local', 'notes.txt');
  assert.equal(await page.textContent('#text-editor-title'), 'notes.txt');
  assert.equal(await page.textContent('#text-editor-location'), `This computer · ${here}`);
  assert.equal(await page.textContent('#text-eol'), 'CRLF');
  assert.equal(await page.textContent('#text-editor-save'), 'Save');
  assert.equal(await editorText(page), 'alpha one\nAlpha two\n      six\nend alpha\n');

  // Find: literal, ignoring case, wrapping around.
  await page.keyboard.press('Control+f');
  assert.equal(await page.isVisible('#text-find-query'), true);
  assert.equal(await page.isHidden('#text-replace-row'), true);
  await page.fill('#text-find-query', 'ALPHA');
  assert.equal(await page.textContent('#text-find-status'), '1 of 3');
  await page.press('#text-find-query', 'Enter');
  assert.equal(await page.textContent('#text-find-status'), '2 of 3');
  await page.press('#text-find-query', 'Shift+Enter');
  await page.press('#text-find-query', 'Shift+Enter');
  assert.equal(await page.textContent('#text-find-status'), '3 of 3');
  await page.fill('#text-find-query', 'zeta');
  assert.equal(await page.textContent('#text-find-status'), 'No results');

  // Replace the selected match, then all the others in one undo step.
  await page.press('#text-find-query', 'Escape');
  assert.equal(await page.isHidden('#text-find'), true);
  assert.equal(await page.evaluate(() => document.querySelector('#text-editor-dialog').open), true);
  await selectText(page, 0, 0);
  await page.keyboard.press('Control+Alt+f');
  assert.equal(await page.isVisible('#text-replace-row'), true);
  await page.fill('#text-find-query', 'alpha');
  await page.fill('#text-replace-query', 'omega');
  await page.click('#text-replace');
  assert.equal(await editorText(page), 'omega one\nAlpha two\n      six\nend alpha\n');
  await page.click('#text-replace-all');
  assert.equal(await page.textContent('#text-find-status'), 'Replaced 2');
  assert.equal(await editorText(page), 'omega one\nomega two\n      six\nend omega\n');
  await page.focus('#text-area');
  await page.keyboard.press('Control+z');
  assert.equal(await editorText(page), 'omega one\nAlpha two\n      six\nend alpha\n');
  await page.click('#text-find-done');

  // Tab indents every line a selection spans (not the line it ends at the
  // start of); Shift+Tab takes a tab, else four spaces, off them.
  await selectText(page, 0, 20);
  await page.keyboard.press('Tab');
  assert.equal(await editorText(page), '\tomega one\n\tAlpha two\n      six\nend alpha\n');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await editorText(page), 'omega one\nAlpha two\n      six\nend alpha\n');
  await selectText(page, 22, 22);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await editorText(page), 'omega one\nAlpha two\n  six\nend alpha\n');
  await selectText(page, 3, 6);
  await page.keyboard.press('Tab');
  assert.equal(await editorText(page), 'ome\tone\nAlpha two\n  six\nend alpha\n');
  assert.equal(await page.textContent('#text-position'), 'Ln 1, Col 5');
  assert.equal(await page.isVisible('#text-unsaved'), true);

  // Saved with the file's own breaks.
  await page.keyboard.press('Control+s');
  await editorSaved(page);
  assert.equal(fs.readFileSync(file, 'utf8'), 'ome\tone\r\nAlpha two\r\n  six\r\nend alpha\r\n');

  // Changed on disk meanwhile: nothing is replaced without the answer.
  fs.writeFileSync(file, 'theirs\n');
  fs.utimesSync(file, 1700000000, 1700000000);
  await page.keyboard.type('!');
  await page.keyboard.press('Control+s');
  await dialogOpen(page, 'text-conflict-dialog');
  assert.equal(await page.textContent('#text-conflict-title'), 'Changed on disk since you opened it');
  assert.equal(await page.textContent('#text-conflict-text'),
    'Overwrite replaces that version with yours. Reload discards your changes and opens the current version.');
  assert.match(await page.textContent('#text-conflict-detail'), /^Opened .+ \(.+\) · now .+ \(7 B\)$/);
  await keepEditing(page, 'text-conflict-dialog');
  assert.equal(fs.readFileSync(file, 'utf8'), 'theirs\n');
  await page.keyboard.press('Control+s');
  await dialogOpen(page, 'text-conflict-dialog');
  await page.click('#text-conflict-dialog button[value="overwrite"]');
  await editorSaved(page);
  assert.equal(fs.readFileSync(file, 'utf8'), 'ome\t!one\r\nAlpha two\r\n  six\r\nend alpha\r\n');

  // Reload after a change on disk shows the file's version.
  fs.writeFileSync(file, 'fresh\n');
  fs.utimesSync(file, 1700000100, 1700000100);
  await page.focus('#text-area');
  await page.keyboard.type('x');
  await page.keyboard.press('Control+s');
  await dialogOpen(page, 'text-conflict-dialog');
  await page.click('#text-conflict-dialog button[value="reload"]');
  await page.waitForFunction(() => document.querySelector('#text-area').value === 'fresh\n');
  assert.equal(await page.textContent('#text-eol'), 'LF');

  // Closing with unsaved changes asks; Escape asks as Close does.
  await page.focus('#text-area');
  await page.keyboard.type('y');
  await page.click('#text-editor-close');
  await dialogOpen(page, 'text-close-dialog');
  assert.equal(await page.textContent('#text-close-text'), 'notes.txt has unsaved changes. Closing discards them.');
  await keepEditing(page, 'text-close-dialog');
  await page.keyboard.press('Escape');
  await dialogOpen(page, 'text-close-dialog');
  await page.click('#text-close-dialog button[value="discard"]');
  await dialogOpen(page, 'text-editor-dialog', false);
  assert.equal(fs.readFileSync(file, 'utf8'), 'fresh\n');
  session.assertClean();
  await session.close();
});

// Where the selected match lies inside the editor's text area, in pixels
// of its scrolled view, from the area's own font and line height.
const matchInView = (page) => page.$eval('#text-area', (area) => {
  const style = getComputedStyle(area);
  const before = area.value.slice(0, area.selectionStart).split('\n');
  const line = before.length - 1;
  const context = document.createElement('canvas').getContext('2d');
  context.font = style.font;
  const lineHeight = parseFloat(style.lineHeight);
  const left = parseFloat(style.paddingLeft) + context.measureText(before[line].replaceAll('\t', ' '.repeat(Number(style.tabSize) || 8))).width;
  const width = context.measureText(area.value.slice(area.selectionStart, area.selectionEnd)).width;
  const top = parseFloat(style.paddingTop) + line * lineHeight;
  const seen = { top: area.scrollTop, left: area.scrollLeft, bottom: area.scrollTop + area.clientHeight, right: area.scrollLeft + area.clientWidth };
  const inside = top >= seen.top && top + lineHeight <= seen.bottom && left >= seen.left && left + width <= seen.right;
  // The mark the user sees over the match, in the window.
  const mark = document.querySelector('#text-find-mark');
  const box = mark && mark.checkVisibility() ? mark.getBoundingClientRect() : null;
  const view = area.getBoundingClientRect();
  const expected = { x: view.x + area.clientLeft + left - area.scrollLeft, y: view.y + area.clientTop + top - area.scrollTop };
  const marked = !!box && Math.abs(box.x - expected.x) <= 2 && Math.abs(box.y - expected.y) <= 2 && Math.abs(box.width - width) <= 2;
  return { inside, marked, match: { top, left, width }, seen, focus: document.activeElement.id };
});

test('each find match is scrolled into the editor\'s view and marked while the focus stays in the find box', async () => {
  const lines = Array.from({ length: 300 }, (_, i) => `line ${i}`);
  lines[150] = `${'x'.repeat(400)} needle far right`;
  lines[280] = 'needle far down';
  lines[5] = 'needle near the top';
  const here = folderOf({ 'long.txt': `${lines.join('\n')}\n` });
  const session = await openPage(browser, { width: 1024, height: 700 });
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);
  await openEditor(page, 'local', 'long.txt');
  await page.keyboard.press('Control+f');
  await page.fill('#text-find-query', 'needle');
  for (const [step, line] of [['typed', 5], ['Enter', 150], ['Enter', 280], ['Enter', 5], ['Shift+Enter', 280], ['Shift+Enter', 150]]) {
    if (step !== 'typed') await page.press('#text-find-query', step);
    const shown = await matchInView(page);
    const where = JSON.stringify(shown);
    assert.equal(await page.$eval('#text-area', (area) => area.value.slice(0, area.selectionStart).split('\n').length - 1), line, where);
    assert.equal(shown.focus, 'text-find-query', where);
    assert.ok(shown.inside, `the match of line ${line} after ${step} is out of view: ${where}`);
    assert.ok(shown.marked, `the match of line ${line} after ${step} is not marked: ${where}`);
  }
  session.assertClean();
  await session.close();
});

test('a server file in the editor is saved and uploaded, and a change on the server is only replaced on Overwrite', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const there = folderOf({ 'site.css': 'a {}\n' }, sshd);
  const file = path.join(there, 'site.css');
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);
  await openEditor(page, 'remote', 'site.css');
  assert.equal(await page.textContent('#text-editor-location'), `Server · 127.0.0.1 · ${file}`);
  assert.equal(await page.textContent('#text-editor-save'), 'Save and upload');
  assert.equal(await page.isHidden('#editing'), false);

  await page.focus('#text-area');
  await page.keyboard.type('b {}\n');
  await page.keyboard.press('Control+s');
  await editorSaved(page);
  assert.equal(fs.readFileSync(file, 'utf8'), 'b {}\na {}\n');

  fs.writeFileSync(file, 'theirs {}\n');
  fs.utimesSync(file, 1700000000, 1700000000);
  await page.keyboard.type('c {}\n');
  await page.keyboard.press('Control+s');
  await dialogOpen(page, 'text-conflict-dialog');
  assert.equal(await page.textContent('#text-conflict-title'), 'Changed on the server since you opened it');
  assert.match(await page.textContent('#text-conflict-detail'), /^Opened .+ · now .+ \(10 B\)$/);
  assert.equal(fs.readFileSync(file, 'utf8'), 'theirs {}\n');
  await page.click('#text-conflict-dialog button[value="overwrite"]');
  await editorSaved(page);
  assert.equal(fs.readFileSync(file, 'utf8'), 'b {}\nc {}\na {}\n');

  // The session the editor started ends with it.
  await page.click('#text-editor-close');
  await dialogOpen(page, 'text-editor-dialog', false);
  await page.waitForFunction(() => document.querySelector('#editing').hidden);
  session.assertClean();
  await session.close();
});

test('the Editing panel uploads a copy after a conflict answer and automatically on save', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const there = folderOf({ 'page.html': 'one\n' }, sshd);
  const file = path.join(there, 'page.html');
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);
  await openActions(page, 'remote', 'page.html');
  await page.click('#item-edit');
  await page.waitForFunction(() => document.querySelector('#edit-list .edit-row'));
  const id = await page.getAttribute('#edit-list .edit-row', 'data-id');
  const copy = path.join(engine.data, 'edit', id, 'page.html');
  fs.writeFileSync(copy, 'mine\n');
  await page.waitForFunction(() => document.querySelector('#edit-list .edit-status')?.textContent === 'Changed – Upload');
  fs.writeFileSync(file, 'theirs, longer\n');
  fs.utimesSync(file, 1700000000, 1700000000);
  await page.click('#edit-list .edit-status');
  await dialogOpen(page, 'edit-conflict-dialog');
  assert.match(await page.textContent('#edit-conflict-detail'), /opened .* now /);
  await page.click('#edit-conflict-dialog button[value="replace"]');
  await page.waitForFunction(() => document.querySelector('#edit-list .edit-status')?.textContent.startsWith('Uploaded'));
  assert.equal(fs.readFileSync(file, 'utf8'), 'mine\n');

  // With automatic upload, the next save of the copy goes up on its own.
  await page.check('#edit-auto');
  const uploaded = page.waitForResponse((reply) => reply.request().postDataJSON()?.action === 'edit-upload');
  fs.writeFileSync(copy, 'auto\n');
  assert.equal((await (await uploaded).json()).error, undefined);
  assert.equal(fs.readFileSync(file, 'utf8'), 'auto\n');
  await page.click('#edit-list .edit-close');
  await page.waitForFunction(() => document.querySelector('#editing').hidden);
  session.assertClean();
  await session.close();
});
