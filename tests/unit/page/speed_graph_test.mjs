// The speed graph's accounting under a fake clock: a resumed download and a
// retried job counted from this run's bytes, a 2-second gap that keeps the
// averages, a 3-second pause that resets them, a computer that slept, the
// limit line by direction, the time left and the top of the scale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const run = scriptContext('51-speed-graph.js');
run('var state = { queuePaused: false, bandwidth: {} };');

const job = (id, status, transferId, bytes, resumed) =>
  `({ id: ${id}, status: '${status}', transferId: '${transferId}', direction: 'download', progress: { bytes: ${bytes}, resumed: ${resumed} } })`;

test('only the bytes of this run count, through gaps, pauses and retries', () => {
  run('var s = newSpeedState();');
  // A download resumed at 50 MB adds nothing for its first 50 MB.
  run(`speedStep(s, [${job(1, 'Transferring', 'a', 50e6, 50e6)}], 1000)`);
  assert.equal(run('s.history.at(-1)'), 0);
  run(`speedStep(s, [${job(1, 'Transferring', 'a', 51e6, 50e6)}], 2000)`);
  assert.equal(run('s.period.bytes'), 1e6);
  // Retried under a new transfer id: counted from its resumed bytes.
  run(`speedStep(s, [${job(1, 'Transferring', 'b', 52e6, 51.5e6)}], 3000)`);
  assert.equal(run('s.period.bytes'), 1.5e6);
  // A restart from 0 never counts backwards.
  run(`speedStep(s, [${job(1, 'Transferring', 'b', 0, 0)}], 4000)`);
  assert.equal(run('s.period.bytes'), 1.5e6);
  // Two idle seconds keep the averages; the third resets them and, with
  // nothing waiting, ends the busy period.
  run('speedStep(s, [], 6000)');
  assert.ok(run('s.slow') > 0);
  assert.ok(run('s.period') !== null);
  run('speedStep(s, [], 7000)');
  assert.deepEqual(JSON.parse(run('JSON.stringify([s.fast, s.slow, s.warm, s.samples, s.period])')), [0, 0, 0, 0, null]);
});

test('a late tick fills the seconds it covers with one value', () => {
  run('var late = newSpeedState();');
  run(`speedStep(late, [${job(2, 'Transferring', 'c', 0, 0)}], 0)`);
  run(`speedStep(late, [${job(2, 'Transferring', 'c', 1000, 0)}], 1000)`);
  run(`speedStep(late, [${job(2, 'Transferring', 'c', 601000, 0)}], 601000)`);
  assert.equal(run('late.history.length'), 60);
  assert.equal(run('new Set(late.history).size'), 1);
});

test('the limit line needs a limit for every direction in use', () => {
  const line = (jobs, limit, active = true) => run(`speedLimitLine(${jobs}, ${limit}, ${active})`);
  const up = "{ status: 'Transferring', direction: 'upload' }";
  const waitingUp = "{ status: 'Waiting', direction: 'upload' }";
  const waitingDown = "{ status: 'Waiting', direction: 'download' }";
  const relay = "{ status: 'Transferring', direction: 'relay' }";
  const uploadOnly = '{ uploadKBps: 100, downloadKBps: 0 }';
  assert.equal(line(`[${up}]`, uploadOnly), 102400);
  assert.equal(line(`[${waitingUp}]`, uploadOnly), 102400, 'waiting uploads alone while nothing runs');
  assert.equal(line(`[${waitingUp}, ${waitingDown}]`, uploadOnly), null);
  assert.equal(line(`[${relay}]`, uploadOnly), null, 'a copy between servers needs both');
  assert.equal(line(`[${relay}]`, '{ uploadKBps: 1, downloadKBps: 2 }'), 3072);
  assert.equal(line(`[${up}]`, uploadOnly, false), null, 'outside the period');
  assert.equal(line('[]', uploadOnly), null);
});

test('time left, its words, and the top of the scale', () => {
  run('var w = newSpeedState(); w.warm = 5; w.slow = 1000;');
  const left = (jobs, limit = 'null', paused = false) => run(`speedTimeLeft(w, ${jobs}, ${limit}, ${paused})`);
  assert.equal(left('[]').kind, 'idle');
  assert.equal(left("[{ status: 'Waiting', kind: 'folder' }]").text, 'speed.unknown');
  assert.equal(left("[{ status: 'Waiting', size: 10 }]", 'null', true).text, 'speed.paused');
  assert.equal(left("[{ status: 'Waiting', size: 10 }]").text, 'speed.estimating');
  const running = (total) => `[{ status: 'Transferring', progress: { bytes: 0, total: ${total} } }]`;
  assert.equal(left(running(30000)).text, 'speed.underMinute');
  assert.equal(left(running(600000)).text, 'speed.minutes');
  assert.equal(left(running(600000), 100).text, 'speed.hours', 'the lower limit decides');
  assert.equal(run('speedScaleTop(0, null)'), 64 * 1024);
  assert.equal(run('speedScaleTop(1000 * 1024, null)'), 2 * 1024 * 1024);
  assert.equal(run('speedScaleTop(10, 1024 * 1024)'), 2 * 1024 * 1024);
  assert.deepEqual(JSON.parse(run("JSON.stringify([speedJobSize({ kind: 'file', size: 5 }), speedJobSize({ kind: 'folder', size: 5 }), speedJobSize({ kind: 'file', size: 5, link: true })])")), [{ size: 5 }, {}, {}]);
});
