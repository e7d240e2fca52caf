// The file tools in the page against the real engine (with a Trash of its
// own) and the tests' private sshd: the item dialog's buttons by side, kind
// and link; rename with the stem selected, and delete to the Trash; the
// preview stepping past a failed image and showing SVG only as an image;
// the text comparison in both views, its change stepping, and a 50,000-line
// comparison that draws only the rows on screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, giveFolderToKeyUser, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  startEngine, startSSHD, tempFolder, waitConnected,
} from './harness.mjs';

const png1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const gif1x1 = 'R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';

let engine;
let browser;
let sshd;
let trashHome;

before(async () => {
  trashHome = tempFolder('corvidel-page-trash-');
  sshd = await startSSHD();
  engine = await startEngine({ env: { XDG_DATA_HOME: trashHome } });
  browser = await launchBrowser();
  if (sshd) pinHostKey(engine, sshd, sshd.port);
});

after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
  fs.rmSync(trashHome, { recursive: true, force: true });
});

function localFolder(files) {
  const folder = tempFolder('corvidel-page-tools-');
  for (const [name, body] of Object.entries(files)) {
    if (body === null) fs.mkdirSync(path.join(folder, name));
    else if (typeof body === 'object' && body.link) fs.symlinkSync(body.link, path.join(folder, name));
    else fs.writeFileSync(path.join(folder, name), body);
  }
  return folder;
}

function serverFolder(files) {
  const folder = localFolder(files);
  fs.chmodSync(folder, 0o755);
  giveFolderToKeyUser(sshd, folder);
  return folder;
}

const row = (page, side, name) => page.locator(`#${side}-list .file-item`, { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });

async function openActions(page, side, name) {
  await row(page, side, name).locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
}

// The item dialog's shown buttons, in their row's order.
const shownButtons = (page) => page.$$eval('#item-actions button', (buttons) => buttons.filter((b) => !b.hidden).map((b) => b.id));

async function closeDialog(page, id) {
  await page.keyboard.press('Escape');
  await page.waitForFunction((dialog) => !document.querySelector(`#${dialog}`).open, id);
}

test('the item dialog offers the buttons the side, kind and link allow', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = localFolder({ 'notes.txt': 'here', 'only-here.txt': 'x', folder: null, 'link.txt': { link: 'notes.txt' } });
  const there = serverFolder({ 'notes.txt': 'there', 'dir': null });
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);

  const cases = [
    ['local', 'notes.txt', ['item-cancel', 'item-preview', 'item-text-edit', 'item-zivi', 'item-move', 'item-rename', 'item-delete', 'item-zip',
      'item-duplicate', 'item-copy-to'], ''],
    ['local', 'folder', ['item-cancel', 'item-size', 'item-move', 'item-rename', 'item-delete', 'item-zip', 'item-duplicate',
      'item-copy-to'], ''],
    // A link is previewed and asked about at its target, and never renamed or deleted.
    ['local', 'link.txt', ['item-cancel', 'item-preview', 'item-zivi'], `Symbolic link to ${path.join(here, 'notes.txt')}.`],
  ];
  for (const [side, name, buttons, hint] of cases) {
    await openActions(page, side, name);
    assert.deepEqual(await shownButtons(page), buttons, name);
    assert.equal(await page.textContent('#item-title'), name);
    if (hint) assert.ok((await page.textContent('#item-hint')).startsWith(hint), await page.textContent('#item-hint'));
    await closeDialog(page, 'item-dialog');
  }
  await openActions(page, 'local', 'notes.txt');
  assert.equal(await page.textContent('#item-delete'), 'Move to Trash');
  assert.equal(await page.textContent('#item-location'), `This computer · ${here}`);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'item-cancel');
  await closeDialog(page, 'item-dialog');

  // Over SFTP: a file with a partner of the same name can be compared.
  await connectTestServer(page, engine, sshd);
  await openRemote(page, there);
  await openActions(page, 'remote', 'notes.txt');
  assert.deepEqual(await shownButtons(page), ['item-cancel', 'item-preview', 'item-diff', 'item-text-edit', 'item-zivi', 'item-edit',
    'item-permissions', 'item-move', 'item-rename', 'item-delete', 'item-duplicate', 'item-copy-to']);
  assert.equal(await page.textContent('#item-delete'), 'Delete…');
  await closeDialog(page, 'item-dialog');
  await openActions(page, 'local', 'notes.txt');
  assert.deepEqual(await shownButtons(page), ['item-cancel', 'item-preview', 'item-diff', 'item-text-edit', 'item-zivi', 'item-move',
    'item-rename', 'item-delete', 'item-zip', 'item-duplicate', 'item-copy-to']);
  await closeDialog(page, 'item-dialog');
  await openActions(page, 'local', 'only-here.txt');
  assert.deepEqual(await shownButtons(page), ['item-cancel', 'item-preview', 'item-text-edit', 'item-zivi', 'item-move', 'item-rename',
    'item-delete', 'item-zip', 'item-duplicate', 'item-copy-to']);
  await closeDialog(page, 'item-dialog');
  await openActions(page, 'remote', 'dir');
  assert.deepEqual(await shownButtons(page), ['item-cancel', 'item-permissions', 'item-size', 'item-move', 'item-rename',
    'item-delete']);
  await closeDialog(page, 'item-dialog');
  session.assertClean();
  await session.close();

  // Over FTP (the demo server): no preview, no rename, no asking Zivi, a permanent delete.
  const ftp = await openPage(browser);
  await loadPage(ftp, engine);
  await ftp.page.selectOption('#quick-protocol', 'ftp');
  await ftp.page.fill('#quick-host', 'demo.corvidel.invalid');
  await ftp.page.fill('#quick-user', 'kiwi');
  await ftp.page.fill('#quick-password', 'kiwi');
  await ftp.page.fill('#quick-port', '21');
  await ftp.page.click('#quick-submit');
  await waitConnected(ftp.page, 'kiwi@demo.corvidel.invalid');
  await openActions(ftp.page, 'remote', 'README.txt');
  assert.deepEqual(await shownButtons(ftp.page), ['item-cancel', 'item-text-edit', 'item-edit', 'item-permissions', 'item-delete',
    'item-duplicate', 'item-copy-to']);
  assert.equal(await ftp.page.textContent('#item-hint'), 'Connect using SFTP to rename or move server items.');
  await ftp.page.click('#item-delete');
  assert.equal(await ftp.page.textContent('#item-title'), 'Delete README.txt from the server');
  assert.equal(await ftp.page.textContent('#item-submit'), 'Delete permanently from the server');
  assert.equal(await ftp.page.evaluate(() => document.activeElement.id), 'item-cancel');
  ftp.assertClean();
  await ftp.close();
});

