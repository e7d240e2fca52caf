// Panel views against the real engine: stored preferences are cleaned, the
// column heads sort and say so, Permissions only with a known mode, the icon
// view's keys, and thumbnails: at most three reads at once, a cached key
// sends nothing, an SVG only as a data: image, a refused read cached and an
// unreachable one retried, server thumbnails only over SFTP when ticked (an
// FTP panel shows icons only); and the icon view on screen: no column heads,
// the tick box and ⋯ clear of the thumbnail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  connectTestServer, giveFolderToKeyUser, launchBrowser, loadPage, openLocal, openPage, openRemote, peerMissing, pinHostKey,
  quickConnect, rowNames, startEngine, startSSHD, tempFolder, waitConnected,
} from './harness.mjs';

let browser;
let engine;
let sshd;
let root;

// A valid PNG of one pixel with its colour, so that each file differs.
function png(seed) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(1, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8;
  header[9] = 2;
  const pixel = zlib.deflateSync(Buffer.from([0, seed & 255, (seed >> 8) & 255, 7]));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixel), chunk('IEND', Buffer.alloc(0))]);
}

before(async () => {
  root = tempFolder('corvidel-page-views-');
  const images = path.join(root, 'images');
  fs.mkdirSync(images);
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(images, `img${String(i).padStart(2, '0')}.png`), png(i));
  fs.writeFileSync(path.join(images, 'drawing.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><script>parent.svgRan = 1</script><rect width="4" height="4"/></svg>');
  const sizes = path.join(root, 'sizes');
  fs.mkdirSync(sizes);
  for (const [name, size] of [['small', 1], ['large', 300], ['middle', 20]]) fs.writeFileSync(path.join(sizes, name), Buffer.alloc(size));
  engine = await startEngine();
  browser = await launchBrowser();
  sshd = await startSSHD();
});
after(async () => {
  await browser?.close();
  engine?.stop();
  sshd?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

async function started(storage = null, width = 1200) {
  const session = await openPage(browser, { storage, width });
  await loadPage(session, engine);
  return session;
}

// Counts the preview reads at the route, and the most running at once.
async function countPreviews(page, answer = null) {
  const seen = { sent: 0, running: 0, most: 0, names: [] };
  await page.route('**/api', async (route) => {
    const body = route.request().postDataJSON();
    if (body.action !== 'preview-local' && body.action !== 'preview-remote') {
      await route.continue();
      return;
    }
    seen.sent += 1;
    seen.running += 1;
    seen.most = Math.max(seen.most, seen.running);
    seen.names.push(body.name);
    try {
      if (answer) await answer(route, body);
      else await route.continue();
    } finally {
      seen.running -= 1;
    }
  });
  return seen;
}

// Waits, bounded, for a count of the route.
async function until(page, condition, what) {
  for (let i = 0; i < 400; i++) {
    if (condition()) return;
    await page.waitForTimeout(25);
  }
  assert.fail(`never: ${what}`);
}

// Every image tile on screen has its answer (tiles of the window's buffer
// below the list's edge are never read).
const tilesDone = (page, side = 'local') => page.waitForFunction((list) => {
  const box = document.querySelector(`#${list}-list`).getBoundingClientRect();
  const rows = [...document.querySelectorAll(`#${list}-list .file-row[data-thumb]`)].filter((row) => {
    const r = row.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  });
  return rows.length > 0 && rows.every((row) => row.dataset.thumb === 'done');
}, side);

test('stored preferences are cleaned: a bare grid record gives the icon view with the default columns', async () => {
  const rows = [
    ['{"local":{"view":"grid"}}', true, { size: true, modified: true, type: false }],
    ['{"local":{"view":"GRID","columns":{"size":"no","type":true}}}', false, { size: true, modified: true, type: true }],
    ['not json', false, { size: true, modified: true, type: false }],
    ['[1,2]', false, { size: true, modified: true, type: false }],
  ];
  for (const [stored, grid, heads] of rows) {
    const session = await started({ 'corvidel-panel-views': stored });
    const { page } = session;
    await openLocal(page, path.join(root, 'sizes'));
    assert.equal(await page.evaluate(() => document.querySelector('#local-list').classList.contains('grid-view')), grid, stored);
    assert.equal(await page.getAttribute('#local-view', 'aria-pressed'), String(grid), stored);
    // The icon view has no heads; its Columns menu says which columns it keeps.
    assert.equal(await page.isVisible('#local-columns .head-size'), heads.size && !grid, stored);
    assert.equal(await page.isVisible('#local-columns .head-modified'), heads.modified && !grid, stored);
    assert.equal(await page.isVisible('#local-columns .head-type'), heads.type && !grid, stored);
    await page.click('#local-columns-button');
    for (const name of ['size', 'modified', 'type']) assert.equal(await page.isChecked(`#local-column-${name}`), heads[name], `${stored} ${name}`);
    await page.keyboard.press('Escape');
    session.assertClean();
    await session.close();
  }
});

test('the heads sort like the sort menu and carry aria-sort', async () => {
  const session = await started();
  const { page } = session;
  await openLocal(page, path.join(root, 'sizes'));
  const sorts = () => page.$$eval('#local-columns [data-sort]', (heads) => heads.map((head) => `${head.dataset.sort}:${head.getAttribute('aria-sort')}`));
  assert.deepEqual(await sorts(), ['name:ascending', 'size:none', 'modified:none']);
  await page.click('#local-columns .head-size');
  assert.equal(await page.inputValue('#local-sort'), 'size');
  assert.deepEqual(await rowNames(page), ['large', 'middle', 'small']);
  await page.click('#local-columns .head-size');
  assert.deepEqual(await rowNames(page), ['small', 'middle', 'large']);
  assert.deepEqual(await sorts(), ['name:none', 'size:ascending', 'modified:none']);
  await page.click('#local-columns .head-name');
  assert.deepEqual(await rowNames(page), ['large', 'middle', 'small']);
  assert.equal(await page.getAttribute('#local-columns .head-name', 'title'), 'Sort by Name');
  // The Columns menu: Escape closes it and gives focus back to its button.
  await page.click('#local-columns-button');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-column-size');
  await page.uncheck('#local-column-size');
  assert.equal(await page.isVisible('#local-columns .head-size'), false);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#local-columns-menu'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-columns-button');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('corvidel-panel-views'))).local.columns.size, false);
  session.assertClean();
  await session.close();
});

test('icon view keys move by tile and by line', async () => {
  const session = await started({ 'corvidel-panel-views': '{"local":{"view":"grid"}}' });
  const { page } = session;
  await openLocal(page, path.join(root, 'images'));
  const cols = await page.evaluate(() => Number(document.querySelector('#local-list').style.getPropertyValue('--grid-columns')));
  assert.ok(cols > 1, `${cols} tiles per line`);
  const focusedIndex = () => page.evaluate(() => Number(document.activeElement.closest('.file-item')?.dataset.index ?? -1));
  await page.focus('#local-list .file-row');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focusedIndex(), 1);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedIndex(), 1 + cols);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focusedIndex(), cols);
  await page.keyboard.press('ArrowUp');
  assert.equal(await focusedIndex(), 0);
  await page.keyboard.press('End');
  assert.equal(await focusedIndex(), 40);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedIndex(), 40, 'nothing below the last line');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'local-filter');
  session.assertClean();
  await session.close();
});

