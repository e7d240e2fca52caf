// The keyboard in the browser: the global keys and their guards (a dialog, a
// text field, Alt or Shift held, a panel that may not browse), F5 and Ctrl+R
// that never reload the page, and the command palette: an entry with a
// reason stays open with its explanation, a run closes it first, and focus
// returns to where it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { loadPage, makeFiles, openLocal, openPage, rowNames, shareEngineAndBrowser, tempFolder } from './harness.mjs';

let root;
const shared = shareEngineAndBrowser({
  setUp() {
    root = tempFolder('corvidel-page-keys-');
    makeFiles(path.join(root, 'files'), ['a.txt', 'b.txt']);
    fs.mkdirSync(path.join(root, 'files', 'inner'));
    makeFiles(path.join(root, 'files', 'inner'), ['deep.txt']);
  },
  tearDown() {
    fs.rmSync(root, { recursive: true, force: true });
  },
});

async function startAt(folder) {
  const session = await openPage(shared.browser);
  await loadPage(session, shared.engine);
  await openLocal(session.page, folder);
  return session;
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const paletteOpen = (page) => page.evaluate(() => document.querySelector('#command-palette').open);

async function focusRow(page, name) {
  await page.focus(`#local-list .file-row:has(.name-text:text-is("${name}"))`);
}

test('the global keys act only without Alt and extra Shift, and never inside a dialog', async () => {
  const session = await startAt(path.join(root, 'files'));
  const { page } = session;
  await focusRow(page, 'a.txt');

  // Alt, or a Shift the row does not name, leaves the key alone.
  for (const keys of ['Control+Alt+k', 'Control+Shift+k', 'Control+Alt+l', 'Control+Shift+l']) {
    await page.keyboard.press(keys);
    assert.equal(await paletteOpen(page), false, keys);
    assert.notEqual(await focusedId(page), 'local-input', keys);
  }
  await page.keyboard.press('Control+l');
  assert.equal(await focusedId(page), 'local-input');
  assert.equal(await page.evaluate(() => {
    const input = document.activeElement;
    return input.selectionStart === 0 && input.selectionEnd === input.value.length;
  }), true, 'the path is selected');

  // Ctrl+K and Ctrl+Shift+P open the palette; inside another dialog they do nothing.
  await page.keyboard.press('Control+Shift+p');
  assert.equal(await paletteOpen(page), true);
  await page.keyboard.press('Escape');
  assert.equal(await paletteOpen(page), false);
  assert.equal(await focusedId(page), 'local-input', 'focus returns where it was');

  await page.keyboard.press('Control+,');
  await page.waitForFunction(() => document.querySelector('#settings-dialog').open);
  await page.keyboard.press('Control+k');
  assert.equal(await paletteOpen(page), false, 'no palette over the settings dialog');
  await page.keyboard.press('F7');
  assert.equal(await page.evaluate(() => document.querySelector('#folder-dialog').open), false);
  await page.keyboard.press('Escape');

  // F7 from a text field is the field's; from a row it opens the new folder dialog.
  await page.focus('#local-filter');
  await page.keyboard.press('F7');
  assert.equal(await page.evaluate(() => document.querySelector('#folder-dialog').open), false);
  await focusRow(page, 'a.txt');
  await page.keyboard.press('F7');
  await page.waitForFunction(() => document.querySelector('#folder-dialog').open);
  await page.keyboard.press('Escape');

  // On Linux Ctrl+D bookmarks the folder, from the path field too.
  await page.focus('#local-input');
  await page.keyboard.press('Control+d');
  await page.waitForFunction(() => document.querySelector('#local-bookmark').getAttribute('aria-pressed') === 'true');
  session.assertClean();
  await session.close();
});

test('F5 and Ctrl+R never reload the page; F5 without a connection explains why', async () => {
  const session = await startAt(path.join(root, 'files'));
  const { page } = session;
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  await page.focus('#local-filter');
  await page.keyboard.press('F5');
  await page.keyboard.press('Control+r');
  assert.equal(await page.isHidden('#notice'), true, 'F5 typed in the filter does nothing');
  await focusRow(page, 'a.txt');
  await page.keyboard.press('Space');
  await page.keyboard.press('F5');
  await page.waitForFunction(() => !document.querySelector('#notice').hidden);
  const shown = await page.textContent('#notice');
  assert.match(shown, /Nothing was transferred/);
  assert.match(shown, /Connect to a server first\./);
  await page.keyboard.press('Control+r');
  await page.keyboard.press('Control+R');
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  session.assertClean();
  await session.close();
});

test('list keys open, go up and select, and are swallowed while the panel loads', async () => {
  const folder = path.join(root, 'files');
  const session = await startAt(folder);
  const { page } = session;
  await focusRow(page, 'inner');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.closest('#local-list')
    && document.activeElement.textContent.includes('deep.txt'));
  await page.keyboard.press('Backspace');
  await page.waitForFunction(() => document.activeElement.classList.contains('file-row')
    && document.activeElement.textContent.includes('inner'));
  assert.equal(await page.inputValue('#local-input'), folder);

  // Space selects a file; Ctrl+A selects every file and never clears.
  await focusRow(page, 'a.txt');
  await page.keyboard.press('Space');
  assert.equal(await page.textContent('#selection'), 'a.txt');
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Control+a');
  assert.equal(await page.locator('#local-list .file-select:checked').count(), 3);

  // While a refresh is held the list may not browse: Enter does nothing.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/api', async (route) => {
    if (route.request().postDataJSON().action === 'local') await held;
    await route.continue();
  });
  await focusRow(page, 'inner');
  await page.keyboard.press('Control+r');
  await page.waitForFunction(() => document.querySelector('#local-list').hasAttribute('aria-busy'));
  await page.keyboard.press('Enter');
  release();
  await page.waitForFunction(() => !document.querySelector('#local-list').hasAttribute('aria-busy'));
  assert.equal(await page.inputValue('#local-input'), folder, 'the held Enter opened nothing');
  assert.ok((await rowNames(page)).includes('inner'));
  session.assertClean();
  await session.close();
});

