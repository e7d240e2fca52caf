// Zip archives: a local .zip opens as a read-only folder of the local panel,
// its items preview and extract (Extract to…, asking before anything is
// replaced) or upload through a private staging folder, and the item dialog
// compresses items into a new .zip and extracts a whole archive beside it.
// Nothing inside an archive is ever changed and nothing is added to one.

// " ›": a blank and U+203A end the archive's part of a panel path.
const archiveMarker = ' \u203a';
const archivePathPattern = /\.zip \u203a( |$)/i;
const zipNamePattern = /\.zip$/i;
const archiveStagingPattern = /^(.*\/archive-staging\/[0-9a-f]{32})(\/|$)/;
const archiveReasons = ['link', 'special', 'encrypted', 'unsupported', 'unsafe', 'duplicate'];
const archiveProgressInterval = 500;
const archiveNameLimit = 255;

state.archiveStaging = { known: new Set(), released: new Set() };
state.archiveExtract = null;
const zipState = { target: null, files: [], working: false, transferId: '', timer: 0 };

// 16 random bytes as 32 lower-case hexadecimal characters.
function archiveTransferId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}
const zipTransferId = archiveTransferId;

function archivePath(path) {
  return archivePathPattern.test(String(path || ''));
}

// The bookmark star is off inside an archive.
function panelInArchive(side) {
  const listing = panelListing(side);
  return side === 'local' && !!listing && archivePath(listing.path);
}

function archiveBrowsing() {
  const listing = panelListing('local');
  return !!listing && archivePath(listing.path);
}

function archiveFile(side, file) {
  return side === 'local' && !!file && file.kind === 'file' && selectableEntry(file)
    && zipNamePattern.test(String(file.name)) && !archivePath(file.path);
}

function archiveReasonText(reason) {
  return t(`archive.reason.${archiveReasons.includes(reason) ? reason : 'unsafe'}`);
}

// Panel hooks -----------------------------------------------------------------

function archiveFolderRequest(side, path) {
  if (side !== 'local' || !archivePath(path)) return null;
  return request('archive-list', { path }).then((result) => {
    if (result.list && result.archiveList) result.list.archive = result.archiveList;
    return result;
  });
}

function archivePreviewAction(path) {
  return archivePath(path) ? 'archive-preview' : 'preview-local';
}

function archiveOpenEntry(side, entry) {
  if (!archiveFile(side, entry)) return false;
  if (browseLocked('local')) return true;
  const file = entry.link && entry.target ? entry.target : entry.path;
  openFolder('local', `${file}${archiveMarker}`, true);
  return true;
}

function archiveMarkRow(row, label, entry) {
  if (!entry.archiveIssue) return;
  const reason = archiveReasonText(entry.archiveIssue === 'special' ? 'special' : entry.archiveIssue);
  label.append(element('span', ` — ${reason}`, 'archive-issue'));
  label.title = `${entry.name} — ${reason}`;
  row.classList.add('archive-blocked');
}

function archiveBlocksShortcut(action, target) {
  if (!archiveBrowsing()) return false;
  const found = listFocus(target);
  if (found && found.side !== 'local') return false;
  if (!found && activePanel !== 'local') return false;
  warning(t(action === 'rename' ? 'item.renameBlocked' : 'item.deleteBlocked'), t('archive.readOnly'));
  return true;
}

// The archive bar, and the local panel's changes switched off inside an archive.
function renderArchiveMode() {
  const bar = $('local-archive');
  const listing = panelListing('local');
  const inside = !!listing && archivePath(listing.path);
  bar.hidden = !inside;
  const newFolder = $('local-new-folder');
  if (!inside) {
    if (newFolder.title === t('archive.readOnly')) newFolder.title = '';
    return;
  }
  newFolder.disabled = true;
  newFolder.title = t('archive.readOnly');
  const info = listing.archive || {};
  const archive = String(info.archive || listing.path.slice(0, listing.path.search(archivePathPattern) + 4));
  $('local-archive-text').textContent = t('archive.bar', { name: archive.slice(archive.lastIndexOf('/') + 1) });
  const skipped = Number(info.skippedCount) || 0;
  const note = $('local-archive-skipped');
  note.hidden = !skipped;
  if (skipped) {
    const reasons = [...new Set((info.skipped || []).map((item) => archiveReasonText(item.reason)))];
    note.textContent = t('archive.skipped', { items: countText(skipped, 'item'), reasons: reasons.join(', ') });
  }
  const selected = state.selection && state.selection.side === 'local' ? state.selection.files.size : 0;
  $('local-archive-extract').disabled = !selected || state.busy || panelLoading('local');
}