test('rename selects the stem and renames; delete moves to the Trash', async () => {
  const here = localFolder({ 'report.final.txt': 'report', 'my.folder': null });
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);

  await openActions(page, 'local', 'report.final.txt');
  await page.click('#item-rename');
  assert.equal(await page.textContent('#item-title'), 'Rename report.final.txt');
  const selection = () => page.evaluate(() => {
    const field = document.querySelector('#item-name');
    return [document.activeElement === field, field.value.slice(field.selectionStart, field.selectionEnd)];
  });
  assert.deepEqual(await selection(), [true, 'report.final']);
  await page.keyboard.type('summary');
  await page.keyboard.press('Enter');
  // The status line follows the refreshed listing.
  await page.waitForFunction(() => document.querySelector('#folder-status').textContent === 'Renamed to summary.txt');
  assert.equal(await page.evaluate(() => document.querySelector('#item-dialog').open), false);
  assert.ok(fs.existsSync(path.join(here, 'summary.txt')));
  await row(page, 'local', 'summary.txt').waitFor();

  // A folder's name is selected whole.
  await openActions(page, 'local', 'my.folder');
  await page.click('#item-rename');
  assert.deepEqual(await selection(), [true, 'my.folder']);
  // A refusal stays in the dialog, the field focused again.
  await page.fill('#item-name', ' spaced');
  await page.click('#item-submit');
  await page.waitForSelector('#item-error:not([hidden])');
  assert.match(await page.textContent('#item-error'), /Choose a valid name/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'item-name');
  await closeDialog(page, 'item-dialog');

  await openActions(page, 'local', 'summary.txt');
  await page.click('#item-delete');
  assert.equal(await page.textContent('#item-title'), 'Move summary.txt to the Trash');
  assert.equal(await page.textContent('#item-hint'), 'This moves the file to the Trash. You can restore it from the Trash later.');
  await page.click('#item-submit');
  await page.waitForFunction(() => document.querySelector('#folder-status').textContent === 'Moved summary.txt to the Trash');
  assert.equal(fs.readFileSync(path.join(trashHome, 'Trash/files/summary.txt'), 'utf8'), 'report');
  assert.equal(await row(page, 'local', 'summary.txt').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-filter');
  session.assertClean();
  await session.close();
});

