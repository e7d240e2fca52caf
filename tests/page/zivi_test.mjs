// Zivi AI in the page against the real engine: the panel's open state and
// width across reloads, Esc giving focus back, the local model source against
// the model stand-in on the service's standard port, and "What Zivi sees" for
// a file of this computer, whose masked text is shown exactly and, without
// consent, cannot be sent; and the workspace beside the open panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser, loadPage, openLocal, openPage, peerMissing, quickConnect, startEngine, tempFolder } from './harness.mjs';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let engine;
let browser;
let model = null;
let modelMissing = '';

// The model stand-in on 127.0.0.1:11434, where the engine looks for Ollama;
// a port that is taken (a real Ollama) leaves the local-source test out.
async function startModel() {
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests', 'peers', 'model_server.py'), '11434'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve) => {
    child.once('error', () => resolve(null));
    child.once('exit', () => resolve(null));
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line));
  });
  if (port !== '11434') {
    child.kill();
    return null;
  }
  return child;
}

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
  model = await startModel();
  if (!model) modelMissing = 'port 11434 is taken or python3 is missing';
});

after(async () => {
  await browser?.close();
  engine?.stop();
  model?.kill();
});

const panelOpen = (page) => page.evaluate(() => document.querySelector('#ai-panel').dataset.open === 'true');

test('the panel starts closed, keeps its width within half the window, and opens again after a reload without focus', async () => {
  const session = await openPage(browser, { width: 1200, storage: { 'corvidel-ai-panel-width': '2000' } });
  const { page } = session;
  session.allow(/Failed to load resource/);
  await loadPage(session, engine);
  assert.equal(await panelOpen(page), false);
  assert.equal(await page.evaluate(() => document.body.dataset.aiPanel), 'closed');

  await page.click('#sidebar-ai');
  await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
  assert.equal(await page.getAttribute('#sidebar-ai', 'aria-expanded'), 'true');
  assert.equal(await page.getAttribute('#ai-resize', 'aria-valuenow'), '600');
  const box = await page.locator('#ai-panel').boundingBox();
  assert.equal(Math.round(box.width), 600);
  // The workspace shrinks beside the panel.
  const main = await page.locator('main').boundingBox();
  assert.ok(main.x + main.width <= box.x + 1, `main ends at ${main.x + main.width}, the panel starts at ${box.x}`);

  // The edge narrows by 16 pixels with →, and Home gives the least width.
  await page.focus('#ai-resize');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#ai-resize', 'aria-valuenow'), '584');
  await page.keyboard.press('Home');
  assert.equal(await page.getAttribute('#ai-resize', 'aria-valuenow'), '320');

  // Esc closes the panel and gives focus back to the button that opened it.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'false');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sidebar-ai');

  // Ctrl+J opens it again; left open, a reload opens it without taking focus.
  await page.keyboard.press('Control+j');
  await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
  assert.equal(await page.evaluate(() => document.querySelector('#ai-panel').contains(document.activeElement)), false);
  assert.equal(await page.getAttribute('#ai-resize', 'aria-valuenow'), '320');
  await session.close();
});

