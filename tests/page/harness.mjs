// The page tests' set-up: a real engine on a temporary data folder, Debian's
// Chromium driven headless, and a watch on every page for policy violations,
// console errors and refused API bodies.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { before, after, beforeEach, afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const engineStartLimit = 60000;

// How long a test waits for anything it needs: long enough for a machine
// whose load is thirty times its cores. Every Playwright wait of a page
// opened here has it as its default.
export const waitBound = 60000;
const pollPause = 50;

// Runs `check` until it passes (returns without throwing), and answers what
// it returned. `check` states the event as assertions, so a wait that gives
// up after `bound` ms says what it waited for and what it saw last.
export async function waitUntil(check, what, bound = waitBound) {
  const end = Date.now() + bound;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= end) throw new Error(`${what}: not within ${bound / 1000} s; last seen: ${error.message}`, { cause: error });
    }
    await new Promise((resolve) => setTimeout(resolve, pollPause));
  }
}

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// A test whose peer (root, the private sshd) this machine lacks: skipped on a
// developer's machine, failed under CI=true, where a missing peer is a broken
// set-up that skipped tests would let pass as green. Call as
// `return peerMissing(t, why)`.
export function peerMissing(t, why) {
  if (process.env.CI === 'true') assert.fail(`${why} (CI=true: a missing peer is a failure, not a skip)`);
  t.skip(why);
}

// Every scratch folder a test program makes is removed when the program ends,
// whatever its tests did with it (a server user may own parts of it).
const scratchFolders = new Set();
process.on('exit', () => {
  for (const folder of scratchFolders) fs.rmSync(folder, { recursive: true, force: true });
});

export function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchFolders.add(folder);
  return folder;
}

// The keyring session of an engine started with `keyring`: a home of its own
// and a private session bus with gnome-keyring unlocked for the run.
const keyringPassword = 'corvidel-page-keyring';
const keyringStart = 'printf %s "$CORVIDEL_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null'
  + ' && exec "$0" -no-open -data "$1"';

function keyringEnvironment(root) {
  const home = path.join(root, 'home');
  const env = { ...process.env, CORVIDEL_KEYRING_PASSWORD: keyringPassword, CORVIDEL_PAGE_KEYRING: root, HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'), XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: path.join(root, 'run') };
  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
  for (const folder of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR]) {
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  }
  return env;
}

