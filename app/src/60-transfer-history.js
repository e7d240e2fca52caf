// The transfer history under the queue on the Transfers page: a table of
// every finished transfer, newest first, with a search, a result filter,
// paging, an export as CSV and a clear that always asks first.

const historyPageLimit = 100;
const historySearchDelay = 250;
const historyReloadDelay = 500;
const historyResults = { completed: 'history.completed', failed: 'history.failed', cancelled: 'history.cancelled' };

const historyView = { rows: [], total: 0, more: false, loading: 0, searchTimer: null, reloadTimer: null };

function historyShown() {
  return state.page === 'transfers';
}

function historyFilters() {
  return { query: $('history-search').value.trim(), result: $('history-result').value };
}

// The first page (more = false) or the next older one.
async function loadHistory(more = false) {
  const ticket = ++historyView.loading;
  $('history-older').disabled = true;
  const before = more && historyView.rows.length ? historyView.rows[historyView.rows.length - 1].seq : 0;
  const result = await request('history', { ...historyFilters(), limit: historyPageLimit, before });
  if (ticket !== historyView.loading) return;  // a newer load went out meanwhile
  $('history-older').disabled = false;
  if (result.error) {
    $('history-summary').textContent = localizeIssue(result.error).title || '';
    $('history-older').hidden = true;
    return;
  }
  const page = result.history || {};
  const entries = Array.isArray(page.entries) ? page.entries : [];
  historyView.rows = more ? historyView.rows.concat(entries) : entries;
  historyView.total = Number(page.total) || 0;
  historyView.more = !!page.more;
  renderHistoryTable();
}

function historyDirection(entry) {
  const known = { upload: 'xfer.upload', download: 'xfer.download' };
  if (entry.kind === 'plan') {
    const direction = known[entry.direction] ? t(known[entry.direction]) : entry.direction || t('history.unknownDirection');
    return ['⇅', t('history.plan', { direction })];
  }
  if (entry.direction === 'upload') return ['↑', t('xfer.upload')];
  if (entry.direction === 'download') return ['↓', t('xfer.download')];
  if (entry.direction === 'relay') return ['⇄', t('relay.history')];
  return ['·', String(entry.direction || '')];
}

function historyName(entry) {
  const parts = String(entry.source || entry.destination || '').split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : String(entry.source || '');
}

function historyRow(entry) {
  const row = document.createElement('tr');
  row.dataset.seq = String(entry.seq);
  const cell = (text, title) => {
    const td = element('td', text);
    if (title) td.title = title;
    row.append(td);
    return td;
  };
  cell(formatDateTime(new Date(Number(entry.time) || 0)));
  const [mark, label] = historyDirection(entry);
  const direction = cell(mark);
  direction.setAttribute('aria-label', label);
  direction.title = label;
  cell(historyName(entry), `${entry.source || ''} → ${entry.destination || ''}`);
  cell([entry.user, entry.host].filter((part) => part).join('@'), String(entry.protocol || '').toUpperCase());
  cell(formatSize(Number(entry.bytes) || 0));
  cell(Number(entry.bytesPerSecond) ? speedRateText(Number(entry.bytesPerSecond)) : '–');
  const key = historyResults[entry.result];
  cell(key ? t(key) : String(entry.result || ''), entry.errorCode || '');
  return row;
}

function renderHistoryTable() {
  const { query, result } = historyFilters();
  const filtered = !!(query || result);
  $('history-rows').replaceChildren(...historyView.rows.map(historyRow));
  const shown = historyView.rows.length;
  const count = historyView.total;
  let summary;
  if (count > 0) summary = t(filtered ? 'history.showingMatching' : 'history.showing', { shown, count });
  else summary = t(filtered ? 'history.noMatch' : 'history.none');
  $('history-summary').textContent = summary;
  $('history-older').hidden = !historyView.more;
  $('history-export').disabled = count === 0;
  $('history-clear').disabled = count === 0 && !filtered;
  $('history-table').hidden = shown === 0;
  renderEmptyQueue();
}

// Whether the history has anything to show: the queue's empty state then
// does not claim that nothing was ever transferred.
function historyRecorded() {
  const { query, result } = historyFilters();
  return historyView.total > 0 || !!(query || result);
}

function renderHistoryPage() {
  const section = $('history-section');
  const shown = historyShown();
  const wasHidden = section.hidden;
  section.hidden = !shown;
  if (shown && wasHidden) loadHistory();
}

// After a transfer or a plan: the first page again, unless the user paged on.
function historyChanged() {
  clearTimeout(historyView.reloadTimer);
  historyView.reloadTimer = setTimeout(() => {
    if (historyShown() && historyView.rows.length <= historyPageLimit) loadHistory();
  }, historyReloadDelay);
}

async function exportHistory() {
  const result = await request('history-export', historyFilters());
  if (result.error) {
    notice(result.error);
    return;
  }
  const day = new Date().toISOString().slice(0, 10);
  const blob = new Blob([result.csv || ''], { type: 'text/csv;charset=utf-8' });
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `corvidel-history-${day}.csv`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

function openHistoryClear() {
  const dialog = $('history-clear-dialog');
  if (dialog.open) return;
  dialog.returnValue = '';
  dialog.showModal();
  $('history-clear-keep').focus();
}

async function confirmHistoryClear() {
  if ($('history-clear-dialog').returnValue !== 'clear') return;
  const result = await request('history-clear');
  if (result.error) {
    notice(result.error);
    return;
  }
  $('history-search').value = '';
  $('history-result').value = '';
  loadHistory();
}

function wireHistory() {
  $('history-search').addEventListener('input', () => {
    clearTimeout(historyView.searchTimer);
    historyView.searchTimer = setTimeout(() => loadHistory(), historySearchDelay);
  });
  $('history-result').addEventListener('change', () => loadHistory());
  $('history-older').addEventListener('click', () => loadHistory(true));
  $('history-export').addEventListener('click', exportHistory);
  $('history-clear').addEventListener('click', openHistoryClear);
  $('history-clear-dialog').addEventListener('close', confirmHistoryClear);
  const fromSettings = document.getElementById('settings-clear-history');
  if (fromSettings) {
    fromSettings.hidden = false;
    fromSettings.addEventListener('click', openHistoryClear);
  }
}

registerFeature('transfer-history', {
  wire: wireHistory,
  language() {
    if (historyShown()) loadHistory();
  },
  page: renderHistoryPage,
  answered(action) {
    if (action === 'transfer' || action === 'execute-plan') historyChanged();
  },
});
