// The two file panels: rows in a virtual window, the filter, finding and
// focusing rows, and keys inside a list. A panel keeps its whole sorted
// listing in memory but only the rows on screen, plus a buffer, in the
// document. The selection and dragging between the panels have files of
// their own.

const panelRowBuffer = 12;
const panelRowFallback = 32;
const panelViewportRows = 40;
const panelMaxRows = 180;
const panelMeasureRows = 8;
const panelSides = ['local', 'remote'];

function makePanelView() {
  return {
    sorted: [],
    matches: [],
    fileCount: 0,
    selectableCount: 0,
    top: null,
    parity: null,
    bottom: null,
    rows: [],
    first: 0,
    last: 0,
    rowHeight: 0,
    measuredFor: '',
    offset: 0,
    parked: '',
    cols: 1,
    grid: false,
    columns: { size: true, modified: true, perms: true, type: false },
    showModes: false,
    actionsLocked: false,
    dragging: false,
  };
}

const panelViews = { local: makePanelView(), remote: makePanelView() };
const lastListRow = { local: '', remote: '' };
let activePanel = 'local';

function otherSide(side) {
  return side === 'local' ? 'remote' : 'local';
}

// Drawing a panel -----------------------------------------------------------------

function renderPanel(side, resetFilter) {
  const listing = panelListing(side);
  if (resetFilter) $(`${side}-filter`).value = '';
  for (const id of ['filter', 'sort']) $(`${side}-${id}`).disabled = !listing;
  if (listing) {
    // A refresh of the folder on screen leaves alone a path being typed.
    const input = $(`${side}-input`);
    if (document.activeElement !== input || input.dataset.shown !== listing.path) input.value = listing.path;
    input.dataset.shown = listing.path;
    $(`${side}-up`).disabled = listing.parent === listing.path;
  } else {
    $(`${side}-up`).disabled = true;
  }
  updatePanelComparison(side);
  sortPanel(side);
}

function sortPanel(side) {
  const view = panelViews[side];
  const listing = panelListing(side);
  view.sorted = listing ? sortEntries(listing, $(`${side}-sort`).value) : [];
  renderColumnHeads(side);
  filterPanel(side);
}

// `typed`: only the filter's text changed, so the rows keep their measured
// height.
function filterPanel(side, typed = false) {
  const view = panelViews[side];
  const listing = panelListing(side);
  const query = filterQuery($(`${side}-filter`).value);
  const matches = [];
  let files = 0;
  let selectable = 0;
  const sorted = view.sorted;
  const folded = query ? foldedNameList(listing, sorted) : null;
  for (let i = 0; i < sorted.length; i++) {
    const entry = sorted[i];
    if (!state.showHidden && String(entry.name).startsWith('.')) continue;
    if (query && !folded[i].includes(query)) continue;
    if (panelComparisonHides(side, entry)) continue;
    matches.push(entry);
    if (entry.kind === 'file') files += 1;
    if (selectableEntry(entry)) selectable += 1;
  }
  view.matches = matches;
  view.fileCount = files;
  view.selectableCount = selectable;

  const selection = state.selection;
  if (selection && selection.side === side) {
    const kept = new Set(matches.map((entry) => entry.path));
    for (const path of [...selection.files.keys()]) if (!kept.has(path)) selection.files.delete(path);
    if (!selection.files.size) state.selection = null;
  }

  const count = $(`${side}-result-count`);
  if (!listing) count.textContent = '';
  else if (query) count.textContent = t('panel.matchCount', { count: matches.length, total: listing.entries.length });
  else count.textContent = t('panel.itemCount', { count: matches.length });

  renderPanelRows(side, { toTop: true, keepHeight: typed });
  renderSelection();
}

// Rows and the virtual window -----------------------------------------------------

function spacer() {
  const item = element('li', null, 'list-spacer');
  item.setAttribute('aria-hidden', 'true');
  item.setAttribute('role', 'presentation');
  return item;
}

