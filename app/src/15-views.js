// Panel views: each panel's columns and its list or icon view, clickable
// column heads, and thumbnails of image tiles read through the engine's
// previews, only for tiles on screen, a few at a time, kept in a bounded
// least-recently-used cache.

const panelViewsKey = 'corvidel-panel-views';
const panelTileWidth = 104;
const panelTileFallback = 140;
const panelGridStartColumns = 4;
const panelThumbLimit = 3;
const panelThumbCacheItems = 200;
const panelThumbCacheBytes = 64 * 1024 * 1024;
const panelThumbMaxSize = 10 * 1024 * 1024;
const panelThumbExtensions = /\.(png|jpe?g|gif|webp|svg)$/i;
const panelThumbImageTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const panelColumnNames = ['size', 'modified', 'perms', 'type'];
const base64Slice = 32768;

// Each sortable head's two sort values: the first click, then the other way.
const columnSorts = {
  name: ['name', 'name-desc'],
  size: ['size', 'size-asc'],
  modified: ['modified', 'modified-asc'],
  perms: ['perms', 'perms-desc'],
};
const ascendingSorts = new Set(['name', 'size-asc', 'modified-asc', 'perms']);

// Preferences -------------------------------------------------------------------------

function defaultSideView() {
  return { view: 'list', columns: { size: true, modified: true, perms: true, type: false } };
}

function cleanSideView(stored) {
  const clean = defaultSideView();
  if (!isRecord(stored)) return clean;
  if (stored.view === 'grid') clean.view = 'grid';
  if (isRecord(stored.columns)) {
    for (const name of panelColumnNames) {
      if (typeof stored.columns[name] === 'boolean') clean.columns[name] = stored.columns[name];
    }
  }
  return clean;
}

function cleanViewPrefs(stored) {
  const record = isRecord(stored) ? stored : {};
  return {
    local: cleanSideView(record.local),
    remote: cleanSideView(record.remote),
    remoteThumbnails: record.remoteThumbnails === true,
  };
}

function readViewPrefs() {
  try {
    return cleanViewPrefs(JSON.parse(readStored(panelViewsKey)));
  } catch {
    return cleanViewPrefs(null);
  }
}

let viewPrefs = null;

function panelPrefs() {
  if (!viewPrefs) viewPrefs = readViewPrefs();
  return viewPrefs;
}

function saveViewPrefs() {
  writeStored(panelViewsKey, JSON.stringify(panelPrefs()));
}

// Applying a view ---------------------------------------------------------------------------

// A mode the Permissions column can show (knownMode and modeText of the
// permissions dialog read the number).
function entryModeKnown(entry) {
  return !!entry && knownMode(entry.mode);
}

function gridColumnsFor(side) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  const style = getComputedStyle(list);
  const inner = list.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
  if (inner <= 0) return view.gridCols || panelGridStartColumns;
  return Math.max(1, Math.floor(inner / panelTileWidth));
}

function applyPanelView(side) {
  const view = panelViews[side];
  const prefs = panelPrefs()[side];
  const listing = panelListing(side);
  const grid = prefs.view === 'grid';
  if (grid !== view.grid) view.rowHeight = grid ? panelTileFallback : 0;
  view.grid = grid;
  view.columns = { ...prefs.columns };
  if (grid) view.gridCols = gridColumnsFor(side);
  view.cols = grid ? view.gridCols : 1;
  view.showModes = side === 'remote' && prefs.columns.perms && !!listing && listing.entries.some(entryModeKnown);
  const list = $(`${side}-list`);
  const heads = $(`${side}-columns`);
  for (const node of [list, heads]) {
    node.classList.toggle('grid-view', grid);
    node.classList.toggle('with-modes', view.showModes);
    node.style.setProperty('--grid-columns', String(view.cols));
  }
  renderColumnHeads(side);
  const toggle = $(`${side}-view`);
  toggle.setAttribute('aria-pressed', String(grid));
  toggle.disabled = !listing;
  $(`${side}-columns-button`).disabled = !listing;
}

