// The transfer queue: every item the user sends becomes a job that waits,
// runs and ends complete, failed or cancelled. The page decides when a job
// runs, sends it as one `transfer` request, polls its progress, and keeps a
// copy of the queue in the engine (queue.json) so a restart loses nothing.

const queueJobLimit = 2000;
const parallelKey = 'corvidel-parallel';
const verifyKey = 'corvidel-verify';
const defaultParallel = 2;
const progressStartDelay = 150;
const progressPollInterval = 300;
const refusedRetryDelay = 1000;
// Saves are coalesced: a burst of changes becomes one save at most this
// often; a save that must land before a job starts goes at once.
const queueSaveDelay = 250;
const sftpJobsPerServer = 3;
const jobStatuses = ['Waiting', 'Transferring', 'Complete', 'Failed', 'Cancelled'];
const noFolderResumeCodes = new Set(['DESTINATION_EXISTS', 'FTP_MERGE_UNAVAILABLE', 'INVALID_PATH', 'TREE_INVALID_NAME',
  'TREE_LIMIT', 'TREE_REDIRECT', 'TREE_SPECIAL_FILE']);

let nextJobId = 1;
let queueRun = null;
let replaceJob = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parallelSetting() {
  const value = Number(readStored(parallelKey));
  return Number.isInteger(value) && value >= 1 && value <= 4 ? value : defaultParallel;
}

function verifySetting() {
  return readStored(verifyKey) === '1';
}

function loadQueueSettings() {
  state.queueParallel = parallelSetting();
  $('queue-parallel').value = String(state.queueParallel);
  $('queue-verify').checked = verifySetting();
}

// The queue's Parallel and the settings dialog's mirror each other through
// this; Verify has its one switch in 53-verify.js.
function setQueueParallel(value) {
  const number = Number(value);
  if (Number.isInteger(number) && number >= 1 && number <= 4) {
    state.queueParallel = number;
    writeStored(parallelKey, String(number));
  }
  $('queue-parallel').value = String(parallelSetting());
  const mirror = $('settings-parallel');
  if (mirror) mirror.value = String(parallelSetting());
  startQueue();
  return parallelSetting();
}

function jobIsSFTP(job) {
  return !job.profile || !job.profile.protocol || job.profile.protocol === 'sftp';
}

// Saved form ----------------------------------------------------------------------

function profileRecord(profile) {
  const p = profile || {};
  const out = { host: textField(p.host), user: textField(p.user), port: Number(p.port) || 0, key: textField(p.key) };
  if (p.protocol) out.protocol = String(p.protocol);
  if (p.tls) out.tls = String(p.tls);
  if (p.useSSHConfig) out.useSSHConfig = true;
  // Never a password: the engine refuses one in a saved job anyway.
  return out;
}

function problemRecord(problem) {
  const out = {};
  for (const key of ['stage', 'code', 'title', 'next']) out[key] = textField(problem[key]);
  for (const key of ['warning', 'noRetry', 'resumable']) if (problem[key]) out[key] = true;
  return out;
}

function progressRecord(progress) {
  const out = { bytes: Math.max(0, Math.trunc(Number(progress.bytes) || 0)) };
  for (const key of ['total', 'bytesPerSecond', 'resumed', 'step', 'steps']) {
    const value = Number(progress[key]);
    if (progress[key] !== undefined && progress[key] !== null && Number.isFinite(value)) out[key] = Math.max(0, Math.trunc(value));
  }
  if (progress.verifying) out.verifying = true;
  if (progress.phase) out.phase = String(progress.phase);
  return out;
}

