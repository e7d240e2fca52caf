// The page tests' set-up: a real engine on a temporary data folder, Debian's
// Chromium driven headless, and a watch on every page for policy violations,
// console errors and refused API bodies.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const engineStartLimit = 20000;

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

export function tempFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function startEngine() {
  const data = tempFolder('corvidel-page-data-');
  const program = process.env.CORVIDEL_ENGINE || path.join(sourceDir, 'build', 'corvidel-engine');
  const child = spawn(program, ['-no-open', '-data', data], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the engine printed no address')), engineStartLimit);
    child.once('exit', (code) => reject(new Error(`the engine ended with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (text) => {
      clearTimeout(timer);
      resolve(text);
    });
  });
  const url = new URL(line);
  return {
    url: line,
    origin: url.origin,
    token: url.hash.slice(1),
    data,
    stop() {
      child.kill('SIGTERM');
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
}

// A page with its watchers. `allow` takes patterns of console errors a test
// provokes on purpose (a refused request is logged by the browser).
export async function openPage(browser, { locale = 'en-US', width = 1200, height = 800, storage = null } = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height } });
  const problems = [];
  const allowed = [];
  await context.addInitScript((saved) => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`securitypolicyviolation ${event.violatedDirective} ${event.blockedURI}`);
    });
    if (saved && !sessionStorage.getItem('corvidel-test-seeded')) {
      sessionStorage.setItem('corvidel-test-seeded', '1');
      for (const [key, value] of Object.entries(saved)) localStorage.setItem(key, value);
    }
  }, storage);
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    if (!allowed.some((pattern) => pattern.test(text))) problems.push(`console: ${text}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('response', (response) => {
    if (new URL(response.url()).pathname === '/api' && response.status() === 400) problems.push(`400 from /api`);
  });
  return {
    context,
    page,
    problems,
    allow(pattern) {
      allowed.push(pattern);
    },
    assertClean() {
      assert.deepEqual(problems, []);
    },
    close: () => context.close(),
  };
}

// Opens the page as the engine's address line names it and waits for the
// local panel's first listing.
export async function loadPage(session, engine) {
  await session.page.goto(engine.url);
  await session.page.waitForFunction(() => document.querySelector('#local-input')?.value !== '');
}

// Waits until the local panel shows this folder's listing (or a problem).
export async function waitFolder(page, folder) {
  await page.waitForFunction((wanted) => {
    const list = document.querySelector('#local-list');
    const tab = document.querySelector('#local-tabs [aria-selected="true"]');
    return !list.hasAttribute('aria-busy') && ((tab && tab.title === wanted) || !document.querySelector('#notice').hidden);
  }, folder);
}

export async function openLocal(page, folder) {
  await page.fill('#local-input', folder);
  await page.press('#local-input', 'Enter');
  await waitFolder(page, folder);
}

// The names on screen in the local list, in order.
export async function rowNames(page, side = 'local') {
  return page.$$eval(`#${side}-list .file-item .name-text`, (nodes) => nodes.map((node) => node.textContent));
}

export function makeFiles(folder, names) {
  fs.mkdirSync(folder, { recursive: true });
  for (const name of names) fs.closeSync(fs.openSync(path.join(folder, name), 'w'));
}