// The mode as ls writes it, with the special bits in the execute places.
function panelModeCell(entry) {
  if (!entryModeKnown(entry)) return element('span', '—', 'cell cell-perms');
  const cell = element('span', modeText(entry.mode), 'cell cell-perms');
  cell.title = t('panel.permissions', { mode: entry.mode.toString(8).padStart(3, '0') });
  return cell;
}

function renderColumnHeads(side) {
  const view = panelViews[side];
  const sort = $(`${side}-sort`).value;
  const heads = $(`${side}-columns`);
  for (const head of heads.querySelectorAll('[data-sort]')) {
    const values = columnSorts[head.dataset.sort];
    const sorted = values.includes(sort);
    const ascending = ascendingSorts.has(sort);
    head.setAttribute('aria-sort', sorted ? (ascending ? 'ascending' : 'descending') : 'none');
    head.classList.toggle('sorted-up', sorted && ascending);
    head.classList.toggle('sorted-down', sorted && !ascending);
    head.title = t('view.sortBy', { column: head.textContent });
  }
  heads.querySelector('.head-type').hidden = view.grid || !view.columns.type;
  heads.querySelector('.head-size').hidden = !view.columns.size;
  heads.querySelector('.head-modified').hidden = !view.columns.modified;
  const perms = heads.querySelector('.head-perms');
  if (perms) perms.hidden = !view.showModes;
}

function sortByColumn(side, column) {
  const values = columnSorts[column];
  const select = $(`${side}-sort`);
  if (!values || select.disabled) return;
  select.value = select.value === values[0] ? values[1] : values[0];
  select.dispatchEvent(new Event('change'));
}

// The first item on screen, so a rebuild can keep it in view.
function firstVisibleIndex(side) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  const height = view.rowHeight || panelRowFallback;
  const line = Math.floor(Math.max(0, list.scrollTop - view.offset) / height);
  return Math.min(view.matches.length - 1, line * Math.max(1, view.cols));
}

function rerenderPanelView(side) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  const first = view.matches.length ? firstVisibleIndex(side) : -1;
  renderPanelRows(side);
  renderSelection();
  if (first > 0) {
    const height = view.rowHeight || panelRowFallback;
    list.scrollTop = view.offset + Math.floor(first / Math.max(1, view.cols)) * height;
    renderPanelWindow(side);
  }
}

function setPanelColumn(side, column, on) {
  if (!panelColumnNames.includes(column)) return;
  panelPrefs()[side].columns[column] = !!on;
  saveViewPrefs();
  rerenderPanelView(side);
}

function setPanelGrid(side, on) {
  panelPrefs()[side].view = on ? 'grid' : 'list';
  saveViewPrefs();
  thumbs.queues[side] = [];
  rerenderPanelView(side);
}

function setRemoteThumbnails(on) {
  panelPrefs().remoteThumbnails = !!on;
  saveViewPrefs();
  thumbs.queues.remote = [];
  if (panelViews.remote.grid) rerenderPanelView('remote');
}

// True when a resize changed the tiles per line and the view was rebuilt.
function panelResized(side) {
  const view = panelViews[side];
  if (!view.grid || !view.top) return false;
  const cols = gridColumnsFor(side);
  if (cols === view.cols) return false;
  rerenderPanelView(side);
  return true;
}

