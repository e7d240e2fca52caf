// The page's layout as a user meets it at 1440×900 and 1024×700, in English
// and Danish, dark and light, against the real engine and the tests' sshd:
// the document itself never scrolls (only the lists and the queue do), the
// first file row sits high enough and enough rows show, both panels' rows
// line up, no value in a column or placeholder is cut, names in the folder
// comparison break only between words or path parts, and on Transfers the
// running and waiting jobs come before the finished ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  connectTestServer, loadPage, openLocal, openPage, openRemote, peerMissing, shareEngineBrowserAndSSHD, tempFolder,
  testServerFolder, waitStatus, waitUntil,
} from './harness.mjs';

const rig = shareEngineBrowserAndSSHD('corvidel-page-layout-', { enginePerTest: true });

const sizes = [[1440, 900], [1024, 700]];
const looks = [['en-US', 'dark'], ['da-DK', 'light']];
const longName = 'quarterly-report-for-the-board-of-directors-final-version-2024.tar.gz';
const deepFile = 'assets/deeply/nested/folder/with-a-rather-long-name/illustration-final-version.svg';

function writeFile(folder, name, size, when = new Date()) {
  const file = path.join(folder, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  fs.utimesSync(file, when, when);
}

// A local folder and a server folder with enough rows to fill both panels,
// a 199.7 KB file, a name too long for its column and nested paths that
// differ on the two sides.
function folders() {
  const local = tempFolder('corvidel-page-layout-local-');
  const remote = testServerFolder(rig.sshd, true);
  writeFile(local, 'report.bin', 204493);
  writeFile(local, longName, 1234567);
  writeFile(local, 'img/logo.png', 5000);
  writeFile(local, deepFile, 3000);
  writeFile(local, `img/${'unbrokenfilenamewithoutanyplacetowrap'.repeat(2)}.png`, 100);
  writeFile(local, 'big.bin', 6 * 1024 * 1024);
  for (let i = 0; i < 24; i += 1) writeFile(local, `file-${String(i).padStart(2, '0')}.txt`, 1000 * i + 17);
  const old = new Date('2024-01-02T03:04:05Z');
  for (let i = 0; i < 24; i += 1) writeFile(remote, `remote-${String(i).padStart(2, '0')}.dat`, 2000 * i + 5, old);
  writeFile(remote, 'img/logo.png', 4000, old);
  writeFile(remote, deepFile, 1000, old);
  const owner = ['-u', '-g'].map((flag) => execFileSync('id', [flag, rig.sshd.keyUser], { encoding: 'utf8' }).trim()).join(':');
  execFileSync('chown', ['-R', owner, remote]);
  return { local, remote };
}

// A page in this size, language and theme, connected through the relay,
// with both folders open.
async function openFolders(t, { width, height, locale, theme }, { local, remote }) {
  const session = await openPage(rig.browser, { locale, width, height });
  t.after(() => session.close());
  const { page } = session;
  await loadPage(session, rig.engine);
  if (await page.evaluate(() => document.documentElement.dataset.theme || 'dark') !== theme) await page.click('#theme-toggle');
  await connectTestServer(page, rig.engine, rig.sshd, rig.sshd.relayPort);
  await openLocal(page, local);
  await openRemote(page, remote);
  return session;
}

// What the user sees of the window: whether the document scrolls, where the
// header and the panels' first rows are, how many rows show whole, and every
// visible text that is cut (a cell, a column head, the status pill, a
// placeholder), each named with its text.
function view() {
  const root = document.documentElement;
  const cut = [];
  const clipped = (node) => node.scrollWidth > node.clientWidth + 0.5;
  const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
  for (const node of document.querySelectorAll('.file-item .cell, .column-heads .head, .column-heads .select-all, #status, .pane-head h2, .pane-sub, .pane-actions button, .panel-controls > *, .search-form > *')) {
    if (shown(node) && clipped(node)) cut.push(`${node.className || node.id}: ${node.textContent}`);
  }
  for (const node of document.querySelectorAll('.file-item .file-name')) {
    const text = node.querySelector('.name-text');
    if (shown(node) && clipped(text) && node.title !== text.textContent) cut.push(`name without its tooltip: ${text.textContent}`);
  }
  // A placeholder is cut when its text is wider than the field's text box.
  const context = document.createElement('canvas').getContext('2d');
  for (const input of document.querySelectorAll('input[placeholder]')) {
    if (!shown(input) || input.value || input.closest('dialog, [inert], .ai-panel')) continue;
    const style = getComputedStyle(input);
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (context.measureText(input.placeholder).width > room + 0.5) cut.push(`placeholder of ${input.id}: ${input.placeholder}`);
  }
  const firstRow = (side) => document.querySelector(`#${side}-list .file-item`)?.getBoundingClientRect().top ?? null;
  const list = document.querySelector('#local-list').getBoundingClientRect();
  const bottom = Math.min(list.bottom, innerHeight);
  const whole = [...document.querySelectorAll('#local-list .file-item')].filter((row) => {
    const box = row.getBoundingClientRect();
    return box.top >= list.top - 0.5 && box.bottom <= bottom + 0.5;
  }).length;
  const below = [...document.querySelectorAll('body > *, main > *, #queue > *')].filter((node) => node.getBoundingClientRect().bottom > innerHeight + 1
    && node.getClientRects().length).map((node) => `${node.tagName.toLowerCase()}#${node.id}.${node.className} ${Math.round(node.getBoundingClientRect().bottom)}`).slice(0, 6);
  return {
    below,
    scrollHeight: root.scrollHeight, height: innerHeight, scrollTop: root.scrollTop, mainScroll: document.querySelector('main').scrollTop,
    headerTop: document.querySelector('#top').getBoundingClientRect().top, local: firstRow('local'), remote: firstRow('remote'), whole, cut,
  };
}

function assertWindowStill(seen, where) {
  assert.ok(seen.scrollHeight <= seen.height,
    `${where}: the document is ${seen.scrollHeight} px in a ${seen.height} px window; below its foot: ${seen.below.join(', ')}`);
  assert.deepEqual([seen.scrollTop, seen.mainScroll, seen.headerTop], [0, 0, 0], `${where}: the document or main scrolled`);
}

test('Files: the window never scrolls, rows start high, line up and show their values whole', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const made = folders();
  for (const [width, height] of sizes) {
    for (const [locale, theme] of looks) {
      const where = `${width}×${height} ${locale} ${theme}`;
      const session = await openFolders(t, { width, height, locale, theme }, made);
      const seen = await session.page.evaluate(view);
      assertWindowStill(seen, where);
      assert.ok(seen.local !== null && seen.remote !== null, `${where}: both panels list rows`);
      assert.equal(Math.round(seen.local), Math.round(seen.remote), `${where}: the panels' first rows are not aligned`);
      if (width === 1440) assert.ok(seen.local <= 300, `${where}: the first row starts at ${seen.local} px`);
      if (width === 1024) assert.ok(seen.whole >= 10, `${where}: ${seen.whole} whole rows show`);
      assert.deepEqual(seen.cut, [], `${where}: texts are cut`);
      session.assertClean();
      await session.close();
    }
  }
});

