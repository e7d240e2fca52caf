// Drag and drop with the file manager, inside the desktop shell. A page
// never sees real paths in an ordinary HTML drop, so the shell takes drops
// of files itself: while files from the file manager move over the window
// it asks which panel is under the pointer (the page marks it), and on the
// drop it hands over checked entries. The server panel queues them as
// uploads to its folder, or to the folder row under the pointer; the local
// panel opens the dropped folder, or the folder of a dropped file, and
// copies nothing.
//
// The other way, rows dragged out of a panel become a native drag of the
// shell. Rows of this computer go as they are; server rows are promised:
// once a program takes them, the shell names a private folder for each, the
// page queues its download there and reports how the job ended. Without the
// shell's handlers nothing here runs and panel drags stay HTML drags.

const finderLimit = 500;
const finderPathLimit = 4096;
const finderNameLimit = 255;
const finderPromisePoll = 500;
const finderErrorLimit = 300;
const finderPromiseId = /^[0-9A-Fa-f-]{36}$/;
const finderDrag = { out: false, offered: null, promises: new Map(), timer: null };

function finderMac() {
  return !!macHandler('corvidelDragOut');
}

function finderPath(value) {
  if (typeof value !== 'string' || !value.startsWith('/') || value.length > finderPathLimit || value.includes('\0')) return false;
  return value.split('/').every((piece) => piece !== '.' && piece !== '..');
}

function finderName(value) {
  return typeof value === 'string' && value !== '' && value !== '.' && value !== '..' && value.length <= finderNameLimit
    && !value.includes('/') && !value.includes('\0');
}

// The shell's entries as the page takes them; anything else is left out.
function finderEntries(entries) {
  if (!Array.isArray(entries) || entries.length > finderLimit) return [];
  const kept = [];
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const { path, name, kind } = entry;
    if (!finderPath(path) || !finderName(name) || path.slice(path.lastIndexOf('/') + 1) !== name) continue;
    if (kind !== 'file' && kind !== 'folder') continue;
    if (entry.link === true) {
      if (!finderPath(entry.target)) continue;
      kept.push({ name, path, kind, link: true, target: entry.target });
    } else {
      kept.push({ name, path, kind });
    }
  }
  return kept;
}

// The panel under a point of the window, or null (no panel, or a dialog up).
function finderAt(x, y) {
  if (!Number.isFinite(x) || !Number.isFinite(y) || document.querySelector('dialog[open]')) return null;
  const node = document.elementFromPoint(x, y);
  const pane = node && node.closest('section.pane[data-side]');
  const side = pane && pane.dataset.side;
  return side === 'local' || side === 'remote' ? { side, node } : null;
}

function finderMark(side, item) {
  for (const other of panelSides) if (other !== side) markDropTarget(other, null, false);
  if (side) markDropTarget(side, item || null);
  for (const pane of document.querySelectorAll('section.pane[data-side]')) {
    const marked = pane.dataset.side === side;
    pane.classList.toggle('finder-drop', marked);
    if (marked) pane.dataset.dropLabel = t(side === 'remote' ? 'finder.drop.upload' : 'finder.drop.open');
    else delete pane.dataset.dropLabel;
  }
}

function finderCanQueue() {
  return !!state.profile && (!state.busy || state.queueWorking);
}

// The server folder a drop goes to: the folder row under the pointer (not a
// link), else the open folder.
function finderUploadTarget(node) {
  const found = listFocus(node);
  const entry = found && found.side === 'remote' && found.item ? found.file : null;
  if (entry && entry.kind === 'folder' && !entry.link) return { path: entry.path, item: found.item };
  return { path: state.remote ? state.remote.path : '', item: null };
}

function finderSize(file) {
  const size = Number(file.size);
  return { size: Number.isFinite(size) ? size : 0, sizeKnown: file.kind === 'file' && Number.isFinite(size) && file.sizeKnown !== false };
}

// One job per file, into the folder `path`; `from` names the connection the
// files came from (a drag out of the server panel), else the visible one.
// The jobs that are in the queue now.
function finderQueue(direction, files, path, from = null) {
  const source = from || { profile: state.profile, siteId: state.activeSite || '', connectionId: state.connectionId || '' };
  const jobs = files.map((file) => ({
    name: String(file.name), source: file.link && file.target ? file.target : file.path, kind: file.kind, path, direction,
    profile: source.profile, siteId: source.siteId || '', connectionId: source.connectionId || '', ...finderSize(file),
  }));
  enqueue(jobs);
  return jobs.filter((job) => state.jobs.includes(job));
}

function finderRefuse(title, next) {
  warning(t(title), t(next));
  return false;
}

function finderUpload(files, node) {
  if (!finderCanQueue() || !state.remote) return finderRefuse('finder.busy.title', 'finder.busy.next');
  // A link to a folder is not sent; a link to a file goes as its target.
  const usable = files.filter(selectableEntry);
  if (!usable.length) return finderRefuse('finder.invalid.title', 'finder.invalid.next');
  if (!finderQueue('upload', usable, finderUploadTarget(node).path).length) return false;
  showPage('transfers', true);
  const skipped = files.length - usable.length;
  if (skipped) warning(t('finder.skipped', { count: skipped }), t('finder.invalid.next'));
  return true;
}

function finderOpenLocal(file) {
  const cut = file.path.lastIndexOf('/');
  const folder = file.kind === 'folder' ? file.path : file.path.slice(0, cut) || '/';
  openFolder('local', folder, true);
  return true;
}