// Keys in icon view: the item to focus, -1 for none, or 'filter'.
function panelGridStep(side, index, key) {
  const view = panelViews[side];
  const matches = view.matches;
  const count = matches.length;
  const cols = Math.max(1, view.cols);
  const focusable = (i) => i >= 0 && i < count && panelRowEnabled(matches[i]);
  switch (key) {
    case 'Home':
      return nextPanelRow(side, -1, 1);
    case 'End':
      return nextPanelRow(side, count, -1);
    case 'ArrowLeft':
      return nextPanelRow(side, index, -1);
    case 'ArrowRight':
      return nextPanelRow(side, index, 1);
    case 'ArrowUp': {
      const above = index - cols;
      if (index < 0 || above < 0) return 'filter';
      for (let i = above; i >= 0; i--) if (focusable(i)) return i;
      return 'filter';
    }
    case 'ArrowDown': {
      if (index < 0) return nextPanelRow(side, -1, 1);
      const lastLine = Math.floor((count - 1) / cols);
      if (Math.floor(index / cols) >= lastLine) return -1;
      const below = Math.min(index + cols, count - 1);
      for (let i = below; i < count; i++) if (focusable(i)) return i;
      for (let i = below - 1; i > index; i--) if (focusable(i)) return i;
      return -1;
    }
    default:
      return -1;
  }
}

function gridListKey(event, side, index) {
  if (!['Home', 'End', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return false;
  event.preventDefault();
  const target = panelGridStep(side, index, event.key);
  if (target === 'filter') $(`${side}-filter`).focus();
  else if (target >= 0) focusPanelRow(side, target);
  return true;
}

// Tiles -----------------------------------------------------------------------------------

function thumbnailsAllowed(side) {
  if (side === 'local') return true;
  return panelPrefs().remoteThumbnails && !!state.profile && (state.profile.protocol || 'sftp') === 'sftp';
}

function thumbnailCandidate(entry) {
  return !!entry && entry.kind === 'file' && !entry.link && panelThumbExtensions.test(String(entry.name))
    && entry.sizeKnown !== false && Number(entry.size) <= panelThumbMaxSize;
}

function thumbnailKey(side, entry) {
  let place = 'local';
  if (side === 'remote') {
    const p = state.profile || {};
    place = `${state.connectionId}|${p.protocol || 'sftp'}://${p.user || ''}@${p.host || ''}:${p.port || ''}`;
  }
  return `${place}|${entry.path}|${entry.size}|${entryTime(entry)}`;
}

// The tile's face inside its row button: the kind icon (or the thumbnail)
// over the name and the size.
function panelTileContent(side, entry, row, icon, name) {
  const box = element('span', null, 'tile-thumb');
  box.append(icon);
  row.append(box, name, element('span', panelSizeText(side, entry), 'cell cell-size'));
  if (!thumbnailsAllowed(side) || !thumbnailCandidate(entry)) return;
  const key = thumbnailKey(side, entry);
  const image = element('img', null, 'tile-image');
  image.alt = '';
  image.decoding = 'async';
  image.hidden = true;
  box.append(image);
  row.dataset.thumbKey = key;
  row.dataset.thumb = 'pending';
  if (thumbs.cache.has(key)) showThumbnail(row, cacheGet(key));
}

function showThumbnail(row, data) {
  row.dataset.thumb = 'done';
  if (!data) return;
  const image = row.querySelector('.tile-image');
  if (!image) return;
  image.src = data;
  image.hidden = false;
  row.querySelector('.tile-thumb').classList.add('has-image');
}

// Thumbnails -------------------------------------------------------------------------------

const thumbs = {
  cache: new Map(),  // key -> data text ('' for a file without thumbnail), oldest first
  bytes: 0,
  running: 0,
  queues: { local: [], remote: [] },
  visible: { local: [0, 0], remote: [0, 0] },
  reading: new Set(),
};

function cacheGet(key) {
  const value = thumbs.cache.get(key);
  thumbs.cache.delete(key);
  thumbs.cache.set(key, value);
  return value;
}

function cachePut(key, value) {
  if (thumbs.cache.has(key)) {
    thumbs.bytes -= thumbs.cache.get(key).length;
    thumbs.cache.delete(key);
  }
  thumbs.cache.set(key, value);
  thumbs.bytes += value.length;
  while (thumbs.cache.size > panelThumbCacheItems || (thumbs.bytes > panelThumbCacheBytes && thumbs.cache.size > 1)) {
    const [oldest, data] = thumbs.cache.entries().next().value;
    thumbs.cache.delete(oldest);
    thumbs.bytes -= data.length;
  }
}

// The items on screen, without the window's buffer.
function visibleRange(side) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  const cols = Math.max(1, view.cols);
  const height = view.rowHeight || panelTileFallback;
  const scroll = Math.max(0, list.scrollTop - view.offset);
  const firstLine = Math.floor(scroll / height);
  const lastLine = Math.ceil((scroll + list.clientHeight) / height);
  return [firstLine * cols, Math.min(view.matches.length, lastLine * cols)];
}

function thumbnailsWanted(side) {
  return panelViews[side].grid && !!panelListing(side) && thumbnailsAllowed(side) && !browseLocked(side);
}

// `visible`: the visible range when the caller read it before changing the
// list, so that no layout is forced here.
function scheduleThumbnails(side, visible) {
  if (!thumbnailsWanted(side)) return;
  const [first, last] = visible || visibleRange(side);
  thumbs.visible[side] = [first, last];
  const listing = panelListing(side);
  const queue = [];
  for (const item of panelViews[side].rows) {
    const index = Number(item.dataset.index);
    if (index < first || index >= last) continue;
    const row = item.querySelector('.file-row');
    if (!row || row.dataset.thumb !== 'pending') continue;
    const key = row.dataset.thumbKey;
    if (thumbs.cache.has(key)) {
      showThumbnail(row, cacheGet(key));
      continue;
    }
    if (thumbs.reading.has(key)) continue;
    const entry = panelViews[side].matches[index];
    queue.push({ side, key, entry, index, folder: listing.path, profile: state.profile, connectionId: state.connectionId });
  }
  thumbs.queues[side] = queue;
  pumpThumbnails();
}

// The visible range is the one of the last scheduling: every scroll, resize
// and rebuild schedules again, and reading it here would lay the list out
// again after each thumbnail shown.
function jobWanted(job) {
  const side = job.side;
  if (!thumbnailsWanted(side) || panelListing(side).path !== job.folder) return false;
  if (side === 'remote' && state.profile !== job.profile) return false;
  const matches = panelViews[side].matches;
  const index = matches[job.index] === job.entry ? job.index : rowIndex(side, job.entry.path);
  const [first, last] = thumbs.visible[side];
  return index >= first && index < last;
}

function pumpThumbnails() {
  while (thumbs.running < panelThumbLimit) {
    const job = thumbs.queues.local.shift() || thumbs.queues.remote.shift();
    if (!job) return;
    if (thumbs.reading.has(job.key) || !jobWanted(job)) continue;
    thumbs.running += 1;
    thumbs.reading.add(job.key);
    loadThumbnail(job);
  }
}

function base64Bytes(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += base64Slice) text += String.fromCharCode(...bytes.subarray(i, i + base64Slice));
  return btoa(text);
}

