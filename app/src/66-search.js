// Search subfolders: each panel's search bar finds items by name in the
// panel's folder and below it, here or on the server. The results dialog
// shows live progress and Stop; a match opens its folder and selects it;
// selected matches are queued toward the other panel's folder.

const searchPollInterval = 500;
const searchLimitText = {
  matches: 'search.limit.matches',
  scanned: 'search.limit.scanned',
  depth: 'search.limit.depth',
  time: 'search.limit.time',
  stopped: 'search.limit.stopped',
};

let searchOperation = null;  // { id, side, stopped, timer }
let searchSequence = 0;
let searchShown = null;      // { side, root, profile, connection, matches, selected }

function renderSearchControls(side) {
  const listed = !!panelListing(side);
  for (const id of [`${side}-search`, `${side}-search-mode`, `${side}-search-case`, `${side}-search-go`])
    $(id).disabled = !listed;
}

function searchCurrent() {
  if (!searchShown) return false;
  if (searchShown.side === 'local') return true;
  return state.profile === searchShown.profile && state.connection === searchShown.connection;
}

function searchSummary(result) {
  let text = t('search.matches', { count: result.matches.length }) + ' · ' + t('search.scanned', { count: result.scanned });
  if (result.skipped > 0) text += ' · ' + t('search.unreadable', { count: result.skipped });
  if (result.truncated) text += ' · ' + t(searchLimitText[result.reason] || 'search.unfinished');
  return text;
}

async function startSearch(side) {
  const pattern = $(`${side}-search`).value;
  const listing = panelListing(side);
  if (searchOperation || !pattern.trim() || !listing) return;
  if (side === 'remote' && !state.profile) return;
  const ftp = side === 'remote' && isFTP(state.profile);
  if (ftp && state.busy) return;
  searchSequence += 1;
  const id = `search-${Date.now()}-${searchSequence}`;
  const fields = {
    side,
    path: listing.path,
    pattern,
    mode: $(`${side}-search-mode`).value,
    caseSensitive: $(`${side}-search-case`).checked,
    searchId: id,
  };
  if (side === 'remote') {
    fields.profile = { ...state.profile };
    if (state.connectionId) fields.connectionId = state.connectionId;
  }
  searchOperation = { id, side, stopped: false, timer: 0 };
  searchShown = { side, root: listing.path, profile: state.profile, connection: state.connection, matches: [], selected: new Map() };
  $('search-title').textContent = t('search.title', { pattern });
  $('search-where').textContent = side === 'local' ? t('search.whereLocal', { path: listing.path })
    : t('search.whereServer', { host: state.profile.host, path: listing.path });
  $('search-summary').textContent = t('search.scanning', { count: 0 });
  $('search-error').hidden = true;
  $('search-error').replaceChildren();
  $('search-results').replaceChildren();
  const stop = $('search-stop');
  stop.hidden = false;
  stop.disabled = false;
  stop.textContent = t('common.stop');
  renderSearchTransfer();
  const dialog = $('search-dialog');
  if (!dialog.open) dialog.showModal();
  stop.focus();
  if (ftp) setBusy(true);

  const operation = searchOperation;
  const poll = async () => {
    const progress = await request('search-progress', { searchId: id });
    if (searchOperation !== operation) return;
    if (progress.search && progress.search.running)
      $('search-summary').textContent = t('search.scanning', { count: progress.search.scanned });
    operation.timer = setTimeout(poll, searchPollInterval);
  };
  operation.timer = setTimeout(poll, searchPollInterval);
  const result = await request('search', fields);
  clearTimeout(operation.timer);
  if (ftp) setBusy(false);
  searchOperation = null;
  if (!dialog.open || !searchShown || searchShown.root !== listing.path || searchOperation) return;
  stop.hidden = true;
  if (result.error || !result.search) {
    const box = $('search-error');
    box.replaceChildren(diagnosis(result.error || { stage: 'Search', code: 'SEARCH_EMPTY_RESULT',
      title: t('search.noResults.title'), next: t('search.noResults.next') }, side === 'remote' ? visibleProtocol() : 'local'));
    box.hidden = false;
    $('search-close').focus();
    return;
  }
  searchShown.matches = result.search.matches || [];
  $('search-summary').textContent = searchSummary({ ...result.search, matches: searchShown.matches });
  renderSearchRows();
  const first = $('search-results').querySelector('.search-open');
  (first || $('search-close')).focus();
}

function stopSearch() {
  if (!searchOperation || searchOperation.stopped) return;
  searchOperation.stopped = true;
  const stop = $('search-stop');
  stop.disabled = true;
  stop.textContent = t('common.stopping');
  request('cancel-search', { searchId: searchOperation.id });
}

