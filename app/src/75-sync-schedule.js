// Scheduled sync: a 30-second tick that works out from the clock each time
// which sync profile is due, and runs it more carefully than a run by hand:
// its own connection made without any prompt, only new files and folders
// (and changed files when the profile allows replacing them), never a
// deletion, and nothing at all while the user is busy. Three failed or
// skipped runs in a row pause the schedule. Nothing here touches the
// document while the script loads.

const scheduleIntervals = [15, 30, 60, 360, 720, 1440];
const scheduleTickMs = 30 * 1000;
const scheduleSleepGapMs = 90 * 1000;
const scheduleWakeGraceMs = 2 * 60 * 1000;
const scheduleRetryMs = 5 * 60 * 1000;
const schedulePauseAfter = 3;
const scheduleConnection = 'sched-sync';
const scheduleRetryCodes = new Set(['BUSY', 'CONNECTION_LIMIT', 'RECONNECT_PAUSED']);
const scheduleSkipCodes = new Set(['SYNC_SCHEDULE_UNTRUSTED', 'SYNC_SCHEDULE_SIGN_IN', 'SYNC_SCHEDULE_SFTP', 'SYNC_PROFILE_SERVER']);
const scheduleIgnoreCodes = new Set(['SYNC_SCHEDULE_PAUSED', 'SYNC_SCHEDULE_OFF', 'SYNC_PROFILE_NOT_FOUND']);
const scheduleDailyPattern = /^([01]\d|2[0-3]):([0-5]\d)$/;
const scheduleCodePattern = /^[A-Z][A-Z0-9_]{0,63}$/;
const scheduleResultLabels = {
  done: 'sched.result.done',
  'up-to-date': 'sched.result.upToDate',
  waiting: 'sched.result.waiting',
  skipped: 'sched.result.skipped',
  failed: 'sched.result.failed',
};

const scheduleState = {
  timer: null,
  lastTick: 0,
  wokeAt: 0,
  running: null,        // { id, connected }
  retry: new Map(),     // profile id -> time (ms) before which it is not tried
  runs: 0,
  // The clock and the timer, replaced together by tests.
  now: () => Date.now(),
  setTimer: (run, ms) => ({ cancel: clearTimeout.bind(null, setTimeout(run, ms)) }),
};

if (typeof historyResults === 'object') {
  historyResults.waiting = 'sched.history.waiting';
  historyResults.skipped = 'sched.history.skipped';
}

// When -------------------------------------------------------------------------

// The next run in milliseconds after the later of `since` and the last
// scheduled run (Unix seconds), or null.
function scheduleNextRun(schedule, lastAt) {
  if (!schedule) return null;
  const base = Math.max(Number(schedule.since) || 0, Number(lastAt) || 0) * 1000;
  if (scheduleIntervals.includes(schedule.every)) return base + schedule.every * 60 * 1000;
  const match = scheduleDailyPattern.exec(typeof schedule.at === 'string' ? schedule.at : '');
  if (!match) return null;
  const day = new Date(base);
  for (let i = 0; i < 3; i += 1) {
    const at = new Date(day.getFullYear(), day.getMonth(), day.getDate() + i, Number(match[1]), Number(match[2]), 0, 0).getTime();
    if (at > base) return at;
  }
  return null;
}

function scheduleNext(profile) {
  return scheduleNextRun(profile.schedule, profile.scheduled ? profile.scheduled.at : 0);
}

function schedulePaused(profile) {
  return !!profile.scheduled && Number(profile.scheduled.failures) >= schedulePauseAfter;
}

function scheduledSyncRunning() {
  return !!scheduleState.running;
}

// Why a scheduled run may not start now, or "".
function scheduleBusy() {
  const comparing = typeof comparisonRunning !== 'undefined' && !!comparisonRunning;
  const applying = typeof planExecution !== 'undefined' && !!planExecution;
  if (state.busy || state.queueWorking || syncState.run || syncState.pending || comparing || applying) return 'busy';
  if (waitingJobs().length) return 'queue';
  if (state.jobs.some((job) => job.status === 'Transferring')) return 'transfer';
  if (typeof document === 'object' && (($('connect-dialog') && $('connect-dialog').open) || ($('compare-dialog') && $('compare-dialog').open))) return 'dialog';
  return '';
}

// The tick ---------------------------------------------------------------------

function scheduleArm() {
  if (scheduleState.timer) return;
  scheduleState.timer = scheduleState.setTimer(scheduleTick, scheduleTickMs);
}