test('thumbnails: three reads at most, a cached key sends nothing, an SVG only as a data: image', async () => {
  const session = await started({ 'corvidel-panel-views': '{"local":{"view":"grid"}}' }, 1600);
  const { page } = session;
  const seen = await countPreviews(page);
  await openLocal(page, path.join(root, 'images'));
  await tilesDone(page);
  assert.ok(seen.sent >= 10, `${seen.sent} reads`);
  assert.ok(seen.most <= 3, `${seen.most} reads at once`);
  assert.equal(new Set(seen.names).size, seen.names.length, 'each file once');
  const images = await page.$$eval('#local-list .tile-image:not([hidden])', (nodes) => nodes.map((node) => node.getAttribute('src').slice(0, 22)));
  assert.ok(images.length >= 10);
  assert.ok(images.every((src) => src.startsWith('data:image/png;base64,') || src.startsWith('data:image/svg+xml;bas')));
  assert.equal(await page.evaluate(() => document.querySelector('#local-list svg, #local-list script')), null, 'no markup of the file in the page');
  assert.equal(await page.evaluate(() => window.svgRan), undefined);

  // The same folder again: every tile comes from the cache.
  const before = seen.sent;
  await openLocal(page, path.join(root, 'sizes'));
  await openLocal(page, path.join(root, 'images'));
  await tilesDone(page);
  assert.equal(seen.sent, before);
  session.assertClean();
  await session.close();
});