function closeArchive() {
  const listing = panelListing('local');
  if (!listing || !archivePath(listing.path)) return;
  const archive = listing.path.slice(0, listing.path.search(archivePathPattern) + 4);
  const folder = archive.slice(0, archive.lastIndexOf('/')) || '/';
  openFolder('local', folder, false).then(() => focusListRow('local', archive));
}

// The item dialog -----------------------------------------------------------------

function renderZipActions(target) {
  const local = target.side === 'local' && !archivePath(target.path) && !itemLinked(target);
  $('item-zip').hidden = !!itemAction || !local || (target.file.kind !== 'file' && target.file.kind !== 'folder');
  $('item-unzip').hidden = !!itemAction || !local || !archiveFile('local', target.file);
  $('item-unzip').textContent = t('zip.extractHere');
}

function renderArchiveItemActions(target) {
  const inside = target.side === 'local' && archivePath(target.path);
  $('item-archive-extract').hidden = !!itemAction || !inside;
  if (!inside) return;
  for (const button of $('item-actions').querySelectorAll('.item-action')) {
    if (button.id !== 'item-preview' && button.id !== 'item-archive-extract') button.hidden = true;
  }
  $('item-submit').hidden = true;
}

// Extract to… -----------------------------------------------------------------------

function openArchiveExtract(names) {
  const listing = panelListing('local');
  if (!listing || !archivePath(listing.path) || state.busy || !names.length) return;
  if ($('item-dialog').open) $('item-dialog').close();
  const archive = listing.path.slice(0, listing.path.search(archivePathPattern) + 4);
  state.archiveExtract = { folder: listing.path, names, working: false, replace: false, transferId: '' };
  $('archive-extract-title').textContent = t('archive.extractTitle', {
    name: names.length === 1 ? names[0] : countText(names.length, 'item'),
  });
  $('archive-extract-source').textContent = listing.path;
  $('archive-extract-destination').value = archive.slice(0, archive.lastIndexOf('/')) || '/';
  $('archive-extract-error').hidden = true;
  $('archive-extract-replace').hidden = true;
  $('archive-extract-status').textContent = '';
  setArchiveExtractWorking(false);
  $('archive-extract-dialog').showModal();
  $('archive-extract-destination').focus();
}

function setArchiveExtractWorking(working) {
  $('archive-extract-destination').disabled = working;
  $('archive-extract-submit').disabled = working;
  $('archive-extract-replace-confirm').disabled = working;
  $('archive-extract-cancel').textContent = t(working ? 'common.stop' : 'common.cancel');
}

// Polls the operation's progress and writes it after the verb.
function watchArchiveProgress(transferId, show, verb) {
  const tick = async () => {
    const result = await request('transfer-progress', { transferId }, { quiet: true });
    const progress = result.progress;
    if (progress && progress.total) {
      const percent = Math.min(100, Math.floor((progress.bytes / progress.total) * 100));
      show(`${verb}… ${percent}%`);
    } else {
      show(`${verb}…`);
    }
  };
  return setInterval(tick, archiveProgressInterval);
}

