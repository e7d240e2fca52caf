// The panels on real local listings: late answers are dropped, a folder of
// 100,000 entries renders, scrolls, sorts and filters, the name order is the
// collator's, file names show literally, new folders, history and tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, makeFiles, openLocal, openPage, rowNames, shareEngineAndBrowser, tempFolder, waitFolder } from './harness.mjs';

const largeCount = 100000;
let root;

const shared = shareEngineAndBrowser({
  setUp() {
    root = tempFolder('corvidel-page-files-');
    makeFiles(path.join(root, 'large'), Array.from({ length: largeCount }, (_, i) => `f${i + 1}`));
    makeFiles(path.join(root, 'slow'), ['only-in-slow.txt']);
    makeFiles(path.join(root, 'fast'), ['only-in-fast.txt']);
  },
  tearDown() {
    fs.rmSync(root, { recursive: true, force: true });
  },
});

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

test('a slow folder A then a fast folder B shows B only', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  const slow = path.join(root, 'slow');
  const fast = path.join(root, 'fast');
  // The answer for A is held until the answer for B has reached the page,
  // however long either takes, so A always arrives last.
  let releaseSlow;
  const slowAnswered = new Promise((resolve) => {
    releaseSlow = resolve;
  });
  let fastDelivered;
  const fastAnswered = new Promise((resolve) => {
    fastDelivered = resolve;
  });
  await page.route('**/api', async (route) => {
    const body = route.request().postDataJSON();
    if (body.action === 'local' && body.path === slow) {
      const response = await route.fetch();
      await fastAnswered;
      await route.fulfill({ response });
      releaseSlow();
    } else if (body.action === 'local' && body.path === fast) {
      const response = await route.fetch();
      await route.fulfill({ response });
      fastDelivered();
    } else {
      await route.continue();
    }
  });
  await page.fill('#local-input', slow);
  await page.press('#local-input', 'Enter');
  await openLocal(page, fast);
  await slowAnswered;
  await nextFrame(page);
  assert.deepEqual(await rowNames(page), ['only-in-fast.txt']);
  assert.equal(await page.inputValue('#local-input'), fast);
  assert.equal(await page.getAttribute(`#local-tabs [aria-selected="true"]`, 'title'), fast);
  session.assertClean();
  await session.close();
});

function lastRowOnScreen() {
  const list = document.querySelector('#local-list').getBoundingClientRect();
  const items = [...document.querySelectorAll('#local-list .file-item')];
  const row = items[items.length - 1].getBoundingClientRect();
  return row.bottom <= list.bottom + 1 && row.top >= list.top;
}

test('a folder of 100,000 entries renders, scrolls, sorts and filters', async () => {
  const session = await openPage(shared.browser, { height: 900 });
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, path.join(root, 'large'));
  assert.equal(await page.textContent('#local-result-count'), '100,000 items');
  const shown = () => page.$$eval('#local-list > li', (items) => ({
    rows: items.filter((item) => item.classList.contains('file-item')).length,
    spacers: items.filter((item) => item.classList.contains('list-spacer')).length,
  }));
  let counts = await shown();
  assert.ok(counts.rows > 20 && counts.rows <= 180, `${counts.rows} rows in the document`);
  assert.ok(counts.spacers >= 2 && counts.spacers <= 3);
  assert.deepEqual((await rowNames(page)).slice(0, 3), ['f1', 'f2', 'f3']);

  // Focus on a row parks on the list while the row is away, and comes back.
  await page.focus('#local-list .file-row');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path.endsWith('/f2')), true);
  await page.$eval('#local-list', (list) => { list.scrollTop = list.scrollHeight / 2; });
  await nextFrame(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-list');
  const middle = await rowNames(page);
  assert.ok(middle.includes('f50000'), 'the middle of the folder is drawn');
  await page.$eval('#local-list', (list) => { list.scrollTop = 0; });
  await nextFrame(page);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path.endsWith('/f2')), true);

  await page.$eval('#local-list', (list) => { list.scrollTop = list.scrollHeight; });
  await nextFrame(page);
  const end = await page.$$eval('#local-list .file-item', (items) => {
    const last = items[items.length - 1];
    return { position: last.getAttribute('aria-posinset'), size: last.getAttribute('aria-setsize'), name: last.querySelector('.name-text').textContent };
  });
  assert.deepEqual(end, { position: '100000', size: '100000', name: 'f100000' });
  assert.ok(await page.evaluate(lastRowOnScreen), 'the last row is on screen at the end of the list');
  counts = await shown();
  assert.ok(counts.rows <= 180);

  await page.selectOption('#local-sort', 'name-desc');
  await nextFrame(page);
  assert.deepEqual((await rowNames(page)).slice(0, 3), ['f100000', 'f99999', 'f99998']);
  await page.fill('#local-filter', ' F99999 ');
  assert.deepEqual(await rowNames(page), ['f99999']);
  assert.equal(await page.textContent('#local-result-count'), '1 of 100,000 items match');
  assert.equal(await page.textContent('#local-select-all'), 'Select 1 matching item');
  await page.$eval('#local-list', (list) => { list.scrollTop = list.scrollHeight / 2; });
  await nextFrame(page);
  await page.press('#local-filter', 'Escape');
  assert.equal(await page.textContent('#local-result-count'), '100,000 items');
  // A changed filter starts at the top, and the rows keep the height the
  // spacers reckon with: the last row still ends on screen.
  assert.equal(await page.$eval('#local-list', (list) => list.scrollTop), 0);
  assert.deepEqual((await rowNames(page)).slice(0, 2), ['f100000', 'f99999']);
  await page.$eval('#local-list', (list) => { list.scrollTop = list.scrollHeight; });
  await nextFrame(page);
  assert.equal(await page.evaluate(lastRowOnScreen), true);
  session.assertClean();
  await session.close();
});