// One job as queue.json holds it, in the file's key order. The run fields
// (transfer id, stop request, overwrite, merge, resume, size) stay here.
function jobRecord(job) {
  const out = { id: job.id, siteId: textField(job.siteId) };
  if (job.connectionId) out.connectionId = String(job.connectionId);
  out.profile = profileRecord(job.profile);
  Object.assign(out, { name: String(job.name), source: String(job.source), path: String(job.path), direction: job.direction });
  if (job.kind) out.kind = job.kind;
  out.status = job.status;
  if (job.destination) out.destination = String(job.destination);
  if (job.error) out.error = problemRecord(job.error);
  if (job.progress) out.progress = progressRecord(job.progress);
  if (job.verify) out.verify = job.verify;
  if (job.direction === 'relay') {
    if (job.sourceConnectionId) out.sourceConnectionId = String(job.sourceConnectionId);
    if (job.sourceSiteId) out.sourceSiteId = String(job.sourceSiteId);
    if (job.sourceProfile) out.sourceProfile = profileRecord(job.sourceProfile);
  }
  if (job.noFilters) out.noFilters = true;
  if (job.excluded && Number(job.excluded.count) > 0) out.excluded = job.excluded;
  if (Array.isArray(job.jobExclude) && job.jobExclude.length) out.jobExclude = job.jobExclude;
  if (Array.isArray(job.jobInclude) && job.jobInclude.length) out.jobInclude = job.jobInclude;
  return out;
}

// Saving: every change asks for a save; the saves are chained so they reach
// the engine in order, and coalesced so that a burst of changes is written
// once. `dirty` is set by every request for a save and taken by the save
// that writes the state of that moment, so the last state is never lost.
const queueSaves = { chain: Promise.resolve(true), dirty: false, timer: 0, lastOk: true };

function flushQueueSave() {
  clearTimeout(queueSaves.timer);
  queueSaves.timer = 0;
  queueSaves.chain = queueSaves.chain.then(async () => {
    if (!queueSaves.dirty) return queueSaves.lastOk;
    queueSaves.dirty = false;
    const jobs = state.jobs.map(jobRecord);
    const result = await request('save-queue', { jobs }, { quiet: true });
    queueSaves.lastOk = !result.error;
    if (result.error) notice(result.error);
    return queueSaves.lastOk;
  });
  return queueSaves.chain;
}

// Saves the queue; `now` writes at once and answers whether the save holding
// the present state succeeded.
function persistQueue(now = false) {
  if (!state.queueLoaded) return Promise.resolve(false);
  queueSaves.dirty = true;
  if (now) return flushQueueSave();
  if (!queueSaves.timer) queueSaves.timer = setTimeout(flushQueueSave, queueSaveDelay);
  return queueSaves.chain;
}

function interruptedProblem() {
  return {
    stage: 'Restore transfer', code: 'TRANSFER_INTERRUPTED', title: 'This transfer was interrupted',
    next: 'Check the destination for a complete or partial copy before submitting it again. Waiting transfers can be resumed after reconnecting.',
    noRetry: true,
  };
}

// Loads the saved queue once at start, before the last server reconnects.
async function restoreQueue() {
  const result = await request('load-queue', {}, { quiet: true });
  state.queueRestoreDone = true;
  if (result.error) {
    // Nothing is ever saved over a file that could not be read.
    notice(result.error);
    renderJobs({ save: false });
    renderConnection();
    return;
  }
  if (result.notice) notice(result.notice);
  const jobs = Array.isArray(result.jobs) ? result.jobs : [];
  const ids = [];
  for (const job of jobs) {
    job.connectionId = job.connectionId || '';
    delete job.overwrite;
    delete job.merge;
    if (job.status === 'Transferring') {
      job.status = 'Failed';
      job.error = interruptedProblem();
    }
    ids.push(job.connectionId);
    if (job.sourceConnectionId) ids.push(job.sourceConnectionId);
    nextJobId = Math.max(nextJobId, Number(job.id) + 1);
  }
  reserveConnectionTabIds(ids);
  state.jobs = jobs;
  state.queueLoaded = true;
  // Restored work waits for an explicit Resume once the connection is checked.
  state.queuePaused = waitingJobs().length > 0;
  renderJobs({ save: false });
  renderConnection();
}

// Connections ---------------------------------------------------------------------

function sameField(a, b) {
  return String(a ?? '') === String(b ?? '');
}

function connectionMatchesJob(connection, job, profile = job.profile, siteId = job.siteId) {
  const own = connection && connection.profile;
  if (!own || !profile) return false;
  if (own === profile) return true;
  if (!siteId || connection.activeSite !== siteId) return false;
  return ['protocol', 'host', 'port', 'user', 'key', 'tls'].every((key) => sameField(own[key], profile[key]))
    && !!own.useSSHConfig === !!profile.useSSHConfig;
}