// Services the private bus started (gnome-keyring-daemon leaves the process
// group) carry the session's marker in their environment: they are ended
// with it, so none outlives the test.
function killMarked(root) {
  const entry = Buffer.from(`CORVIDEL_PAGE_KEYRING=${root}\0`);
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name) || Number(name) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${name}/environ`);
    } catch {
      continue;  // ended meanwhile, or not ours to read
    }
    if (environ.includes(entry)) {
      try {
        process.kill(Number(name), 'SIGKILL');
      } catch {
        // already ended
      }
    }
  }
}

// The engine on a new data folder, or on `data` when given (a restart). With
// `keyring` it runs in a keyring session of its own, which it ends with;
// `env` adds to its environment (a Trash of its own in XDG_DATA_HOME); with
// `home` its HOME is that folder (its ~/.ssh), never the real one.
export async function startEngine({ data = null, keyring = false, env = {}, home = null } = {}) {
  data ||= tempFolder('corvidel-page-data-');
  const program = process.env.CORVIDEL_ENGINE || path.join(sourceDir, 'build', 'corvidel-engine');
  let child;
  let root = null;
  if (keyring) {
    root = tempFolder('corvidel-page-keyring-');
    child = spawn('dbus-run-session', ['--', 'sh', '-c', keyringStart, program, data],
      { stdio: ['ignore', 'pipe', 'inherit'], env: { ...keyringEnvironment(root), ...env }, detached: true });
  } else {
    const own = home ? { ...process.env, HOME: home, ...env } : { ...process.env, ...env };
    child = spawn(program, ['-no-open', '-data', data], { stdio: ['ignore', 'pipe', 'inherit'], env: own });
  }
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
    // Ends the engine; `keep` leaves the data folder for a restart.
    stop({ keep = false } = {}) {
      if (keyring) {
        try {
          process.kill(-child.pid, 'SIGTERM');  // the session's own process group
        } catch {
          // already ended
        }
        killMarked(root);
        fs.rmSync(root, { recursive: true, force: true });
      } else {
        child.kill('SIGTERM');
      }
      if (!keep) fs.rmSync(data, { recursive: true, force: true });
    },
    exited: new Promise((resolve) => child.once('exit', resolve)),
  };
}

// The engine's version, as the build gives it.
export const engineVersion = /project\(corvidel VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8'))[1];

// One API call as the page makes it, from the test: the engine's answer.
export async function engineRequest(engine, action, fields = {}) {
  const reply = await fetch(`${engine.origin}/api`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Corvidel-Token': engine.token, Origin: engine.origin },
    body: JSON.stringify({ action, ...fields }),
  });
  return reply.json();
}

// The tests' private sshd (root only), with a relay in front of it: its and
// the relay's ports, the users, the password, the key user's private key and
// the host key line; null when this machine cannot run it (see peerMissing).
// With `privateHomes` the users' SFTP homes lie in the server's own folder,
// and `passwordHome` names the password user's.
//
// One reader takes every line the fixture prints, in order: the first is the
// description, each later one the "ok" of a relay command. A line printed
// before anyone asks for it waits in the iterator, so none is lost.
export async function startSSHD({ privateHomes = false } = {}) {
  const program = process.env.CORVIDEL_SSHD_FIXTURE || path.join(sourceDir, 'build', 'tests', 'page_sshd_fixture');
  const child = spawn(program, privateHomes ? ['--private-homes'] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve(`ended with ${signal || code}`));
    child.once('error', (error) => resolve(`could not start: ${error.message}`));
  });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let timer;
  const first = await Promise.race([
    lines.next(),
    new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('the sshd fixture printed nothing')), engineStartLimit);
    }),
  ]).finally(() => clearTimeout(timer));
  if (first.done) throw new Error(`the sshd fixture ${await ended}`);
  const server = JSON.parse(first.value);
  if (server.skip) {
    child.stdin.end();
    return null;
  }
  return {
    ...server,
    // A command to the relay ("pause-after N", "resume", "wait-paused"), answered once done.
    async relay(command) {
      child.stdin.write(`${command}\n`);
      const answer = await lines.next();
      assert.equal(answer.value, 'ok', `the sshd fixture answered ${command} with ${answer.done ? 'its end' : answer.value}`);
    },
    stop() {
      child.stdin.end();  // the fixture stops the server and the relay when its input closes
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
}

// A test file's engine: one for all its tests, or with `perTest` one for
// each test, so nothing a test's page still sends after it closed (a late
// queue save) reaches the next test. `started` runs on each new engine (keys
// it trusts). The file's own `before` calls `first` once its peers are up
// and its `after` calls `last` (top-level hooks of one kind may run side by
// side, so each file keeps one of each).
function engineHooks(shared, { perTest = false, options = {}, started = null } = {}) {
  const start = async () => {
    shared.engine = await startEngine(options);
    started?.(shared.engine);
  };
  const stop = () => {
    shared.engine?.stop();
    shared.engine = null;
  };
  if (!perTest) return { first: start, last: stop };
  beforeEach(start);
  afterEach(stop);
  return { first: async () => {}, last: () => {} };
}

// Registers a test file's before and after hooks: one browser for all its
// tests, and one engine for all of them or, with `enginePerTest`, one for
// each. `setUp` runs before they start (the folders the tests list exist
// before the first page opens), `tearDown` after they have stopped;
// `engine` holds the options of startEngine. The returned object holds them
// once `before` has run.
export function shareEngineAndBrowser({ setUp = null, tearDown = null, engine = {}, enginePerTest = false } = {}) {
  const shared = { engine: null, browser: null };
  const engines = engineHooks(shared, { perTest: enginePerTest, options: engine });
  before(async () => {
    await setUp?.();
    await engines.first();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    engines.last();
    await tearDown?.();
  });
  return shared;
}

// A page with its watchers. `allow` takes patterns of console errors a test
// provokes on purpose (a refused request is logged by the browser).
export async function openPage(browser, { locale = 'en-US', width = 1200, height = 800, storage = null } = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height } });
  context.setDefaultTimeout(waitBound);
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

// Waits until the status bar shows a connection to `where` (user@host) and
// the connect dialog has closed.
export async function waitConnected(page, where) {
  await page.waitForFunction((text) => document.querySelector('#status').dataset.active === 'true'
    && document.querySelector('#status-text').textContent.includes(text) && !document.querySelector('#connect-dialog').open, where);
}

// Fills the quick connect form and submits it.
export async function quickConnect(page, { protocol = 'sftp', host, user, password = '', port }) {
  await page.selectOption('#quick-protocol', protocol);
  await page.fill('#quick-host', host);
  await page.fill('#quick-user', user);
  await page.fill('#quick-password', password);
  await page.fill('#quick-port', String(port));
  await page.click('#quick-submit');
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

// The tests' sshd as the page reaches it -------------------------------------------

// Trusts the sshd's host key on `port` in the engine's data folder, as a
// first visit would have, so no fingerprint review comes.
export function pinHostKey(engine, sshd, port) {
  const endpoint = `[127.0.0.1]:${port}`;
  const name = `host-${crypto.createHash('sha256').update(endpoint).digest('hex')}`;
  const key = sshd.hostKeyLine.slice(sshd.hostKeyLine.indexOf(' '));
  fs.writeFileSync(path.join(engine.data, name), `${endpoint}${key}\n`, { mode: 0o600 });
}

export function giveFolderToKeyUser(sshd, folder) {
  const uid = Number(execFileSync('id', ['-u', sshd.keyUser], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', sshd.keyUser], { encoding: 'utf8' }));
  fs.chownSync(folder, uid, gid);
}

// A folder on the server that the key user can read, and write when `owned`.
export function testServerFolder(sshd, owned) {
  const folder = tempFolder('corvidel-page-server-');
  fs.chmodSync(folder, 0o755);
  if (owned) giveFolderToKeyUser(sshd, folder);
  return folder;
}

function savedServerNames(engine) {
  try {
    return JSON.parse(fs.readFileSync(path.join(engine.data, 'sites.json'), 'utf8')).sites.map((site) => site.name);
  } catch {
    return [];  // nothing saved yet
  }
}

// Connects the first tab as a user would: the server is added in the connect
// dialog with the key user's key file the first time, and opened from the
// saved servers after that. Its key must be pinned (pinHostKey).
export async function connectTestServer(page, engine, sshd, port = sshd.port) {
  const name = `Test server ${port}`;
  await page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
  await page.click('#connect-open');
  if (savedServerNames(engine).includes(name)) {
    // The list fills once the saved servers have loaded.
    await page.click(`#site-list .site-open:has(.site-name:text-is("${name}"))`);
  } else {
    if (await page.isHidden('#connect-form')) await page.click('#add-site');
    await page.fill('#connect-form [name="name"]', name);
    await page.fill('#connect-form [name="host"]', '127.0.0.1');
    await page.fill('#connect-form [name="user"]', sshd.keyUser);
    await page.click('#server-advanced summary');
    await page.fill('#connect-form [name="port"]', String(port));
    await page.fill('#connect-form [name="key"]', sshd.clientKey);
    await page.click('#connect-submit');
  }
  try {
    await waitConnected(page, `${sshd.keyUser}@127.0.0.1`);
  } catch (error) {
    const shown = await page.$eval('#connection-result', (n) => n.innerText);
    throw new Error(`the test server did not connect: ${shown}`, { cause: error });
  }
}