// Hard names for the order: Danish letters and "aa", long and zero-padded
// digit runs, case pairs, punctuation.
const orderNames = [
  'file2', 'file10', 'File10b', 'file010c', 'file1', 'file', 'File', 'FILEx', 'aa', 'Aab', 'AAc', 'ab', 'ac', 'æble', 'Æbler',
  'øl', 'Øls', 'ål', 'Ålen', 'zebra', 'Zebras', 'chata', 'cesta', 'x0000000000000000000000000001', 'x1', 'x00', 'x0', 'x',
  `n${'9'.repeat(101)}`, `n${'9'.repeat(100)}`, '2024-01-05 report.pdf', '2024-1-5 report.pdf', 'report (1).txt',
  'report (10).txt', 'report_1.txt', 'report-1.txt', 'report.1.txt', 'report 1.txt', '_under', '~tilde', '#hash',
  'Ærø', 'aaron', 'Aarhus', 'Århus', 'naïve', 'naive', 'straße', 'strasse', 'e\u0301', 'é', 'v1.2.10', 'v1.2.9', 'V1.2.9b',
];

test('the order on screen equals the collator for a table of names', async () => {
  const names = [];
  for (let round = 0; names.length < 2400; round++) {
    for (const name of orderNames) {
      const candidate = round ? `${name}${round}` : name;
      if (!names.includes(candidate)) names.push(candidate);
    }
  }
  const folder = path.join(root, 'order');
  makeFiles(folder, names);
  const session = await openPage(shared.browser, { locale: 'da-DK', height: 900 });
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, folder);
  const shown = await page.evaluate(async () => {
    const list = document.querySelector('#local-list');
    const seen = new Map();
    for (let top = 0; top <= list.scrollHeight; top += Math.floor(list.clientHeight / 2)) {
      list.scrollTop = top;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      for (const item of list.querySelectorAll('.file-item')) {
        seen.set(Number(item.getAttribute('aria-posinset')), item.querySelector('.name-text').textContent);
      }
    }
    return [...seen].sort((a, b) => a[0] - b[0]).map(([, name]) => name);
  });
  // The engine lists by bytes; the collator's order keeps that order for equal names.
  const byBytes = [...names].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const expected = await page.evaluate((listed) => {
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    return listed.map((name, i) => [name, i]).sort((a, b) => collator.compare(a[0], b[0]) || a[1] - b[1]).map(([name]) => name);
  }, byBytes);
  assert.equal(shown.length, names.length);
  assert.deepEqual(shown, expected);
  assert.equal(await page.evaluate(() => new Intl.Collator().resolvedOptions().locale), 'da-DK');
  session.assertClean();
  await session.close();
});

test('markup and placeholders in file names show literally', async () => {
  const names = ['<img src=x onerror=alert(1)>.txt', '{name} and {count}.txt', '&lt;b&gt; <b>bold.txt', '"quoted" \'one\'.txt'];
  const folder = path.join(root, 'markup');
  makeFiles(folder, names);
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, folder);
  assert.deepEqual([...(await rowNames(page))].sort(), [...names].sort());
  assert.equal(await page.$$eval('#local-list img, #local-list b', (nodes) => nodes.length), 0);
  const titles = await page.$$eval('#local-list .file-name', (nodes) => nodes.map((node) => node.title));
  assert.deepEqual([...titles].sort(), [...names].sort());
  const box = page.locator('#local-list .file-item', { hasText: '{name} and {count}.txt' }).locator('.file-select');
  assert.equal(await box.getAttribute('aria-label'), 'Select {name} and {count}.txt');
  await box.click();
  assert.equal(await page.textContent('#selection'), '{name} and {count}.txt');
  assert.equal(await page.textContent('#selection-detail'), 'Connect to a server to upload these items.');
  session.assertClean();
  await session.close();
});

