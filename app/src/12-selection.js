// The selection: the items ticked in one panel (never both), select all, the
// summary and the Transfer button under the panels, the panel buttons that
// follow the selection and the busy rules, and queuing the chosen items as
// transfers into the other panel's folder.

function toggleFile(side, entry) {
  if (!selectableEntry(entry)) return;
  if (!state.selection || state.selection.side !== side) state.selection = { side, files: new Map() };
  const files = state.selection.files;
  if (files.has(entry.path)) files.delete(entry.path);
  else files.set(entry.path, entry);
  if (!files.size) state.selection = null;
  renderSelection();
}

function selectAllFiles(side) {
  const view = panelViews[side];
  const selectable = view.matches.filter(selectableEntry);
  const selection = state.selection && state.selection.side === side ? state.selection : null;
  const all = selection && selectable.every((entry) => selection.files.has(entry.path));
  if (selectable.length && !all) {
    state.selection = { side, files: new Map(selection ? selection.files : []) };
    for (const entry of selectable) state.selection.files.set(entry.path, entry);
  } else {
    state.selection = null;
  }
  renderSelection();
}

function clearSelection(side) {
  if (state.selection && (!side || state.selection.side === side)) state.selection = null;
}

function panelMayBrowse(side) {
  return !!panelListing(side) && !browseBlockReason(side) && !panelLoading(side);
}

function transferBlocked() {
  return state.busy || localFolderLoading || !state.profile || !state.local || !state.remote;
}

function selectionDestination() {
  const selection = state.selection;
  if (!selection) return null;
  const listing = panelListing(otherSide(selection.side));
  return listing ? listing.path : null;
}

function renderSelection() {
  for (const side of panelSides) renderPanelControls(side);

  const selection = state.selection;
  const files = selection ? [...selection.files.values()] : [];
  const count = files.length;
  $('selection').textContent = count === 1 ? String(files[0].name) : count > 1 ? t('sel.count', { count }) : t('sel.none');

  const destination = selectionDestination();
  const upload = !!selection && selection.side === 'local';
  const folders = files.some((entry) => entry.kind === 'folder');
  const copies = upload && isFTP(state.profile);
  let detail;
  if (!selection) detail = t('sel.hint');
  else if (destination === null) detail = t('sel.connectFirst');
  else if (folders) detail = t('sel.destinationFolders', { path: destination });
  else if (copies) detail = t('sel.destinationCopy', { path: destination });
  else detail = t('sel.destination', { path: destination });
  $('selection-detail').textContent = detail;

  const button = $('transfer');
  let label;
  if (!selection) label = t('xfer.transfer');
  else if (folders) label = t(upload ? 'xfer.uploadSelection' : 'xfer.downloadSelection');
  else if (upload && copies) label = count === 1 ? t('xfer.uploadCopy') : t('xfer.uploadCopies', { count });
  else if (upload) label = count === 1 ? t('xfer.upload') : t('xfer.uploadFiles', { count });
  else label = count === 1 ? t('xfer.download') : t('xfer.downloadItems', { count });
  button.textContent = label;
  button.disabled = destination === null || state.busy || localFolderLoading || !state.profile;

  renderWatchButton();
  renderSyncMatch();
  renderArchiveMode();
}

function renderPanelControls(side) {
  const view = panelViews[side];
  const listing = panelListing(side);
  const mayBrowse = panelMayBrowse(side);
  const newFolder = $(`${side}-new-folder`);
  if (side === 'local') {
    newFolder.disabled = !listing || localFolderLoading;
    newFolder.title = '';
  } else {
    newFolder.disabled = !mayBrowse || state.busy;
    newFolder.title = state.busy ? changeBlockReason() || browseBlockReason(side) : '';
  }
  $(`${side}-refresh`).disabled = !mayBrowse;
  renderSearchControls(side);
  $(`${side}-tab-new`).disabled = !listing || panelTabSet(side).tabs.length >= maxPanelTabs;
  view.actionsLocked = !mayBrowse;

  const selection = state.selection && state.selection.side === side ? state.selection : null;
  for (const row of view.rows) {
    const entry = view.matches[Number(row.dataset.index)];
    const selected = !!selection && selection.files.has(entry.path);
    row.querySelector('.file-select').checked = selected;
    const button = row.querySelector('.file-row');
    if (entry.kind === 'file') button.setAttribute('aria-pressed', String(selected));
    row.classList.toggle('selected', selected);
    const actions = row.querySelector('.file-actions');
    if (actions) actions.disabled = view.actionsLocked;
  }

  const selectAll = $(`${side}-select-all`);
  const selectable = view.selectableCount;
  const all = !!selection && selectable > 0 && view.matches.every((entry) => !selectableEntry(entry) || selection.files.has(entry.path));
  selectAll.disabled = selectable === 0;
  if (all) selectAll.textContent = t('sel.clear');
  else if (filterQuery($(`${side}-filter`).value)) selectAll.textContent = t('sel.matching', { count: selectable });
  else selectAll.textContent = t('sel.all');
}

// Queuing a transfer -------------------------------------------------------------

function transferItems(side, files, path) {
  const archived = archiveTransfer(side, files, path);
  if (archived !== undefined && archived !== null) return archived;
  const entries = files instanceof Map ? [...files.values()] : [...(files || [])];
  if (transferBlocked() || !entries.length || !path || !panelListing(otherSide(side))) return false;
  clearSelection();
  notice(null);
  showPage('transfers', true);
  const jobs = entries.map((entry) => ({
    name: String(entry.name),
    source: entry.link && entry.target ? entry.target : entry.path,
    kind: entry.kind,
    path,
    direction: side === 'local' ? 'upload' : 'download',
    profile: state.profile,
    siteId: state.activeSite || '',
    connectionId: state.connectionId,
    ...speedJobSize(entry),
    sizeKnown: entry.kind === 'file' && entry.sizeKnown !== false,
  }));
  enqueue(jobs);
  renderSelection();
  return true;
}

registerFeature('selection', {
  render: renderSelection,
});
