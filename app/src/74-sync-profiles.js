// Sync profiles on the page: the Sync profiles dialog with its list and
// editor, the button beside Compare folders that runs the profile whose
// folders are open, the palette entries, and the run by hand. A run never
// transfers anything by itself: it connects, opens both folders, scans them
// with Compare folders and opens the update plan's steps refined by the
// profile's rules; deletions get a step of their own and are sent only when
// its box is ticked. Nothing here touches the document while the script loads.

const syncResultLabels = {
  done: 'sync.result.done',
  failed: 'sync.result.failed',
  stopped: 'sync.result.stopped',
  'up-to-date': 'sync.result.upToDate',
  cancelled: 'sync.result.cancelled',
};
const syncDeleteListLimit = 200;
const syncDefaultTolerance = 2;

// A profile's deletions are plan actions too: they make Apply update
// available and have their own label.
planActions.add('delete');
updatePlanLabels.delete = 'sync.action.delete';

const syncState = {
  profiles: [],
  error: null,
  run: null,       // { profile, scanId, recorded }
  pending: '',     // id of a profile whose run waits for the connect dialog
  editing: null,   // id of the profile in the editor, "" for a new one, null when closed
  opener: null,
};

function syncProfileById(id) {
  return syncState.profiles.find((p) => p.id === id) || null;
}

// Every answer that carries the list replaces the page's copy.
function takeSyncProfiles(result) {
  if (result && Array.isArray(result.syncProfiles)) syncState.profiles = result.syncProfiles;
}

async function loadSyncProfiles() {
  const result = await request('sync-profiles', {}, { quiet: true });
  takeSyncProfiles(result);
  syncState.error = result.error || null;
  if (result.notice) notice(result.notice);
  renderSyncProfiles();
  renderSyncMatch();
  return result;
}

// Times and plan rules -------------------------------------------------------

// Two modification times close enough to count as equal.
function syncTimeClose(a, b) {
  if (typeof panelComparisonTimeClose === 'function') return panelComparisonTimeClose(a, b);
  const value = typeof state === 'object' && state ? state.timeTolerance : undefined;
  return Math.abs(a - b) <= (Number.isInteger(value) ? value : syncDefaultTolerance);
}

function syncKnownFile(entry) {
  return !!entry && entry.kind === 'file' && entry.link !== true && entry.sizeKnown === true
    && Number.isSafeInteger(entry.size) && Number.isSafeInteger(entry.modified) && entry.modified > 0;
}

// A row the plan builder left for review because only the times differ or
// the destination is newer, decided by the profile: keep, replace, or review.
function syncRefineRow(row, profile) {
  if (row.action !== 'review' || !row.local || !row.remote) return row;
  if (row.reason !== t('plan.reason.timeOnly') && row.reason !== t('plan.reason.destNewer')) return row;
  const upload = profile.direction === 'upload';
  const source = upload ? row.local : row.remote;
  const target = upload ? row.remote : row.local;
  if (!syncKnownFile(source) || !syncKnownFile(target)) return row;
  if (source.size !== target.size) return row;
  if (profile.compare === 'size') return { ...row, action: 'keep', reason: t('sync.reason.sameSize') };
  if (syncTimeClose(source.modified, target.modified)) return { ...row, action: 'keep', reason: t('sync.reason.timeClose') };
  if (source.modified > target.modified) return { ...row, action: 'replace', reason: t('sync.reason.newer') };
  return row;
}

// Extra destination rows become deletions unless they cannot be deleted
// safely: links and special items, names that differ only in case or
// Unicode form, and every folder above such a row.
function syncMarkDeletions(rows, source, destination) {
  const extra = (row) => !row[source] && !!row[destination];
  const deletable = (entry) => (entry.kind === 'file' || entry.kind === 'folder') && entry.link !== true;
  const keyOf = (name) => name.normalize('NFC').toLowerCase();
  const counts = new Map();
  for (const row of rows) counts.set(keyOf(row.name), (counts.get(keyOf(row.name)) || 0) + 1);
  const kept = new Set();
  for (const row of rows) {
    if (!extra(row)) continue;
    if (!deletable(row[destination]) || counts.get(keyOf(row.name)) > 1) {
      const parts = row.name.split('/');
      for (let i = 1; i <= parts.length; i += 1) kept.add(parts.slice(0, i).join('/'));
    }
  }
  return rows.map((row) => {
    if (!extra(row)) return row;
    if (kept.has(row.name)) return { ...row, action: 'review', reason: t('sync.reason.extraKept') };
    return { ...row, action: 'delete', reason: t('sync.reason.extra') };
  });
}