function scheduleStart() {
  const now = scheduleState.now();
  scheduleState.wokeAt = now;
  scheduleState.lastTick = now;
  scheduleArm();
}

function scheduleDueProfile(now) {
  if (scheduleState.running || now - scheduleState.wokeAt < scheduleWakeGraceMs) return null;
  const due = [];
  for (const profile of syncState.profiles) {
    if (!profile.schedule || schedulePaused(profile)) continue;
    const next = scheduleNext(profile);
    if (next === null || next > now) continue;
    if ((scheduleState.retry.get(profile.id) || 0) > now) continue;
    due.push({ profile, next });
  }
  if (!due.length) return null;
  due.sort((a, b) => a.next - b.next);
  if (scheduleBusy()) {
    for (const { profile } of due) scheduleState.retry.set(profile.id, now + scheduleRetryMs);
    renderSyncProfiles();
    return null;
  }
  return due[0].profile;
}

function scheduleTick() {
  if (scheduleState.timer) {
    if (typeof scheduleState.timer.cancel === 'function') scheduleState.timer.cancel();
    scheduleState.timer = null;
  }
  const now = scheduleState.now();
  if (scheduleState.lastTick && now - scheduleState.lastTick > scheduleTickMs + scheduleSleepGapMs) scheduleState.wokeAt = now;
  scheduleState.lastTick = now;
  const profile = scheduleDueProfile(now);
  scheduleArm();
  return profile ? runScheduledSync(profile) : null;
}

// One run -------------------------------------------------------------------------

function scheduleOutcome(result, fields = {}) {
  return { kind: 'record', result, done: 0, failed: 0, pendingReplace: 0, pendingDelete: 0, reason: '', problem: null, ...fields };
}

// What a problem makes of a run: try again later, forget it, or record it.
function scheduleFailure(fallback, problem) {
  const code = (problem && problem.code) || '';
  if (scheduleRetryCodes.has(code)) return { kind: 'retry', problem };
  if (scheduleIgnoreCodes.has(code)) return { kind: 'ignore', problem };
  return scheduleOutcome(scheduleSkipCodes.has(code) ? 'skipped' : fallback, {
    reason: scheduleCodePattern.test(code) ? code : '',
    problem: problem || null,
  });
}

// The plan of a scheduled run, and what it would create, replace and delete.
function scheduledSyncPlan(profile, rows) {
  const upload = profile.direction === 'upload';
  const planned = createUpdatePlan(rows, profile.direction, 'sftp').map((row) => syncRefineRow(row, profile));
  const deletions = profile.deleteExtra
    ? syncMarkDeletions(planned, upload ? 'local' : 'remote', upload ? 'remote' : 'local').filter((row) => row.action === 'delete').length
    : 0;
  return {
    rows: planned,
    creates: planned.filter((row) => row.action === 'create-file' || row.action === 'create-folder').length,
    replaces: planned.filter((row) => row.action === 'replace').length,
    deletions,
  };
}

async function scheduledSyncSteps(profile, running) {
  const connected = await request('sync-schedule-connect', { id: profile.id, connectionId: scheduleConnection });
  if (connected.error || !connected.profile) return scheduleFailure('failed', connected.error || null);
  running.connected = true;

  scheduleState.runs += 1;
  const comparisonId = `sched-${scheduleState.now()}-${scheduleState.runs}`;
  const fields = { path: profile.localPath, source: profile.remotePath, profile: connected.profile, comparisonId,
    connectionId: scheduleConnection };
  if (profile.useFilters !== true) fields.noFilters = true;
  const scanned = await request('compare-tree', fields);
  if (scanned.error || !scanned.comparison) {
    return scheduleFailure('failed', scanned.error || { title: t('cmp.noResults.title'), next: t('cmp.noResults.next') });
  }
  const comparison = scanned.comparison;
  const rows = compareFolderEntries(comparison.local.entries, comparison.remote.entries, true);
  const plan = scheduledSyncPlan(profile, rows);
  const outcome = scheduleOutcome('up-to-date', { pendingDelete: plan.deletions });
  if (plan.replaces && profile.autoReplace !== true) {
    return { ...outcome, result: 'waiting', pendingReplace: plan.replaces };
  }
  if (!plan.creates && !plan.replaces) return { ...outcome, result: plan.deletions ? 'waiting' : 'up-to-date' };

  const scan = { id: comparisonId, profile: connected.profile, localRoot: profile.localPath, remoteRoot: profile.remotePath,
    connectionId: scheduleConnection };
  const replaced = plan.rows.filter((row) => row.action === 'replace').map((row) => row.name);
  const body = serializePlan(plan.rows, profile.direction, scan, replaced);
  const allowed = new Set(['create-folder', 'create-file', 'replace']);
  if (body.plan.items.some((item) => !allowed.has(item.action)) || (body.confirmedDelete && body.confirmedDelete.length)) {
    throw new Error('a scheduled plan holds more than new and changed files');
  }
  body.scheduledProfile = profile.id;
  if (state.verifyTransfers) body.verify = true;
  const applied = await request('execute-plan', body);
  const items = applied.planResult && Array.isArray(applied.planResult.items) ? applied.planResult.items : [];
  const done = items.filter((item) => item.state === 'done').length;
  const failed = items.filter((item) => item.state === 'failed' || item.state === 'uncertain').length;
  if (applied.error && !items.length) return scheduleFailure('failed', applied.error);
  if (failed || (applied.error && !applied.error.warning)) {
    const code = applied.error && applied.error.code ? applied.error.code : 'PLAN_ITEM_FAILED';
    return { ...outcome, result: 'failed', done, failed, reason: scheduleCodePattern.test(code) ? code : '',
      problem: applied.error || { title: t('sched.err.failed'), next: '' } };
  }
  return { ...outcome, result: plan.deletions ? 'waiting' : 'done', done };
}

