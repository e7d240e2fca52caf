// Watch and upload: the local panel's button, the dialog that starts a
// watcher of the local folder towards the open server folder, and the
// Watching panel with each watcher's counts, recent events and controls.
// The engine polls the folder and uploads; the page asks for the status
// every 2 seconds while at least one watcher runs.

const watchPollInterval = 2000;
const watchLimit = 3;
const defaultWatchPatterns = ['.git/', 'node_modules/', '.DS_Store', '*.swp', '*~', '.corvidel-*'];

const watchState = { watches: [], target: null, timer: 0, polling: false };

function watchIsSFTP(profile) {
  return (profile.protocol || 'sftp') === 'sftp';
}

// Why the button is off, or '' when a watcher can start.
function watchBlockReason() {
  const profile = state.profile;
  if (!profile) return t('palette.connectFirst');
  if (!watchIsSFTP(profile)) return t('watch.sftpOnly');
  if (!state.local || !state.remote) return t('watch.openFolders');
  if (watchState.watches.length >= watchLimit) return t('watch.limit', { count: watchLimit });
  return '';
}

function renderWatchButton() {
  const button = $('local-watch');
  if (!button) return;
  const reason = watchBlockReason();
  button.disabled = !!reason;
  button.title = reason || t('watch.buttonTitle');
}

// The dialog's field as a list of patterns: split at white space and commas.
function watchPatterns(text) {
  return String(text || '').split(/[\s,]+/).filter((part) => part !== '');
}

function openWatch() {
  if (watchBlockReason()) return;
  const connection = state.connection;
  watchState.target = {
    localPath: state.local.path,
    remotePath: state.remote.path,
    profile: { ...connection.profile },
    connectionId: connection.id || '',
  };
  const target = watchState.target;
  $('watch-route').textContent = `${target.localPath} → ${target.profile.host}:${target.remotePath}`;
  $('watch-defaults').textContent = defaultWatchPatterns.join('  ');
  $('watch-exclude').value = '';
  fillProblemBox($('watch-error'), null);
  $('watch-start').disabled = false;
  $('watch-dialog').showModal();
  $('watch-exclude').focus();
}

function mergeWatch(watch) {
  const at = watchState.watches.findIndex((w) => w.id === watch.id);
  if (at >= 0) watchState.watches[at] = watch;
  else watchState.watches.push(watch);
}

async function submitWatch(event) {
  if (event) event.preventDefault();
  const target = watchState.target;
  if (!target) return;
  const fields = {
    localPath: target.localPath,
    remotePath: target.remotePath,
    profile: target.profile,
    exclude: watchPatterns($('watch-exclude').value),
  };
  if (target.connectionId) fields.connectionId = target.connectionId;
  const button = $('watch-start');
  button.disabled = true;
  const result = await request('watch-start', fields);
  button.disabled = false;
  if (watchState.target !== target) return;
  if (result.error) {
    fillProblemBox($('watch-error'), result.error);
    return;
  }
  watchState.target = null;
  $('watch-dialog').close();
  mergeWatch(result.watch);
  renderWatches();
  renderWatchButton();
  scheduleWatchPoll();
}

function cancelWatch() {
  watchState.target = null;
  $('watch-dialog').close();
}

function scheduleWatchPoll() {
  clearTimeout(watchState.timer);
  watchState.timer = 0;
  if (!watchState.watches.length) return;
  watchState.timer = setTimeout(refreshWatches, watchPollInterval);
}

async function refreshWatches() {
  if (watchState.polling) return;
  watchState.polling = true;
  const result = await request('watch-status', {});
  watchState.polling = false;
  if (Array.isArray(result.watches)) watchState.watches = result.watches;
  renderWatches();
  renderWatchButton();
  scheduleWatchPoll();
}

async function controlWatch(id, action) {
  const result = await request(action, { id });
  if (result.error) {
    notice(result.error);
    if (result.error.code === 'WATCH_NOT_FOUND') watchState.watches = watchState.watches.filter((w) => w.id !== id);
  } else if (Array.isArray(result.watches)) {
    watchState.watches = result.watches;
  }
  renderWatches();
  renderWatchButton();
  scheduleWatchPoll();
}