// The profile on screen: the run's profile while the dialog shows the scan
// the run is bound to in the profile's direction.
function syncActive() {
  const run = syncState.run;
  if (!run || !run.scanId || typeof comparisonScan === 'undefined' || !comparisonScan) return null;
  if (comparisonScan.id !== run.scanId) return null;
  if (typeof comparisonDirection === 'function' && comparisonDirection() !== run.profile.direction) return null;
  return run.profile;
}

function syncProfilePlan(rows) {
  const profile = syncActive();
  if (!profile) return rows;
  let out = rows.map((row) => syncRefineRow(row, profile));
  if (profile.deleteExtra) {
    const upload = profile.direction === 'upload';
    out = syncMarkDeletions(out, upload ? 'local' : 'remote', upload ? 'remote' : 'local');
  }
  return out;
}

function syncDeleteRows(rows) {
  return rows.filter((row) => row.action === 'delete');
}

function syncDeleteSummary(rows) {
  const count = syncDeleteRows(rows).length;
  return count ? t('sync.count.deletions', { count }) : t('plan.noDeletions');
}

function syncPlanSummary(draft) {
  const profile = syncActive();
  if (!profile || !draft) return;
  draft.sync = profile;
  draft.run = syncState.run;
  draft.deletions = syncDeleteRows(draft.planned);
  if (draft.deletions.length) {
    $('plan-step-text').textContent += ` ${t('sync.step.deletions', { count: draft.deletions.length })}`;
    $('plan-next').textContent = t('common.continue');
  }
}

function showSyncDeletions(draft) {
  draft.step = 'delete';
  const count = draft.deletions.length;
  $('plan-step-title').textContent = t('sync.delete.title', { count });
  $('plan-step-text').textContent = t(draft.sync.direction === 'upload' ? 'sync.delete.textServer' : 'sync.delete.textLocal', { count });
  const list = element('ul', null, 'sync-delete-list');
  for (const row of draft.deletions.slice(0, syncDeleteListLimit)) {
    const entry = row[draft.sync.direction === 'upload' ? 'remote' : 'local'];
    list.append(element('li', entry && entry.kind === 'folder' ? `${row.name}/` : row.name));
  }
  const lines = [list];
  if (count > syncDeleteListLimit) lines.push(element('p', t('sync.delete.more', { count: count - syncDeleteListLimit }), 'sync-delete-more'));
  const label = element('label', null, 'plan-check');
  const box = element('input', null, 'sync-delete-confirm');
  box.type = 'checkbox';
  box.id = 'sync-delete-confirm';
  label.append(box, element('span', t('sync.delete.confirm', { count })));
  draft.deleteConfirm = box;
  const verify = draft.verify.closest('label') || draft.verify;
  $('plan-replacements').replaceChildren(...lines, label, verify);
  $('plan-replacements').hidden = false;
  $('plan-next').textContent = t('plan.apply');
  box.focus();
}

// Returns true when it took the step.
function syncPlanNext(draft) {
  if (!draft || !draft.sync || !draft.deletions || !draft.deletions.length) return false;
  const replaces = draft.planned.some((row) => row.action === 'replace');
  if (draft.step === 'summary' && replaces) {
    showPlanReplacements();
    $('plan-next').textContent = t('common.continue');
    return true;
  }
  if (draft.step === 'summary' || draft.step === 'replace') {
    showSyncDeletions(draft);
    return true;
  }
  if (draft.step === 'delete') {
    executePlan();
    return true;
  }
  return false;
}

function planNameDepth(name) {
  return name.split('/').length;
}