async function runScheduledSync(profile) {
  if (scheduleState.running) return null;
  const running = { id: profile.id, connected: false };
  scheduleState.running = running;
  renderSyncProfiles();
  renderSyncMatch();
  let outcome;
  try {
    outcome = await scheduledSyncSteps(profile, running);
  } catch {
    outcome = scheduleOutcome('failed', { problem: { title: t('sched.err.failed'), next: '' } });
  }
  if (running.connected) await request('disconnect', { connectionId: scheduleConnection }, { quiet: true });
  if (outcome.kind === 'retry') scheduleState.retry.set(profile.id, scheduleState.now() + scheduleRetryMs);
  else scheduleState.retry.delete(profile.id);
  if (outcome.kind === 'ignore') {
    await loadSyncProfiles();
  } else if (outcome.kind === 'record') {
    if (typeof ziviEvent === 'function') {
      const type = outcome.result === 'done' || outcome.result === 'up-to-date' ? 'schedule-done'
        : outcome.result === 'waiting' ? 'schedule-waiting' : 'schedule-failed';
      ziviEvent(type, { count: type === 'schedule-failed' ? outcome.failed : outcome.done, code: outcome.reason,
        problem: outcome.problem, protocol: 'sftp', server: profile.name,
        pendingReplace: outcome.pendingReplace, pendingDelete: outcome.pendingDelete });
    }
    const answer = await request('sync-schedule-ran', { id: profile.id, syncScheduled: {
      result: outcome.result, done: outcome.done, failed: outcome.failed, pendingReplace: outcome.pendingReplace,
      pendingDelete: outcome.pendingDelete, reason: outcome.reason } });
    if (!answer.error) {
      takeSyncProfiles(answer);
      if (typeof historyChanged === 'function') historyChanged();
      const after = syncProfileById(profile.id)
        || { ...profile, scheduled: { ...(profile.scheduled || {}), failures: ((profile.scheduled && profile.scheduled.failures) || 0) + 1 } };
      scheduleNotify(profile, outcome, after);
    }
  }
  scheduleState.running = null;
  renderSyncProfiles();
  renderSyncMatch();
  return outcome;
}

// Notifications ---------------------------------------------------------------------

function scheduleMacNotify(title, body) {
  if (typeof macNotify === 'function') macNotify(title, body);
}

function scheduleNotify(before, outcome, after) {
  const name = before.name;
  const shown = outcome.problem && typeof localizeIssue === 'function' ? localizeIssue(outcome.problem) : outcome.problem;
  if (outcome.result === 'failed' || outcome.result === 'skipped') {
    if (shown) {
      const title = shown.title ? `${t('sched.notify.failed.title', { name })}: ${shown.title}` : t('sched.notify.failed.title', { name });
      notice({ ...shown, title, warning: true });
    }
    if (schedulePaused(after)) {
      scheduleMacNotify(t('sched.notify.paused.title', { name }), t('sched.notify.paused.body', { count: schedulePauseAfter }));
    } else {
      scheduleMacNotify(t('sched.notify.failed.title', { name }), (shown && shown.title) || t('sched.err.failed'));
    }
    return;
  }
  if (outcome.result === 'waiting') {
    const last = before.scheduled;
    if (last && last.result === 'waiting' && last.pendingReplace === outcome.pendingReplace
      && last.pendingDelete === outcome.pendingDelete && !outcome.done) return;
    scheduleMacNotify(t('sched.notify.waiting.title', { name }),
      t('sched.notify.waiting.body', { replace: outcome.pendingReplace, delete: outcome.pendingDelete }));
    return;
  }
  if (outcome.result === 'done' && outcome.done > 0) {
    scheduleMacNotify(t('sched.notify.done.title', { name }), t('sched.notify.done.body', { count: outcome.done }));
  }
}