test('beside the open panel at 1440 px quick connect keeps one row, its fields their words and the footer its shortcuts', async () => {
  for (const locale of ['en-US', 'da-DK']) {
    const session = await openPage(browser, { width: 1440, height: 900, locale });
    const { page } = session;
    session.allow(/Failed to load resource/);
    await loadPage(session, engine);
    await page.keyboard.press('Control+j');
    await page.waitForFunction(() => document.querySelector('#ai-panel').dataset.open === 'true');
    const shown = await page.evaluate(() => {
      const measure = document.createElement('canvas').getContext('2d');
      const parts = [...document.querySelectorAll('#quick-connect > :is(select, input, button), .toolbar > button')]
        .filter((node) => node.checkVisibility());
      const cut = parts.filter((node) => node.placeholder).filter((node) => {
        const style = getComputedStyle(node);
        measure.font = style.font;
        return measure.measureText(node.placeholder).width > node.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      }).map((node) => node.placeholder);
      const shortcuts = document.querySelector('.app-footer .shortcuts');
      return { rows: new Set(parts.map((node) => Math.round(node.getBoundingClientRect().top))).size, cut,
        footer: shortcuts.scrollWidth <= shortcuts.clientWidth, names: parts.map((node) => node.textContent.trim() || node.title || node.placeholder) };
    });
    assert.deepEqual({ rows: shown.rows, cut: shown.cut, footer: shown.footer }, { rows: 1, cut: [], footer: true }, `${locale}: ${shown.names}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => localStorage.setItem('corvidel-ai-panel', 'closed'));
    await session.close();
  }
});

test('the local model lists the installed models and shows its explanation as plain text', async (t) => {
  if (!model) return peerMissing(t, modelMissing);
  const session = await openPage(browser, { storage: { 'corvidel-ai-source': 'local' } });
  const { page } = session;
  session.allow(/Failed to load resource/);
  await loadPage(session, engine);
  await page.click('#sidebar-ai');
  await page.waitForFunction(() => document.querySelector('#ai-model').options.length > 1);
  assert.equal(await page.isVisible('#ai-local'), true);
  assert.equal(await page.isVisible('#ai-cloud'), false);
  assert.equal(await page.textContent('#ai-source-button'), 'Local (Ollama)');
  const names = await page.$$eval('#ai-model option', (options) => options.map((o) => o.value));
  assert.equal(names.length, 201);
  // The engine's first 200 names in the service's order, sorted.
  assert.deepEqual([...names.slice(0, 3), names.at(-1)], ['', 'm-030:latest', 'm-031:latest', 'm-229:latest']);
  assert.equal(await page.textContent('#ai-local-status'), 'Choose a model and ask for an explanation.');

  await page.click('#ai-explain');
  await page.waitForFunction(() => !document.querySelector('#ai-answer').hidden);
  assert.equal(await page.textContent('#ai-answer'), '1. Check the user name and password.\n2. Connect again.');
  assert.equal(await page.evaluate(() => document.querySelector('#ai-answer').children.length), 0);
  assert.equal(await page.textContent('#ai-local-status'), 'AI explanation ready. Review the suggestions before taking action.');
  session.assertClean();
  await session.close();
});

test('What Zivi sees shows the masked text exactly, names the hidden secret, and sends nothing without consent', async () => {
  const folder = tempFolder('corvidel-page-zivi-');
  fs.writeFileSync(path.join(folder, 'config.php'), "<?php\n$host = 'db';\n$password = 'hunter2-secret';\n<b>bold</b>\n");
  fs.writeFileSync(path.join(folder, 'photo.png'), 'x');
  const session = await openPage(browser);
  const { page } = session;
  session.allow(/Failed to load resource/);
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api')) sent.push(JSON.parse(r.postData()).action);
  });
  await loadPage(session, engine);
  await openLocal(page, folder);
  const row = (name) => page.locator('#local-list .file-item', { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });

  // A known binary name is not offered.
  await row('photo.png').locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
  assert.equal(await page.isHidden('#item-zivi'), true);
  await page.keyboard.press('Escape');

  await row('config.php').locator('.file-actions').click();
  await page.waitForFunction(() => document.querySelector('#item-dialog').open);
  await page.click('#item-zivi');
  await page.waitForFunction(() => document.querySelector('#zivi-file').dataset.state === 'ready');
  assert.equal(await page.isHidden('#ai-form'), true);
  const head = await page.textContent('#zivi-file .zivi-file-head');
  assert.match(head, /^config\.php · .+ · 4 lines$/);
  const facts = await page.$$eval('#zivi-file .zivi-file-facts li', (items) => items.map((i) => i.textContent));
  assert.equal(facts[0], '1 secret is hidden');
  assert.match(facts[1], /\(line 3\)$/);
  assert.equal(facts.at(-1), 'The whole file');
  const shown = await page.textContent('#zivi-file .zivi-file-text');
  assert.equal(shown.includes('hunter2'), false);
  assert.match(shown, /^<\?php\n\$host = 'db';\n.*••••.*\n<b>bold<\/b>\n$/);
  assert.equal(await page.evaluate(() => document.querySelector('#zivi-file .zivi-file-text b')), null);
  // Without consent Send stays off, and nothing but the reading was asked for.
  assert.equal(await page.isDisabled('#zivi-file-send'), true);
  assert.equal(sent.filter((action) => action.startsWith('ai-cloud-chat')).length, 0);

  // Cancel ends the card; the question form returns.
  await page.click('#zivi-file button:has-text("Cancel")');
  assert.equal(await page.isHidden('#zivi-file'), true);
  assert.equal(await page.isVisible('#ai-form'), true);
  await session.close();
  fs.rmSync(folder, { recursive: true, force: true });
});

test("a failed connect gives a tip at once with Corvidel's own explanation, and the badge counts it while the panel is closed", async () => {
  const session = await openPage(browser);
  const { page } = session;
  session.allow(/Failed to load resource/);
  await loadPage(session, engine);
  const failOnce = async () => {
    await quickConnect(page, { protocol: 'ftp', host: '127.0.0.1', user: 'kiwi', password: 'x', port: 1 });
    await page.waitForFunction(() => !document.querySelector('#notice').hidden || document.querySelector('#connect-dialog').open);
    await page.evaluate(() => document.querySelector('#connect-dialog').open && document.querySelector('#connect-dialog').close());
  };
  await failOnce();
  await page.waitForFunction(() => !document.querySelector('#zivi-badge').hidden);
  assert.equal(await page.textContent('#zivi-badge'), '1');
  assert.equal(await page.textContent('#zivi-badge-label'), '1 new tip from Zivi');
  assert.equal(await page.textContent('#zivi-live'), 'Zivi has a tip: The connection failed');

  await page.click('#sidebar-ai');
  await page.waitForFunction(() => document.querySelector('#zivi-cards .zivi-card'));
  assert.equal(await page.isHidden('#zivi-badge'), true);
  const card = page.locator('#zivi-cards .zivi-card').first();
  assert.equal(await card.locator('strong').textContent(), 'The connection failed');
  // The explanation is the failed connect's own title and next step, with no network call.
  assert.equal(await card.locator('p').textContent(),
    'The server refused the connection Check the host and port, and that the server is running, then try again.');
  // The Activity view lists the event; Clear empties it.
  await page.click('#zivi-view-activity');
  assert.equal(await page.locator('#zivi-timeline .zivi-entry').count(), 1);
  assert.equal(await page.getAttribute('#zivi-timeline .zivi-entry', 'data-tone'), 'error');
  await page.click('#zivi-clear');
  assert.equal(await page.textContent('#zivi-activity-status'), 'Activity cleared.');
  assert.equal(await page.isDisabled('#zivi-summarize'), true);
  await page.click('#zivi-view-chat');
  await page.click('#zivi-cards .zivi-dismiss');
  assert.equal(await page.locator('#zivi-cards .zivi-card').count(), 0);
  await session.close();
});