async function submitArchiveExtract(overwrite = false) {
  const job = state.archiveExtract;
  if (!job || job.working) return;
  job.working = true;
  job.transferId = archiveTransferId();
  job.replace = false;
  $('archive-extract-replace').hidden = true;
  $('archive-extract-error').hidden = true;
  setArchiveExtractWorking(true);
  setBusy(true);
  const status = $('archive-extract-status');
  status.textContent = t('archive.extracting');
  const timer = watchArchiveProgress(job.transferId, (text) => { status.textContent = text; }, t('zip.extracting'));
  const destination = $('archive-extract-destination').value.trim();
  const result = await request('archive-extract', {
    path: job.folder, names: job.names, destination, overwrite, transferId: job.transferId,
  });
  clearInterval(timer);
  job.working = false;
  setBusy(false);
  setArchiveExtractWorking(false);
  status.textContent = '';
  if (result.error) {
    if (result.error.code === 'DESTINATION_EXISTS' && !overwrite) {
      job.replace = true;
      $('archive-extract-replace-title').textContent = t('archive.replaceTitle');
      $('archive-extract-replace-hint').textContent = t('archive.replaceHint');
      $('archive-extract-replace-path').textContent = `${localizedProblem(result.error).title} · ${destination}`;
      $('archive-extract-replace').hidden = false;
      $('archive-extract-replace-confirm').focus();
      return;
    }
    const box = $('archive-extract-error');
    box.replaceChildren(diagnosis(result.error, 'local'));
    box.hidden = false;
    $('archive-extract-destination').focus();
    return;
  }
  $('archive-extract-dialog').close();
  const archive = result.archive || {};
  let text = t('archive.extracted', {
    items: countText((Number(archive.files) || 0) + (Number(archive.folders) || 0), 'item'),
    path: result.destination || destination,
  });
  if (archive.skippedCount) text += ` · ${t('archive.extractSkipped', { items: countText(archive.skippedCount, 'item') })}`;
  setFolderStatus(text);
}

// The problem's texts in the chosen language, as the notices show them.
function localizedProblem(problem) {
  return localizeIssue(problem) || problem;
}

function closeArchiveExtract() {
  const job = state.archiveExtract;
  if (job && job.working) {
    request('cancel-transfer', { transferId: job.transferId }, { quiet: true });
    return;
  }
  $('archive-extract-dialog').close();
}

// Uploads from an archive -------------------------------------------------------------

function archiveTransfer(side, files, path) {
  const local = panelListing('local');
  const insideArchive = !!local && archivePath(local.path);
  if (side === 'remote' && insideArchive) {
    warning(t('archive.dropTitle'), t('archive.readOnly'));
    return false;
  }
  if (side !== 'local' || !insideArchive) return null;
  const entries = files instanceof Map ? [...files.values()] : [...(files || [])];
  if (transferBlocked() || !entries.length || !path || !panelListing('remote') || !state.profile) return false;
  archiveUpload(local, entries, path);
  return true;
}

async function archiveUpload(listing, entries, serverFolder) {
  const profile = state.profile;
  const siteId = state.activeSite || '';
  const connectionId = state.connectionId;
  const names = entries.map((entry) => String(entry.name));
  clearSelection();
  notice(null);
  setFolderStatus(t('archive.preparing', { items: countText(names.length, 'item') }));
  setBusy(true);
  const result = await request('archive-stage', { path: listing.path, names, transferId: archiveTransferId() });
  setBusy(false);
  setFolderStatus('');
  if (result.error) {
    notice(result.error);
    renderSelection();
    return;
  }
  state.archiveStaging.known.add(result.destination);
  const archive = result.archive || {};
  if (archive.skippedCount) setFolderStatus(t('archive.extractSkipped', { items: countText(archive.skippedCount, 'item') }));
  showPage('transfers', true);
  enqueue((archive.items || []).map((item) => ({
    name: String(item.name),
    source: item.path,
    kind: item.kind,
    path: serverFolder,
    direction: 'upload',
    profile,
    siteId,
    connectionId,
  })));
  releaseArchiveStaging();
  renderSelection();
}

function archiveStagingFolder(source) {
  const found = archiveStagingPattern.exec(String(source || ''));
  return found ? found[1] : '';
}

function archiveStagingNeeded(job) {
  return job.status === 'Waiting' || job.status === 'Transferring'
    || (job.status === 'Failed' && !!job.error && job.error.code === 'DESTINATION_EXISTS');
}

