// Folder comparison on the page: the Compare folders dialog with its scan of
// both folders and all subfolders, the rows 200 at a time, the update plans
// built from a completed scan with their confirmation steps and their run,
// and the marks the panel comparison draws on both panels' rows.

const comparisonPage = 200;
const planPollStart = 150;
const planPollInterval = 300;

let comparisonRows = [];
let comparisonLimit = comparisonPage;
let comparisonScope = 'snapshot';   // "snapshot", "scanning", "recursive" or "failed"
let comparisonScan = null;          // the bound scan: { id, profile, localRoot, remoteRoot, connectionId }
let comparisonRunning = null;       // { id, stopped, controller, verify }
let comparisonSequence = 0;
let comparisonPaths = null;         // what the paths line says, redrawn in the chosen language
let planDraft = null;               // { step, direction, scan, planned, checks, verify }
let planExecution = null;           // { id, connectionId, stopped, done, timer }

const panelComparison = {
  on: false,
  onlyDifferences: false,
  ignoreSmallTime: true,
  marks: { local: new Map(), remote: new Map() },
  counts: null,
};

const panelComparisonKinds = {
  only: { label: 'pcmp.only', symbol: '+' },
  newer: { label: 'pcmp.newer', symbol: '▲' },
  older: { label: 'pcmp.older', symbol: '▼' },
  size: { label: 'pcmp.size', symbol: '≠' },
  type: { label: 'pcmp.type', symbol: '⇄' },
  unknown: { label: 'pcmp.unknown', symbol: '?' },
  same: { label: 'pcmp.same', symbol: '=' },
};
const panelComparisonTransferable = new Set(['only', 'newer', 'older', 'size']);

const planStateLabels = {
  done: 'plan.state.done',
  skipped: 'plan.state.skipped',
  failed: 'plan.state.failed',
  uncertain: 'plan.state.uncertain',
};

// Fallback texts of a run's problem that lacks its own title or next step.
const planErrorTitles = {
  PLAN_INVALID: ['plan.err.invalid.title', 'plan.err.invalid.next'],
  PLAN_UNCONFIRMED: ['plan.err.unconfirmed.title', 'plan.err.unconfirmed.next'],
  PLAN_UNAVAILABLE: ['plan.err.unavailable.title', 'plan.err.unavailable.next'],
  PLAN_STALE: ['plan.err.stale.title', 'plan.err.stale.next'],
  PLAN_CANCELLED: ['plan.err.cancelled.title', 'plan.err.cancelled.next'],
};

// The Compare folders button ----------------------------------------------------

function comparisonAvailable() {
  return !!state.local && !!state.remote && !!state.profile;
}

function renderCompareOpen() {
  const button = $('compare-open');
  if (button) button.disabled = !comparisonAvailable() || state.busy || localFolderLoading || state.queueWorking;
}

// One side's cell of the dialog's table.
function comparisonDetail(entry) {
  if (!entry) return '—';
  if (entry.kind !== 'file') return t(entry.kind === 'folder' && !entry.link ? 'common.folder' : 'common.specialItem');
  const size = comparisonSizeKnown(entry) ? `${formatNumber(entry.size)} B` : t('cmp.sizeUnavailable');
  const time = comparisonTimeKnown(entry) ? formatDateTime(entry.modified * 1000) : t('cmp.timeUnavailable');
  return `${size} · ${time}`;
}

// The dialog ---------------------------------------------------------------------

function comparisonDirection() {
  const view = $('compare-view').value;
  return view === 'upload' || view === 'download' ? view : '';
}

function comparisonPlanView() {
  return comparisonScope === 'recursive' && comparisonDirection() !== '';
}

// The plan rows for the view's direction, with the refinements of sync
// profiles and of the assistant's plans when those are present.
function currentPlanRows() {
  let rows = createUpdatePlan(comparisonRows, comparisonDirection(), visibleProtocol());
  if (typeof syncProfilePlan === 'function') rows = syncProfilePlan(rows);
  if (typeof ziviPlanRows === 'function') rows = ziviPlanRows(rows);
  return rows;
}

