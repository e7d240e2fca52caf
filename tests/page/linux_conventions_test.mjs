// The page as a Linux user meets it, against the real engine (which answers
// platform "linux"): key names with Ctrl, Shift and Alt only in the footer,
// every tooltip and the palette, in both languages; What's new without the
// Mac's entry, and with the desktop window's own only inside the window; and
// the assistant offered only where something can answer, the panel saying
// once what would make it available.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { engineRequest, launchBrowser, loadPage, openPage, peerMissing, standInShell, startEngine, tempFolder } from './harness.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const macKeys = /[⌘⇧⌥]/;

let browser;
let engine;

before(async () => {
  browser = await launchBrowser();
  engine = await startEngine();
});
after(async () => {
  await browser?.close();
  engine?.stop();
});

async function started(session, on = engine) {
  await loadPage(session, on);
  await session.page.waitForFunction(() => !document.querySelector('#empty-import').hidden);
}

// Every text a tooltip or the footer shows, with where it came from.
const shownKeyTexts = (page) => page.evaluate(() => {
  const texts = [['footer', document.querySelector('.shortcuts').textContent]];
  for (const node of document.querySelectorAll('[title]')) texts.push([`title of ${node.id || node.className}`, node.title]);
  for (const node of document.querySelectorAll('[aria-label]')) texts.push([`label of ${node.id || node.className}`, node.getAttribute('aria-label')]);
  return texts;
});

test('the footer, the tooltips and the palette name Ctrl, Shift and Alt only, in both languages', async () => {
  assert.equal((await engineRequest(engine, 'about')).platform, 'linux');
  for (const [locale, bookmark, newTab] of [
    ['en-US', 'Bookmark this folder (Ctrl+D)', 'New connection tab (Ctrl+Shift+T)'],
    ['da-DK', 'Sæt bogmærke ved mappen (Ctrl+D)', 'Ny forbindelsesfane (Ctrl+Shift+T)'],
  ]) {
    const session = await openPage(browser, { locale, width: 1440, height: 900 });
    const { page } = session;
    await started(session);
    const footer = await page.textContent('.shortcuts');
    assert.match(footer, /Ctrl\+D \S+ · Ctrl\+K \S+ · Ctrl\+J Zivi AI$/, footer);
    for (const [where, text] of await shownKeyTexts(page)) assert.doesNotMatch(text, macKeys, `${locale} ${where}: ${text}`);
    assert.equal(await page.getAttribute('#local-bookmark', 'title'), bookmark);
    assert.equal(await page.getAttribute('#connection-tab-new', 'title'), newTab);
    // The star's own tooltip names the folder and the key.
    assert.match(await page.getAttribute('#local-bookmark', 'title'), /\(Ctrl\+D\)$/);

    await page.keyboard.press('Control+k');
    await page.waitForFunction(() => document.querySelector('#command-palette').open);
    const keys = await page.$$eval('#command-palette kbd', (nodes) => nodes.map((n) => n.textContent));
    assert.ok(keys.includes('Ctrl+Shift+T'), keys.join(' '));
    for (const key of keys) assert.doesNotMatch(key, macKeys, key);
    await page.keyboard.press('Escape');
    session.assertClean();
    await session.close();
  }
});

test("What's new leaves the Mac out; inside the desktop window it shows what the window does", async () => {
  for (const inShell of [false, true]) {
    const session = await openPage(browser, { width: 1440, height: 900 });
    if (inShell) await standInShell(session);
    const { page } = session;
    await started(session);
    await page.click('#sidebar-help');
    await page.click('#support-whats-new');
    await page.waitForFunction(() => !document.querySelector('#whats-new').hidden);
    const entries = await page.$$eval('#whats-new .whats-new-list li', (items) => items
      .filter((item) => item.getBoundingClientRect().height > 0).map((item) => item.querySelector('strong').textContent));
    assert.equal(entries.includes('On the Mac'), false, entries.join(' | '));
    assert.equal(entries.includes('In the desktop window'), inShell, entries.join(' | '));
    const card = await page.innerText('#whats-new');
    assert.doesNotMatch(card, /Finder|Quick Look|Dock/, card);
    if (inShell) {
      // The footer's preview keys are the window's, named as on Linux.
      assert.match(await page.textContent('.shortcuts'), /Space \S+ · Shift\+Space Select/);
      assert.match(card, /file manager/);
    }
    session.assertClean();
    await session.close();
  }
});

// The stand-in hosted assistant: its port and pin, or null without python3
// and its cryptography module.
async function startService() {
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests', 'peers', 'ai_cloud_server.py')], { stdio: ['ignore', 'pipe', 'pipe'] });
  const line = await new Promise((resolve) => {
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  return line ? { ...JSON.parse(line), stop: () => child.kill() } : null;
}

// A problem of this computer: a folder that does not exist, in the panel's box.
async function folderProblem(page) {
  await page.fill('#local-input', '/no/such/folder/here');
  await page.press('#local-input', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.diagnosis')].some((box) => box.getBoundingClientRect().height > 0));
}

const visibleAskAI = (page) => page.$$eval('.ask-ai', (buttons) => buttons.filter((b) => b.getBoundingClientRect().height > 0).length);

test('with nothing that can answer, no problem offers Ask AI and the panel says once what would help', async () => {
  const models = await engineRequest(engine, 'ai-models');
  assert.ok(models.error || !models.models?.length, `a local model answers here: ${JSON.stringify(models)}`);
  const session = await openPage(browser, { width: 1440, height: 900 });
  const { page } = session;
  session.allow(/Failed to load resource/);
  await started(session);
  await folderProblem(page);
  // The check of what can answer is done once the page has started.
  await page.waitForFunction(() => document.querySelector('#support-ai').hidden);
  assert.equal(await visibleAskAI(page), 0);
  await page.click('#sidebar-help');
  assert.equal(await page.isHidden('#support-ai'), true, 'Help offers no assistant either');
  await page.keyboard.press('Escape');

  await page.click('#sidebar-ai');
  await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
  const note = page.locator('#ai-unavailable');
  await note.waitFor({ state: 'visible' });
  assert.match(await note.textContent(), /Start Ollama here with a model you have chosen/);
  const panel = await page.textContent('#ai-panel');
  assert.equal(panel.split('not set up in this version').length - 1, 1, `said more than once: ${panel}`);
  assert.equal(await page.isHidden('#ai-error'), true);
  session.assertClean();
  await session.close();
});

test('once the hosted assistant is set up, problems offer Ask AI again', async (t) => {
  const service = await startService();
  if (!service) return peerMissing(t, 'python3 with its cryptography module');
  const data = tempFolder('corvidel-page-data-');
  fs.writeFileSync(path.join(data, 'settings.json'),
    JSON.stringify({ aiCloudServer: { base: `https://127.0.0.1:${service.port}`, pin: service.pin } }));
  const hosted = await startEngine({ data });
  try {
    const session = await openPage(browser, { width: 1440, height: 900 });
    const { page } = session;
    session.allow(/Failed to load resource/);
    await started(session, hosted);
    await folderProblem(page);
    await page.waitForFunction(() => [...document.querySelectorAll('.ask-ai')].some((b) => b.getBoundingClientRect().height > 0));
    assert.equal(await page.textContent('.diagnosis .ask-ai'), 'Ask AI…');
    await page.click('#sidebar-ai');
    await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
    assert.equal(await page.isHidden('#ai-unavailable'), true);
    session.assertClean();
    await session.close();
  } finally {
    hosted.stop();
    service.stop();
  }
});