// `toTop` scrolls the list back to its first row; `keepHeight` keeps the
// rows' measured height when the view has not changed since it was measured.
function renderPanelRows(side, { toTop = false, keepHeight = false } = {}) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  view.rows = [];
  view.first = 0;
  view.last = 0;
  view.top = view.parity = view.bottom = null;
  view.parked = '';
  list.replaceChildren();
  // Scrolled once the old rows are gone: an empty list lays out at once.
  if (toTop) list.scrollTop = 0;
  applyPanelView(side);
  const listing = panelListing(side);
  if (!listing) {
    list.removeAttribute('tabindex');
    return;
  }
  if (!view.matches.length) {
    list.removeAttribute('tabindex');
    list.append(element('li', t(listing.entries.length ? 'panel.noMatch' : 'panel.empty'), 'list-empty'));
    return;
  }
  list.tabIndex = -1;
  view.top = spacer();
  view.parity = spacer();
  view.bottom = spacer();
  const [first, last] = panelWindow(side);
  // Read while the emptied list is laid out, before the rows go in.
  const visible = visibleRange(side);
  view.first = first;
  view.last = last;
  for (let i = first; i < last; i++) view.rows.push(panelRow(side, view.matches[i], i));
  // The thumbnails on screen are asked for before the new rows are laid out.
  scheduleThumbnails(side, visible);
  list.append(view.top);
  if (first % 2 === 0) list.append(view.parity);
  list.append(...view.rows, view.bottom);
  placePanelSpacers(side);
  if (measurePanelRows(side, keepHeight)) renderPanelWindow(side);
}

function panelWindow(side, include) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  const count = view.matches.length;
  const cols = Math.max(1, view.cols);
  const height = view.rowHeight || panelRowFallback;
  const viewport = list.clientHeight || panelViewportRows * height;
  const scroll = Math.max(0, list.scrollTop - view.offset);
  const lines = Math.ceil(count / cols);
  let firstLine = Math.floor(scroll / height);
  let lastLine = Math.ceil((scroll + viewport) / height);
  if (include !== undefined && include >= 0 && include < count) {
    const line = Math.floor(include / cols);
    if (line < firstLine || line >= lastLine) {
      const size = Math.max(1, lastLine - firstLine);
      firstLine = line;
      lastLine = line + size;
    }
  }
  const buffer = cols > 1 ? Math.max(1, Math.ceil(panelRowBuffer / cols)) : panelRowBuffer;
  const maxLines = cols > 1 ? Math.max(1, Math.floor(panelMaxRows / cols)) : panelMaxRows;
  firstLine = Math.max(0, Math.min(firstLine - buffer, lines - 1));
  lastLine = Math.min(lines, lastLine + buffer);
  if (lastLine - firstLine > maxLines) lastLine = firstLine + maxLines;
  return [firstLine * cols, Math.min(count, lastLine * cols)];
}

// What a row's height depends on, besides the list's size (its own
// observer measures again).
function panelHeightKey(view) {
  const { size, modified, type } = view.columns;
  return [view.grid, view.cols, size, modified, type, view.showModes].join('|');
}

function placePanelSpacers(side) {
  const view = panelViews[side];
  if (!view.top) return;
  const cols = Math.max(1, view.cols);
  const height = view.rowHeight || panelRowFallback;
  const linesBefore = Math.floor(view.first / cols);
  const linesAfter = Math.ceil(view.matches.length / cols) - Math.ceil(view.last / cols);
  view.top.style.height = `${linesBefore * height}px`;
  view.bottom.style.height = `${Math.max(0, linesAfter) * height}px`;
}

// Fixes every row to the height of one measured row, so that the spacers'
// arithmetic matches what is drawn. True when the height changed. With
// `keep`, a height measured for the same view (mode, columns) stands: a
// measurement lays the whole list out twice.
function measurePanelRows(side, keep = false) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  if (keep && view.rowHeight && view.measuredFor === panelHeightKey(view)) return false;
  if (!view.rows.length) return false;
  // The fixed height goes before the first read, so that one layout serves
  // the check and the measurement, and the padding is read before the
  // height is set again.
  const fixed = list.style.getPropertyValue('--panel-row-height');
  list.style.removeProperty('--panel-row-height');
  if (!list.clientHeight) {
    if (fixed) list.style.setProperty('--panel-row-height', fixed);
    return false;
  }
  let height = 0;
  for (const row of view.rows.slice(0, panelMeasureRows)) {
    const h = row.getBoundingClientRect().height;
    if (h > 0 && (height === 0 || h < height)) height = h;
  }
  if (!height) return false;
  const offset = parseFloat(getComputedStyle(list).paddingTop) || 0;
  list.style.setProperty('--panel-row-height', `${height}px`);
  view.offset = offset;
  view.measuredFor = panelHeightKey(view);
  if (height === view.rowHeight) return false;
  view.rowHeight = height;
  placePanelSpacers(side);
  return true;
}