function planHint(rows, direction) {
  const hashed = rows.some((row) => [row.local, row.remote].some((e) => e && typeof e.sha256 === 'string' && sha256Pattern.test(e.sha256)));
  return [
    t(direction === 'upload' ? 'plan.hint.upload' : 'plan.hint.download'),
    t('plan.hint.base'),
    t(hashed ? 'plan.hint.sha' : 'plan.hint.unchecked'),
    t('plan.hint.nothing'),
  ].join(' ');
}

function renderComparisonPaths() {
  const paths = comparisonPaths;
  const line = $('compare-paths');
  if (!paths) {
    line.textContent = '';
    return;
  }
  if (paths.kind === 'scan') {
    line.textContent = t('cmp.paths.scan', { local: paths.local, host: paths.host, remote: paths.remote,
      start: formatDateTime(paths.start), end: formatDateTime(paths.end) });
  } else {
    line.textContent = t('cmp.paths.snapshot', { local: paths.local, host: paths.host, remote: paths.remote, time: formatDateTime(paths.time) });
  }
}

function renderComparison() {
  $('compare-verify').disabled = !!comparisonRunning || state.busy || visibleProtocol() !== 'sftp';
  const planView = comparisonPlanView();
  $('compare-view').disabled = comparisonScope !== 'recursive' || !!planExecution;
  $('compare-filter-label').hidden = planView;
  $('plan-filter-label').hidden = !planView;
  $('plan-hint').hidden = !planView;
  $('compare-result-heading').textContent = t(planView ? 'cmp.proposedAction' : 'cmp.result');
  renderComparisonPaths();

  let planned = null;
  let filtered;
  if (planView) {
    planned = currentPlanRows();
    $('plan-hint').textContent = planHint(planned, comparisonDirection());
    const filter = $('plan-filter').value;
    filtered = planned.filter((row) => updatePlanMatches(row, filter));
  } else {
    const filter = $('compare-filter').value;
    filtered = comparisonRows.filter((row) => comparisonMatches(row, filter));
  }
  renderPlanApply(planView, planned);

  const shown = Math.min(comparisonLimit, filtered.length);
  const showing = t('cmp.showing', { shown, total: filtered.length });
  let summary;
  if (comparisonScope === 'scanning') summary = t('cmp.scanning');
  else if (comparisonScope === 'failed') summary = t('cmp.scanIncomplete');
  else if (planView) summary = `${updatePlanSummary(planned, comparisonDirection(), (bytes) => formatNumber(bytes))} · ${showing}`;
  else {
    summary = [
      t('cmp.entries', { count: comparisonRows.length }),
      t('cmp.reportedDifferences', { count: comparisonRows.filter((row) => comparisonMatches(row, 'differences')).length }),
      t('plan.count.needReview', { count: comparisonRows.filter((row) => comparisonMatches(row, 'review')).length }),
      showing,
    ].join(' · ');
  }
  $('compare-summary').textContent = summary;

  const body = $('compare-rows');
  const lines = filtered.slice(0, shown).map((row) => {
    const line = element('tr');
    line.dataset.status = planView ? row.action : row.status;
    const name = element('th');
    name.append(...pathBreaks(row.name));
    name.title = row.name;
    name.scope = 'row';
    const result = planView ? `${t(updatePlanLabels[row.action] || row.action)} · ${row.reason}` : t(comparisonStatusLabels[row.status]);
    line.append(name, element('td', comparisonDetail(row.local)), element('td', comparisonDetail(row.remote)),
      element('td', result, 'compare-result'));
    return line;
  });
  if (!lines.length && comparisonScope !== 'scanning' && comparisonScope !== 'failed') {
    const line = element('tr', null, 'compare-empty');
    let text;
    if ((planView ? planned : comparisonRows).length) text = t('cmp.noMatch');
    else text = t(comparisonScope === 'recursive' ? 'cmp.bothScannedEmpty' : 'cmp.bothLoadedEmpty');
    const cell = element('td', text);
    cell.colSpan = 4;
    line.append(cell);
    lines.push(line);
  }
  body.replaceChildren(...lines);

  const more = $('compare-more');
  const rest = filtered.length - shown;
  more.hidden = rest <= 0;
  if (rest > 0) more.textContent = t('cmp.showMore', { count: Math.min(comparisonPage, rest) });
}

