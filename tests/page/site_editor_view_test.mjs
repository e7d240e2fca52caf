// The server editor as it stands on screen, against the real engine and the
// tests' private sshd: the protocol radios and the boxes on the line of their
// words, and a sign-in the server refused shown in view, right under the
// password field it is about.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { boxOf, launchBrowser, loadPage, openPage, pageOnNewEngine, peerMissing, pinHostKey, quickConnect, startEngine, startSSHD } from './harness.mjs';

let sshd;
let browser;

before(async () => {
  sshd = await startSSHD();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  sshd?.stop();
});

test('the protocol radios and the editor\'s boxes sit on the line of their words', async () => {
  await pageOnNewEngine(browser, {}, async ({ page }) => {
    await page.click('#connect-open');
    if (await page.isHidden('#connect-form')) await page.click('#add-site');
    const cases = [
      ...['sftp', 'ftps', 'ftp'].map((value) => [`#connect-form input[value="${value}"]`, `#connect-form label:has(> input[value="${value}"])`]),
      ['#connect-form input[name="remember"]', '#connect-form input[name="remember"] + span'],
      ['#connect-form input[name="restore"]', '#connect-form input[name="restore"] + span'],
    ];
    for (const [control, words] of cases) {
      const box = await boxOf(page, control);
      const text = await boxOf(page, words, { text: !words.endsWith('span') });
      assert.ok(Math.abs(box.middle - text.middle) <= 3, `${control}: its middle ${box.middle}, its words' ${text.middle}`);
    }
  });
});

test('a sign-in the server refuses shows its problem in view, right under the password field', async (t) => {
  if (!sshd) return peerMissing(t, 'needs root and sshd');
  for (const [width, height] of [[1440, 900], [1024, 700]]) {
    const engine = await startEngine();
    const session = await openPage(browser, { width, height });
    try {
      pinHostKey(engine, sshd, sshd.port);
      const { page } = session;
      await loadPage(session, engine);
      await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
      await quickConnect(page, { host: '127.0.0.1', user: sshd.passwordUser, password: 'not-the-password', port: sshd.port });
      await page.waitForFunction(() => /The server refused your sign-in/.test(document.querySelector('#connection-result').textContent));
      assert.equal(await page.evaluate(() => document.activeElement.name), 'password');
      const problem = await boxOf(page, '#connection-result');
      const field = await boxOf(page, '#connect-form input[name="password"]');
      const shown = await page.evaluate(() => {
        const dialog = document.querySelector('#connect-dialog').getBoundingClientRect();
        return { top: Math.max(0, dialog.top), bottom: Math.min(innerHeight, dialog.bottom) };
      });
      const where = `at ${width}×${height}: the problem spans ${problem.y}–${problem.bottom}, the dialog shows ${shown.top}–${shown.bottom}`;
      assert.ok(problem.y >= shown.top && problem.bottom <= shown.bottom, where);
      assert.ok(problem.y >= field.bottom && problem.y - field.bottom <= 24, `${where}, the password field ends at ${field.bottom}`);
    } finally {
      await session.close();
      engine.stop();
    }
  }
});