// The profile's rows and editor fields ---------------------------------------------------

function scheduleText(schedule) {
  if (schedule.at) return t('sched.daily', { time: schedule.at });
  if (schedule.every % 60 === 0) return t('sched.everyHours', { hours: schedule.every / 60 });
  return t('sched.every', { minutes: schedule.every });
}

function scheduleWhen(profile, now) {
  if (scheduleState.running && scheduleState.running.id === profile.id) return t('sched.running');
  if (schedulePaused(profile)) return '';
  if ((scheduleState.retry.get(profile.id) || 0) > now) return t('sched.retry');
  const next = scheduleNext(profile);
  if (next === null || next <= now) return t(now - scheduleState.wokeAt < scheduleWakeGraceMs ? 'sched.wake' : 'sched.nextSoon');
  return t('sched.next', { time: formatDateTime(next) });
}

function scheduleRowParts(profile) {
  const parts = [];
  const now = scheduleState.now();
  if (profile.schedule) {
    const when = scheduleWhen(profile, now);
    parts.push(element('p', when ? `${scheduleText(profile.schedule)} · ${when}` : scheduleText(profile.schedule), 'sched-line'));
  }
  const last = profile.scheduled;
  if (last) {
    const label = scheduleResultLabels[last.result] || 'sched.result.failed';
    parts.push(element('p', t('sched.last', { time: formatDateTime(Number(last.at) * 1000), result: t(label, { done: last.done }) }), 'sched-last'));
    if (last.pendingReplace > 0) parts.push(element('p', t('sched.pendingReplace', { count: last.pendingReplace }), 'sched-pending'));
    if (last.pendingDelete > 0) parts.push(element('p', t('sched.pendingDelete', { count: last.pendingDelete }), 'sched-pending'));
  }
  if (profile.schedule && schedulePaused(profile)) {
    parts.push(element('p', t('sched.paused', { count: schedulePauseAfter }), 'sched-paused'));
    const resume = element('button', t('sched.resume'), 'tool sched-resume');
    resume.type = 'button';
    resume.setAttribute('aria-label', t('sched.resumeNamed', { name: profile.name }));
    resume.addEventListener('click', () => resumeSchedule(profile.id));
    parts.push(resume);
  }
  return parts;
}

async function resumeSchedule(id) {
  const profile = syncProfileById(id);
  const result = await request('sync-schedule-resume', { id });
  if (result.error) {
    syncState.error = result.error;
    renderSyncProfiles();
    return;
  }
  scheduleState.retry.delete(id);
  takeSyncProfiles(result);
  syncState.error = null;
  renderSyncProfiles();
  syncStatus(t('sched.resumed', { name: profile ? profile.name : '' }));
}

function scheduleTimeShown() {
  $('sync-schedule-time-label').hidden = $('sync-schedule').value !== 'daily';
}

function scheduleFillForm(profile) {
  const schedule = profile && profile.schedule;
  $('sync-schedule').value = schedule ? (schedule.at ? 'daily' : String(schedule.every)) : '';
  $('sync-schedule-time').value = schedule && schedule.at ? schedule.at : '02:30';
  $('sync-auto-replace').checked = !!(profile && profile.autoReplace);
  scheduleTimeShown();
}

function scheduleFormFields() {
  const choice = $('sync-schedule').value;
  let schedule = null;
  if (choice === 'daily') schedule = { at: $('sync-schedule-time').value.slice(0, 5) };
  else if (choice) schedule = { every: Number(choice) };
  return { schedule, autoReplace: $('sync-auto-replace').checked };
}

function wireSyncSchedule() {
  $('sync-schedule').addEventListener('change', scheduleTimeShown);
  scheduleStart();
}

registerFeature('sync-schedule', {
  wire: wireSyncSchedule,
});