// A relative path as text that may wrap after each slash and nowhere inside
// a name.
function pathBreaks(text) {
  const parts = [];
  for (const [i, part] of String(text).split('/').entries()) {
    if (i > 0) parts.push('/', document.createElement('wbr'));
    parts.push(part);
  }
  return parts;
}

function openComparison() {
  const dialog = $('compare-dialog');
  if ($('compare-open').disabled || comparisonRunning || !comparisonAvailable() || dialog.open) return;
  comparisonScope = 'snapshot';
  comparisonScan = null;
  resetPlanFlow();
  $('compare-view').value = 'comparison';
  $('plan-filter').value = 'all';
  $('compare-hint').textContent = t('cmp.snapshotHint');
  transferFilterComparison(null);
  fillProblemBox($('compare-error'), null);
  $('compare-scan').disabled = false;
  $('compare-stop').hidden = true;
  comparisonRows = compareFolderEntries(state.local.entries, state.remote.entries, false);
  comparisonLimit = comparisonPage;
  $('compare-filter').value = 'all';
  comparisonPaths = { kind: 'snapshot', local: state.local.path, host: state.profile.host, remote: state.remote.path, time: Date.now() };
  renderComparison();
  dialog.showModal();
}

// Runs when the dialog closes, however it closes.
function closeComparison() {
  if (typeof ziviPlanClosed === 'function') ziviPlanClosed();
  stopComparisonScan();
  stopPlanExecution();
  comparisonScan = null;
  resetPlanFlow();
  comparisonRows = [];
  $('compare-rows').replaceChildren();
  const focused = document.activeElement;
  if (!focused || focused === document.body || $('compare-dialog').contains(focused)) $('compare-open').focus();
}

// The scan --------------------------------------------------------------------------

async function scanComparisonFolders(verify) {
  verify = verify === true;
  const dialog = $('compare-dialog');
  if (verify && visibleProtocol() !== 'sftp') return;
  if (comparisonRunning || state.busy || state.queueWorking || localFolderLoading || !comparisonAvailable() || !dialog.open) return;
  comparisonSequence += 1;
  const scan = { id: `${Date.now()}-${comparisonSequence}`, stopped: false, controller: new AbortController(), verify };
  const local = state.local.path;
  const remote = state.remote.path;
  const profile = { ...state.profile };
  const connectionId = state.connectionId || '';
  const fields = { path: local, source: remote, profile, comparisonId: scan.id, verifyContents: verify };
  if (connectionId) fields.connectionId = connectionId;
  Object.assign(fields, transferFilterScanFields());
  if (typeof ziviPlanScanFields === 'function') Object.assign(fields, ziviPlanScanFields());

  transferFilterComparison(null);
  comparisonScope = 'scanning';
  comparisonScan = null;
  resetPlanFlow();
  $('compare-view').value = 'comparison';
  comparisonRows = [];
  comparisonLimit = comparisonPage;
  fillProblemBox($('compare-error'), null);
  $('compare-scan').disabled = true;
  const stop = $('compare-stop');
  stop.hidden = false;
  stop.disabled = false;
  stop.textContent = t('cmp.stopScan');
  $('compare-hint').textContent = t(verify ? 'cmp.hint.verifying' : 'cmp.hint.scanning');
  comparisonRunning = scan;
  renderComparison();
  setBusy(true);

  const result = await request('compare-tree', fields, { signal: scan.controller.signal });
  if (comparisonRunning === scan && dialog.open) {
    const comparison = result.comparison;
    if (scan.stopped || result.error || !comparison || (verify && comparison.contentChecked !== true)) {
      comparisonScope = 'failed';
      let problem;
      if (scan.stopped) problem = { title: t('cmp.stopped.title'), next: t('cmp.stopped.next') };
      else problem = result.error || { title: t('cmp.noResults.title'), next: t('cmp.noResults.next') };
      fillProblemBox($('compare-error'), problem, profile.protocol || 'sftp');
    } else {
      comparisonScope = 'recursive';
      comparisonScan = { id: scan.id, profile, localRoot: local, remoteRoot: remote, connectionId };
      comparisonRows = compareFolderEntries(comparison.local.entries, comparison.remote.entries, true);
      transferFilterComparison(comparison);
      if (typeof ziviEvent === 'function' && typeof ziviDifferences === 'function' && typeof ziviServerName === 'function') {
        ziviEvent('compare-done', { count: ziviDifferences(comparisonRows), protocol: profile.protocol || 'sftp', server: ziviServerName(profile) });
      }
      comparisonPaths = { kind: 'scan', local, host: profile.host, remote,
        start: Number(comparison.started) * 1000, end: Number(comparison.ended) * 1000 };
      $('compare-hint').textContent = t(comparison.contentChecked ? 'cmp.hint.verified' : 'cmp.hint.scanned');
    }
    renderComparison();
  }
  if (comparisonRunning === scan) {
    comparisonRunning = null;
    const hadFocus = document.activeElement === stop;
    stop.hidden = true;
    $('compare-scan').disabled = false;
    setBusy(false);
    $('compare-verify').disabled = visibleProtocol() !== 'sftp';
    if (dialog.open) {
      renderComparison();
      if (hadFocus) $('compare-scan').focus();
    } else if (!document.activeElement || document.activeElement === document.body) {
      $('compare-open').focus();
    }
  }
}