// Beside the open Zivi panel the panes are narrower: still nothing is cut,
// in the empty server panel or with both folders open.
test('Files beside the open Zivi panel: nothing in the panes is cut, empty or connected', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const made = folders();
  for (const [locale, theme] of looks) {
    const where = `1440×900 ${locale} ${theme}, Zivi open`;
    const session = await openPage(rig.browser, { locale, width: 1440, height: 900 });
    t.after(() => session.close());
    const { page } = session;
    session.allow(/Failed to load resource/);
    await loadPage(session, rig.engine);
    await page.click('#sidebar-ai');
    await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
    const empty = await page.evaluate(view);
    assertWindowStill(empty, `${where}, no server`);
    assert.deepEqual(empty.cut, [], `${where}, no server: texts are cut`);
    await connectTestServer(page, rig.engine, rig.sshd, rig.sshd.relayPort);
    await openLocal(page, made.local);
    await openRemote(page, made.remote);
    const open = await page.evaluate(view);
    assertWindowStill(open, `${where}, both folders open`);
    assert.deepEqual(open.cut, [], `${where}, both folders open: texts are cut`);
    session.assertClean();
    await session.close();
  }
});

// The places where a name's text moves to a new line: the character before
// each break.
function nameBreaks() {
  return [...document.querySelectorAll('#compare-rows th')].map((cell) => {
    const text = cell.textContent;
    const range = document.createRange();
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    const tops = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i += 1) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getClientRects()[0];
        if (box) tops.push(box.top);
      }
    }
    const breaks = [];
    for (let i = 1; i < tops.length; i += 1) if (tops[i] > tops[i - 1] + 1) breaks.push(text.slice(0, i));
    const cut = cell.scrollWidth > cell.clientWidth + 0.5 && cell.title !== text;
    return { text, breaks, cut };
  });
}