function renderPanelWindow(side, include) {
  const view = panelViews[side];
  if (!view.top) return;
  const list = $(`${side}-list`);
  let [first, last] = panelWindow(side, include);
  const visible = visibleRange(side);
  if (view.dragging && view.rows.length) {
    const lo = Math.min(first, view.first);
    const hi = Math.max(last, view.last);
    if (hi - lo <= 2 * panelMaxRows) [first, last] = [lo, hi];
  }
  if (first === view.first && last === view.last) {
    scheduleThumbnails(side, visible);
    return;
  }
  const focused = document.activeElement;
  const focusedItem = focused && list.contains(focused) ? focused.closest('.file-item') : null;
  if (focusedItem) {
    const index = Number(focusedItem.dataset.index);
    if (index < first || index >= last) {
      view.parked = focusedItem.dataset.path;
      list.focus({ preventScroll: true });
    }
  }
  if (last <= view.first || first >= view.last) {
    for (const row of view.rows) row.remove();
    view.rows = [];
    for (let i = first; i < last; i++) view.rows.push(panelRow(side, view.matches[i], i));
    view.bottom.before(...view.rows);
  } else {
    const kept = view.rows.filter((row) => {
      const index = Number(row.dataset.index);
      if (index >= first && index < last) return true;
      row.remove();
      return false;
    });
    const above = [];
    for (let i = first; i < view.first; i++) above.push(panelRow(side, view.matches[i], i));
    const below = [];
    for (let i = view.last; i < last; i++) below.push(panelRow(side, view.matches[i], i));
    if (above.length) {
      if (kept.length) kept[0].before(...above);
      else view.bottom.before(...above);
    }
    if (below.length) view.bottom.before(...below);
    view.rows = [...above, ...kept, ...below];
  }
  view.first = first;
  view.last = last;
  if (first % 2 === 0) view.top.after(view.parity);
  else view.parity.remove();
  placePanelSpacers(side);
  if (view.parked && document.activeElement === list) {
    const row = view.rows.find((item) => item.dataset.path === view.parked);
    if (row) {
      view.parked = '';
      row.querySelector('.file-row').focus({ preventScroll: true });
    }
  }
  scheduleThumbnails(side, visible);
}

function linkLabel(entry) {
  if (entry.kind !== 'other') return t('link.link');
  switch (entry.linkIssue) {
    case 'broken': return t('link.broken');
    case 'loop': return t('link.loop');
    case 'limit': return t('link.limit');
    default: return t('link.unresolved');
  }
}

function isSelected(side, entry) {
  return !!state.selection && state.selection.side === side && state.selection.files.has(entry.path);
}

function panelCell(text, className) {
  return element('span', text, `cell ${className}`);
}

function panelSizeText(side, entry) {
  if (entry.kind === 'folder') return folderSizeText(side, entry) || '—';
  if (entry.kind === 'file' && entry.sizeKnown !== false) return formatSize(entry.size);
  return '—';
}