function stopComparisonScan() {
  const scan = comparisonRunning;
  if (!scan || scan.stopped) return;
  scan.stopped = true;
  scan.controller.abort();
  const stop = $('compare-stop');
  stop.disabled = true;
  stop.textContent = t('common.stopping');
  request('cancel-comparison', { comparisonId: scan.id });
}

// Update plans: the apply bar and the steps before the run ---------------------------

function sameServer(a, b) {
  return (a.protocol || 'sftp') === (b.protocol || 'sftp') && a.host === b.host
    && Number(a.port || 0) === Number(b.port || 0) && a.user === b.user;
}

// Whether the bound scan still describes what is open; forgets it when not.
function planScanCurrent() {
  const scan = comparisonScan;
  const current = !!scan && comparisonScope === 'recursive' && !!state.profile && sameServer(scan.profile, state.profile)
    && scan.connectionId === (state.connectionId || '') && !!state.local && !!state.remote
    && state.local.path === scan.localRoot && state.remote.path === scan.remoteRoot;
  if (!current) comparisonScan = null;
  return current;
}

function planAvailability(planView, rows) {
  if (!planView) return { ok: false, reason: '' };
  if (visibleProtocol() !== 'sftp') return { ok: false, reason: t('plan.avail.sftpOnly') };
  if (!planScanCurrent()) return { ok: false, reason: t('plan.avail.rescan') };
  if (!rows.some((row) => planActions.has(row.action))) return { ok: false, reason: t('plan.avail.nothing') };
  if (planExecution || comparisonRunning || state.busy) return { ok: false, reason: t('common.waitOperation') };
  return { ok: true, reason: t('plan.avail.ok') };
}

function renderPlanApply(planView, rows) {
  $('plan-apply-bar').hidden = !planView;
  if (!planView) return;
  const availability = planAvailability(planView, rows);
  $('plan-apply-hint').textContent = availability.reason;
  $('plan-apply').disabled = !availability.ok || !!planDraft;
}