// Stops the watchers of one tab, one after the other, before it disconnects.
async function stopWatchesFor(connectionId) {
  const id = connectionId || '';
  for (const watch of watchState.watches.filter((w) => (w.connectionId || '') === id)) {
    const result = await request('watch-stop', { id: watch.id });
    if (Array.isArray(result.watches)) watchState.watches = result.watches;
    else watchState.watches = watchState.watches.filter((w) => w.id !== watch.id);
  }
  renderWatches();
  renderWatchButton();
  scheduleWatchPoll();
}

function stopFolderWatchers(connectionId) {
  stopWatchesFor(connectionId);
}

function watchCounts(watch) {
  let text = t('watch.counts', {
    uploads: countText(watch.uploaded || 0, 'upload'),
    pending: watch.pending || 0,
    failed: watch.failed || 0,
    files: countText(watch.files || 0, 'file'),
  });
  if (watch.current) text += ' · ' + t('watch.uploading', { name: watch.current });
  return text;
}

function watchEventText(event) {
  const key = `watch.event.${event.code}`;
  if (!Object.hasOwn(CorvidelI18n.dictionaries.en, key)) return event.text || '';
  const params = { ...(event.params || {}) };
  if (typeof params.count === 'number') params.files = countText(params.count, 'file');
  if (typeof params.title === 'string' && CorvidelI18n.language() === 'da') params.title = danishEngineText(params.cause, params.title);
  let text = t(key, params);
  if ((event.code === 'WATCH_UPLOADED' || event.code === 'WATCH_REPLACED') && params.title) text += ' – ' + params.title;
  return text;
}

function watchEventTime(ms) {
  return new Date(ms).toLocaleTimeString(locale(), { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function renderWatches() {
  const panel = $('watching');
  panel.hidden = watchState.watches.length === 0;
  const list = $('watch-list');
  list.replaceChildren();
  for (const watch of watchState.watches) {
    const row = element('li', null, 'watch-row');
    row.dataset.id = watch.id;
    const head = element('div', null, 'watch-head');
    const route = element('strong', `${watch.localPath} → ${watch.remotePath}`, 'watch-route');
    const paused = watch.state === 'paused';
    const status = element('span', t(paused ? 'queue.paused' : 'watch.active'), 'watch-state');
    status.dataset.state = watch.state;
    const toggle = element('button', t(paused ? 'common.resume' : 'common.pause'), 'watch-toggle');
    toggle.type = 'button';
    toggle.addEventListener('click', () => controlWatch(watch.id, paused ? 'watch-resume' : 'watch-pause'));
    const stop = element('button', t('common.stop'), 'watch-stop');
    stop.type = 'button';
    stop.addEventListener('click', () => controlWatch(watch.id, 'watch-stop'));
    head.append(route, status, toggle, stop);
    const counts = element('p', watchCounts(watch), 'watch-counts');
    const events = element('ul', null, 'watch-events');
    events.setAttribute('aria-label', t('watch.recent'));
    for (const event of (watch.events || []).slice(0, 50)) {
      const where = event.path ? `${event.path}: ` : '';
      const item = element('li', `${watchEventTime(event.time)} · ${where}${watchEventText(event)}`, 'watch-event');
      item.dataset.kind = event.kind;
      events.append(item);
    }
    row.append(head, counts, events);
    list.append(row);
  }
}

function wireWatch() {
  $('local-watch').addEventListener('click', openWatch);
  $('watch-form').addEventListener('submit', submitWatch);
  $('watch-cancel').addEventListener('click', cancelWatch);
  $('watch-dialog').addEventListener('cancel', () => {
    watchState.target = null;
  });
}

registerFeature('watch', {
  wire: wireWatch,
  // Once the page has its token: watchers that still run after a reload.
  start: refreshWatches,
  language() {
    renderWatches();
    renderWatchButton();
  },
});
