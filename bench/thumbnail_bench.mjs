// Benchmark of the icon view's thumbnails, in headless Chromium against the
// real engine: a folder of 2,000 images (PNG and JPEG, 50 to 300 KB, on
// tmpfs) shown in the local panel's icon view, from the listing's answer to
// 50 decoded thumbnails. The peer, in the same browser and run: the same
// files as 104-px <img loading="lazy"> tiles of a plain page served by
// Python's http.server, from the page's start to 50 decoded images.
//
//   node bench/thumbnail_bench.mjs [runs]
//
// Each wait is bounded (waitLimit): a run that never reaches the wanted
// count fails with the count it reached. Stages go to standard error; an
// interrupt stops the engine, the browser and http.server and removes the
// images.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchBrowser, openPage, startEngine, waitFolder } from '../tests/page/harness.mjs';

const imageCount = 2000;
const wanted = 50;
const runs = Number(process.argv[2]) || 5;
const viewport = { width: 1600, height: 1600 };
const waitLimit = 120000;

function stage(text) {
  process.stderr.write(`${new Date().toISOString().slice(11, 19)} ${text}\n`);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A PNG of noise, stored without compression so that its size is its pixels.
function noisePNG(side) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(side, 0);
  header.writeUInt32BE(side, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = [];
  for (let y = 0; y < side; y++) rows.push(Buffer.from([0]), crypto.randomBytes(side * 3));
  const pixels = zlib.deflateSync(Buffer.concat(rows), { level: 0 });
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

// JPEGs of noise, encoded by the browser itself.
async function noiseJPEGs(browser, count) {
  const page = await browser.newPage();
  const encoded = await page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const side = 180 + ((i * 37) % 260);
      const canvas = new OffscreenCanvas(side, side);
      const context = canvas.getContext('2d');
      const image = context.createImageData(side, side);
      crypto.getRandomValues(image.data.subarray(0, Math.min(image.data.length, 65536)));
      for (let k = 65536; k < image.data.length; k += 65536) crypto.getRandomValues(image.data.subarray(k, Math.min(image.data.length, k + 65536)));
      for (let k = 3; k < image.data.length; k += 4) image.data[k] = 255;
      context.putImageData(image, 0, 0);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let k = 0; k < bytes.length; k += 32768) text += String.fromCharCode(...bytes.subarray(k, k + 32768));
      out.push(btoa(text));
    }
    return out;
  }, count);
  await page.close();
  return encoded.map((text) => Buffer.from(text, 'base64'));
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForServer(port) {
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      }).on('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error('http.server did not start');
}

// Counts decoded images on every frame; the time when `wanted` are decoded,
// or a failure with the count reached after `limit` ms.
const countDecoded = ([selector, count, limit]) => new Promise((resolve, reject) => {
  const start = performance.now();
  const look = () => {
    let decoded = 0;
    for (const image of document.querySelectorAll(selector)) if (!image.hidden && image.complete && image.naturalWidth > 0) decoded += 1;
    if (decoded >= count) resolve(performance.now());
    else if (performance.now() - start > limit) reject(new Error(`${decoded} of ${count} images decoded after ${limit} ms`));
    else requestAnimationFrame(look);
  };
  look();
});

const shm = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
const root = fs.mkdtempSync(path.join(shm, 'corvidel-thumb-bench-'));
const folder = path.join(root, 'images');
fs.mkdirSync(folder);
let browser = null;
let engine = null;
let peer = null;
function cleanUp() {
  peer?.kill('SIGTERM');
  engine?.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    cleanUp();
    process.exit(1);
  });
}
stage('making the images');
browser = await launchBrowser();
const jpegs = await noiseJPEGs(browser, 40);
let bytes = 0;
for (let i = 0; i < imageCount; i++) {
  const name = `photo-${String(i).padStart(4, '0')}`;
  let data;
  if (i % 2 === 0) data = noisePNG(130 + ((i * 7) % 180));
  else data = jpegs[(i >> 1) % jpegs.length];
  bytes += data.length;
  fs.writeFileSync(path.join(folder, `${name}.${i % 2 === 0 ? 'png' : 'jpg'}`), data);
}
const names = fs.readdirSync(folder).sort();
const tiles = names.map((name) => `<img loading="lazy" width="104" height="104" src="images/${name}" alt="">`).join('\n');
fs.writeFileSync(path.join(root, 'index.html'), `<!doctype html><meta charset="utf-8"><style>body{margin:0;display:grid;grid-template-columns:repeat(auto-fill,104px)}img{object-fit:contain}</style>\n${tiles}\n`);

engine = await startEngine();
const port = await freePort();
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
peer = spawn(python, ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', root], { stdio: 'ignore' });
const figures = { engine: [], peer: [], tiles: [] };
try {
  await waitForServer(port);
  for (let run = 0; run < runs; run++) {
    stage(`run ${run + 1} of ${runs}: the panel`);
    const session = await openPage(browser, { ...viewport, storage: { 'corvidel-panel-views': '{"local":{"view":"grid"}}' } });
    const { page } = session;
    await page.addInitScript((wantedFolder) => {
      const realFetch = window.fetch;
      window.fetch = async (url, init) => {
        const reply = await realFetch(url, init);
        const body = init && typeof init.body === 'string' ? JSON.parse(init.body) : {};
        if (body.action === 'local' && body.path === wantedFolder) window.benchAnswered = performance.now();
        return reply;
      };
    }, folder);
    await page.goto(engine.url);
    await page.waitForFunction(() => document.querySelector('#local-input')?.value !== '');
    const decoded = page.evaluate(countDecoded, ['#local-list .tile-image', wanted, waitLimit]);
    await page.fill('#local-input', folder);
    await page.press('#local-input', 'Enter');
    await waitFolder(page, folder);
    const done = await decoded;
    figures.engine.push(done - await page.evaluate(() => window.benchAnswered));
    figures.tiles.push(await page.evaluate(() => document.querySelectorAll('#local-list .tile-image').length));
    await session.close();

    stage(`run ${run + 1} of ${runs}: the peer`);
    const plain = await browser.newPage({ viewport });
    await plain.goto(`http://127.0.0.1:${port}/index.html`, { waitUntil: 'commit' });
    figures.peer.push(await plain.evaluate(countDecoded, ['img', wanted, waitLimit]));
    await plain.close();
  }
} finally {
  await browser.close();
  cleanUp();
}

const ours = median(figures.engine);
const theirs = median(figures.peer);
console.log(`${imageCount} images, ${(bytes / imageCount / 1024).toFixed(0)} KB on average, ${median(figures.tiles)} tiles drawn, median of ${runs}`);
console.log(`answer -> ${wanted} decoded thumbnails: ${ours.toFixed(1)} ms (runs: ${figures.engine.map((v) => v.toFixed(0)).join(', ')})`);
console.log(`peer http.server lazy <img>, page start -> ${wanted} decoded: ${theirs.toFixed(1)} ms (runs: ${figures.peer.map((v) => v.toFixed(0)).join(', ')})`);
console.log(`ratio ${(ours / theirs).toFixed(2)} (goal at most 1.0)`);
console.log(`load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