test('Compare folders: names break only between path parts and words, and nothing is cut', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const made = folders();
  for (const [[width, height], [locale, theme]] of [[sizes[0], looks[0]], [sizes[1], looks[1]]]) {
    const where = `${width}×${height} ${locale}`;
    const session = await openFolders(t, { width, height, locale, theme }, made);
    const { page } = session;
    await page.waitForSelector('#compare-open:not([disabled])');
    await page.click('#compare-open');
    await page.waitForFunction(() => document.querySelector('#compare-dialog').open);
    await page.click('#compare-scan');
    await page.waitForFunction((file) => [...document.querySelectorAll('#compare-rows th')].some((cell) => cell.textContent === file),
      deepFile);
    // The comparison itself, then the update plan with its longer action column.
    for (const shown of ['comparison', 'upload']) {
      await page.selectOption('#compare-view', shown);
      await page.waitForFunction((file) => [...document.querySelectorAll('#compare-rows th')].some((cell) => cell.textContent === file),
        deepFile);
      const rows = await page.evaluate(nameBreaks);
      for (const row of rows) {
        assert.equal(row.cut, false, `${where} ${shown}: ${row.text} is cut without its tooltip`);
        for (const before of row.breaks) {
          assert.match(before, /[/\s-]$/, `${where} ${shown}: ${row.text} breaks after "${before}"`);
        }
      }
      const cells = await page.$$eval('#compare-table td, #compare-table thead th', (nodes) => nodes
        .filter((node) => node.scrollWidth > node.clientWidth + 0.5).map((node) => node.textContent));
      assert.deepEqual(cells, [], `${where} ${shown}: cells are cut`);
    }
    const seen = await page.evaluate(view);
    assertWindowStill(seen, `${where} with the dialog open`);
    session.assertClean();
    await session.close();
  }
});

// The job cards as the queue lists them: status and whether the card is
// wholly inside the queue's box.
const cards = (page) => page.$$eval('#history .job', (nodes) => {
  const box = document.querySelector('#queue').getBoundingClientRect();
  return nodes.map((node) => {
    const card = node.getBoundingClientRect();
    return {
      id: node.dataset.id, status: node.dataset.status, inView: card.top >= box.top - 0.5 && card.bottom <= box.bottom + 0.5,
      where: `${Math.round(card.top)}–${Math.round(card.bottom)} in ${Math.round(box.top)}–${Math.round(box.bottom)}`,
    };
  });
});

test('Transfers: the window never scrolls, the running job comes first and shows', async (t) => {
  if (!rig.sshd) return peerMissing(t, 'the tests\' sshd needs root');
  const made = folders();
  const session = await openFolders(t, { width: 1440, height: 900, locale: 'en-US', theme: 'dark' }, made);
  const { page } = session;
  const send = async (...names) => {
    await page.click('#files-nav');
    for (const name of names) {
      const row = page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: name }) });
      await row.scrollIntoViewIfNeeded();
      await row.locator('.file-select').check();
    }
    await page.click('#transfer');
  };
  for (const [i, name] of ['file-01.txt', 'file-02.txt', 'file-03.txt'].entries()) {
    await send(name);
    await waitStatus(page, i + 1, 'Complete');
  }
  // A low speed limit keeps the big upload running while the page is looked at.
  await page.click('#transfers-nav');
  await page.click('#bandwidth-open');
  await page.check('#bandwidth-enabled');
  await page.fill('#bandwidth-upload', '32');
  await page.selectOption('#bandwidth-upload-unit', 'KB');
  await page.click('#bandwidth-save');
  await page.waitForFunction(() => !document.querySelector('#bandwidth-dialog').open);
  await send('big.bin', 'file-04.txt');
  await waitStatus(page, 4, 'Transferring');
  await waitStatus(page, 5, 'Complete');

  for (const [width, height] of sizes) {
    for (const [language, theme] of [['en', 'dark'], ['da', 'light']]) {
      const where = `${width}×${height} ${language} ${theme}`;
      await page.setViewportSize({ width, height });
      await page.selectOption('#language-select', language);
      if (await page.evaluate(() => document.documentElement.dataset.theme || 'dark') !== theme) await page.click('#theme-toggle');
      await page.click('#files-nav');
      await page.click('#transfers-nav');
      const shown = await waitUntil(async () => {
        const now = await cards(page);
        assert.ok(now.find((card) => card.id === '4')?.inView, `the running job out of view: ${JSON.stringify(now)}`);
        return now;
      }, `${where}: the running job in view`);
      assert.deepEqual(shown.map((card) => [card.id, card.status]),
        [['4', 'Transferring'], ['1', 'Complete'], ['2', 'Complete'], ['3', 'Complete'], ['5', 'Complete']], where);
      // The smooth scroll of the Transfers page has had its time once the
      // running card shows; the document must still be where it was.
      const seen = await page.evaluate(view);
      assertWindowStill(seen, where);
    }
  }
  session.assertClean();
});