function panelRow(side, entry, index) {
  const view = panelViews[side];
  const selectable = selectableEntry(entry);
  const selected = isSelected(side, entry);
  const item = element('li', null, 'file-item');
  item.dataset.index = String(index);
  item.dataset.path = entry.path;
  item.setAttribute('aria-setsize', String(view.matches.length));
  item.setAttribute('aria-posinset', String(index + 1));
  if (selectable) item.draggable = true;

  const box = element('input', null, 'file-select');
  box.type = 'checkbox';
  box.disabled = !selectable;
  box.checked = selected;
  box.setAttribute('aria-label', t(entry.kind === 'folder' ? 'panel.selectFolder' : 'panel.select', { name: entry.name }));

  const row = element('button', null, 'file-row');
  row.type = 'button';
  row.dataset.path = entry.path;
  row.disabled = !panelRowEnabled(entry);
  if (entry.kind === 'file') row.setAttribute('aria-pressed', String(selected));
  const icon = element('span', null, `file-icon ${entry.kind === 'folder' || entry.kind === 'file' ? entry.kind : 'other'}`);
  icon.setAttribute('aria-hidden', 'true');
  const name = element('span', null, 'file-name');
  if (entry.link) {
    const marker = element('span', '↪', 'link-marker');
    marker.setAttribute('role', 'img');
    marker.setAttribute('aria-label', t('panel.symlink'));
    const label = linkLabel(entry);
    name.append(marker, element('span', String(entry.name), 'name-text'), element('span', `→ ${label}`, 'link-label'));
    name.title = `${entry.name} → ${entry.target || label}`;
  } else {
    name.append(element('span', String(entry.name), 'name-text'));
    name.title = String(entry.name);
  }
  archiveMarkRow(item, name, entry);
  if (view.grid) {
    panelTileContent(side, entry, row, icon, name);
    item.append(box, row);
    if (selectable) item.append(panelActionsButton(view, entry));
    return item;
  }
  row.append(icon, name);
  if (view.columns.type) row.append(panelCell(panelFileType(entry), 'cell-type'));
  if (view.showModes) row.append(panelModeCell(entry));
  if (view.columns.size) row.append(panelCell(panelSizeText(side, entry), 'cell-size'));
  if (view.columns.modified) {
    const time = entryTime(entry);
    row.append(panelCell(time ? formatDate(time * 1000) : '—', 'cell-modified'));
  }
  item.append(box, row);
  if (selectable) item.append(panelActionsButton(view, entry));
  markPanelComparison(side, entry, item);
  return item;
}

function panelActionsButton(view, entry) {
  const actions = element('button', '⋯', 'file-actions');
  actions.type = 'button';
  actions.setAttribute('aria-label', t('panel.actionsFor', { name: entry.name }));
  actions.disabled = view.actionsLocked;
  return actions;
}

function panelFileType(entry) {
  if (entry.kind === 'folder') return t('view.type.folder');
  if (entry.kind !== 'file') return t('view.type.other');
  const name = String(entry.name);
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : t('view.type.file');
}

// Finding and focusing rows ---------------------------------------------------------

function entryAt(side, index) {
  return panelViews[side].matches[index];
}

function rowIndex(side, path) {
  return panelViews[side].matches.findIndex((entry) => entry.path === path);
}

function listFocus(target) {
  if (!target || !target.closest) return null;
  const list = target.closest('.file-list');
  if (!list) return null;
  const side = list.id === 'local-list' ? 'local' : list.id === 'remote-list' ? 'remote' : '';
  if (!side) return null;
  const item = target.closest('.file-item');
  if (item) return { side, list, item, file: entryAt(side, Number(item.dataset.index)) };
  const parked = panelViews[side].parked;
  if (target === list && parked) {
    const index = rowIndex(side, parked);
    if (index >= 0) return { side, list, item: null, file: entryAt(side, index) };
  }
  return { side, list, item: null, file: null };
}

function nextPanelRow(side, index, step) {
  const matches = panelViews[side].matches;
  for (let i = index + step; i >= 0 && i < matches.length; i += step) {
    if (panelRowEnabled(matches[i])) return i;
  }
  return -1;
}

function revealPanelRow(side, index) {
  const view = panelViews[side];
  const list = $(`${side}-list`);
  if (index < 0 || index >= view.matches.length) return;
  const height = view.rowHeight || panelRowFallback;
  const cols = Math.max(1, view.cols);
  const top = view.offset + Math.floor(index / cols) * height;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + height > list.scrollTop + list.clientHeight) list.scrollTop = top + height - list.clientHeight;
  renderPanelWindow(side, index);
}

function focusPanelRow(side, index) {
  revealPanelRow(side, index);
  const row = panelViews[side].rows.find((item) => Number(item.dataset.index) === index);
  if (!row) return false;
  const button = row.querySelector('.file-row');
  if (button.disabled) return false;
  button.focus({ preventScroll: true });
  return true;
}