function resetPlanFlow() {
  planDraft = null;
  $('plan-panel').hidden = true;
  for (const id of ['plan-replacements', 'plan-results', 'plan-stale-names']) $(id).replaceChildren();
  for (const id of ['plan-replacements', 'plan-results', 'plan-stale']) $(id).hidden = true;
  fillProblemBox($('plan-error'), null);
  $('plan-progress-box').hidden = true;
  $('plan-stop').hidden = true;
  for (const id of ['plan-next', 'plan-back']) {
    $(id).hidden = false;
    $(id).disabled = false;
  }
}

function planVerifyBox() {
  const label = element('label', null, 'plan-check');
  const box = element('input', null, 'plan-verify');
  box.type = 'checkbox';
  box.checked = !!state.verifyTransfers;
  label.append(box, element('span', t('plan.verify')));
  return { label, box };
}

function startPlanApply() {
  if (!comparisonPlanView()) return;
  const rows = currentPlanRows();
  if ($('plan-apply').disabled || planDraft || !planAvailability(true, rows).ok) return;
  resetPlanFlow();
  const direction = comparisonDirection();
  const verify = planVerifyBox();
  planDraft = { step: 'summary', direction, scan: comparisonScan, planned: rows, checks: [], verify: verify.box };
  const area = $('plan-replacements');
  area.replaceChildren(verify.label);
  area.hidden = false;
  const count = (action) => rows.filter((row) => row.action === action).length;
  const replacements = count('replace');
  $('plan-step-title').textContent = t(direction === 'upload' ? 'plan.step.toServer' : 'plan.step.toLocal');
  let text = [
    t('plan.count.foldersToCreate', { count: count('create-folder') }),
    t('plan.count.filesToCreate', { count: count('create-file') }),
    t('plan.count.filesToReplace', { count: replacements }),
  ].join(' · ') + '. ' + t('plan.step.untouched');
  if (replacements) text += ` ${t('plan.step.chooseNext')}`;
  $('plan-step-text').textContent = text;
  $('plan-next').textContent = t(replacements ? 'common.continue' : 'plan.apply');
  if (typeof syncPlanSummary === 'function') syncPlanSummary(planDraft);
  $('plan-back').textContent = t('common.cancel');
  $('plan-panel').hidden = false;
  $('plan-apply').disabled = true;
  $('plan-next').focus();
}

function showPlanReplacements() {
  const draft = planDraft;
  if (!draft) return;
  draft.step = 'replace';
  $('plan-step-title').textContent = t('plan.chooseReplace');
  $('plan-step-text').textContent = t('plan.chooseReplaceText');
  const upload = draft.direction === 'upload';
  draft.checks = [];
  const lines = [];
  for (const row of draft.planned) {
    if (row.action !== 'replace') continue;
    const label = element('label', null, 'plan-check');
    const box = element('input');
    box.type = 'checkbox';
    const text = element('span');
    text.append(element('span', row.name, 'plan-name'), element('span', t('plan.sourceDest', {
      source: comparisonDetail(upload ? row.local : row.remote),
      target: comparisonDetail(upload ? row.remote : row.local),
    }), 'plan-meta'));
    label.append(box, text);
    draft.checks.push({ name: row.name, box });
    lines.push(label);
  }
  const verify = draft.verify.closest('label') || draft.verify;
  const area = $('plan-replacements');
  area.replaceChildren(...lines, verify);
  area.hidden = false;
  $('plan-next').textContent = t('plan.apply');
  if (draft.checks.length) draft.checks[0].box.focus();
}

function planNext() {
  const draft = planDraft;
  if (!draft || planExecution || $('plan-next').disabled) return;
  if (typeof syncPlanNext === 'function' && syncPlanNext(draft)) return;
  const replaces = draft.planned.some((row) => row.action === 'replace');
  if (draft.step === 'summary' && replaces) showPlanReplacements();
  else if (draft.step === 'summary' || draft.step === 'replace') executePlan();
}

function planBack() {
  if (planExecution) return;
  resetPlanFlow();
  renderComparison();
  $('plan-apply').focus();
}

// The run -------------------------------------------------------------------------------