function syncPlanFields(fields, draft) {
  if (!draft || !draft.sync) return fields;
  if (draft.deleteConfirm) draft.deleteConfirm.disabled = true;
  if (!draft.deleteConfirm || !draft.deleteConfirm.checked || !draft.deletions || !draft.deletions.length) return fields;
  const upload = draft.sync.direction === 'upload';
  const deletions = draft.deletions
    .map((row, order) => ({ row, order }))
    .sort((a, b) => planNameDepth(b.row.name) - planNameDepth(a.row.name) || a.order - b.order)
    .map(({ row }) => ({ name: row.name, action: 'delete', target: planSnapshot(upload ? row.remote : row.local) }));
  fields.plan.items = [...fields.plan.items, ...deletions];
  fields.confirmedDelete = deletions.map((item) => item.name);
  return fields;
}

// The run's outcome from the plan's answer. An item that failed or whose
// outcome is uncertain makes the run "failed", even when the answer has
// no error of its own.
function syncPlanOutcome(result) {
  const items = (result && result.planResult && Array.isArray(result.planResult.items)) ? result.planResult.items : [];
  const done = items.filter((item) => item.state === 'done').length;
  const failed = items.filter((item) => item.state === 'failed' || item.state === 'uncertain').length;
  let outcome = 'done';
  if (result && result.error && !result.error.warning) outcome = result.error.code === 'PLAN_CANCELLED' ? 'stopped' : 'failed';
  else if (failed) outcome = 'failed';
  return { result: outcome, done, failed };
}

function syncPlanFinished(draft, result) {
  if (!draft || !draft.sync || !draft.run) return;
  const outcome = syncPlanOutcome(result);
  syncRecord(draft.run, outcome.result, outcome.done, outcome.failed);
}

// Recording -------------------------------------------------------------------

async function syncRecord(run, result, done = 0, failed = 0) {
  if (!run || run.recorded) return null;
  run.recorded = true;
  const answer = await request('sync-profile-ran', { id: run.profile.id, syncRun: { result, done, failed } });
  takeSyncProfiles(answer);
  if (typeof ziviEvent === 'function') {
    ziviEvent(result === 'failed' ? 'sync-failed' : 'sync-done', {
      count: done, protocol: syncServerProtocol(run.profile), server: run.profile.name,
    });
  }
  renderSyncProfiles();
  renderSyncMatch();
  return answer;
}

// Reasons and the match button --------------------------------------------------------

function syncServerProtocol(profile) {
  const site = siteById(profile.siteId);
  return (site && site.profile && site.profile.protocol) || 'sftp';
}

function syncConnected(profile) {
  return !!state.profile && state.activeSite === profile.siteId;
}

function scheduledRunActive() {
  return typeof scheduledSyncRunning === 'function' && scheduledSyncRunning();
}

function syncRunReason(profile) {
  if (!siteById(profile.siteId)) return t('sync.reason.noServer');
  const comparing = typeof comparisonRunning !== 'undefined' && !!comparisonRunning;
  const applying = typeof planExecution !== 'undefined' && !!planExecution;
  if (state.busy || syncState.run || comparing || applying) return t('common.waitOperation');
  if (scheduledRunActive()) return t('common.waitOperation');
  if (!syncConnected(profile) && waitingJobs().length && !state.queuePaused) return t('palette.pauseFirst');
  return '';
}

function syncMatchProfile() {
  if (!state.profile || !state.local || !state.remote) return null;
  return syncState.profiles.find((p) => p.siteId === state.activeSite && p.localPath === state.local.path
    && p.remotePath === state.remote.path) || null;
}

function renderSyncMatch() {
  const button = typeof document === 'object' ? $('sync-match') : null;
  if (!button) return;
  const profile = syncMatchProfile();
  button.hidden = !profile;
  if (!profile) return;
  button.textContent = t('sync.match', { name: profile.name });
  const reason = syncRunReason(profile);
  button.disabled = !!reason;
  button.title = reason;
  button.dataset.profile = profile.id;
}

// The dialog ------------------------------------------------------------------------

function syncDetail(profile) {
  const site = siteById(profile.siteId);
  const server = site ? site.name : t('sync.reason.noServer');
  const key = profile.direction === 'download' ? 'sync.detail.download' : 'sync.detail.upload';
  return t(key, { local: profile.localPath, server, remote: profile.remotePath });
}