// The data text of a preview answer; '' when it gives no thumbnail.
function thumbnailData(preview) {
  if (!isRecord(preview)) return '';
  const image = preview.image;
  if (isRecord(image) && panelThumbImageTypes.has(image.mime) && typeof image.data === 'string' && image.data) {
    return `data:${image.mime};base64,${image.data}`;
  }
  // An SVG is only ever an image, so its scripts never run.
  if (preview.svg === true && typeof preview.text === 'string' && preview.text) {
    return `data:image/svg+xml;base64,${base64Bytes(new TextEncoder().encode(preview.text))}`;
  }
  return '';
}

// The next read starts before the tiles show this one.
async function loadThumbnail(job) {
  let data = null;
  try {
    data = await readThumbnail(job);
  } finally {
    thumbs.running -= 1;
    thumbs.reading.delete(job.key);
    pumpThumbnails();
  }
  if (data === null) return;
  for (const row of $(`${job.side}-list`).querySelectorAll('.file-row[data-thumb-key]')) {
    if (row.dataset.thumbKey === job.key) showThumbnail(row, data);
  }
}

// The thumbnail's data text, cached; null when nothing was cached.
async function readThumbnail(job) {
  const fields = { path: job.folder, name: String(job.entry.name), kind: 'file' };
  let action = archivePreviewAction(job.folder);
  if (job.side === 'remote') {
    action = 'preview-remote';
    fields.profile = job.profile;
    if (job.connectionId) fields.connectionId = job.connectionId;
  }
  const answer = await request(action, fields, { quiet: true });
  // Only an answer of the engine is kept; an unreachable engine is asked again later.
  if (answer.error && !answer.error.code) return null;
  const data = answer.error ? '' : thumbnailData(answer.preview);
  cachePut(job.key, data);
  return data;
}