async function executePlan() {
  const draft = planDraft;
  if (!draft || planExecution || state.busy || comparisonRunning) return;
  if (visibleProtocol() !== 'sftp' || draft.scan !== comparisonScan || !planScanCurrent()) {
    fillProblemBox($('plan-error'), { title: t('plan.rescan.title'), next: t('plan.rescan.next') });
    return;
  }
  const ticked = draft.checks.filter((check) => check.box.checked).map((check) => check.name);
  let fields = serializePlan(draft.planned, draft.direction, draft.scan, ticked);
  if (typeof syncPlanFields === 'function') fields = syncPlanFields(fields, draft) || fields;
  if (draft.verify.checked) fields.verify = true;
  // The engine would only drop a body beyond its limit: refused here, nothing sent.
  if (planTooLarge(fields)) {
    fillProblemBox($('plan-error'), planTooLargeProblem());
    return;
  }
  fillProblemBox($('plan-error'), null);

  const run = { id: fields.planId, connectionId: fields.connectionId || '', stopped: false, done: false, timer: 0 };
  planExecution = run;
  draft.step = 'running';
  comparisonScan = null;
  for (const id of ['plan-next', 'plan-back']) {
    $(id).hidden = true;
    $(id).disabled = true;
  }
  for (const box of $('plan-replacements').querySelectorAll('input')) box.disabled = true;
  const stop = $('plan-stop');
  stop.hidden = false;
  stop.disabled = false;
  stop.textContent = t('common.stop');
  const bar = $('plan-progress');
  bar.removeAttribute('value');
  bar.removeAttribute('max');
  $('plan-progress-text').textContent = t('plan.applying', { count: fields.plan.items.length });
  $('plan-progress-box').hidden = false;
  $('plan-step-text').textContent = t('plan.applyingText');
  setBusy(true);
  renderComparison();
  $('compare-scan').disabled = true;
  $('compare-view').disabled = true;
  stop.focus();
  run.timer = setTimeout(() => pollPlanProgress(run), planPollStart);

  const result = await request('execute-plan', fields);
  run.done = true;
  clearTimeout(run.timer);
  planExecution = null;
  if (planDraft === draft) showPlanResult(result);
  if (typeof syncPlanFinished === 'function') syncPlanFinished(draft, result);
  await Promise.all(['local', 'remote'].map((side) => {
    const listing = panelListing(side);
    return listing ? openFolder(side, listing.path, false, true) : null;
  }));
  setBusy(false);
  if ($('compare-dialog').open) {
    $('compare-scan').disabled = false;
    renderComparison();
  }
}

async function pollPlanProgress(run) {
  if (run.done || planExecution !== run) return;
  const result = await request('transfer-progress', { transferId: run.id }, { quiet: true });
  if (run.done || planExecution !== run) return;
  const progress = result.progress;
  if (progress) {
    const bytes = Number(progress.bytes) || 0;
    const total = Number(progress.total) || 0;
    const bar = $('plan-progress');
    if (total > 0) {
      bar.max = total;
      bar.value = Math.min(bytes, total);
      $('plan-progress-text').textContent = t('common.bytesOf', { done: formatSize(bytes), total: formatSize(total) });
    } else {
      $('plan-progress-text').textContent = t('common.bytesTransferred', { size: formatSize(bytes) });
    }
  }
  run.timer = setTimeout(() => pollPlanProgress(run), planPollInterval);
}

function stopPlanExecution() {
  const run = planExecution;
  if (!run || run.stopped || run.done) return;
  run.stopped = true;
  const stop = $('plan-stop');
  stop.disabled = true;
  stop.textContent = t('common.stopping');
  const fields = { planId: run.id };
  if (run.connectionId) fields.connectionId = run.connectionId;
  request('cancel-plan', fields);
}

function staleNames(items) {
  return items.filter((item) => item.error && item.error.code === 'PLAN_STALE').map((item) => String(item.name));
}

function planProblem(problem) {
  const [title, next] = planErrorTitles[problem.code] || ['plan.err.generic.title', 'plan.err.generic.next'];
  return { ...problem, title: problem.title || t(title), next: problem.next || t(next) };
}