function focusListRow(side, path) {
  const list = $(`${side}-list`);
  if (list.hidden || list.closest('[hidden]') || list.closest('[inert]') || list.inert) return false;
  const view = panelViews[side];
  const enabled = (index) => index >= 0 && panelRowEnabled(view.matches[index]);
  const wanted = path || lastListRow[side];
  if (wanted) {
    const index = rowIndex(side, wanted);
    if (enabled(index) && focusPanelRow(side, index)) return true;
  }
  if (state.selection && state.selection.side === side) {
    for (const selectedPath of state.selection.files.keys()) {
      const index = rowIndex(side, selectedPath);
      if (enabled(index) && focusPanelRow(side, index)) return true;
    }
  }
  for (const row of view.rows) {
    const index = Number(row.dataset.index);
    if (enabled(index) && focusPanelRow(side, index)) return true;
  }
  const first = nextPanelRow(side, -1, 1);
  return first >= 0 && focusPanelRow(side, first);
}

// A link's resolved target split into its folder and name.
function splitTarget(target) {
  const text = String(target || '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  if (cut < 0) return { path: '', name: text };
  let folder = text.slice(0, cut);
  if (cut === 0) folder = text[0];
  else if (/^[A-Za-z]:$/.test(folder)) folder = text.slice(0, cut + 1);
  return { path: folder, name: text.slice(cut + 1) };
}

// Wiring ---------------------------------------------------------------------------

function listKey(event, side) {
  if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return;
  const found = listFocus(event.target);
  if (!found) return;
  const view = panelViews[side];
  const index = found.file ? view.matches.indexOf(found.file) : -1;
  if (view.grid && gridListKey(event, side, index)) return;
  let target = -1;
  switch (event.key) {
    case 'ArrowDown':
      target = nextPanelRow(side, index, 1);
      break;
    case 'ArrowUp':
      target = nextPanelRow(side, index, -1);
      if (target < 0) {
        event.preventDefault();
        $(`${side}-filter`).focus();
        return;
      }
      break;
    case 'Home':
      target = nextPanelRow(side, -1, 1);
      break;
    case 'End':
      target = nextPanelRow(side, view.matches.length, -1);
      break;
    default:
      return;
  }
  event.preventDefault();
  if (target >= 0) focusPanelRow(side, target);
}

function wirePanel(side) {
  const list = $(`${side}-list`);
  const view = panelViews[side];
  list.addEventListener('scroll', () => renderPanelWindow(side), { passive: true });
  new ResizeObserver(() => {
    if (!view.top || panelResized(side)) return;
    measurePanelRows(side);
    renderPanelWindow(side);
  }).observe(list);

  list.addEventListener('click', (event) => {
    const found = listFocus(event.target);
    if (!found || !found.file) return;
    const entry = found.file;
    if (event.target.closest('.file-actions')) {
      showItemActions(side, entry);
    } else if (event.target.closest('.file-select')) {
      toggleFile(side, entry);
    } else if (event.target.closest('.file-row')) {
      if (entry.kind === 'folder') openFolder(side, entry.path, true);
      else toggleFile(side, entry);
    }
  });
  list.addEventListener('contextmenu', (event) => {
    const found = listFocus(event.target);
    if (!found || !found.item || !found.file) return;
    const actions = found.item.querySelector('.file-actions');
    if (!actions || actions.disabled) return;
    event.preventDefault();
    showItemActions(side, found.file);
  });
  list.addEventListener('focusin', (event) => {
    if (event.target.classList.contains('file-row')) lastListRow[side] = event.target.dataset.path;
  });
  list.addEventListener('keydown', (event) => listKey(event, side));

  wirePanelDrag(side);

  const filter = $(`${side}-filter`);
  filter.addEventListener('input', () => filterPanel(side, true));
  filter.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return;
    if (event.key === 'Escape' && filter.value) {
      event.preventDefault();
      filter.value = '';
      filterPanel(side, true);
    } else if (event.key === 'ArrowDown') {
      const first = nextPanelRow(side, -1, 1);
      if (first >= 0) {
        event.preventDefault();
        focusPanelRow(side, first);
      }
    }
  });
  $(`${side}-sort`).addEventListener('change', () => sortPanel(side));
  $(`${side}-select-all`).addEventListener('click', () => selectAllFiles(side));

  const pane = list.closest('.pane');
  pane.addEventListener('focusin', () => {
    activePanel = side;
  });
}

function wirePanels() {
  for (const side of panelSides) wirePanel(side);
  $('transfer').addEventListener('click', () => {
    const selection = state.selection;
    if (!selection) return;
    transferItems(selection.side, selection.files, selectionDestination());
  });
  refuseOutsideDrops();
}

registerFeature('panels', {
  wire: wirePanels,
});