// The tab that runs a job: its own tab while it shows the same server, else
// (when that tab is gone) an open tab connected to the same server and
// account, which adopts the job.
function jobConnection(job) {
  const id = job.connectionId || '';
  const own = state.connections.find((connection) => connection.id === id);
  if (own) return connectionMatchesJob(own, job) ? own : null;
  const adopter = state.connections.find((connection) => connectionMatchesJob(connection, job));
  if (!adopter) return null;
  job.connectionId = adopter.id;
  return adopter;
}

function jobHost(job) {
  return (job.profile && job.profile.host) || t('queue.originalServer');
}

// Destinations ----------------------------------------------------------------------

function windowsFolder(folder) {
  return /^[A-Za-z]:/.test(folder) || folder.startsWith('\\');
}

function plannedDestination(job) {
  const folder = String(job.path || '');
  if (job.direction === 'upload' && job.kind !== 'folder' && isFTP(job.profile)) return folder;
  const separator = job.direction === 'download' && windowsFolder(folder) ? '\\' : '/';
  if (folder.endsWith('/') || folder.endsWith('\\')) return folder + job.name;
  return folder + separator + job.name;
}

function serverKey(profile) {
  return `${String((profile && profile.host) || '').toLowerCase()}:${(profile && profile.port) || ''}`;
}

function destinationKey(job) {
  let planned = plannedDestination(job).replace(/\\/g, '/').replace(/\/+$/, '');
  if (job.direction === 'download') return `local|${planned.toLowerCase()}`;
  return `remote|${serverKey(job.profile)}|${planned}`;
}

