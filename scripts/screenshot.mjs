// The README's picture of the window (scripts/screenshot runs this): the real
// engine on a data folder of its own, a local copy of a small web site on the
// left and the same site on the built-in demo server on the right, with
// their differences marked in both panels.
//
// Everything on screen is fixed so that the same sources make the same
// picture: the window (1440x900 CSS pixels at scale 1), English, the dark
// appearance, UTC, the files' contents and times, and the paths (one folder
// under /tmp, made again at every run). The demo server's host name is not a
// real one and its samples carry a fixed date. Nothing shows the clock.
//
//   node scripts/screenshot.mjs [out.png]     (CORVIDEL_ENGINE names the engine)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const output = path.resolve(process.argv[2] || path.join(sourceDir, 'docs', 'corvidel.png'));
const engineProgram = process.env.CORVIDEL_ENGINE || path.join(sourceDir, 'build-release', 'corvidel-engine');

const viewport = { width: 1440, height: 900 };
// One fixed place, so the paths on screen never change.
const root = '/tmp/corvidel-screenshot';
const home = path.join(root, 'home');
const data = path.join(root, 'data');
const site = path.join(root, 'kiwi-corner', 'public_html');
// Generous: the page must come up on a loaded machine too.
const waitLimit = 120000;

// The demo server's samples are dated 31 October 2026 09:30 UTC; what was
// edited here since is dated two days later.
const serverTime = new Date('2026-10-31T09:30:00Z');
const editedTime = new Date('2026-11-02T14:05:00Z');

// The local copy: the server's files, one page edited and one page new.
const localFiles = [
  ['about.html', '<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8"><title>About us</title></head>\n'
    + '<body><h1>About us</h1><p>We roast small batches in Aarhus.</p></body>\n</html>\n', serverTime],
  ['contact.html', '<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8"><title>Contact</title></head>\n'
    + '<body><h1>Contact</h1><p>Write to hello@example.com or drop by the roastery.</p></body>\n</html>\n', editedTime],
  ['index.html', '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
    + '<title>Kiwi Corner Coffee</title>\n<link rel="stylesheet" href="css/site.css">\n</head>\n<body>\n'
    + '<header><img src="images/logo.svg" alt="Kiwi Corner Coffee"></header>\n'
    + '<h1>Fresh roasts every Monday and Thursday</h1>\n'
    + '<p>Order by Sunday or Wednesday evening and we roast your beans first.</p>\n'
    + '<p><a href="contact.html">Contact us</a></p>\n'
    + '<script src="js/app.js"></script>\n</body>\n</html>\n', editedTime],
  ['robots.txt', 'User-agent: *\nAllow: /\n', serverTime],
  ['css/site.css', 'body { font-family: Georgia, serif; color: #2b2118; background: #fbf7f2; }\n'
    + 'header { background: #3b6b3a; }\nh1 { color: #8a4b22; }\n', serverTime],
  ['js/app.js', 'document.querySelector("h1").addEventListener("click", () => console.log("Fresh roasts!"));\n', serverTime],
  ['images/logo.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="40">'
    + '<rect width="120" height="40" rx="8" fill="#3b6b3a"/>'
    + '<text x="60" y="26" font-size="12" text-anchor="middle" fill="#fff">Kiwi Corner</text></svg>\n', serverTime],
  ['menu/espresso.html', '<!doctype html>\n<html lang="en">\n<head><meta charset="utf-8"><title>Espresso</title></head>\n'
    + '<body><h1>Espresso</h1></body>\n</html>\n', serverTime],
];

function makeFolders() {
  fs.rmSync(root, { recursive: true, force: true });
  for (const folder of [root, home, data, path.join(root, 'run')]) fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const folders = new Set();
  for (const [name, text, time] of localFiles) {
    const file = path.join(site, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
    fs.utimesSync(file, time, time);
    folders.add(path.dirname(file));
  }
  // Folders last: writing their files moved their times.
  for (const folder of [...folders].sort().reverse()) fs.utimesSync(folder, serverTime, serverTime);
}

// The engine, with a home and runtime folder of its own: nothing of the
// user's (~/.ssh, the keyring, the real data folder) is read.
async function startEngine() {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'run'), TZ: 'UTC', LANG: 'C.UTF-8' };
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'SSH_AUTH_SOCK']) delete env[name];
  const child = spawn(engineProgram, ['-no-open', '-data', data], { stdio: ['ignore', 'pipe', 'inherit'], env });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${engineProgram} printed no address within ${waitLimit / 1000} s`)), waitLimit);
    child.once('error', (error) => reject(new Error(`${engineProgram} could not start: ${error.message}`)));
    child.once('exit', (code) => reject(new Error(`${engineProgram} ended with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (text) => {
      clearTimeout(timer);
      resolve(text);
    });
  });
  const url = new URL(line);
  return { child, url: line, origin: url.origin, token: url.hash.slice(1) };
}