// The Columns menu ----------------------------------------------------------------------------

const columnLabels = { size: 'html.size', modified: 'html.modified', perms: 'html.permissions', type: 'html.type' };

function columnsMenu(side) {
  return $(`${side}-columns-menu`);
}

function menuBox(id, label, checked, change) {
  const row = element('label', null, 'menu-check');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = id;
  box.checked = checked;
  box.addEventListener('change', () => change(box.checked));
  row.append(box, element('span', label));
  return row;
}

function fillColumnsMenu(side) {
  const menu = columnsMenu(side);
  const prefs = panelPrefs();
  const names = side === 'remote' ? ['size', 'modified', 'perms', 'type'] : ['size', 'modified', 'type'];
  const rows = names.map((name) => menuBox(`${side}-column-${name}`, t(columnLabels[name]), prefs[side].columns[name],
    (on) => setPanelColumn(side, name, on)));
  if (side === 'remote') {
    rows.push(menuBox('remote-thumbnails', t('view.remoteThumbnails'), prefs.remoteThumbnails, setRemoteThumbnails));
  }
  menu.replaceChildren(...rows);
}

function openColumnsMenu(side) {
  const button = $(`${side}-columns-button`);
  if (button.disabled) return;
  fillColumnsMenu(side);
  columnsMenu(side).hidden = false;
  button.setAttribute('aria-expanded', 'true');
  columnsMenu(side).querySelector('input').focus();
}

function closeColumnsMenu(side, focus) {
  const menu = columnsMenu(side);
  if (menu.hidden) return;
  menu.hidden = true;
  $(`${side}-columns-button`).setAttribute('aria-expanded', 'false');
  if (focus) $(`${side}-columns-button`).focus();
}

function refreshViewTexts() {
  for (const side of panelSides) {
    $(`${side}-view`).textContent = t('view.iconView');
    if (!columnsMenu(side).hidden) fillColumnsMenu(side);
    renderColumnHeads(side);
  }
}

function wireViews() {
  for (const side of panelSides) {
    const button = $(`${side}-columns-button`);
    const menu = columnsMenu(side);
    const toggle = $(`${side}-view`);
    button.hidden = false;
    toggle.hidden = false;
    button.setAttribute('aria-expanded', 'false');
    button.addEventListener('click', () => {
      if (menu.hidden) openColumnsMenu(side);
      else closeColumnsMenu(side, false);
    });
    menu.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closeColumnsMenu(side, true);
    });
    menu.addEventListener('focusout', (event) => {
      if (!menu.contains(event.relatedTarget) && event.relatedTarget !== button) closeColumnsMenu(side, false);
    });
    document.addEventListener('pointerdown', (event) => {
      if (!menu.hidden && !menu.contains(event.target) && !button.contains(event.target)) closeColumnsMenu(side, false);
    });
    toggle.addEventListener('click', () => setPanelGrid(side, !panelViews[side].grid));
    for (const head of $(`${side}-columns`).querySelectorAll('[data-sort]')) {
      head.tabIndex = 0;
      head.addEventListener('click', () => sortByColumn(side, head.dataset.sort));
      head.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        sortByColumn(side, head.dataset.sort);
      });
    }
  }
}

registerFeature('views', {
  wire: wireViews,
  language: refreshViewTexts,
});