// Opens a folder in the server panel and waits for its listing.
export async function openRemote(page, folder) {
  await page.fill('#remote-input', folder);
  await page.press('#remote-input', 'Enter');
  await page.waitForFunction((wanted) => {
    const tab = document.querySelector('#remote-tabs [aria-selected="true"]');
    return !document.querySelector('#remote-list').hasAttribute('aria-busy') && tab && tab.title === wanted;
  }, folder);
}

// Waits until the queue card of job `id` shows `status`.
export async function waitStatus(page, id, status) {
  try {
    await page.waitForFunction(([jobId, wanted]) => {
      const node = document.querySelector(`#history .job[data-id="${jobId}"] .job-status`);
      return node && node.textContent === wanted;
    }, [String(id), status], { timeout: waitBound });
  } catch (error) {
    const shown = await page.$$eval('#history .job', (nodes) => nodes.map((n) => `${n.dataset.id}: ${n.innerText}`));
    const problem = await page.$eval('#notice', (n) => n.innerText);
    throw new Error(`job ${id} never became ${status}: ${JSON.stringify(shown)} notice: ${problem}`, { cause: error });
  }
}

// Stands in for the desktop shell: its seven message handlers record what
// the page posts in `window.shellMessages` (name and body), or only the
// handlers named in `handlers`.
export async function standInShell(session, handlers = null) {
  await session.context.addInitScript((names) => {
    window.shellMessages = [];
    const all = ['corvidelPick', 'corvidelAppearance', 'corvidelBadge', 'corvidelNotify', 'corvidelQuickLook',
      'corvidelDragOut', 'corvidelDragDone'];
    const messageHandlers = {};
    for (const name of names || all) {
      messageHandlers[name] = { postMessage: (body) => window.shellMessages.push([name, structuredClone(body)]) };
    }
    window.webkit = { messageHandlers };
  }, handlers);
}

