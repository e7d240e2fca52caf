// Folder size: "Calculate size" adds up the files below one folder, or below
// each selected folder in turn, and writes the result into the folder row's
// size cell, where it stays until the panel's listing is replaced. The
// status line under the panels shows what is measured, with Stop.

const sizeState = { running: null, sizeId: '', stop: false, results: new WeakMap() };

function sizeResultsOf(side, create = false) {
  const listing = panelListing(side);
  if (!listing) return null;
  let results = sizeState.results.get(listing);
  if (!results && create) {
    results = new Map();
    sizeState.results.set(listing, results);
  }
  return results || null;
}

function folderSizeText(side, entry) {
  if (!entry || entry.kind !== 'folder') return '—';
  const running = sizeState.running;
  if (running && running.side === side && running.path === entry.path) return t('size.calculating');
  const results = sizeResultsOf(side);
  const result = results && results.get(entry.path);
  if (!result) return '—';
  const value = t('size.value', { size: formatSize(result.bytes), files: countText(result.files, 'file') });
  return result.truncated ? t('size.atLeast', { value }) : value;
}

function showFolderSize(side, path) {
  const row = document.querySelector(`#${side}-list .file-item[data-path="${CSS.escape(path)}"] .cell-size`);
  const entry = panelListing(side) && panelListing(side).entries.find((e) => e.path === path);
  if (row && entry) row.textContent = folderSizeText(side, entry);
}

function sizeUsable(entry) {
  return !!entry && entry.kind === 'folder' && !entry.link;
}

function sizeTargets(target) {
  const selection = state.selection;
  if (selection && selection.side === target.side && selection.files.has(target.file.path))
    return [...selection.files.values()].filter(sizeUsable);
  return sizeUsable(target.file) ? [target.file] : [];
}

function renderFolderSizeAction(target) {
  const button = $('item-size');
  button.hidden = !!itemAction || !sizeUsable(target.file);
  button.disabled = !!sizeState.sizeId;
}

function showOperationStatus(text) {
  $('size-status-text').textContent = text;
  $('size-status').hidden = false;
}

function hideOperationStatus() {
  $('size-status').hidden = true;
  $('size-status-text').textContent = '';
}

async function calculateSizes() {
  const target = itemTarget;
  const button = $('item-size');
  if (!target || sizeState.sizeId || button.hidden || button.disabled) return;
  const folders = sizeTargets(target);
  if (!folders.length) return;
  $('item-dialog').close();
  const side = target.side;
  const results = sizeResultsOf(side, true);
  sizeState.stop = false;
  let done = 0;
  let lastDone = null;
  let failure = null;
  let stopped = false;
  for (let i = 0; i < folders.length; i += 1) {
    if (sizeState.stop) {
      stopped = true;
      break;
    }
    const folder = folders[i];
    sizeState.sizeId = newTransferId();
    sizeState.running = { side, path: folder.path };
    const name = String(folder.name);
    showOperationStatus(folders.length > 1
      ? t('size.statusMany', { name, done: i + 1, total: folders.length })
      : t('size.status', { name }));
    showFolderSize(side, folder.path);
    const fields = { side, path: target.path, name, sizeId: sizeState.sizeId };
    if (side === 'remote') {
      fields.profile = target.profile;
      if (target.connectionId) fields.connectionId = target.connectionId;
    }
    const result = await request('folder-size', fields);
    sizeState.running = null;
    if (result.error) {
      failure = result.error;
      showFolderSize(side, folder.path);
      break;
    }
    if (result.folderSize) {
      results.set(folder.path, result.folderSize);
      done += 1;
      lastDone = folder;
    }
    showFolderSize(side, folder.path);
    if (result.folderSize && result.folderSize.reason === 'stopped') {
      stopped = true;
      break;
    }
  }
  sizeState.sizeId = '';
  hideOperationStatus();
  if (failure) {
    notice(failure);
    return;
  }
  if (stopped) setFolderStatus(t('size.stopped'));
  else if (done === 1 && lastDone) setFolderStatus(t('size.done', { name: String(lastDone.name), value: folderSizeText(side, lastDone) }));
  else setFolderStatus(t('size.doneMany', { count: done }));
}

function stopOperation() {
  if (stopCopyOperation()) return;
  if (!sizeState.sizeId) return;
  sizeState.stop = true;
  request('cancel-folder-size', { sizeId: sizeState.sizeId });
}

function wireFolderSize() {
  $('item-size').addEventListener('click', calculateSizes);
  $('size-stop').addEventListener('click', stopOperation);
}

registerFeature('folder-size', {
  wire: wireFolderSize,
});