function releaseArchiveStaging() {
  if (!state.queueLoaded) return;
  const staging = state.archiveStaging;
  const needed = new Set();
  for (const job of state.jobs) {
    if (job.direction !== 'upload') continue;
    const folder = archiveStagingFolder(job.source);
    if (!folder) continue;
    if (!staging.released.has(folder)) staging.known.add(folder);
    if (archiveStagingNeeded(job)) needed.add(folder);
  }
  for (const folder of [...staging.known]) {
    if (needed.has(folder)) continue;
    staging.known.delete(folder);
    staging.released.add(folder);
    request('archive-unstage', { path: folder }, { quiet: true });
  }
}

function archiveJobReleased(job) {
  return job.status === 'Failed' && job.direction === 'upload'
    && state.archiveStaging.released.has(archiveStagingFolder(job.source));
}

// Compress to .zip and Extract here ---------------------------------------------------

function zipItems(target) {
  const qualifies = (entry) => !entry.link && (entry.kind === 'file' || entry.kind === 'folder');
  const selection = state.selection;
  if (selection && selection.side === 'local' && selection.files.has(target.file.path)) {
    return [...selection.files.values()].filter(qualifies);
  }
  return qualifies(target.file) ? [target.file] : [];
}

function defaultArchiveName(files) {
  return files.length === 1 && files[0].kind === 'folder' ? `${files[0].name}.zip` : 'Archive.zip';
}

function showZip() {
  const target = itemTarget;
  if (!target || target.side !== 'local' || changeBlockReason()) return;
  const files = zipItems(target);
  if (!files.length) return;
  zipState.target = target;
  zipState.files = files;
  zipState.working = false;
  $('item-dialog').close();
  $('zip-title').textContent = t('zip.title', { name: files.length === 1 ? String(files[0].name) : countText(files.length, 'item') });
  $('zip-location').textContent = t('preview.locLocal', { path: target.path });
  const field = $('zip-name');
  field.maxLength = archiveNameLimit;
  field.value = defaultArchiveName(files);
  $('zip-error').hidden = true;
  $('zip-status').textContent = '';
  setZipWorking(false);
  $('zip-dialog').showModal();
  field.focus();
  field.setSelectionRange(0, Math.max(0, field.value.length - 4));
}

function setZipWorking(working) {
  $('zip-name').disabled = working;
  $('zip-submit').disabled = working;
  $('zip-cancel').textContent = t(working ? 'common.stop' : 'common.cancel');
}

function zipNameProblem() {
  return { stage: 'Compress to .zip', code: 'INVALID_NAME', title: t('zip.invalid.title'), next: t('zip.invalid.next') };
}

async function revealLocalResult(folder, path) {
  $('local-filter').value = '';
  await openFolder('local', folder, false, true);
  const listing = panelListing('local');
  const entry = listing && listing.entries.find((item) => item.path === path);
  if (entry && selectableEntry(entry)) {
    state.selection = { side: 'local', files: new Map([[entry.path, entry]]) };
    renderPanel('local');
    renderSelection();
  }
  focusListRow('local', path);
}

async function submitZip(event) {
  event.preventDefault();
  if (zipState.working || !zipState.target) return;
  let name = $('zip-name').value.trim();
  if (!name || /[/\\\u0000-\u001f]/.test(name) || name.startsWith('.')) {
    const box = $('zip-error');
    box.replaceChildren(diagnosis(zipNameProblem(), 'local'));
    box.hidden = false;
    $('zip-name').focus();
    return;
  }
  if (!zipNamePattern.test(name)) name += '.zip';
  const target = zipState.target;
  zipState.working = true;
  zipState.transferId = zipTransferId();
  $('zip-error').hidden = true;
  setZipWorking(true);
  setBusy(true);
  const status = $('zip-status');
  status.textContent = `${t('zip.compressing')}…`;
  zipState.timer = watchArchiveProgress(zipState.transferId, (text) => { status.textContent = text; }, t('zip.compressing'));
  const result = await request('zip-local', {
    path: target.path, names: zipState.files.map((file) => String(file.name)), archiveName: name,
    transferId: zipState.transferId,
  });
  clearInterval(zipState.timer);
  zipState.working = false;
  setBusy(false);
  setZipWorking(false);
  status.textContent = '';
  if (result.error) {
    const box = $('zip-error');
    box.replaceChildren(diagnosis(result.error, 'local'));
    box.hidden = false;
    $('zip-name').focus();
    return;
  }
  $('zip-dialog').close();
  const archive = result.archive || {};
  await revealLocalResult(target.path, result.destination);
  let text = t('zip.created', { name: archive.name || name, files: countText(Number(archive.files) || 0, 'file') });
  if (archive.skippedCount) text += ` · ${t('zip.skipped', { items: countText(archive.skippedCount, 'item') })}`;
  setFolderStatus(text);
}