// The bodies posted to the handler `name` so far.
export async function postedTo(page, name) {
  return page.evaluate((wanted) => window.shellMessages.filter(([handler]) => handler === wanted).map(([, body]) => body), name);
}

// What the page has posted to the shell's handler `name`, once it has posted
// at least `count` messages there (or after a bounded wait: the caller's
// comparison then shows what was last seen).
export async function postedAtLeast(page, name, count) {
  await page.waitForFunction((wanted, n) => window.shellMessages.filter(([handler]) => handler === wanted).length >= n,
    { timeout: 30_000 }, name, count).catch(() => {});
  return postedTo(page, name);
}

// Registers a test file's before and after hooks: the tests' sshd (null
// where this machine cannot run it), one browser and a scratch folder for all
// its tests, and an engine that trusts the sshd's key: one for all tests or,
// with `enginePerTest`, one for each.
export function shareEngineBrowserAndSSHD(prefix, { enginePerTest = false } = {}) {
  const shared = { engine: null, browser: null, sshd: null, root: null };
  const engines = engineHooks(shared, {
    perTest: enginePerTest,
    started(engine) {
      if (!shared.sshd) return;
      pinHostKey(engine, shared.sshd, shared.sshd.port);
      pinHostKey(engine, shared.sshd, shared.sshd.relayPort);
    },
  });
  before(async () => {
    shared.root = tempFolder(prefix);
    shared.sshd = await startSSHD();
    await engines.first();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    engines.last();
    shared.sshd?.stop();
    if (shared.root) fs.rmSync(shared.root, { recursive: true, force: true });
  });
  return shared;
}

// A page on a new engine, ready for a quick connection; both end with the
// body, and the page must have stayed free of errors.
export async function pageOnNewEngine(browser, { keyring = false, locale = 'en-US', width, height } = {}, body) {
  const engine = await startEngine({ keyring });
  const session = await openPage(browser, { locale, width, height });
  try {
    await loadPage(session, engine);
    await session.page.waitForFunction(() => !document.querySelector('#quick-connect').inert);
    await body({ page: session.page, engine, session });
    session.assertClean();
  } finally {
    await session.close();
    engine.stop();
  }
}

// A page on the engine with the settings dialog open.
export async function pageWithSettings(browser, engine, pageOptions = {}) {
  const session = await openPage(browser, pageOptions);
  await loadPage(session, engine);
  await session.page.click('#settings-open');
  await session.page.waitForFunction(() => document.querySelector('#settings-dialog').open);
  return session;
}

// The middle of an element in page pixels, as the desktop shell gives the
// points of a drag; the element is scrolled into view first, as a user
// dragging to it would.
export async function middleOf(page, selector) {
  return page.$eval(selector, (node) => {
    node.scrollIntoView({ block: 'nearest' });
    const box = node.getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  });
}

// Geometry as the user sees it ------------------------------------------------------

// The box of the first element matching `selector`, or of its own words
// when `text` is set (the text nodes directly inside it, without padding):
// null when it is not rendered.
export async function boxOf(page, selector, { text = false } = {}) {
  return page.$eval(selector, (node, ownText) => {
    let rect = node.getBoundingClientRect();
    if (ownText) {
      const range = document.createRange();
      const words = [...node.childNodes].filter((child) => child.nodeType === Node.TEXT_NODE && child.textContent.trim());
      if (!words.length) return null;
      range.setStartBefore(words[0]);
      range.setEndAfter(words[words.length - 1]);
      rect = range.getBoundingClientRect();
    }
    if (!rect.width || !rect.height) return null;
    return { x: rect.x, y: rect.y, width: rect.width, height: rect.height, bottom: rect.bottom, right: rect.right,
      middle: rect.y + rect.height / 2 };
  }, text);
}
