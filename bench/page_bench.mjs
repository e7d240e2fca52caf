// Benchmark of the file panel with a folder of 100,000 entries, in headless
// Chromium against the real engine: from the `local` answer to the first rows
// in the document, a re-sort, and a filter keystroke. Each figure is printed
// with its ratio to a plain peer measured in the same page and run: the
// collator-only sort of the same names in the order the engine sent them
// (what a panel without the byte keys does on every sort), and a filter that
// folds every name on every keystroke.
//
//   node bench/page_bench.mjs [runs]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, makeFiles, openPage, startEngine, tempFolder, waitFolder } from '../tests/page/harness.mjs';

const entryCount = 100000;
const runs = Number(process.argv[2]) || 5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const loadBefore = os.loadavg();
const root = tempFolder('corvidel-bench-');
const folder = path.join(root, 'large');
makeFiles(folder, Array.from({ length: entryCount }, (_, i) => `Report ${i + 1} of the quarter.txt`));
const engine = await startEngine();
const browser = await launchBrowser();

const figures = { answer: [], rows: [], frame: [], resort: [], filter: [], peerSort: [], peerFilter: [] };
try {
  for (let run = 0; run < runs; run++) {
    const session = await openPage(browser, { height: 900 });
    const { page } = session;
    // Marks the moment the listing's JSON is parsed, and the first rows.
    await page.addInitScript((wanted) => {
      const realFetch = window.fetch;
      window.fetch = async (url, init) => {
        const started = performance.now();
        const reply = await realFetch(url, init);
        const body = init && typeof init.body === 'string' ? JSON.parse(init.body) : {};
        if (body.action !== 'local' || body.path !== wanted) return reply;
        const json = reply.json.bind(reply);
        reply.json = async () => {
          const value = await json();
          // The peer sorts the names in the order the engine sent them, as
          // the panel does (taken before the clock starts).
          window.benchNames = value.list.entries.map((entry) => String(entry.name));
          window.benchAnswer = { started, parsed: performance.now() };
          new MutationObserver((changes, observer) => {
            if (!document.querySelector('#local-list .file-item')) return;
            observer.disconnect();
            window.benchRows = performance.now();
            requestAnimationFrame(() => setTimeout(() => { window.benchFrame = performance.now(); }, 0));
          }).observe(document.querySelector('#local-list'), { childList: true });
          return value;
        };
        return reply;
      };
    }, folder);
    await page.goto(engine.url);
    await page.waitForFunction(() => document.querySelector('#local-input').value !== '');
    await page.fill('#local-input', folder);
    await page.press('#local-input', 'Enter');
    await waitFolder(page, folder);
    await page.waitForFunction(() => window.benchFrame);
    const result = await page.evaluate(() => {
      const { started, parsed } = window.benchAnswer;
      const timed = (work) => {
        const start = performance.now();
        work();
        return performance.now() - start;
      };
      const sort = document.querySelector('#local-sort');
      const filter = document.querySelector('#local-filter');
      const resort = [];
      for (const value of ['name-desc', 'size', 'modified', 'name']) {
        resort.push(timed(() => {
          sort.value = value;
          sort.dispatchEvent(new Event('change'));
        }));
      }
      const keystrokes = [];
      for (const text of ['r', 're', 'rep', '9', '99', '']) {
        keystrokes.push(timed(() => {
          filter.value = text;
          filter.dispatchEvent(new Event('input'));
        }));
      }
      const names = window.benchNames;
      const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
      const peerSort = timed(() => names.map((_, i) => i).sort((a, b) => collator.compare(names[a], names[b]) || a - b));
      const peerFilter = timed(() => names.filter((name) => name.toLowerCase().normalize('NFC').includes('rep')));
      return {
        answer: parsed - started,
        rows: window.benchRows - parsed,
        frame: window.benchFrame - parsed,
        resort: resort.reduce((a, b) => a + b) / resort.length,
        filter: keystrokes.reduce((a, b) => a + b) / keystrokes.length,
        peerSort,
        peerFilter,
        peerCount: names.length,
      };
    });
    if (result.peerCount !== entryCount) throw new Error(`the peer sorted ${result.peerCount} names`);
    delete result.peerCount;
    for (const [key, value] of Object.entries(result)) figures[key].push(value);
    await session.close();
  }
} finally {
  await browser.close();
  engine.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

const m = Object.fromEntries(Object.entries(figures).map(([key, values]) => [key, median(values)]));
const line = (label, value, peer, peerLabel) =>
  console.log(`${label.padEnd(44)} ${value.toFixed(1).padStart(8)} ms   ${(value / peer).toFixed(2)}× ${peerLabel}`);
const load = (values) => values.map((value) => value.toFixed(2)).join(', ');
console.log(`Panel with ${entryCount.toLocaleString('en-US')} entries, median of ${runs} runs (Chromium headless)`);
console.log(`${'engine answer to `local` (request to parsed)'.padEnd(44)} ${m.answer.toFixed(1).padStart(8)} ms`);
line('local answer to first rows in the document', m.rows, m.peerSort, 'of a collator-only sort');
line('local answer to the next frame', m.frame, m.peerSort, 'of a collator-only sort');
line('re-sort (mean of four sort values)', m.resort, m.peerSort, 'of a collator-only sort');
line('filter keystroke (mean of six)', m.filter, m.peerFilter, 'of a fold-every-name filter');
console.log(`${'peer: collator-only sort'.padEnd(44)} ${m.peerSort.toFixed(1).padStart(8)} ms`);
console.log(`${'peer: fold-every-name filter'.padEnd(44)} ${m.peerFilter.toFixed(1).padStart(8)} ms`);
console.log(`load average (1, 5, 15 min) on ${os.cpus().length} cores: ${load(loadBefore)} before, ${load(os.loadavg())} after`);