function syncLastRunText(profile) {
  const run = profile.lastRun;
  if (!run) return t('sync.never');
  return t('sync.lastRun', {
    time: formatDateTime(Number(run.at) * 1000),
    result: t(syncResultLabels[run.result] || 'sync.result.failed'),
    done: run.done, failed: run.failed,
  });
}

function syncStatus(text) {
  $('sync-status').textContent = text || '';
}

function renderSyncProfiles() {
  if (typeof document !== 'object' || !$('sync-list')) return;
  fillProblemBox($('sync-error'), syncState.error);
  const list = $('sync-list');
  if (!syncState.profiles.length) {
    list.replaceChildren(element('li', t('sync.none'), 'sync-none'));
    return;
  }
  list.replaceChildren(...syncState.profiles.map((profile) => {
    const row = element('li', null, 'sync-row');
    row.dataset.profile = profile.id;
    const head = element('div', null, 'sync-row-head');
    head.append(element('strong', profile.name, 'sync-name'));
    const buttons = [
      ['run', 'sync.run', 'sync.runNamed', () => runSyncProfile(profile.id)],
      ['edit', 'sync.edit', 'sync.editNamed', () => openSyncForm(profile.id)],
      ['delete', 'sync.delete', 'sync.deleteNamed', () => deleteSyncProfile(profile.id)],
    ];
    for (const [kind, label, named, run] of buttons) {
      const button = element('button', t(label), `tool sync-${kind}`);
      button.type = 'button';
      button.setAttribute('aria-label', t(named, { name: profile.name }));
      if (kind === 'run') {
        const reason = syncRunReason(profile);
        button.disabled = !!reason;
        button.title = reason;
      }
      button.addEventListener('click', run);
      head.append(button);
    }
    row.append(head, element('p', syncDetail(profile), 'sync-detail'));
    if (profile.deleteExtra) row.append(element('p', t('sync.deletesExtra'), 'sync-deletes'));
    row.append(element('p', syncLastRunText(profile), 'sync-last'));
    if (typeof scheduleRowParts === 'function') row.append(...scheduleRowParts(profile));
    return row;
  }));
}

function openSyncProfiles() {
  const dialog = $('sync-dialog');
  if (dialog.open) return;
  syncState.opener = document.activeElement;
  $('sync-form').hidden = true;
  syncState.editing = null;
  syncStatus('');
  renderSyncProfiles();
  dialog.showModal();
  $('sync-add').focus();
  loadSyncProfiles();
}

function closeSyncProfiles() {
  syncState.editing = null;
  const opener = syncState.opener;
  syncState.opener = null;
  const focused = document.activeElement;
  if (opener && document.contains(opener) && (!focused || focused === document.body || $('sync-dialog').contains(focused))) opener.focus();
}

async function deleteSyncProfile(id) {
  const profile = syncProfileById(id);
  if (!profile) return;
  const result = await request('delete-sync-profile', { id });
  if (result.error) {
    syncState.error = result.error;
    renderSyncProfiles();
    return;
  }
  syncState.error = null;
  takeSyncProfiles(result);
  if (syncState.editing === id) {
    $('sync-form').hidden = true;
    syncState.editing = null;
  }
  renderSyncProfiles();
  renderSyncMatch();
  syncStatus(t('sync.deleted', { name: profile.name }));
}

// The editor ---------------------------------------------------------------------------------

function syncServerLabel(site) {
  const protocol = ((site.profile && site.profile.protocol) || 'sftp').toUpperCase();
  return `${site.name} (${protocol} · ${site.profile.user}@${site.profile.host})`;
}