function destinationsOverlap(a, b) {
  return a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`);
}

// The engine's own rules, mirrored so that the page rarely asks in vain.
function breaksLimit(job, running) {
  const key = destinationKey(job);
  if (running.some((other) => destinationsOverlap(key, destinationKey(other)))) return true;
  if (job.direction === 'relay') return false;
  if (jobIsSFTP(job)) {
    const server = serverKey(job.profile);
    return running.filter((other) => jobIsSFTP(other) && serverKey(other.profile) === server).length >= sftpJobsPerServer;
  }
  return running.some((other) => !jobIsSFTP(other) && (other.connectionId || '') === (job.connectionId || ''));
}

// Queueing ------------------------------------------------------------------------

function jobIdentity(job) {
  return `${job.connectionId || ''}\n${job.direction}\n${job.source}\n${job.path}`;
}

// Queues items: new ones get the next number, known ones (retry, resume,
// replace) move to the end. Answers true when anything was queued.
function enqueue(jobs) {
  const fresh = jobs.filter((job) => !job.id).length;
  if (state.jobs.length + fresh > queueJobLimit) {
    warning(t('queue.full.title'), t('queue.full.next'));
    return false;
  }
  let queued = false;
  for (const job of jobs) {
    const connection = jobConnection(job);
    if (!connection) continue;
    const identity = jobIdentity(job);
    const twin = state.jobs.some((other) => other !== job && (other.status === 'Waiting' || other.status === 'Transferring')
      && jobIdentity(other) === identity && jobConnection(other) === connection);
    if (twin) continue;
    job.profile = connection.profile;
    job.siteId = job.siteId || '';
    job.status = 'Waiting';
    for (const key of ['error', 'destination', 'progress', 'verify', 'excluded', 'cancelRequested', 'transferId']) delete job[key];
    if (job.kind !== 'file' || job.sizeKnown === false || job.link || !Number.isFinite(Number(job.size))) delete job.size;
    delete job.sizeKnown;
    const at = state.jobs.indexOf(job);
    if (at >= 0) state.jobs.splice(at, 1);
    else job.id = nextJobId++;
    state.jobs.push(job);
    queued = true;
  }
  renderJobs();
  startQueue();
  return queued;
}

// Running the queue ----------------------------------------------------------------

function startQueue() {
  if (state.queueRestoreDone && !state.queueLoaded && waitingJobs().length) {
    warning(t('queue.unavailable.title'), t('queue.unavailable.next'));
    return;
  }
  if (queueRun) {
    fillTransferSlots();
    return;
  }
  if (state.queuePaused || state.busy || !state.queueLoaded || !waitingJobs().length) return;
  runQueue();
}

function wakeQueueRun(run) {
  run.ended = true;
  if (run.wake) run.wake();
}

async function runQueue() {
  const run = { running: new Set(), refused: new Set(), written: { local: new Set(), remote: new Set() }, ended: false, wake: null };
  queueRun = run;
  state.queueWorking = true;
  setBusy(true);
  fillTransferSlots();
  while (run.running.size || (!state.queuePaused && run.refused.size && waitingJobs().length)) {
    if (run.running.size) {
      if (!run.ended) await new Promise((resolve) => { run.wake = resolve; });
      run.wake = null;
    } else {
      await sleep(refusedRetryDelay);
      run.refused.clear();
    }
    run.ended = false;
    fillTransferSlots();
  }
  queueRun = null;
  reloadWrittenFolders(run.written);
  state.queueWorking = false;
  if (!waitingJobs().length) state.queuePaused = false;
  renderJobs();
  setBusy(false);
  if (typeof macQueueFinished === 'function') macQueueFinished(run);
  if (typeof ziviQueueEmpty === 'function' && !waitingJobs().length) ziviQueueEmpty();
}

function reloadWrittenFolders(written) {
  if (state.local && written.local.has(state.local.path)) openFolder('local', state.local.path, false, true);
  if (state.remote && state.profile && written.remote.has(`${state.connectionId}\n${state.remote.path}`)) {
    openFolder('remote', state.remote.path, false, true);
  }
}

function fillTransferSlots() {
  const run = queueRun;
  if (!run) return;
  for (const job of waitingJobs()) {
    if (state.queuePaused || run.running.size >= parallelSetting()) return;
    if (run.refused.has(job.id)) continue;
    const connection = jobConnection(job);
    if (!connection) {
      state.queuePaused = true;
      warning(t('queue.connectToResume.title', { host: jobHost(job) }), t('queue.connectToResume.next'));
      renderJobs({ save: false });
      return;
    }
    // A copy between servers also needs its source tab, and a slot on both sides.
    if (job.direction === 'relay' && !relaySourceConnection(job)) {
      state.queuePaused = true;
      const host = (job.sourceProfile && job.sourceProfile.host) || t('queue.originalServer');
      warning(t('queue.connectToResume.title', { host }), t('queue.connectToResume.next'));
      renderJobs({ save: false });
      return;
    }
    const running = state.jobs.filter((other) => run.running.has(other.id));
    if (breaksLimit(job, running) || !relaySlotFree(job, running)) continue;
    runTransfer(job, run);
  }
}

function newTransferId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

function transferFields(job) {
  const fields = {
    direction: job.direction, source: job.source, path: job.path, profile: profileRecord(job.profile), kind: job.kind || '',
    overwrite: !!job.overwrite, merge: !!job.merge, resume: !!job.resume, transferId: job.transferId,
  };
  if (job.connectionId) fields.connectionId = job.connectionId;
  if (verifySetting()) fields.verify = true;
  if (job.noFilters) fields.noFilters = true;
  if (Array.isArray(job.jobExclude) && job.jobExclude.length) fields.jobExclude = job.jobExclude;
  if (Array.isArray(job.jobInclude) && job.jobInclude.length) fields.jobInclude = job.jobInclude;
  if (job.direction === 'relay') Object.assign(fields, relayFields(job));
  return fields;
}

function announceJob(job) {
  $('transfer-status').textContent = `${job.name}: ${t(`job.status.${job.status}`)}.`;
}

async function runTransfer(job, run) {
  run.running.add(job.id);
  job.status = 'Transferring';
  job.transferId = newTransferId();
  delete job.progress;
  delete job.cancelRequested;
  renderJobs({ save: false });
  // The job runs only once the queue that says so is on disk.
  if (!(await persistQueue(true))) {
    job.status = 'Waiting';
    delete job.transferId;
    state.queuePaused = true;
    run.running.delete(job.id);
    renderJobs();
    wakeQueueRun(run);
    return;
  }
  const transferId = job.transferId;
  setTimeout(() => pollProgress(job, transferId), progressStartDelay);
  const result = await request('transfer', transferFields(job));
  run.running.delete(job.id);
  if (result.error && result.error.code === 'BUSY') {
    job.status = 'Waiting';
    for (const key of ['transferId', 'progress', 'cancelRequested']) delete job[key];
    run.refused.add(job.id);
    renderJobs();
    wakeQueueRun(run);
    return;
  }
  run.refused.clear();
  if (result.destination) job.destination = result.destination;
  if (result.error) job.error = result.error;
  else delete job.error;
  if (result.progress) job.progress = result.progress;
  if (result.verify) job.verify = result.verify;
  const excluded = excludedOf(result);
  if (excluded) job.excluded = excluded;
  else delete job.excluded;
  if (result.error && result.error.code === 'TRANSFER_CANCELLED') job.status = 'Cancelled';
  else if (result.error && !result.error.warning) job.status = 'Failed';
  else job.status = 'Complete';
  for (const key of ['transferId', 'cancelRequested', 'overwrite', 'merge', 'resume']) delete job[key];
  if (typeof macJobFinished === 'function') macJobFinished(job, run);
  if (typeof ziviEvent === 'function') ziviJobFinished(job, result);
  if (job.status !== 'Failed' || job.kind === 'folder') {
    if (job.direction === 'download') run.written.local.add(job.path);
    else run.written.remote.add(`${job.connectionId || ''}\n${job.path}`);
  }
  announceJob(job);
  renderJobs();
  wakeQueueRun(run);
}

async function pollProgress(job, transferId) {
  while (job.status === 'Transferring' && job.transferId === transferId) {
    const result = await request('transfer-progress', { transferId }, { quiet: true });
    if (job.status !== 'Transferring' || job.transferId !== transferId) return;
    if (result.progress) {
      job.progress = result.progress;
      // Progress redraws the card only; the saved queue changes with the status.
      updateJobCard(job);
    }
    await sleep(progressPollInterval);
  }
}

async function stopJob(job) {
  if (job.status !== 'Transferring' || !job.progress || job.cancelRequested) return;
  job.cancelRequested = true;
  // Waiting work waits until the user has looked at the destination.
  state.queuePaused = true;
  renderJobs({ save: false });
  const result = await request('cancel-transfer', { transferId: job.transferId });
  if (job.status === 'Transferring' && result.error) {
    job.cancelRequested = false;
    notice(result.error);
    renderJobs({ save: false });
  }
}

function pauseQueue() {
  state.queuePaused = true;
  renderJobs({ save: false });
}

function togglePause() {
  state.queuePaused = !state.queuePaused;
  renderJobs({ save: false });
  startQueue();
}

function cancelWaiting(job) {
  if (job.status !== 'Waiting') return;
  job.status = 'Cancelled';
  announceJob(job);
  if (!waitingJobs().length) state.queuePaused = false;
  renderJobs();
}

function removeJob(job) {
  state.jobs = state.jobs.filter((other) => other !== job);
  if (replaceJob === job) replaceJob = null;
  renderJobs();
}

function clearFinished() {
  state.jobs = state.jobs.filter((job) => !['Complete', 'Cancelled', 'Failed'].includes(job.status));
  if (replaceJob && !state.jobs.includes(replaceJob)) replaceJob = null;
  renderJobs();
}

function requeue(job, flags) {
  Object.assign(job, flags);
  enqueue([job]);
}

function replaceFlags(job) {
  return job.kind === 'folder' ? { overwrite: true, merge: true } : { overwrite: true };
}

// With the question switched off in Settings, Replace and Merge go at once.
function replaceWithoutAsking(job) {
  if (!state.jobs.includes(job) || job.status !== 'Failed') return;
  requeue(job, replaceFlags(job));
}

function openReplaceDialog(job) {
  if (state.confirmReplace === false) {
    replaceWithoutAsking(job);
    return;
  }
  const dialog = $('replace-dialog');
  if (dialog.open || anyDialogOpen()) return;
  replaceJob = job;
  const folder = job.kind === 'folder';
  $('replace-title').textContent = t(folder ? 'job.mergeTitle' : 'job.replaceTitle');
  $('replace-hint').textContent = t(folder ? 'job.mergeHint' : 'job.replaceHint');
  $('replace-destination').textContent = plannedDestination(job);
  dialog.returnValue = '';
  dialog.showModal();
  $('replace-keep').focus();
}

function closeReplaceDialog() {
  const job = replaceJob;
  replaceJob = null;
  if ($('replace-dialog').returnValue !== 'replace' || !job || !state.jobs.includes(job) || job.status !== 'Failed') return;
  requeue(job, replaceFlags(job));
}

function backToFiles(job) {
  showPage('files');
  const side = job.direction === 'download' ? 'local' : 'remote';
  const input = $(`${side}-input`);
  if (input && pressable(input)) input.focus();
}

// Drawing -------------------------------------------------------------------------

function jobCounts() {
  const counts = Object.fromEntries(jobStatuses.map((status) => [status, 0]));
  for (const job of state.jobs) if (Object.hasOwn(counts, job.status)) counts[job.status] += 1;
  return counts;
}

function queueSummary(counts) {
  const parts = [];
  if (state.queuePaused) {
    parts.push(counts.Transferring ? t('queue.pausing', { count: counts.Transferring }) : t('queue.paused'));
  }
  for (const [status, key] of [['Waiting', 'queue.waiting'], ['Transferring', 'queue.active'], ['Complete', 'queue.complete'],
    ['Failed', 'queue.failed'], ['Cancelled', 'queue.cancelled']]) {
    if (counts[status]) parts.push(t(key, { count: counts[status] }));
  }
  const limited = bandwidthSummary();
  if (limited) parts.push(limited);
  return parts.join(' · ');
}

function jobButton(job, role, text, action, disabled = false) {
  const button = element('button', text, 'tool');
  button.type = 'button';
  button.dataset.job = String(job.id);
  button.dataset.role = role;
  button.disabled = disabled;
  button.setAttribute('aria-label', `${text}: ${job.name}`);
  button.addEventListener('click', () => action(job));
  return button;
}

function progressText(job) {
  const progress = job.progress;
  if (!progress) return t('job.preparing');
  if (progress.verifying) return t('job.verifying');
  const bytes = Number(progress.bytes) || 0;
  const total = Number(progress.total);
  const known = progress.total !== undefined && progress.total !== null && Number.isFinite(total);
  const parts = [];
  if (progress.phase) parts.push(relayPhaseText(progress));
  parts.push(known ? t('common.bytesOf', { done: formatSize(bytes), total: formatSize(total) })
    : t('common.bytesTransferred', { size: formatSize(bytes) }));
  const confirming = known && bytes >= total;
  if (confirming) parts.push(t('job.confirming'));
  else if (known && total > 0) parts.push(`${Math.floor((bytes / total) * 100)}%`);
  if (!confirming && Number(progress.bytesPerSecond) > 0) parts.push(`${formatSize(progress.bytesPerSecond)}/s`);
  return parts.join(' · ');
}

function jobProgress(job) {
  const box = element('div', null, 'job-progress');
  const bar = document.createElement('progress');
  bar.setAttribute('aria-label', t('job.progressFor', { name: job.name }));
  const total = Number(job.progress && job.progress.total);
  if (job.progress && total > 0) {
    bar.max = total;
    bar.value = Math.min(total, Number(job.progress.bytes) || 0);
  }
  box.append(bar, element('span', progressText(job), 'job-progress-text'));
  return box;
}

function verifyStatusText(verify) {
  const mismatched = Array.isArray(verify.mismatched) ? verify.mismatched : [];
  const checked = Number(verify.checked) || 0;
  const skipped = Number(verify.skipped) || 0;
  if (mismatched.length) return t('verify.failed', { names: mismatched.join(', ') });
  if (checked > 0 && skipped === 0) return t('verify.ok');
  if (checked > 0) return t('verify.partial', { matched: Number(verify.matched) || 0, total: checked + skipped, skipped });
  if (skipped > 0) return t('verify.not');
  return '';
}

// The verification line of a card, coloured by its outcome.
function verifyStatus(verify) {
  const text = verifyStatusText(verify);
  if (!text) return null;
  const line = element('p', text, 'job-note job-verify');
  const mismatched = Array.isArray(verify.mismatched) && verify.mismatched.length > 0;
  line.dataset.verify = mismatched ? 'failed' : Number(verify.skipped) > 0 ? 'partial' : 'verified';
  return line;
}

function jobButtons(job) {
  const box = element('div', null, 'job-actions');
  const connected = !!jobConnection(job);
  const problem = job.error || {};
  const sftpOrDownload = jobIsSFTP(job) || job.direction === 'download';
  if (job.status === 'Transferring') {
    box.append(jobButton(job, 'stop', job.cancelRequested ? t('common.stopping') : t('job.stopTransfer'), stopJob,
      !job.progress || !!job.cancelRequested));
  }
  if (job.status === 'Waiting') box.append(jobButton(job, 'cancel', t('job.cancelWaiting'), cancelWaiting));
  const finished = job.status === 'Failed' || job.status === 'Cancelled';
  if (finished && connected && job.direction === 'download' && job.kind !== 'folder' && problem.resumable) {
    box.append(jobButton(job, 'resume-download', t('job.resumeDownload'), (j) => requeue(j, { resume: true }), state.busy));
  }
  // A folder stopped on purpose continues like one that failed midway: the
  // files that arrived are kept.
  if (finished && connected && job.kind === 'folder' && problem.noRetry && !noFolderResumeCodes.has(problem.code)
    && sftpOrDownload && !archiveJobReleased(job)) {
    box.append(jobButton(job, 'resume-folder', t('job.resumeFolder'), (j) => requeue(j, { resume: true })));
  }
  if (job.status === 'Failed' && connected && !archiveJobReleased(job)) {
    if (problem.code !== 'DESTINATION_EXISTS' && !problem.noRetry && !problem.resumable) {
      box.append(jobButton(job, 'retry', t('job.retry'), (j) => requeue(j, {})));
    }
    if (problem.code === 'DESTINATION_EXISTS' && sftpOrDownload) {
      box.append(jobButton(job, 'replace', t(job.kind === 'folder' ? 'job.merge' : 'job.replace'), openReplaceDialog));
    }
  }
  if (job.status === 'Failed' && problem.code === 'DESTINATION_EXISTS') {
    box.append(jobButton(job, 'back', t('job.backToFiles'), backToFiles));
  }
  if (job.status === 'Failed') box.append(jobButton(job, 'remove', t('job.removeFromList'), removeJob));
  return box;
}

function jobCard(job) {
  const card = element('article', null, 'job');
  card.dataset.id = String(job.id);
  card.dataset.status = job.status;
  const head = element('div', null, 'job-head');
  head.append(element('strong', String(job.name), 'job-name'), element('span', t(`job.status.${job.status}`), 'job-status'));
  card.append(head);
  const where = job.destination || plannedDestination(job);
  if (job.direction === 'relay') card.append(relayJobLine(job));
  else card.append(element('p', t(job.direction === 'download' ? 'job.download' : 'job.upload', { path: where }), 'job-line'));
  if (job.status === 'Waiting' && !jobConnection(job)) {
    card.append(element('p', t('job.waitingForConnection', { host: jobHost(job) }), 'job-note'));
  }
  if (job.status === 'Transferring') card.append(jobProgress(job));
  if (job.status === 'Complete' && job.progress) {
    card.append(element('p', t('common.bytesTransferred', { size: formatSize(job.progress.bytes) }), 'job-note'));
  }
  if ((job.status === 'Complete' || job.status === 'Failed') && job.verify) {
    const line = verifyStatus(job.verify);
    if (line) card.append(line);
  }
  const filterParts = jobFilterParts(job, !!jobConnection(job));
  if (job.error) card.append(diagnosis(verifyIssue(job), job.profile && job.profile.protocol));
  const buttons = jobButtons(job);
  for (const part of filterParts) {
    if (part.tagName === 'BUTTON') buttons.prepend(part);
    else card.append(part);
  }
  card.append(buttons);
  card.jobRef = job;
  return card;
}

// Redraws one card in place (progress), keeping a focused button focused.
function updateJobCard(job) {
  const old = $('history').querySelector(`.job[data-id="${job.id}"]`);
  if (!old) return;
  const focused = document.activeElement && old.contains(document.activeElement) ? document.activeElement.dataset.role : '';
  const card = jobCard(job);
  if (patchJobCard(old, card)) return;
  old.replaceWith(card);
  if (focused) card.querySelector(`[data-role="${focused}"]`)?.focus();
}

// Brings a drawn card up to date in place when its buttons are unchanged,
// keeping the button elements in the page: a click pressed before a
// progress redraw and released after it still reaches its button (the
// browser drops a click whose pressed element left the page meanwhile).
function patchJobCard(old, card) {
  const before = old.lastElementChild;
  const after = card.lastElementChild;
  if (old.jobRef !== card.jobRef || !before || !after || !before.classList.contains('job-actions')
    || before.outerHTML !== after.outerHTML) return false;
  after.remove();
  while (old.firstChild !== before) old.firstChild.remove();
  before.before(...card.childNodes);
  old.dataset.status = card.dataset.status;
  return true;
}

function renderQueueToolbar(counts) {
  $('queue-summary').textContent = queueSummary(counts);
  $('clear-finished').disabled = !(counts.Complete || counts.Cancelled || counts.Failed);
  const pause = $('pause-queue');
  pause.textContent = t(state.queuePaused ? 'queue.resume' : 'queue.pauseAfter');
  pause.disabled = !counts.Waiting && !state.queuePaused;
  const badge = $('count');
  const open = counts.Waiting + counts.Transferring;
  badge.textContent = formatNumber(open);
  badge.hidden = open === 0;
  if (typeof macBadge === 'function') macBadge(open);
}

// "No transfers yet" only while the queue is empty and no history is shown.
function renderEmptyQueue() {
  const recorded = typeof historyRecorded === 'function' && historyRecorded();
  $('empty-queue').hidden = state.jobs.length > 0 || recorded;
}

// The jobs as the queue lists them: the running ones, then the waiting ones,
// then the finished ones, each group in queue order.
const jobListRank = { Transferring: 0, Waiting: 1 };
function jobsInView() {
  const rank = (job) => jobListRank[job.status] ?? 2;
  return state.jobs.map((job, index) => ({ job, index }))
    .sort((a, b) => rank(a.job) - rank(b.job) || a.index - b.index).map(({ job }) => job);
}

// Redraws the queue and (unless told not to) saves it.
function renderJobs({ save = true } = {}) {
  releaseArchiveStaging();
  const list = $('history');
  const active = document.activeElement;
  const focus = active && list.contains(active) ? { job: active.dataset.job, role: active.dataset.role } : null;
  const cards = jobsInView().map(jobCard);
  const drawn = [...list.children];
  if (drawn.length === cards.length && drawn.every((card, i) => card.dataset.id === cards[i].dataset.id)) {
    drawn.forEach((card, i) => { if (!patchJobCard(card, cards[i])) card.replaceWith(cards[i]); });
  } else {
    list.replaceChildren(...cards);
  }
  const counts = jobCounts();
  renderQueueToolbar(counts);
  renderEmptyQueue();
  $('queue').hidden = state.page !== 'transfers' && state.jobs.length === 0;
  if (focus) {
    const again = list.querySelector(`[data-job="${focus.job}"][data-role="${focus.role}"]`);
    if (again) again.focus();
    else $('queue-summary').focus();
  }
  if (save) persistQueue();
}

function renderJobButtons() {
  renderJobs({ save: false });
}

// F5 and the reasons it gives ---------------------------------------------------

function transferBlockReason() {
  if (!state.profile) return t('palette.connectFirst');
  if (!state.selection) return t('xfer.blocked.select');
  if (state.busy) return changeBlockReason() || t('common.waitOperation');
  if (localFolderLoading || panelLoading('remote')) return t('xfer.blocked.loading');
  if (!panelListing(otherSide(state.selection.side))) return t('palette.connectFirst');
  return t('common.waitOperation');
}

function transferKey(event) {
  if (event.key !== 'F5') return;
  // F5 never reloads the page, even where it is ignored.
  event.preventDefault();
  if (event.repeat || shortcutBlocked(event.target)) return;
  if (!window.corvidelCommand('transfer', true)) warning(t('xfer.blocked.title'), transferBlockReason());
}

function wireQueue() {
  $('clear-finished').addEventListener('click', clearFinished);
  $('pause-queue').addEventListener('click', togglePause);
  $('queue-parallel').addEventListener('change', (event) => setQueueParallel(event.target.value));
  initVerifySetting();
  $('replace-dialog').addEventListener('close', closeReplaceDialog);
  document.addEventListener('keydown', transferKey);
  // A page that goes away writes what the coalescing still holds.
  window.addEventListener('pagehide', () => {
    if (queueSaves.timer) flushQueueSave();
  });
}

registerFeature('queue', {
  wire: wireQueue,
  prepare: loadQueueSettings,
  language: () => renderJobs({ save: false }),
  busy: renderJobButtons,
  idle: startQueue,
});