async function engineRequest(engine, action, fields = {}) {
  const reply = await fetch(`${engine.origin}/api`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Corvidel-Token': engine.token, Origin: engine.origin },
    body: JSON.stringify({ action, ...fields }),
  });
  const answer = await reply.json();
  if (answer.error) throw new Error(`${action}: ${JSON.stringify(answer.error)}`);
  return answer;
}

// Waits for `check` in the page; a wait that gives up says what it waited
// for and what the page showed last.
async function waitFor(page, what, check, arg) {
  try {
    await page.waitForFunction(check, arg, { timeout: waitLimit, polling: 100 });
  } catch (error) {
    const shown = await page.evaluate(() => ({
      notice: document.querySelector('#notice')?.innerText || '',
      status: document.querySelector('#status-text')?.textContent || '',
      local: document.querySelector('#local-tabs [aria-selected="true"]')?.title || '',
      remote: document.querySelector('#remote-tabs [aria-selected="true"]')?.title || '',
    })).catch(() => ({}));
    throw new Error(`${what}: not within ${waitLimit / 1000} s; last seen ${JSON.stringify(shown)}`, { cause: error });
  }
}

async function shoot(engine, browser) {
  // The page records that the welcome guide and this version's news were
  // seen, and opens the local copy at start.
  const { version } = await engineRequest(engine, 'about');
  await engineRequest(engine, 'set-page-records', { pageRecords: { welcomeDone: true, whatsNewSeen: version } });
  await engineRequest(engine, 'set-default-local-path', { path: site });

  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, locale: 'en-US',
    timezoneId: 'UTC', colorScheme: 'dark' });
  context.setDefaultTimeout(waitLimit);
  await context.addInitScript(() => {
    localStorage.setItem('corvidel-language', 'en');
    localStorage.setItem('corvidel-appearance', 'dark');
  });
  const page = await context.newPage();
  await page.goto(engine.url);
  await waitFor(page, 'the local copy listed', (folder) => {
    const tab = document.querySelector('#local-tabs [aria-selected="true"]');
    return tab && tab.title === folder && !document.querySelector('#local-list').hasAttribute('aria-busy');
  }, site);

  await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
  await page.selectOption('#quick-protocol', 'ftps');
  await page.fill('#quick-host', 'demo.corvidel.invalid');
  await page.fill('#quick-user', 'kiwi');
  await page.fill('#quick-password', 'kiwi');
  await page.click('#quick-submit');
  await waitFor(page, 'connected to the demo server', () => document.querySelector('#status').dataset.active === 'true'
    && document.querySelector('#status-text').textContent.includes('kiwi@demo.corvidel.invalid'));

  await page.fill('#remote-input', '/public_html');
  await page.press('#remote-input', 'Enter');
  await waitFor(page, 'the demo site listed', () => {
    const tab = document.querySelector('#remote-tabs [aria-selected="true"]');
    return tab && tab.title === '/public_html' && !document.querySelector('#remote-list').hasAttribute('aria-busy');
  });

  // The differences marked in both panels.
  await page.click('#panel-compare');
  await waitFor(page, 'the differences marked', () => document.querySelector('#panel-compare').getAttribute('aria-pressed') === 'true');

  // Nothing focused, hovered or still fading in.
  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(viewport.width - 1, viewport.height - 1);
  await page.evaluate(() => document.fonts.ready);
  await waitFor(page, 'every transition ended', () => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  fs.mkdirSync(path.dirname(output), { recursive: true });
  await page.screenshot({ path: output, animations: 'disabled', caret: 'hide', scale: 'css' });
  await context.close();
}

makeFolders();
let engine = null;
let browser = null;
try {
  engine = await startEngine();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--font-render-hinting=none',
      // One raster thread and one colour profile: the same pixels at every run.
      '--num-raster-threads=1', '--force-color-profile=srgb'] });
  await shoot(engine, browser);
  console.log(`wrote ${path.relative(process.cwd(), output) || output}`);
} finally {
  await browser?.close();
  engine?.child.kill('SIGTERM');
  if (engine) await new Promise((resolve) => (engine.child.exitCode !== null ? resolve() : engine.child.once('exit', resolve)));
  fs.rmSync(root, { recursive: true, force: true });
}
