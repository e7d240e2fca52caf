// The page's scheduler of sync profiles under an injected clock and timer,
// in Copenhagen's time zone: when a schedule is next due (across summer-time
// changes), the tick with its wake grace and sleep gap, busy retries, one
// run for a program closed for days, the pause after three skips, and what
// one run sends and records against a stand-in of the engine. Also the
// profile's deletion marks and the plan fields of the deletion step.
process.env.TZ = 'Europe/Copenhagen';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptContext } from './page_sources.mjs';

const minute = 60 * 1000;
const local = (y, mo, d, h, mi, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime();
const utc = (y, mo, d, h, mi) => Date.UTC(y, mo - 1, d, h, mi);

// A page with the scheduler, a fake clock and timer, and an engine that
// answers from the test's own table and keeps the scheduled records.
function page() {
  const run = scriptContext('10-order.js', '70-comparison.js', '74-sync-profiles.js', '75-sync-schedule.js');
  run(`
    var state = { busy: false, queueWorking: false, jobs: [], verifyTransfers: false, timeTolerance: 2 };
    function waitingJobs() { return state.jobs.filter((job) => job.status === 'Waiting'); }
    var sent = [];
    var notices = [];
    var mac = [];
    var engine = {};
    var clock = 0;
    var timers = [];
    function notice(problem) { notices.push(problem); }
    function macNotify(title, body) { mac.push({ title, body }); return true; }
    async function request(action, fields) {
      sent.push({ action, fields: JSON.parse(JSON.stringify(fields || {})) });
      if (action === 'sync-schedule-ran') {
        const p = syncState.profiles.find((x) => x.id === fields.id);
        const before = (p.scheduled && p.scheduled.failures) || 0;
        const failed = fields.syncScheduled.result === 'failed' || fields.syncScheduled.result === 'skipped';
        const profiles = syncState.profiles.map((x) => x.id !== p.id ? x : { ...x,
          scheduled: { ...fields.syncScheduled, at: Math.floor(clock / 1000), failures: failed ? before + 1 : 0 } });
        return { syncProfiles: profiles };
      }
      if (action === 'sync-profiles') return { syncProfiles: syncState.profiles };
      if (action === 'disconnect') return {};
      const answer = engine[action];
      return typeof answer === 'function' ? answer(fields) : (answer || {});
    }
    scheduleState.now = () => clock;
    scheduleState.setTimer = (fn, ms) => {
      const timer = { fn, at: clock + ms, cancelled: false, cancel() { this.cancelled = true; } };
      timers.push(timer);
      return timer;
    };
    // Moves the clock on, firing each timer when its time comes.
    async function advance(ms) {
      const end = clock + ms;
      for (;;) {
        timers = timers.filter((x) => !x.cancelled);
        timers.sort((a, b) => a.at - b.at);
        if (!timers.length || timers[0].at > end) break;
        const next = timers.shift();
        clock = next.at;
        await next.fn();
      }
      clock = end;
    }
  `);
  const plain = (expression) => JSON.parse(run(`JSON.stringify(${expression})`));
  return { run, plain };
}

const profile = (id, fields = {}) => ({
  id, name: `Profile ${id}`, siteId: 's', localPath: '/home/me/site', remotePath: '/var/www', direction: 'upload',
  compare: 'size-time', useFilters: false, deleteExtra: false, ...fields,
});
const file = (name, size, modified) => ({ name, kind: 'file', size, sizeKnown: true, modified });

test('the next run follows the interval in real time and the daily time on the wall clock', () => {
  const { run } = page();
  const next = (schedule, last) => run(`scheduleNextRun(${JSON.stringify(schedule)}, ${last})`);
  const ten = local(2026, 6, 10, 10, 0) / 1000;
  assert.equal(next({ every: 60, since: ten }, 0), local(2026, 6, 10, 11, 0));
  assert.equal(next({ every: 60, since: ten }, local(2026, 6, 10, 11, 0, 40) / 1000), local(2026, 6, 10, 12, 0, 40));
  assert.equal(next({ at: '02:30', since: 0 }, local(2026, 6, 10, 2, 30) / 1000), local(2026, 6, 11, 2, 30));
  assert.equal(next({ at: '02:30', since: 0 }, local(2026, 6, 10, 1, 0) / 1000), local(2026, 6, 10, 2, 30));
  // Spring: 02:30 does not exist on 29 March and falls on the moment after the gap.
  const spring = next({ at: '02:30', since: 0 }, local(2026, 3, 28, 2, 30) / 1000);
  assert.equal(spring, utc(2026, 3, 29, 1, 30));
  assert.equal(next({ at: '02:30', since: 0 }, spring / 1000), utc(2026, 3, 30, 0, 30));
  // Autumn: the repeated hour; the day after, 02:30 is an hour later in UTC.
  const autumn = next({ at: '02:30', since: 0 }, local(2026, 10, 24, 2, 30) / 1000);
  assert.equal(new Date(autumn).getHours(), 2);
  assert.equal(next({ at: '02:30', since: 0 }, autumn / 1000), utc(2026, 10, 26, 1, 30));
  // An interval counts real time across the change.
  assert.equal(next({ every: 60, since: utc(2026, 10, 25, 0, 30) / 1000 }, 0), utc(2026, 10, 25, 1, 30));
  assert.equal(next({ every: 45, since: ten }, 0), null);
  assert.equal(next({ at: '24:00', since: ten }, 0), null);
  assert.equal(next(null, 0), null);
});

test('a program closed for three days runs a due profile once, after the wake grace', async () => {
  const { run, plain } = page();
  const start = local(2026, 6, 10, 9, 0);
  run(`clock = ${start}; engine['sync-schedule-connect'] = { error: { code: 'SYNC_SCHEDULE_SFTP', title: 'needs SFTP' } };
       syncState.profiles = [${JSON.stringify(profile('a', { schedule: { every: 60, since: start / 1000 - 3 * 86400 } }))}];
       scheduleStart();`);
  await run('advance(90 * 1000)');
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-connect').length"), 0, 'nothing in the grace');
  await run(`advance(${60 * minute})`);
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-connect').length"), 1);
  const recorded = plain("sent.filter((x) => x.action === 'sync-schedule-ran')");
  assert.equal(recorded.length, 1);
  assert.deepEqual(recorded[0].fields.syncScheduled, { result: 'skipped', done: 0, failed: 0, pendingReplace: 0, pendingDelete: 0, reason: 'SYNC_SCHEDULE_SFTP' });
  assert.equal(plain('timers.filter((x) => !x.cancelled).length'), 1, 'one timer armed at a time');
});

test('a tick long after the last one starts a new grace', async () => {
  const { run, plain } = page();
  const start = local(2026, 6, 10, 9, 0);
  run(`clock = ${start}; engine['sync-schedule-connect'] = { error: { code: 'SYNC_SCHEDULE_SFTP' } };
       syncState.profiles = [${JSON.stringify(profile('a', { schedule: { every: 15, since: start / 1000 - 3600 } }))}];
       scheduleStart();`);
  // The computer sleeps: the timer fires late, past the start's own grace.
  run('timers[0].at = clock + 30 * 1000 + 91 * 1000');
  await run('advance(121 * 1000)');
  assert.equal(plain('scheduleState.wokeAt'), start + 121 * 1000);
  await run('advance(60 * 1000)');
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-connect').length"), 0, 'not within 2 minutes of waking');
  await run('advance(90 * 1000)');
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-connect').length"), 1);
});

test('a busy page gives every due profile the same retry time, then the earlier due runs first', async () => {
  const { run, plain } = page();
  const start = local(2026, 6, 10, 9, 0);
  const s = start / 1000 - 86400;
  run(`clock = ${start}; engine['sync-schedule-connect'] = (f) => ({ error: { code: 'BUSY' } });
       syncState.profiles = ${JSON.stringify([profile('late', { schedule: { every: 60, since: s + 600 } }),
         profile('early', { schedule: { every: 60, since: s } })])};
       scheduleStart(); state.busy = true;`);
  await run('advance(150 * 1000)');
  assert.equal(plain('sent.length'), 0);
  const retry = plain('[...scheduleState.retry.entries()]');
  assert.equal(retry.length, 2);
  assert.equal(retry[0][1], retry[1][1]);
  assert.equal(retry[0][1], start + 120 * 1000 + 5 * minute, 'set by the first tick after the grace');
  run('state.busy = false');
  await run(`advance(${4 * minute})`);
  assert.equal(plain('sent.length'), 0, 'the retry time holds');
  await run(`advance(${minute + 30 * 1000})`);
  const connects = plain("sent.filter((x) => x.action === 'sync-schedule-connect').map((x) => x.fields.id)");
  assert.deepEqual(connects, ['early', 'late'], 'one after the other, the earlier due first');
  // BUSY from the engine is retried later and never recorded.
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-ran').length"), 0);
  assert.ok(plain("scheduleState.retry.get('early')") > plain('clock'));
});

test('three skipped runs in a row pause the schedule and say so once', async () => {
  const { run, plain } = page();
  const start = local(2026, 6, 10, 9, 0);
  run(`clock = ${start}; engine['sync-schedule-connect'] = { error: { code: 'SYNC_SCHEDULE_UNTRUSTED', title: 'not trusted' } };
       syncState.profiles = [${JSON.stringify(profile('a', { schedule: { every: 15, since: start / 1000 - 3600 } }))}];
       scheduleStart();`);
  await run(`advance(${60 * minute})`);
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-ran').length"), 3);
  assert.equal(plain("syncState.profiles[0].scheduled.failures"), 3);
  assert.equal(plain('schedulePaused(syncState.profiles[0])'), true);
  assert.deepEqual(plain('mac.map((m) => m.title)'), ['sched.notify.failed.title', 'sched.notify.failed.title', 'sched.notify.paused.title']);
  assert.equal(plain('notices.length'), 3);
  await run(`advance(${60 * minute})`);
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-connect').length"), 3, 'a paused schedule does not run');
});

test('one run scans with its own connection, sends only new files, and never a deletion', async () => {
  const { run, plain } = page();
  const start = local(2026, 6, 10, 9, 0);
  const comparison = {
    local: { entries: [file('new.txt', 3, 100), file('same.txt', 5, 100), file('changed.txt', 9, 200)] },
    remote: { entries: [file('same.txt', 5, 101), file('changed.txt', 4, 100), file('extra.txt', 1, 1), file('Extra.TXT', 1, 1)] },
  };
  run(`clock = ${start};
       engine['sync-schedule-connect'] = { profile: { host: 'h', user: 'u', port: 22 }, list: {} };
       engine['compare-tree'] = ${JSON.stringify({ comparison })};
       syncState.profiles = [${JSON.stringify(profile('a', { deleteExtra: true, schedule: { every: 15, since: start / 1000 - 3600 } }))}];
       scheduleStart();`);
  await run(`advance(${150 * 1000})`);
  // A replacement without autoReplace: nothing at all is applied.
  let ran = plain("sent.filter((x) => x.action === 'sync-schedule-ran').map((x) => x.fields.syncScheduled)");
  assert.deepEqual(ran, [{ result: 'waiting', done: 0, failed: 0, pendingReplace: 1, pendingDelete: 0, reason: '' }],
    'the case twins on the server are kept, not counted');
  assert.equal(plain("sent.filter((x) => x.action === 'execute-plan').length"), 0);
  const scan = plain("sent.find((x) => x.action === 'compare-tree').fields");
  assert.equal(scan.connectionId, 'sched-sync');
  assert.equal(scan.noFilters, true);
  assert.match(scan.comparisonId, /^sched-\d+-1$/);
  assert.equal(plain("sent.filter((x) => x.action === 'disconnect').length"), 1);
  assert.equal(plain('mac.length'), 1);

  // The same again: no second notification.
  await run(`advance(${16 * minute})`);
  assert.equal(plain("sent.filter((x) => x.action === 'sync-schedule-ran').length"), 2);
  assert.equal(plain('mac.length'), 1);

  // With autoReplace the new and the changed file go, and the one extra file
  // of the server is only counted.
  run(`syncState.profiles = syncState.profiles.map((p) => ({ ...p, autoReplace: true }));
       engine['compare-tree'] = ${JSON.stringify({ comparison: { local: comparison.local,
         remote: { entries: [...comparison.remote.entries.slice(0, 2), file('extra.txt', 1, 1)] } } })};
       engine['execute-plan'] = (f) => ({ planResult: { items: f.plan.items.map((i) => ({ name: i.name, state: 'done' })) } });`);
  await run(`advance(${16 * minute})`);
  const plan = plain("sent.filter((x) => x.action === 'execute-plan').map((x) => x.fields)");
  assert.equal(plan.length, 1);
  assert.deepEqual(plan[0].plan.items.map((i) => `${i.action}:${i.name}`), ['replace:changed.txt', 'create-file:new.txt']);
  assert.equal(plan[0].scheduledProfile, 'a');
  assert.equal(plan[0].confirmedDelete, undefined);
  assert.deepEqual(plan[0].confirmedReplace, ['changed.txt']);
  ran = plain("sent.filter((x) => x.action === 'sync-schedule-ran').map((x) => x.fields.syncScheduled)");
  assert.deepEqual(ran[2], { result: 'waiting', done: 2, failed: 0, pendingReplace: 0, pendingDelete: 1, reason: '' });

  // A failed item records "failed" with its code.
  run(`engine['execute-plan'] = (f) => ({ planResult: { items: f.plan.items.map((i, n) => ({ name: i.name, state: n ? 'done' : 'uncertain' })) } });
       syncState.profiles = syncState.profiles.map((p) => ({ ...p, deleteExtra: false }));`);
  await run(`advance(${16 * minute})`);
  ran = plain("sent.filter((x) => x.action === 'sync-schedule-ran').map((x) => x.fields.syncScheduled)");
  assert.deepEqual(ran[3], { result: 'failed', done: 1, failed: 1, pendingReplace: 0, pendingDelete: 0, reason: 'PLAN_ITEM_FAILED' });
  assert.equal(plain("sent.filter((x) => x.action === 'disconnect').length"), 4, 'every connected run disconnects');
});

test('deletions keep links, case twins and the folders above them, and go deepest first when ticked', () => {
  const { run, plain } = page();
  const folder = (name) => ({ name, kind: 'folder', size: 0, sizeKnown: false, modified: 5 });
  const rows = [
    { name: 'a', local: null, remote: folder('a') },
    { name: 'a/b', local: null, remote: folder('a/b') },
    { name: 'a/b/c.txt', local: null, remote: file('a/b/c.txt', 1, 1) },
    { name: 'k', local: null, remote: folder('k') },
    { name: 'k/One.txt', local: null, remote: file('k/One.txt', 1, 1) },
    { name: 'k/one.txt', local: null, remote: file('k/one.txt', 1, 1) },
    { name: 'link', local: null, remote: { ...file('link', 1, 1), link: true } },
    { name: 'kept.txt', local: file('kept.txt', 1, 1), remote: file('kept.txt', 1, 1) },
  ];
  const marked = plain(`syncMarkDeletions(${JSON.stringify(rows)}, 'local', 'remote').map((r) => r.name + ':' + (r.action || ''))`);
  assert.deepEqual(marked, ['a:delete', 'a/b:delete', 'a/b/c.txt:delete', 'k:review', 'k/One.txt:review', 'k/one.txt:review', 'link:review', 'kept.txt:']);

  const deletions = plain(`syncMarkDeletions(${JSON.stringify(rows)}, 'local', 'remote').filter((r) => r.action === 'delete')`);
  const fields = () => ({ plan: { items: [{ name: 'new.txt', action: 'create-file' }] }, confirmedReplace: [] });
  const draft = (checked) => `({ sync: { direction: 'upload' }, deletions: ${JSON.stringify(deletions)}, deleteConfirm: { checked: ${checked}, disabled: false } })`;
  const unticked = plain(`syncPlanFields(${JSON.stringify(fields())}, ${draft(false)})`);
  assert.deepEqual(unticked, fields(), 'an unticked box sends no deletion');
  const ticked = plain(`syncPlanFields(${JSON.stringify(fields())}, ${draft(true)})`);
  assert.deepEqual(ticked.plan.items.map((i) => `${i.action}:${i.name}`), ['create-file:new.txt', 'delete:a/b/c.txt', 'delete:a/b', 'delete:a']);
  assert.deepEqual(ticked.confirmedDelete, ['a/b/c.txt', 'a/b', 'a']);
  assert.equal(ticked.plan.items[1].target.kind, 'file');
  assert.equal(ticked.plan.items[1].source, undefined);
});

test('a run by hand with an item that failed or is uncertain is recorded as failed', () => {
  const { plain } = page();
  const outcome = (result) => plain(`syncPlanOutcome(${JSON.stringify(result)})`);
  assert.deepEqual(outcome({ planResult: { items: [{ state: 'done' }, { state: 'uncertain' }] } }), { result: 'failed', done: 1, failed: 1 });
  assert.deepEqual(outcome({ planResult: { items: [{ state: 'done' }, { state: 'failed' }] } }), { result: 'failed', done: 1, failed: 1 });
  assert.deepEqual(outcome({ planResult: { items: [{ state: 'done' }, { state: 'skipped' }] } }), { result: 'done', done: 1, failed: 0 });
  assert.deepEqual(outcome({ error: { code: 'PLAN_CANCELLED' }, planResult: { items: [] } }), { result: 'stopped', done: 0, failed: 0 });
  assert.deepEqual(outcome({ error: { code: 'TEMP_REMAINS', warning: true }, planResult: { items: [{ state: 'done' }] } }), { result: 'done', done: 1, failed: 0 });
});