function showPlanResult(result) {
  const draft = planDraft;
  $('plan-stop').hidden = true;
  $('plan-progress-box').hidden = true;
  const back = $('plan-back');
  back.hidden = false;
  back.disabled = false;
  back.textContent = t('common.done');
  const area = $('plan-replacements');
  area.replaceChildren();
  area.hidden = true;
  if (draft) draft.step = 'done';
  const items = result.planResult && Array.isArray(result.planResult.items) ? result.planResult.items : [];
  const count = (wanted) => items.filter((item) => item.state === wanted).length;
  $('plan-step-title').textContent = t(result.error ? 'plan.notCompleted' : 'plan.applied');
  $('plan-step-text').textContent = t('plan.resultText',
    { done: count('done'), skipped: count('skipped'), failed: count('failed'), uncertain: count('uncertain') });
  fillProblemBox($('plan-error'), result.error ? planProblem(result.error) : null);
  const stale = result.error && result.error.code === 'PLAN_STALE' ? staleNames(items) : [];
  $('plan-stale-names').replaceChildren(...stale.map((name) => element('li', name)));
  $('plan-stale').hidden = !stale.length;
  const lines = items.map((item) => {
    let text = `${item.name} · ${t(planStateLabels[item.state] || 'common.unknown')}`;
    if (item.error) text += ` · ${localizeIssue(item.error).title || item.error.code || ''}`;
    const line = element('li', text);
    line.dataset.state = String(item.state);
    return line;
  });
  const list = $('plan-results');
  list.replaceChildren(...lines);
  list.hidden = !lines.length;
  if ($('compare-dialog').open) back.focus();
}

// Panel marks ---------------------------------------------------------------------------

function computePanelComparison() {
  const marks = { local: new Map(), remote: new Map() };
  panelComparison.marks = marks;
  panelComparison.counts = null;
  if (!panelComparison.on || !comparisonAvailable()) return;
  const counts = { differences: 0, same: 0, unknown: 0 };
  for (const row of compareFolderEntries(state.local.entries, state.remote.entries, false)) {
    const mark = panelComparisonMarks(row, panelComparison.ignoreSmallTime);
    if (mark.local) marks.local.set(row.name, mark.local);
    if (mark.remote) marks.remote.set(row.name, mark.remote);
    const kind = row.local ? mark.local : mark.remote;
    if (kind === 'same') counts.same += 1;
    else if (kind === 'unknown') counts.unknown += 1;
    else counts.differences += 1;
  }
  panelComparison.counts = counts;
}

// Redraws a panel's rows with the current marks where the person left it.
function rerenderPanelForComparison(side) {
  const list = $(`${side}-list`);
  const top = list.scrollTop;
  filterPanel(side);
  list.scrollTop = top;
  renderPanelRows(side);
}

function updatePanelComparison(side) {
  const wasOn = panelComparison.on;
  if (panelComparison.on && side === 'remote' && !state.profile) panelComparison.on = false;
  computePanelComparison();
  if (panelComparison.on || wasOn) rerenderPanelForComparison(otherSide(side));
  renderPanelComparisonControls();
}

function panelComparisonHides(side, entry) {
  return panelComparison.on && panelComparison.onlyDifferences && panelComparison.marks[side].get(String(entry.name)) === 'same';
}

function markPanelComparison(side, entry, item) {
  const kind = panelComparison.on ? panelComparison.marks[side].get(String(entry.name)) : undefined;
  if (kind) {
    const { label, symbol } = panelComparisonKinds[kind];
    item.classList.add('cmp-row', `cmp-${kind}`);
    item.dataset.compare = kind;
    const mark = element('span', symbol, 'cmp-mark');
    mark.setAttribute('role', 'img');
    mark.setAttribute('aria-label', t(label));
    mark.title = t(label);
    const name = item.querySelector('.file-name');
    if (name) name.prepend(mark);
    else item.prepend(mark);
  }
  if (typeof addTextDiffButton === 'function') addTextDiffButton(side, entry, item);
}

