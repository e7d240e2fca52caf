// Loading the page: no policy violation across the frame's dialogs, both
// themes, the layout at three widths, Danish by locale and by saved choice,
// and never a raw text key on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, openPage, shareEngineAndBrowser } from './harness.mjs';

const shared = shareEngineAndBrowser();

// Every text key that shows as text, tooltip, placeholder or accessible name.
async function rawKeys(page) {
  return page.evaluate(() => {
    const keys = new Set([...Object.keys(CorvidelI18n.dictionaries.en)]);
    const shown = [document.body.innerText];
    for (const node of document.querySelectorAll('[title],[placeholder],[aria-label]')) {
      shown.push(node.getAttribute('title') || '', node.getAttribute('placeholder') || '', node.getAttribute('aria-label') || '');
    }
    const text = shown.join('\n');
    return [...keys].filter((key) => text.includes(key));
  });
}

test('the frame and its dialogs load without a policy violation, in both themes', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await background(), 'rgb(23, 25, 27)');

  await page.click('#theme-toggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await background(), 'rgb(242, 244, 247)');
  assert.equal(await page.getAttribute('#theme-toggle', 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-appearance')), 'light');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light', 'the choice is kept');

  // Help & support with its report.
  await page.click('#sidebar-help');
  await page.waitForFunction(() => document.querySelector('#support-report').value.includes('Platform: Linux'));
  const report = await page.inputValue('#support-report');
  assert.match(report, /^Corvidel \d+\.\d+\.\d+\nPlatform: Linux\nReport: operation identifiers only\n\nlocal: OK/);
  await page.click('#support-close');

  // New folder, then the connection-close question.
  await page.click('#local-new-folder');
  assert.equal(await page.evaluate(() => document.querySelector('#folder-dialog').open), true);
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.querySelector('#connection-close-dialog').showModal());
  await page.keyboard.press('Escape');

  await page.click('#theme-toggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(await rawKeys(page), []);
  session.assertClean();
  await session.close();
});

test('a stored appearance other than light gives the dark theme', async () => {
  const session = await openPage(shared.browser, { storage: { 'corvidel-appearance': 'blue' } });
  await loadPage(session, shared.engine);
  assert.equal(await session.page.getAttribute('html', 'data-theme'), 'dark');
  session.assertClean();
  await session.close();
});

async function box(page, selector) {
  return page.$eval(selector, (node) => {
    const r = node.getBoundingClientRect();
    return { top: r.top, left: r.left, width: r.width, height: r.height, shown: r.width > 0 && r.height > 0 };
  });
}

test('the layout at 540, 920 and 1200 pixels', async () => {
  const session = await openPage(shared.browser, { width: 1200, height: 800 });
  const { page } = session;
  await loadPage(session, shared.engine);
  const panes = () => Promise.all([box(page, '.pane[data-side="local"]'), box(page, '.pane[data-side="remote"]')]);
  const modifiedShown = () => page.evaluate(() => {
    const visible = (node) => node && getComputedStyle(node).display !== 'none';
    const cells = [...document.querySelectorAll('#local-list .cell-modified')];
    return { head: visible(document.querySelector('#local-columns .head-modified')), cells: cells.length > 0 && cells.every(visible) };
  });
  const scrolls = () => page.evaluate(() => [document.documentElement.scrollHeight <= innerHeight, document.documentElement.scrollWidth <= innerWidth]);
  // A folder with files, so that rows carry their Modified cells.
  await page.fill('#local-input', '/usr/bin');
  await page.press('#local-input', 'Enter');
  await page.waitForFunction(() => document.querySelector('#local-input').value === '/usr/bin' && document.querySelector('#local-list .cell-modified'));

  let [local, remote] = await panes();
  assert.ok(Math.abs(local.top - remote.top) < 1 && remote.left > local.left + local.width, 'side by side at 1200');
  assert.deepEqual(await modifiedShown(), { head: true, cells: true });
  const quickOneRow = await page.evaluate(() => {
    const quick = document.querySelector('#quick-connect').getBoundingClientRect();
    const tools = document.querySelector('.toolbar').getBoundingClientRect();
    return Math.abs(quick.top - tools.top) < 8;
  });
  assert.ok(quickOneRow, 'quick connect shares the header row at 1200');
  assert.deepEqual(await scrolls(), [true, true]);

  await page.setViewportSize({ width: 920, height: 800 });
  assert.deepEqual(await modifiedShown(), { head: false, cells: false });
  const quickOwnLine = await page.evaluate(() => {
    const quick = document.querySelector('#quick-connect').getBoundingClientRect();
    const tools = document.querySelector('.toolbar').getBoundingClientRect();
    return quick.top > tools.top + 8;
  });
  assert.ok(quickOwnLine, 'quick connect takes its own line at 920');
  assert.deepEqual(await scrolls(), [true, true]);

  await page.setViewportSize({ width: 540, height: 800 });
  [local, remote] = await panes();
  assert.ok(remote.top >= local.top + local.height && Math.abs(local.left - remote.left) < 1, 'stacked at 540');
  assert.ok(Math.abs(local.height - remote.height) < 2, 'two equal rows');
  assert.deepEqual(await scrolls(), [true, true]);
  session.assertClean();
  await session.close();
});

test('Danish by the browser locale and by the saved choice, with no raw key', async () => {
  const byLocale = await openPage(shared.browser, { locale: 'da-DK' });
  await loadPage(byLocale, shared.engine);
  const page = byLocale.page;
  assert.equal(await page.getAttribute('html', 'lang'), 'da');
  assert.equal(await page.textContent('#local-title'), 'Denne computer');
  assert.equal(await page.inputValue('#language-select'), 'da');
  assert.equal(await page.getAttribute('#local-filter', 'placeholder'), 'Find i denne mappe');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-language')), null, 'a detected language is not saved');
  assert.deepEqual(await rawKeys(page), []);

  // Choosing English in the menu saves it and redraws what the script drew.
  await page.selectOption('#language-select', 'en');
  assert.equal(await page.textContent('#local-title'), 'This computer');
  assert.equal(await page.textContent('#transfer'), 'Transfer');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvidel-language')), 'en');
  byLocale.assertClean();
  await byLocale.close();

  const bySaved = await openPage(shared.browser, { locale: 'en-US', storage: { 'corvidel-language': 'da' } });
  await loadPage(bySaved, shared.engine);
  assert.equal(await bySaved.page.getAttribute('html', 'lang'), 'da');
  assert.equal(await bySaved.page.textContent('#transfer'), 'Overfør');
  assert.match(await bySaved.page.textContent('#local-result-count'), /elementer?$/);
  assert.deepEqual(await rawKeys(bySaved.page), []);
  bySaved.assertClean();
  await bySaved.close();
});