function cancelZip() {
  if (zipState.working) {
    request('cancel-transfer', { transferId: zipState.transferId }, { quiet: true });
    return;
  }
  $('zip-dialog').close();
}

async function extractHere() {
  const target = itemTarget;
  if (!target || target.side !== 'local' || !archiveFile('local', target.file) || state.busy || changeBlockReason()) return;
  const button = $('item-unzip');
  const transferId = zipTransferId();
  button.disabled = true;
  button.textContent = `${t('zip.extracting')}…`;
  clearItemError();
  setBusy(true);
  const timer = watchArchiveProgress(transferId, (text) => { button.textContent = text; }, t('zip.extracting'));
  const result = await request('unzip-local', { path: target.path, name: String(target.file.name), transferId });
  clearInterval(timer);
  setBusy(false);
  button.disabled = false;
  button.textContent = t('zip.extractHere');
  if (result.error) {
    showItemError(result.error);
    return;
  }
  $('item-dialog').close();
  const archive = result.archive || {};
  await revealLocalResult(target.path, result.destination);
  let text = t('zip.extracted', {
    name: String(target.file.name),
    folder: archive.name || t('zip.newFolder'),
    files: countText(Number(archive.files) || 0, 'file'),
  });
  if (archive.skippedCount) text += ` · ${t('zip.skipped', { items: countText(archive.skippedCount, 'item') })}`;
  setFolderStatus(text);
}

function wireArchive() {
  $('local-archive-extract').addEventListener('click', () => {
    const selection = state.selection;
    if (!selection || selection.side !== 'local') return;
    openArchiveExtract([...selection.files.values()].map((entry) => String(entry.name)));
  });
  $('local-archive-close').addEventListener('click', closeArchive);
  $('item-archive-extract').addEventListener('click', () => {
    if (itemTarget) openArchiveExtract([String(itemTarget.file.name)]);
  });
  $('archive-extract-form').addEventListener('submit', (event) => {
    event.preventDefault();
    submitArchiveExtract(false);
  });
  $('archive-extract-cancel').addEventListener('click', closeArchiveExtract);
  $('archive-extract-replace-confirm').addEventListener('click', () => submitArchiveExtract(true));
  $('archive-extract-replace-cancel').addEventListener('click', () => {
    if (state.archiveExtract) state.archiveExtract.replace = false;
    $('archive-extract-replace').hidden = true;
    $('archive-extract-destination').focus();
  });
  $('archive-extract-dialog').addEventListener('cancel', (event) => {
    if (state.archiveExtract && state.archiveExtract.working) event.preventDefault();
  });
  $('item-zip').addEventListener('click', showZip);
  $('item-unzip').addEventListener('click', extractHere);
  $('zip-form').addEventListener('submit', submitZip);
  $('zip-cancel').addEventListener('click', cancelZip);
  $('zip-dialog').addEventListener('cancel', (event) => {
    if (zipState.working) event.preventDefault();
  });
  $('local-list').addEventListener('dblclick', (event) => {
    const found = listFocus(event.target);
    if (found && found.file && !event.target.closest('.file-select, .file-actions')) archiveOpenEntry('local', found.file);
  });
}

registerFeature('archive', {
  wire: wireArchive,
});