// The shell's question while a drag moves over the window: which panel
// takes it here ("local", "remote" or "").
function finderDropAt(x, y) {
  if (x === null && y === null) {
    finderMark();
    return '';
  }
  const at = finderAt(x, y);
  if (finderDrag.out) {
    const destination = at && panelDrag ? dropDestination({ target: at.node }, at.side) : null;
    if (!destination) {
      finderMark();
      return '';
    }
    finderMark(at.side, destination.item);
    return at.side;
  }
  if (!at || (at.side === 'remote' && (!finderCanQueue() || !state.remote))) {
    finderMark();
    return '';
  }
  finderMark(at.side, at.side === 'remote' ? finderUploadTarget(at.node).item : null);
  return at.side;
}

// Files dropped from the file manager. The panel is taken from the drop
// point again; the side the shell sends counts only without one.
function finderDropFiles(side, entries, x, y) {
  finderMark();
  if (!finderMac() || finderDrag.out) return false;
  let node = null;
  if (Number.isFinite(x) || Number.isFinite(y)) {
    const at = finderAt(x, y);
    side = at ? at.side : '';
    node = at ? at.node : null;
  }
  if (side !== 'local' && side !== 'remote') return false;
  const files = finderEntries(entries);
  if (!files.length) return finderRefuse('finder.invalid.title', 'finder.invalid.next');
  return side === 'local' ? finderOpenLocal(files[0]) : finderUpload(files, node);
}

// This window's own rows dropped back on it: the usual drop between panels.
function finderDropInternal(x, y) {
  const at = finderDrag.out && panelDrag ? finderAt(x, y) : null;
  const destination = at ? dropDestination({ target: at.node }, at.side) : null;
  finderMark();
  if (!destination) return false;
  const drag = panelDrag;
  transferItems(drag.side, drag.files, destination.path);
  return true;
}

// Rows dragged out of a panel: a native drag of the shell in place of the
// HTML drag, once the panel's own handler took the rows (it runs first).
function finderDragStart(event, side) {
  if (!finderMac() || event.defaultPrevented || !panelDrag || panelDrag.side !== side) return false;
  const rows = [...panelDrag.files.values()];
  if (!rows.length || rows.length > finderLimit) return false;
  const items = rows.map((row) => {
    const source = side === 'remote' && row.link && row.target ? row.target : row.path;
    const name = side === 'remote' ? String(source).slice(String(source).lastIndexOf('/') + 1) : row.name;
    return { path: source, name, kind: row.kind };
  });
  const valid = items.every((item) => finderName(item.name) && (side === 'local' ? finderPath(item.path)
    : typeof item.path === 'string' && item.path !== '' && !item.path.includes('\0')));
  if (!valid || !macPost('corvidelDragOut', { side, items })) return false;
  event.preventDefault();
  finderDrag.out = true;
  if (side === 'remote') {
    finderDrag.offered = {
      files: new Map(items.map((item, i) => [item.path, rows[i]])),
      profile: state.profile, siteId: state.activeSite || '', connectionId: state.connectionId || '',
    };
  }
  return true;
}

// The native drag is over (dropped anywhere, cancelled, or refused by the
// shell); the panel drag record stayed for a drop back on the window.
function finderDragEnded() {
  if (!finderDrag.out) return false;
  finderDrag.out = false;
  endPanelDrag();
  return true;
}

// A program took a promised server row: its download into `folder`, from
// the connection the rows were dragged from.
function finderPromise(id, path, folder) {
  const valid = typeof id === 'string' && finderPromiseId.test(id) && !finderDrag.promises.has(id);
  const row = valid && finderDrag.offered ? finderDrag.offered.files.get(path) : null;
  if (!row || !finderMac() || !finderPath(folder)) return false;
  if (!finderCanQueue()) return finderRefuse('finder.busy.title', 'finder.busy.next');
  const [job] = finderQueue('download', [row], folder, finderDrag.offered);
  if (!job) return false;
  showPage('transfers', true);
  finderDrag.promises.set(id, job);
  if (!finderDrag.timer) finderDrag.timer = setInterval(finderCheckPromises, finderPromisePoll);
  return true;
}

function finderCheckPromises() {
  for (const [id, job] of [...finderDrag.promises]) {
    const gone = !state.jobs.includes(job);
    if (!gone && !['Complete', 'Failed', 'Cancelled'].includes(job.status)) continue;
    finderDrag.promises.delete(id);
    const ok = !gone && job.status === 'Complete';
    const body = { id, ok };
    if (!ok) {
      const problem = !gone && job.status === 'Failed' && job.error ? localizeIssue(job.error) : null;
      body.error = macCut(problem && problem.title ? problem.title : t('finder.promise.stopped'), finderErrorLimit);
    }
    macPost('corvidelDragDone', body);
  }
  if (!finderDrag.promises.size && finderDrag.timer) {
    clearInterval(finderDrag.timer);
    finderDrag.timer = null;
  }
}

function wireFinderDrag() {
  if (!finderMac()) return;
  window.corvidelDropAt = finderDropAt;
  window.corvidelDropFiles = finderDropFiles;
  window.corvidelDropInternal = finderDropInternal;
  window.corvidelDragEnded = finderDragEnded;
  window.corvidelPromise = finderPromise;
  // On the panel around each list, so that the list's own handler runs first.
  for (const side of panelSides) {
    $(`${side}-list`).closest('section.pane').addEventListener('dragstart', (event) => finderDragStart(event, side));
  }
}

wireFinderDrag();
