// Where the time of page_bench.mjs's figures goes: the same folder of
// 100,000 entries in headless Chromium against the real engine, with V8's
// sampling profiler (over CDP) running around one of the two measured steps.
// Prints the functions with the most time of their own and the time spent
// inside a few of the panel's functions (their callees included).
//
//   node bench/page_profile.mjs [filter|rows] [rounds]
//
// "filter" (the default) profiles `rounds` passes (default 5) of the bench's
// six filter keystrokes; "rows" profiles the listing's answer up to the next
// frame, once per round in a fresh page.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, makeFiles, openPage, startEngine, tempFolder, waitFolder } from '../tests/page/harness.mjs';

const entryCount = 100000;
const step = process.argv[2] === 'rows' ? 'rows' : 'filter';
const rounds = Number(process.argv[3]) || 5;
const watched = ['filterPanel', 'sortPanel', 'sortEntries', 'renderPanelRows', 'renderPanelWindow', 'panelRow',
  'measurePanelRows', 'applyPanelView', 'renderSelection', 'renderPanelControls', 'scheduleThumbnails',
  'foldedName', 'renderPanel'];

const loadBefore = os.loadavg();
const root = tempFolder('corvidel-bench-');
const folder = path.join(root, 'large');
makeFiles(folder, Array.from({ length: entryCount }, (_, i) => `Report ${i + 1} of the quarter.txt`));
const engine = await startEngine();
const browser = await launchBrowser();

// Self time per function and time inside the watched functions, summed over
// the profiles.
const self = new Map();
const inside = new Map();
let total = 0;
function add(profile) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children || []) parent.set(child, node.id);
  const gaps = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const ms = (gaps[i + 1] ?? 0) / 1000;
    total += ms;
    const leaf = nodes.get(profile.samples[i]);
    const frame = leaf.callFrame;
    const key = `${frame.functionName || '(anonymous)'} ${path.basename(frame.url || '')}:${frame.lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + ms);
    const seen = new Set();
    for (let id = leaf.id; id !== undefined; id = parent.get(id)) {
      const name = nodes.get(id).callFrame.functionName;
      if (watched.includes(name) && !seen.has(name)) {
        seen.add(name);
        inside.set(name, (inside.get(name) || 0) + ms);
      }
    }
  }
}

try {
  if (step === 'filter') {
    const session = await openPage(browser, { height: 900 });
    const { page } = session;
    await page.goto(engine.url);
    await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
    await page.fill('#local-input', folder);
    await page.press('#local-input', 'Enter');
    await waitFolder(page, folder);
    const cdp = await session.context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    // One warm pass, as the bench's keystrokes come after the first rows.
    const keys = () => {
      const filter = document.querySelector('#local-filter');
      const times = [];
      for (const text of ['r', 're', 'rep', '9', '99', '']) {
        const start = performance.now();
        filter.value = text;
        filter.dispatchEvent(new Event('input'));
        times.push(performance.now() - start);
      }
      return times;
    };
    await page.evaluate(keys);
    const times = [];
    for (let round = 0; round < rounds; round++) {
      await cdp.send('Profiler.start');
      times.push(...await page.evaluate(keys));
      add((await cdp.send('Profiler.stop')).profile);
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`filter keystrokes: ${times.length}, median ${sorted[sorted.length >> 1].toFixed(1)} ms, mean ${(times.reduce((a, b) => a + b) / times.length).toFixed(1)} ms`);
    await session.close();
  } else {
    for (let round = 0; round < rounds; round++) {
      const session = await openPage(browser, { height: 900 });
      const { page } = session;
      await page.goto(engine.url);
      await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
      const cdp = await session.context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await page.fill('#local-input', folder);
      await cdp.send('Profiler.start');
      await page.press('#local-input', 'Enter');
      await waitFolder(page, folder);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      add((await cdp.send('Profiler.stop')).profile);
      await session.close();
    }
  }
} finally {
  await browser.close();
  engine.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

const row = (label, ms) => console.log(`${ms.toFixed(1).padStart(9)} ms ${(100 * ms / total).toFixed(1).padStart(5)}%  ${label}`);
console.log(`profiled ${step}, ${rounds} rounds, ${total.toFixed(0)} ms sampled`);
console.log('self time:');
for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) row(key, ms);
console.log('inside (with callees):');
for (const [key, ms] of [...inside].sort((a, b) => b[1] - a[1])) row(key, ms);
const load = (values) => values.map((value) => value.toFixed(2)).join(', ');
console.log(`load average (1, 5, 15 min) on ${os.cpus().length} cores: ${load(loadBefore)} before, ${load(os.loadavg())} after`);
