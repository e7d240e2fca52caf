// The API token: taken from the address fragment once, the address cleaned,
// kept for the browser session; a refused token shows the unreachable problem.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, openPage, shareEngineAndBrowser } from './harness.mjs';

const shared = shareEngineAndBrowser();

test('the token is read from the fragment, the address cleaned, and a reload keeps it', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  assert.equal(page.url(), `${shared.engine.origin}/`);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('corvidel-token')), shared.engine.token);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
  assert.equal(await page.isHidden('#notice'), true);
  session.assertClean();
  await session.close();
});

test('a fragment that is not a token is ignored', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  for (const fragment of ['a'.repeat(47), 'a'.repeat(49), 'A'.repeat(48), `${'0'.repeat(47)}g`]) {
    await page.goto(`${shared.engine.origin}/#${fragment}`);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
    assert.equal(new URL(page.url()).hash, `#${fragment}`, 'the address keeps it');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('corvidel-token')), shared.engine.token);
  }
  session.assertClean();
  await session.close();
});

test('a refused token shows the unreachable problem and logs nothing', async () => {
  const session = await openPage(shared.browser);
  session.allow(/status of 403/);
  const { page } = session;
  const wrong = shared.engine.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  await page.goto(`${shared.engine.origin}/#${wrong}`);
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.textContent('#notice strong'), 'Corvidel could not be reached');
  assert.equal(await page.textContent('#notice p'), 'Keep Corvidel running and try again.');
  assert.equal(await page.$$eval('#activity-log li', (lines) => lines.length), 0);
  assert.equal(await page.isHidden('#notice details'), true, 'no technical line without stage and code');
  session.assertClean();
  await session.close();
});

test('without any token every request asks to open Corvidel again', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await page.goto(`${shared.engine.origin}/`);
  await page.waitForSelector('#notice:not([hidden])');
  assert.equal(await page.textContent('#notice strong'), 'Open Corvidel again');
  assert.equal(await page.textContent('#notice p'), 'Start Corvidel to open a fresh window.');
  session.assertClean();
  await session.close();
});