// 150 letters fit the field, but as 300 bytes no folder can hold them: the
// engine refuses the name before making anything, and the page says so in
// the chosen language.
test('a new folder name longer than a file system takes is refused in Danish', async () => {
  const folder = path.join(root, 'long-name');
  makeFiles(folder, ['report.txt']);
  const session = await openPage(shared.browser, { locale: 'da-DK' });
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, folder);
  await page.click('#local-new-folder');
  await page.fill('#folder-name', 'æ'.repeat(150));
  await page.press('#folder-name', 'Enter');
  await page.waitForSelector('#folder-error:not([hidden])');
  assert.equal(await page.textContent('#folder-error strong'), 'Navnet er længere, end dette filsystem tillader (255 byte)');
  assert.equal(await page.textContent('#folder-error p'),
    'Det har 300 byte. Vælg et kortere navn: bogstaver som æ, ø og å fylder to byte hver, og nogle tegn fylder fire.');
  assert.equal(await page.textContent('#folder-error code'), 'Create folder / NAME_TOO_LONG');
  assert.deepEqual(fs.readdirSync(folder), ['report.txt']);
  await session.close();
});

test('new folders, history and folder tabs', async () => {
  const folder = path.join(root, 'work');
  makeFiles(folder, ['report.txt', '.hidden']);
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  await openLocal(page, folder);
  assert.equal(await page.textContent('#local-result-count'), '1 item');

  await page.click('#local-new-folder');
  await page.fill('#folder-name', 'Reports');
  await page.press('#folder-name', 'Enter');
  await page.waitForFunction(() => document.querySelector('#folder-status').textContent === 'Folder created: Reports');
  assert.equal(await page.evaluate(() => document.querySelector('#folder-dialog').open), false);
  assert.deepEqual(await rowNames(page), ['Reports', 'report.txt']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-new-folder');
  assert.ok(fs.statSync(path.join(folder, 'Reports')).isDirectory());

  await page.click('#local-new-folder');
  await page.fill('#folder-name', 'Reports');
  await page.click('#folder-create');
  await page.waitForSelector('#folder-error:not([hidden])');
  assert.equal(await page.textContent('#folder-error strong'), 'This name is already in use');
  assert.equal(await page.textContent('#folder-error code'), 'Create folder / DESTINATION_EXISTS');
  await page.keyboard.press('Escape');

  await page.fill('#local-filter', ' REPORT ');
  assert.equal(await page.textContent('#local-result-count'), '2 of 3 items match');
  await page.fill('#local-filter', '');

  // Into the new folder, back and forward.
  await page.click('#local-list .file-row >> text=Reports');
  await waitFolder(page, path.join(folder, 'Reports'));
  assert.equal(await page.textContent('#local-list .list-empty'), 'This folder is empty.');
  await page.click('#local-back');
  await waitFolder(page, folder);
  assert.equal(await page.isDisabled('#local-forward'), false);
  await page.click('#local-forward');
  await waitFolder(page, path.join(folder, 'Reports'));
  await page.click('#local-up');
  await waitFolder(page, folder);
  assert.equal(await page.isDisabled('#local-forward'), true, 'a new step empties forward');

  // A refresh of the folder on screen landing while a path is typed keeps it.
  fs.writeFileSync(path.join(folder, 'landed.txt'), '');
  await page.fill('#local-input', path.join(folder, 'Rep'));
  await page.evaluate(() => document.getElementById('local-refresh').click());  // keeps the focus
  await page.waitForSelector('#local-list .file-row >> text=landed.txt');
  assert.equal(await page.inputValue('#local-input'), path.join(folder, 'Rep'));
  fs.unlinkSync(path.join(folder, 'landed.txt'));
  await openLocal(page, folder);
  await page.waitForSelector('#local-list .file-row >> text=landed.txt', { state: 'detached' });

  // A second tab in the same folder, kept across a reload.
  await page.click('#local-tab-new');
  await page.waitForFunction(() => document.querySelectorAll('#local-tabs [role="tab"]').length === 2);
  await openLocal(page, path.join(folder, 'Reports'));
  const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('corvidel-local-tabs')));
  assert.deepEqual(saved, { active: 1, paths: [folder, path.join(folder, 'Reports')] });
  await page.reload();
  await waitFolder(page, path.join(folder, 'Reports'));
  const labels = await page.$$eval('#local-tabs [role="tab"]', (tabs) => tabs.map((tab) => [tab.textContent, tab.getAttribute('aria-selected')]));
  assert.deepEqual(labels, [['work', 'false'], ['Reports', 'true']]);
  await page.click('#local-tabs [role="tab"] >> text=work');
  await waitFolder(page, folder);
  assert.deepEqual(await rowNames(page), ['Reports', 'report.txt']);

  // A saved tab whose folder is gone falls back to the home folder.
  fs.rmSync(path.join(folder, 'Reports'), { recursive: true });
  await page.evaluate(() => localStorage.setItem('corvidel-local-tabs', JSON.stringify({ active: 1, paths: ['/', '/no/such/folder'] })));
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#folder-status').textContent !== '');
  assert.equal(await page.textContent('#folder-status'), 'A saved tab folder could not be opened, so the tab shows your home folder.');
  session.assertClean();
  await session.close();
});