test('a refused read is cached, an unreachable one is asked again', async () => {
  const session = await started({ 'corvidel-panel-views': '{"local":{"view":"grid"}}' });
  const { page } = session;
  session.allow(/Failed to load resource/);
  let mode = 'refuse';
  // The reads of img00.png by the mode they met.
  const reads = { refuse: 0, unreachable: 0, real: 0 };
  const seen = await countPreviews(page, async (route, body) => {
    if (body.name === 'img00.png') reads[mode] += 1;
    if (body.name !== 'img00.png' || mode === 'real') await route.continue();
    else if (mode === 'refuse') await route.fulfill({ json: { error: { stage: 'Preview file', code: 'PREVIEW_BINARY', title: 'This image could not be read', next: 'x' } } });
    else await route.abort('connectionrefused');
  });
  const images = path.join(root, 'images');
  await openLocal(page, images);
  await tilesDone(page);
  const first = seen.names.filter((name) => name === 'img00.png').length;
  assert.equal(first, 1);
  await page.click('#local-refresh');
  await tilesDone(page);
  assert.equal(seen.names.filter((name) => name === 'img00.png').length, 1, 'the refusal was kept');

  // A new file version is a new key: unreachable, then asked again.
  fs.writeFileSync(path.join(images, 'img00.png'), png(999));
  fs.utimesSync(path.join(images, 'img00.png'), new Date(), new Date(Date.now() + 5000));
  mode = 'unreachable';
  await page.click('#local-refresh');
  await until(page, () => seen.names.filter((name) => name === 'img00.png').length === 2 && seen.running === 0, 'the unreachable read');
  assert.equal(await page.evaluate(() => document.querySelector('#local-list .file-row[data-path$="img00.png"]').dataset.thumb), 'pending');
  mode = 'real';
  await page.click('#local-refresh');
  await page.waitForFunction(() => document.querySelector('#local-list .file-row[data-path$="img00.png"]')?.dataset.thumb === 'done');
  // An unreachable read may be asked again by any redraw before the engine
  // answers (a late resize under load); the refusal never is.
  assert.equal(reads.refuse, 1);
  assert.ok(reads.unreachable >= 1);
  assert.equal(reads.real, 1);
  session.assertClean();
  await session.close();
});