function openSyncForm(id) {
  const profile = id ? syncProfileById(id) : null;
  syncState.editing = profile ? profile.id : '';
  const form = $('sync-form');
  $('sync-form-title').textContent = profile ? t('sync.form.edit', { name: profile.name }) : t('sync.form.new');
  const menu = $('sync-server');
  menu.replaceChildren(...bookSites().map((site) => {
    const option = element('option', syncServerLabel(site));
    option.value = site.id;
    return option;
  }));
  const wanted = profile ? profile.siteId : (state.profile ? state.activeSite : '');
  if (wanted && siteById(wanted)) menu.value = wanted;
  else if (menu.options.length) menu.selectedIndex = 0;
  $('sync-name').value = profile ? profile.name : '';
  $('sync-local').value = profile ? profile.localPath : (state.local ? state.local.path : '');
  $('sync-remote').value = profile ? profile.remotePath : (state.profile && state.remote ? state.remote.path : '');
  $('sync-direction').value = profile ? profile.direction : 'upload';
  $('sync-compare').value = profile ? profile.compare : 'size-time';
  $('sync-filters').checked = profile ? profile.useFilters === true : true;
  $('sync-delete').checked = profile ? profile.deleteExtra === true : false;
  if (typeof scheduleFillForm === 'function') scheduleFillForm(profile);
  fillProblemBox($('sync-form-error'), null);
  $('sync-save').disabled = false;
  form.hidden = false;
  $('sync-name').focus();
}

function syncUseOpenFolders() {
  if (state.local) $('sync-local').value = state.local.path;
  if (state.profile && state.remote) {
    $('sync-remote').value = state.remote.path;
    if (state.activeSite && siteById(state.activeSite)) $('sync-server').value = state.activeSite;
  }
}

async function saveSyncProfile(event) {
  if (event) event.preventDefault();
  if (syncState.editing === null || $('sync-save').disabled) return;
  const profile = {
    id: syncState.editing || '',
    name: $('sync-name').value.trim(),
    siteId: $('sync-server').value,
    localPath: $('sync-local').value.trim(),
    remotePath: $('sync-remote').value.trim(),
    direction: $('sync-direction').value,
    compare: $('sync-compare').value,
    useFilters: $('sync-filters').checked,
    deleteExtra: $('sync-delete').checked,
  };
  if (typeof scheduleFormFields === 'function') Object.assign(profile, scheduleFormFields());
  $('sync-save').disabled = true;
  const result = await request('save-sync-profile', { syncProfile: profile });
  $('sync-save').disabled = false;
  if (result.error) {
    fillProblemBox($('sync-form-error'), result.error);
    return;
  }
  takeSyncProfiles(result);
  if (result.notice) notice(result.notice);
  syncState.error = null;
  $('sync-form').hidden = true;
  syncState.editing = null;
  renderSyncProfiles();
  renderSyncMatch();
  syncStatus(t('sync.saved', { name: (result.syncProfile && result.syncProfile.name) || profile.name }));
  $('sync-add').focus();
}

// The run by hand ------------------------------------------------------------------------------

function syncFail(run, title, next) {
  notice({ title, next });
  return syncRecord(run, 'failed');
}

async function runSyncProfile(id) {
  const profile = syncProfileById(id);
  if (!profile) return;
  const reason = syncRunReason(profile);
  if (reason) {
    if ($('sync-dialog').open) syncStatus(reason);
    return;
  }
  if ($('sync-dialog').open) $('sync-dialog').close();
  if (!syncConnected(profile)) {
    const marker = { profile, scanId: '', recorded: true, connecting: true };
    syncState.run = marker;
    renderSyncMatch();
    await connectSaved(siteById(profile.siteId), '', '', false);
    if (syncState.run !== marker) return;
    syncState.run = null;
    if (!syncConnected(profile)) {
      if ($('connect-dialog').open) {
        syncState.pending = profile.id;
        renderSyncMatch();
        return;
      }
      renderSyncMatch();
      notice({ title: t('sync.err.connect.title', { name: profile.name }), next: t('sync.err.connect.next') });
      return syncRecord({ profile, scanId: '', recorded: false }, 'failed');
    }
  }
  return continueSyncRun(profile);
}

// The connect dialog closed: a run that waited for it goes on when the tab
// is now connected to the profile's server.
function syncConnectClosed() {
  const id = syncState.pending;
  syncState.pending = '';
  const profile = id ? syncProfileById(id) : null;
  if (profile && !syncState.run && syncConnected(profile)) continueSyncRun(profile);
  else renderSyncMatch();
}