function renderPanelComparisonControls() {
  renderCompareOpen();
  const on = panelComparison.on;
  const available = comparisonAvailable();
  const toggle = $('panel-compare');
  toggle.setAttribute('aria-pressed', String(on));
  toggle.disabled = !on && !available;
  $('panel-compare-options').hidden = !on;
  const counts = panelComparison.counts;
  $('panel-compare-select').disabled = !on || !counts || !counts.differences;
  const summary = $('panel-compare-summary');
  if (!on) summary.textContent = '';
  else if (!available || !counts) summary.textContent = t('pcmp.resumes');
  else {
    const parts = [t('pcmp.differences', { count: counts.differences }), t('pcmp.same.count', { count: counts.same })];
    if (counts.unknown) parts.push(t('pcmp.notCompared', { count: counts.unknown }));
    summary.textContent = `${parts.join(' · ')}. ${t('pcmp.levelOnly')}`;
  }
}

function setPanelComparison(on) {
  panelComparison.on = !!on;
  computePanelComparison();
  for (const side of panelSides) rerenderPanelForComparison(side);
  renderPanelComparisonControls();
}

function selectPanelDifferences(side = activePanel) {
  if (!panelComparison.on || !panelListing(side)) return 0;
  const marks = panelComparison.marks[side];
  const chosen = panelViews[side].matches.filter((entry) => selectableEntry(entry)
    && panelComparisonTransferable.has(marks.get(String(entry.name))));
  state.selection = chosen.length ? { side, files: new Map(chosen.map((entry) => [entry.path, entry])) } : null;
  rerenderPanelForComparison(side);
  renderSelection();
  const where = t(side === 'local' ? 'common.thisComputer' : 'common.server');
  $('panel-compare-summary').textContent = chosen.length ? t('pcmp.selected', { count: chosen.length, where })
    : t('pcmp.noneToSelect', { where });
  return chosen.length;
}

// Wiring ------------------------------------------------------------------------------------

function wireComparison() {
  $('compare-open').addEventListener('click', openComparison);
  $('compare-close').addEventListener('click', () => $('compare-dialog').close());
  $('compare-dialog').addEventListener('close', closeComparison);
  $('compare-scan').addEventListener('click', () => scanComparisonFolders());
  $('compare-verify').addEventListener('click', () => scanComparisonFolders(true));
  $('compare-stop').addEventListener('click', stopComparisonScan);
  $('compare-more').addEventListener('click', () => {
    comparisonLimit += comparisonPage;
    renderComparison();
  });
  for (const id of ['compare-filter', 'plan-filter']) {
    $(id).addEventListener('change', () => {
      comparisonLimit = comparisonPage;
      renderComparison();
    });
  }
  $('compare-view').addEventListener('change', () => {
    comparisonLimit = comparisonPage;
    $('plan-filter').value = 'all';
    if (!planExecution) resetPlanFlow();
    renderComparison();
  });
  $('plan-apply').addEventListener('click', startPlanApply);
  $('plan-next').addEventListener('click', planNext);
  $('plan-back').addEventListener('click', planBack);
  $('plan-stop').addEventListener('click', stopPlanExecution);
  $('panel-compare').addEventListener('click', () => setPanelComparison(!panelComparison.on));
  $('panel-compare-differences').addEventListener('change', (event) => {
    panelComparison.onlyDifferences = event.target.checked;
    setPanelComparison(panelComparison.on);
  });
  $('panel-compare-time').addEventListener('change', (event) => {
    panelComparison.ignoreSmallTime = event.target.checked;
    setPanelComparison(panelComparison.on);
  });
  $('panel-compare-select').addEventListener('click', () => selectPanelDifferences(activePanel));
}

registerFeature('comparison-page', {
  wire: wireComparison,
  language() {
    renderPanelComparisonControls();
    if ($('compare-dialog').open && !planDraft) renderComparison();
  },
  render: renderCompareOpen,
});