test('server thumbnails only over SFTP and only when ticked; Permissions only with a known mode', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  pinHostKey(engine, sshd, sshd.port);
  const folder = tempFolder('corvidel-page-server-');
  fs.chmodSync(folder, 0o755);
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(folder, `s${i}.png`), png(100 + i));
  giveFolderToKeyUser(sshd, folder);
  try {
    const session = await started({ 'corvidel-panel-views': '{"remote":{"view":"grid"}}' });
    const { page } = session;
    const seen = await countPreviews(page);
    await connectTestServer(page, engine, sshd, sshd.port);
    await openRemote(page, folder);
    assert.equal(await page.locator('#remote-list .tile-image').count(), 0, 'icons only until ticked');
    await page.click('#remote-columns-button');
    await page.check('#remote-thumbnails');
    await tilesDone(page, 'remote');
    assert.ok(seen.sent >= 6, `${seen.sent} server reads`);
    assert.ok(seen.most <= 3);
    assert.ok(await page.locator('#remote-list .tile-image:not([hidden])').count() >= 6);

    // Back to the list: the server's modes show; a listing without them shows no column.
    await page.keyboard.press('Escape');
    await page.click('#remote-view');
    assert.equal(await page.isVisible('#remote-columns .head-perms'), true);
    assert.match(await page.textContent('#remote-list .cell-perms'), /^[-r][-w][-xsS][-r][-w][-xsS][-r][-w][-xtT]$/);
    assert.match(await page.getAttribute('#remote-list .cell-perms', 'title'), /^Permissions [0-7]{3,4}$/);
    await page.unroute('**/api');
    await page.route('**/api', async (route) => {
      if (route.request().postDataJSON().action !== 'remote') {
        await route.continue();
        return;
      }
      const response = await route.fetch();
      const answer = await response.json();
      for (const entry of answer.list?.entries || []) delete entry.mode;
      await route.fulfill({ response, json: answer });
    });
    await page.click('#remote-refresh');
    await page.waitForFunction(() => !document.querySelector('#remote-list').hasAttribute('aria-busy'));
    assert.equal(await page.isVisible('#remote-columns .head-perms'), false);
    assert.equal(await page.locator('#remote-list .cell-perms').count(), 0);
    session.assertClean();
    await session.close();
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('an FTP panel in icon view shows icons only, even with server thumbnails ticked', async () => {
  const session = await started({ 'corvidel-panel-views': '{"remote":{"view":"grid"},"remoteThumbnails":true}' });
  const { page } = session;
  const seen = await countPreviews(page);
  await quickConnect(page, { protocol: 'ftp', host: 'demo.corvidel.invalid', user: 'kiwi', password: 'kiwi', port: 21 });
  await waitConnected(page, 'kiwi@demo.corvidel.invalid');
  await openRemote(page, '/public_html/images');
  assert.deepEqual(await rowNames(page, 'remote'), ['logo.svg']);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await page.locator('#remote-list .tile-image').count(), 0);
  assert.equal(seen.sent, 0, 'no server file is read for a thumbnail');
  await page.click('#remote-columns-button');
  assert.equal(await page.isChecked('#remote-thumbnails'), true, 'the choice stays for SFTP servers');
  session.assertClean();
  await session.close();
});

test('the icon view shows no column heads, and each tile keeps its tick box and ⋯ off the thumbnail', async () => {
  for (const width of [1440, 1024]) {
    const session = await started({ 'corvidel-panel-views': '{"local":{"view":"grid"}}' }, width);
    const { page } = session;
    await openLocal(page, path.join(root, 'images'));
    await tilesDone(page);
    const heads = await page.$$eval('#local-columns .head', (nodes) => nodes.filter((node) => node.checkVisibility())
      .map((node) => node.textContent));
    assert.deepEqual(heads, [], `column heads over the tiles at ${width}`);
    assert.equal(await page.isVisible('#local-select-all'), true, 'Select all stays');
    const overlaps = await page.$$eval('#local-list .file-item', (tiles) => tiles.flatMap((tile) => {
      const thumb = tile.querySelector('.tile-thumb').getBoundingClientRect();
      return ['.file-select', '.file-actions'].flatMap((part) => {
        const box = tile.querySelector(part).getBoundingClientRect();
        const apart = box.right <= thumb.left || box.left >= thumb.right || box.bottom <= thumb.top || box.top >= thumb.bottom;
        return apart ? [] : [`${tile.querySelector('.name-text').textContent} ${part}`];
      });
    }));
    assert.deepEqual(overlaps, [], `at ${width}`);
    session.assertClean();
    await session.close();
  }
});