function closeSearch() {
  stopSearch();
  searchShown = null;
  $('search-results').replaceChildren();
  const dialog = $('search-dialog');
  if (dialog.open) dialog.close();
}

function renderSearchRows() {
  const list = $('search-results');
  list.replaceChildren();
  if (!searchShown.matches.length) {
    list.append(element('li', t('panel.noMatch'), 'search-empty'));
    return;
  }
  for (const file of searchShown.matches) {
    const row = element('li', null, 'search-row');
    const box = element('input', null, 'search-select');
    box.type = 'checkbox';
    box.checked = searchShown.selected.has(file.path);
    box.disabled = !selectableEntry(file);
    box.setAttribute('aria-label', t(file.kind === 'folder' ? 'panel.selectFolder' : 'panel.select', { name: String(file.name) }));
    box.addEventListener('change', () => toggleSearchMatch(file, box.checked));
    const open = element('button', null, 'search-open');
    open.type = 'button';
    const size = file.kind === 'file' ? formatSize(file.size) : (file.kind === 'folder' && !file.link ? t('common.folder') : t('search.linkOrSpecial'));
    const when = file.modified ? new Date(file.modified * 1000).toLocaleString(locale()) : '—';
    const folder = String(file.path).slice(0, Math.max(1, String(file.path).lastIndexOf('/')));
    open.append(element('span', String(file.name), 'search-name'), element('span', size, 'search-size'),
      element('span', when, 'search-time'), element('span', folder, 'search-folder'));
    open.title = t('search.openAndSelect', { folder, name: String(file.name) });
    open.addEventListener('click', () => openSearchMatch(file));
    row.append(box, open);
    list.append(row);
  }
}

function toggleSearchMatch(file, checked) {
  if (!searchShown) return;
  if (checked) searchShown.selected.set(file.path, file);
  else searchShown.selected.delete(file.path);
  renderSearchTransfer();
}

function searchOtherSide(side) {
  return otherSide(side);
}

function renderSearchTransfer() {
  const button = $('search-transfer');
  const hint = $('search-hint');
  if (!searchShown) return;
  const other = searchOtherSide(searchShown.side);
  const otherListing = panelListing(other);
  const count = searchShown.selected.size;
  button.disabled = !count || !otherListing || !searchCurrent() || transferBlocked();
  button.textContent = count ? t(searchShown.side === 'local' ? 'search.uploadSelected' : 'search.downloadSelected', { count })
    : t('search.transferSelected');
  if (!otherListing) hint.textContent = t(searchShown.side === 'local' ? 'search.connectToUpload' : 'search.openLocal');
  else if (count) hint.textContent = t('sel.destination', { path: otherListing.path });
  else hint.textContent = t('search.selectHint');
}

function transferSearchMatches() {
  if (!searchShown || $('search-transfer').disabled) return;
  const other = panelListing(searchOtherSide(searchShown.side));
  transferItems(searchShown.side, searchShown.selected, other.path);
  closeSearch();
}

async function openSearchMatch(file) {
  if (!searchCurrent()) return;
  const side = searchShown.side;
  closeSearch();
  const folder = String(file.path).slice(0, Math.max(1, String(file.path).lastIndexOf('/')));
  if (!panelListing(side) || panelListing(side).path !== folder) {
    const opened = await openFolder(side, folder);
    if (opened === false) return;
  }
  const filter = $(`${side}-filter`);
  if (filter.value) {
    filter.value = '';
    filterPanel(side);
  }
  const listing = panelListing(side);
  const entry = listing && listing.entries.find((e) => e.path === file.path);
  if (!entry) {
    notice({ stage: 'Search', code: 'SEARCH_GONE', title: t('search.gone.title', { name: String(file.name) }),
      next: t('search.gone.next'), warning: true });
    return;
  }
  if (selectableEntry(entry)) {
    state.selection = { side, files: new Map([[entry.path, entry]]) };
    renderSelection();
  }
  focusListRow(side, entry.path);
}

function wireSearch() {
  for (const side of ['local', 'remote']) {
    $(`${side}-search-form`).addEventListener('submit', (event) => {
      event.preventDefault();
      startSearch(side);
    });
  }
  $('search-stop').addEventListener('click', stopSearch);
  $('search-close').addEventListener('click', closeSearch);
  $('search-dialog').addEventListener('cancel', (event) => {
    event.preventDefault();
    closeSearch();
  });
  $('search-transfer').addEventListener('click', transferSearchMatches);
}

registerFeature('search', {
  wire: wireSearch,
});