test('preview steps past a failed image and shows SVG only as an image', async () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><script>window.top.svgRan = true</script></svg>';
  const here = localFolder({
    'a.png': Buffer.from(png1x1, 'base64'),
    'b.png': Buffer.concat([Buffer.from(png1x1, 'base64').subarray(0, 8), Buffer.from('not a header at all')]),
    'c.gif': Buffer.from(gif1x1, 'base64'),
    'd.svg': svg,
    'notes.txt': 'plain <b>text</b>',
  });
  const session = await openPage(browser);
  const { page } = session;
  await loadPage(session, engine);
  await openLocal(page, here);

  await openActions(page, 'local', 'a.png');
  await page.click('#item-preview');
  await page.waitForFunction(() => document.querySelector('#preview-dialog').open);
  assert.equal(await page.textContent('#preview-title'), 'a.png');
  assert.equal(await page.textContent('#preview-location'), `This computer · ${here} · 68 B · 1 × 1 px`);
  assert.equal(await page.textContent('#preview-hint'), 'Read-only image · ← → other images in this folder · click to zoom');
  assert.ok((await page.getAttribute('#preview-image', 'src')).startsWith('data:image/png;base64,'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'preview-frame');

  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('#preview-title').textContent === 'b.png'
    && /could not be read/.test(document.querySelector('#preview-status').textContent));
  assert.equal(await page.textContent('#preview-status'),
    'This image could not be read. The image header is damaged or unsupported. Use your preferred application.');
  assert.equal(await page.isHidden('#preview-frame'), true);
  assert.equal(await page.textContent('#preview-location'), `This computer · ${here}`);

  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('#preview-title').textContent === 'c.gif'
    && !document.querySelector('#preview-frame').hidden);
  assert.ok((await page.getAttribute('#preview-image', 'src')).startsWith('data:image/gif;base64,'));

  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('#preview-title').textContent === 'd.svg'
    && !document.querySelector('#preview-frame').hidden);
  // The SVG is an image's source, never markup of the page: its script never runs.
  const src = await page.getAttribute('#preview-image', 'src');
  assert.ok(src.startsWith('data:image/svg+xml;base64,'));
  assert.equal(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64').toString('utf8'), svg);
  assert.equal(await page.evaluate(() => document.querySelectorAll('svg script, dialog svg').length), 0);
  assert.equal(await page.evaluate(() => window.svgRan === true), false);

  // Past the last image nothing happens; zoom toggles.
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#preview-title'), 'd.svg');
  assert.equal(await page.textContent('#preview-zoom'), '100 %');
  await page.click('#preview-zoom');
  assert.equal(await page.textContent('#preview-zoom'), 'Fit');
  assert.equal(await page.getAttribute('#preview-zoom', 'aria-pressed'), 'true');
  await closeDialog(page, 'preview-dialog');
  // Cleared by the dialog's close event, which follows its closing.
  await page.waitForFunction(() => document.querySelector('#preview-title').textContent === 'Text preview'
    && !document.querySelector('#preview-image').hasAttribute('src'));

  // Text is set as text.
  await openActions(page, 'local', 'notes.txt');
  await page.click('#item-preview');
  await page.waitForFunction(() => document.querySelector('#preview-dialog').open);
  assert.equal(await page.textContent('#preview-text'), 'plain <b>text</b>');
  assert.equal(await page.evaluate(() => document.querySelector('#preview-text b')), null);
  assert.equal(await page.textContent('#preview-hint'), 'Read-only UTF-8 text · up to 256 KiB');
  await closeDialog(page, 'preview-dialog');
  session.assertClean();
  await session.close();
});

function numbered(count, change) {
  let out = '';
  for (let i = 1; i <= count; i++) out += change(i) ? `changed ${i}\n` : `line ${i}\n`;
  return out;
}

// A page side by side by default, the folder here on the left and the
// server folder on the right.
async function pageOnPair(here, there) {
  const session = await openPage(browser, { storage: { 'corvidel-diff-mode': 'split' } });
  await loadPage(session, engine);
  await openLocal(session.page, here);
  await connectTestServer(session.page, engine, sshd);
  await openRemote(session.page, there);
  return session;
}

async function compareFromDialog(page, name) {
  await openActions(page, 'local', name);
  await page.click('#item-diff');
  await page.waitForFunction(() => document.querySelector('#diff-dialog').open
    && document.querySelector('#diff-summary').textContent !== 'Comparing…');
  const problem = await page.textContent('#diff-error');
  assert.equal(problem, '', `the comparison failed: ${problem}`);
}