async function continueSyncRun(profile) {
  const run = { profile, scanId: '', recorded: false };
  syncState.run = run;
  renderSyncMatch();
  await Promise.all([openFolder('local', profile.localPath), openFolder('remote', profile.remotePath)]);
  if (syncState.run !== run) return;
  if (!state.local || state.local.path !== profile.localPath || !state.remote || state.remote.path !== profile.remotePath
    || !syncConnected(profile)) {
    syncState.run = null;
    renderSyncMatch();
    return syncFail(run, t('sync.err.folders.title', { name: profile.name }),
      t('sync.err.folders.next', { local: profile.localPath, remote: profile.remotePath }));
  }
  openComparison();
  if (!$('compare-dialog').open) {
    syncState.run = null;
    renderSyncMatch();
    return syncFail(run, t('sync.err.compare.title'), t('common.waitOperation'));
  }
  const filters = $('compare-use-filters');
  if (filters && !filters.disabled) filters.checked = profile.useFilters === true;
  await scanComparisonFolders(false);
  if (syncState.run !== run || !$('compare-dialog').open) return;
  if (comparisonScope !== 'recursive' || !comparisonScan) return syncRecord(run, 'failed');
  run.scanId = comparisonScan.id;
  $('compare-view').value = profile.direction;
  $('plan-filter').value = 'all';
  $('compare-hint').textContent = t('sync.hint.preview', { name: profile.name });
  renderComparison();
  if ($('plan-apply').disabled) return syncRecord(run, visibleProtocol() === 'sftp' ? 'up-to-date' : 'failed');
  startPlanApply();
}

// The comparison dialog closed: the run ends, and one that recorded nothing
// yet was closed without applying.
function syncComparisonClosed() {
  const run = syncState.run;
  if (!run || run.connecting) return;
  syncState.run = null;
  if (!run.recorded) syncRecord(run, 'cancelled');
  renderSyncMatch();
  renderSyncProfiles();
}

// Palette and imports ---------------------------------------------------------------------------

function syncProfilePaletteEntries() {
  const entries = [{
    group: 'Sync profiles', label: t('sync.palette.open'), keywords: 'sync profiles mirror synkronisering profiler spejl',
    detail: '', shortcut: '', reason: '', run: openSyncProfiles,
  }];
  for (const profile of syncState.profiles) {
    const site = siteById(profile.siteId);
    const reason = syncRunReason(profile);
    entries.push({
      group: 'Sync profiles', label: t('sync.palette.run', { name: profile.name }),
      keywords: `sync synkroniser ${profile.localPath} ${profile.remotePath} ${site ? site.name : ''}`,
      detail: reason || syncDetail(profile), shortcut: '', reason, run: () => runSyncProfile(profile.id),
    });
  }
  return entries;
}

function syncProfilesImported(answer) {
  const added = Number(answer && answer.syncProfilesImported) || 0;
  if (added > 0) {
    const status = $('import-status');
    if (status) status.textContent = `${status.textContent} ${t('sync.imported', { count: added })}`;
  }
  loadSyncProfiles();
}

function wireSyncProfiles() {
  $('sync-profiles-open').addEventListener('click', openSyncProfiles);
  $('sync-match').addEventListener('click', () => {
    const id = $('sync-match').dataset.profile;
    if (id) runSyncProfile(id);
  });
  $('sync-close').addEventListener('click', () => $('sync-dialog').close());
  $('sync-dialog').addEventListener('close', closeSyncProfiles);
  $('sync-add').addEventListener('click', () => openSyncForm(''));
  $('sync-form').addEventListener('submit', saveSyncProfile);
  $('sync-cancel').addEventListener('click', () => {
    $('sync-form').hidden = true;
    syncState.editing = null;
    $('sync-add').focus();
  });
  $('sync-use-open').addEventListener('click', syncUseOpenFolders);
  $('compare-dialog').addEventListener('close', syncComparisonClosed);
  $('connect-dialog').addEventListener('close', syncConnectClosed);
  loadSyncProfiles();
}

registerFeature('sync-profiles', {
  wire: wireSyncProfiles,
  language() {
    renderSyncProfiles();
    renderSyncMatch();
  },
});