test('the palette: an entry with a reason stays open, a run closes it first, focus returns', async () => {
  const session = await startAt(path.join(root, 'files'));
  const { page } = session;
  await focusRow(page, 'b.txt');
  await page.keyboard.press('Control+k');
  assert.equal(await focusedId(page), 'palette-input');
  const status = await page.textContent('#palette-status');
  assert.match(status, /^\d+ results$/);
  assert.equal(await page.getAttribute('#palette-input', 'aria-activedescendant'), 'palette-option-0');

  // Disconnect without a connection says why and keeps the palette open.
  await page.fill('#palette-input', 'disconnect');
  assert.equal(await page.textContent('#palette-option-0 .palette-label'), 'Disconnect');
  assert.equal(await page.getAttribute('#palette-option-0', 'aria-disabled'), 'true');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#palette-status'), 'Disconnect is unavailable. Connect to a server first.');
  assert.equal(await paletteOpen(page), true);

  await page.fill('#palette-input', 'qqqqzzz');
  assert.equal(await page.textContent('#palette-list'), 'No matching commands.');
  assert.equal(await page.textContent('#palette-status'), 'No results');
  assert.equal(await page.getAttribute('#palette-input', 'aria-expanded'), 'false');

  // Tab stays in the field; a click on the backdrop closes; focus returns.
  await page.fill('#palette-input', '');
  await page.keyboard.press('Tab');
  assert.equal(await focusedId(page), 'palette-input');
  await page.mouse.click(5, 5);
  assert.equal(await paletteOpen(page), false);
  assert.equal(await page.evaluate(() => document.activeElement.textContent.includes('b.txt')), true);

  // "ny mappe" runs New folder after the palette closed.
  await page.keyboard.press('Control+k');
  await page.fill('#palette-input', 'ny mappe');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#folder-dialog').open);
  assert.equal(await paletteOpen(page), false);
  session.assertClean();
  await session.close();
});