test('compare text side by side and unified, stepping from change to change', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  const here = localFolder({ 'site.conf': numbered(40, () => false) });
  const there = serverFolder({ 'site.conf': numbered(40, (i) => i === 5 || i === 30).replace('line 20\n', '') });
  const session = await pageOnPair(here, there);
  const { page } = session;

  await compareFromDialog(page, 'site.conf');
  assert.equal(await page.textContent('#diff-title'), 'Compare text: site.conf');
  assert.equal(await page.textContent('#diff-summary'), '+2 on the server · −3 on this computer · 40 lines here, 39 on the server');
  assert.equal(await page.textContent('#diff-position'), 'Change 1 of 3');
  // Side by side: the changed line 5 pairs its two versions in one row.
  const current = () => page.$eval('#diff-view .diff-row.current', (node) => node.innerText.replace(/\s+/g, ' ').trim());
  assert.match(await current(), /^5 − .*line 5 5 \+ .*changed 5$/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'diff-view');

  await page.keyboard.press('n');
  assert.equal(await page.textContent('#diff-position'), 'Change 2 of 3');
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#diff-position'), 'Change 3 of 3');
  await page.keyboard.press('n');
  assert.equal(await page.textContent('#diff-position'), 'Change 1 of 3', 'n on the last change goes to the first');
  await page.keyboard.press('p');
  assert.equal(await page.textContent('#diff-position'), 'Change 3 of 3');

  // Unified: removed rows, then added rows, each with both line numbers.
  await page.click('#diff-unified');
  assert.equal(await page.getAttribute('#diff-unified', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-diff-mode')), 'unified');
  assert.equal(await page.textContent('#diff-position'), 'Change 3 of 3');
  await page.keyboard.press('n');
  const rows = await page.$$eval('#diff-view .diff-row-removed, #diff-view .diff-row-added',
    (nodes) => nodes.map((node) => node.className.includes('removed') ? '-' : '+'));
  assert.deepEqual(rows.slice(0, 2), ['-', '+']);
  assert.equal(await page.$$eval('#diff-view .diff-half', (nodes) => nodes.length), 0);
  const header = await page.textContent('#diff-view .diff-row-header');
  assert.equal(header, '@@ −2,7 +2,7 @@');

  await closeDialog(page, 'diff-dialog');
  await page.waitForFunction(() => document.querySelectorAll('#diff-view .diff-row').length === 0);
  assert.equal(await page.evaluate(() => document.activeElement.closest('.file-item')?.dataset.path), path.join(here, 'site.conf'));
  session.assertClean();
  await session.close();
});

test('50,000 lines: only the rows on screen are drawn', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  // 30,000 lines gone from the middle: one change of 30,007 rows.
  const here = localFolder({ 'big.txt': numbered(50000, () => false) });
  const kept = numbered(50000, () => false).split('\n');
  const there = serverFolder({ 'big.txt': [...kept.slice(0, 10000), ...kept.slice(40000)].join('\n') });
  const session = await pageOnPair(here, there);
  const { page } = session;

  await compareFromDialog(page, 'big.txt');
  assert.equal(await page.textContent('#diff-summary'), '+0 on the server · −30,000 on this computer · 50,000 lines here, 20,000 on the server');
  // The spacers stand for the rows left out: the view is as tall as all of them.
  assert.equal(await page.evaluate(() => {
    const view = document.querySelector('#diff-view');
    return Math.round(view.scrollHeight / view.querySelector('.diff-row').getBoundingClientRect().height);
  }), 30007);
  const drawn = () => page.$$eval('#diff-view .diff-row', (nodes) => nodes.length);
  // The rows on screen (at least 20) and 30 above and below them.
  const most = await page.evaluate(() => Math.max(20, Math.ceil(document.querySelector('#diff-view').clientHeight / 20)) + 60);
  assert.ok(await drawn() <= most, `${await drawn()} rows drawn`);

  // The far end: still only a window of rows, the last one among them.
  await page.$eval('#diff-view', (view) => {
    view.scrollTop = view.scrollHeight;
  });
  await page.waitForFunction(() => /40003/.test(document.querySelector('#diff-view .diff-rows').lastElementChild?.innerText || ''));
  assert.ok(await drawn() <= most, `${await drawn()} rows drawn at the end`);
  await closeDialog(page, 'diff-dialog');
  session.assertClean();
  await session.close();
});
