// Opening folders, with its rules for answers that arrive late; back and
// forward history; synchronized browsing; refresh; new folders; disconnect;
// quick connect's protocol; the tab shortcuts.

const historyLimit = 100;

// The profile synchronized browsing was switched on for (none when off), and
// whether the other panel is following right now.
let syncBrowsing = null;
let syncFollowing = false;

function pushLimited(stack, path) {
  stack.push(path);
  while (stack.length > historyLimit) stack.shift();
}

function commitFolderHistory(side, previous, current, mode) {
  if (!previous || previous === current || mode === 'tab') return;
  const history = folderHistory[side];
  if (mode === 'back' || mode === 'forward') {
    const stack = mode === 'back' ? history.back : history.forward;
    const opposite = mode === 'back' ? history.forward : history.back;
    if (stack[stack.length - 1] === current) {
      stack.pop();
      pushLimited(opposite, previous);
    }
    return;
  }
  pushLimited(history.back, previous);
  history.forward.length = 0;
}

// The step a panel took, for the other panel to mirror: only moves that have
// a meaning on the other side (into a named folder, up, back).
function navigationStep(previous, requested, listing, mode) {
  if (!previous || !listing || previous.path === listing.path) return null;
  if (mode === 'back') return { type: 'back' };
  if (mode === 'forward' || mode === 'tab') return null;
  if (requested === previous.parent && previous.parent !== previous.path) return { type: 'up' };
  const entry = previous.entries.find((item) => item.kind === 'folder' && item.path === requested);
  return entry ? { type: 'open', name: String(entry.name) } : null;
}

async function openFolder(side, path, focus = false, refresh = false, historyMode = 'normal') {
  const archived = archiveFolderRequest(side, path);
  if (side === 'remote') {
    if (!state.profile) return false;
    if (!refresh && browseBlockReason('remote')) return false;
  }
  if (refresh && panelLoading(side)) return false;

  const tab = activeTab(side);
  const connection = state.connection;
  const profile = state.profile;
  const parallel = side === 'local' || parallelBrowsing(profile);
  const holdsBusy = !parallel && !refresh;
  if (holdsBusy) setBusy(true);
  if (!refresh) {
    notice(null);
    setFolderStatus('');
  }
  let sequence = 0;
  if (parallel) {
    sequence = nextPanelRequest(side);
    setPanelLoading(side, true);
    renderNavigation(side);
    renderSelection();
  }

  const fields = side === 'local' ? { path } : { path, profile };
  if (side === 'remote' && connection.id) fields.connectionId = connection.id;
  const result = archived ? await archived : await request(side, fields);

  if (parallel) {
    if (sequence !== currentPanelRequest(side)) return false;
    setPanelLoading(side, false);
  } else if (holdsBusy) {
    setBusy(false);
  }
  const moved = activeTab(side) !== tab
    || (side === 'remote' && (state.connection !== connection || state.profile !== profile));
  if (moved || result.error || !result.list) {
    if (!moved && result.error) notice(result.error);
    renderNavigation(side);
    renderSelection();
    return false;
  }

  const listing = result.list;
  const previous = panelListing(side);
  const selection = state.selection;
  if (selection && selection.side === side) {
    if (refresh) {
      const fresh = new Map(listing.entries.map((entry) => [entry.path, entry]));
      const kept = new Map();
      for (const selectedPath of selection.files.keys()) {
        const entry = fresh.get(selectedPath);
        if (entry && selectableEntry(entry)) kept.set(selectedPath, entry);
      }
      state.selection = kept.size ? { side, files: kept } : null;
    } else {
      state.selection = null;
    }
  }
  commitFolderHistory(side, previous && previous.path, listing.path, historyMode);
  rememberRecentFolder(side, listing.path);
  setPanelListing(side, listing);
  tab.path = listing.path;
  tab.listing = listing;
  saveLocalTabs();
  const changed = !previous || previous.path !== listing.path;
  renderPanel(side, changed && historyMode !== 'tab');
  renderNavigation(side);
  renderTabs(side);
  if (focus) $(`${side}-input`).focus();

  if (syncBrowsing && !refresh && !syncFollowing) {
    const step = navigationStep(previous, path, listing, historyMode);
    if (step) await followNavigation(side, step);
  }
  return true;
}

function navigateHistory(side, direction) {
  const button = $(direction === 'back' ? `${side}-back` : `${side}-forward`);
  if (button.disabled) return false;
  const stack = folderHistory[side][direction === 'back' ? 'back' : 'forward'];
  if (!stack.length) return false;
  openFolder(side, stack[stack.length - 1], true, false, direction);
  return true;
}

async function refreshFolder(side) {
  if ($(`${side}-refresh`).disabled) return false;
  const listing = panelListing(side);
  if (!listing) return false;
  notice(null);
  setFolderStatus('');
  const holdsBusy = side === 'remote' && !parallelBrowsing(state.profile);
  if (holdsBusy) setBusy(true);
  const loaded = await openFolder(side, listing.path, false, true);
  if (holdsBusy) setBusy(false);
  if (document.activeElement === document.body || !document.activeElement) $(`${side}-refresh`).focus();
  return loaded;
}

function renderNavigation(side) {
  const listing = panelListing(side);
  const history = state.connection || side === 'local' ? folderHistory[side] : makeHistory();
  const blocked = browseLocked(side) || panelLoading(side) || !listing;
  $(`${side}-back`).disabled = blocked || !history.back.length;
  $(`${side}-forward`).disabled = blocked || !history.forward.length;
  renderBookmarks(side);
}

// Synchronized browsing -----------------------------------------------------------

function renderSyncToggle() {
  if (syncBrowsing && syncBrowsing !== state.profile) syncBrowsing = null;
  const toggle = $('sync-browsing');
  toggle.disabled = !state.profile;
  toggle.setAttribute('aria-pressed', String(!!syncBrowsing));
}

async function followNavigation(side, step) {
  const other = otherSide(side);
  const place = t(other === 'local' ? 'sync.place.local' : 'sync.place.server');
  const listing = panelListing(other);
  let reason = '';
  let target = null;
  let mode = 'normal';
  if (!listing) {
    reason = t(other === 'local' ? 'sync.localNoFolder' : 'sync.serverNoFolder');
  } else if (step.type === 'open') {
    const entry = listing.entries.find((item) => item.kind === 'folder' && String(item.name) === step.name);
    if (entry) target = entry.path;
    else reason = t('sync.noFolder', { name: step.name, path: listing.path, place });
  } else if (step.type === 'up') {
    if (listing.parent && listing.parent !== listing.path) target = listing.parent;
    else reason = t('sync.noParent', { path: listing.path, place });
  } else if (step.type === 'back') {
    const back = folderHistory[other].back;
    if (back.length) {
      target = back[back.length - 1];
      mode = 'back';
    } else {
      reason = t('sync.noPrevious', { place });
    }
  }
  if (!reason) {
    const before = listing.path;
    syncFollowing = true;
    try {
      await openFolder(other, target, false, false, mode);
    } finally {
      syncFollowing = false;
    }
    const after = panelListing(other);
    if (!after || after.path === before) reason = t('sync.openFailed', { place });
  }
  if (reason) {
    syncBrowsing = null;
    renderSyncToggle();
    warning(t('sync.off.title'), t('sync.off.next', { reason }));
  }
}

// New folder ----------------------------------------------------------------------

let folderTarget = null;
let folderCreating = false;

function setFolderFormDisabled(disabled) {
  for (const id of ['folder-name', 'folder-create', 'folder-cancel']) $(id).disabled = disabled;
}

function openFolderDialog(side) {
  if ($(`${side}-new-folder`).disabled || anyDialogOpen()) return false;
  const listing = panelListing(side);
  if (!listing) return false;
  folderTarget = { side, path: listing.path, profile: state.profile, connectionId: state.connectionId };
  $('folder-name').value = '';
  $('folder-parent').textContent = `${t(side === 'local' ? 'common.thisComputer' : 'common.server')} · ${listing.path}`;
  $('folder-error').replaceChildren();
  $('folder-error').hidden = true;
  setFolderStatus('');
  setFolderFormDisabled(false);
  $('folder-dialog').showModal();
  $('folder-name').focus();
  return true;
}

async function createFolder() {
  const target = folderTarget;
  if (!target || $('folder-create').disabled) return;
  const input = $('folder-name');
  if (!input.reportValidity()) return;
  const name = input.value;
  const errorBox = $('folder-error');
  setFolderFormDisabled(true);
  folderCreating = true;
  errorBox.replaceChildren();
  errorBox.hidden = true;
  notice(null);
  const remote = target.side === 'remote';
  if (remote) setBusy(true);
  const fields = { path: target.path, name };
  if (remote) {
    fields.profile = target.profile;
    if (target.connectionId) fields.connectionId = target.connectionId;
  }
  const result = await request(remote ? 'mkdir-remote' : 'mkdir-local', fields);
  if (remote) setBusy(false);
  folderCreating = false;
  setFolderFormDisabled(false);
  if (result.error) {
    errorBox.append(diagnosis(result.error));
    errorBox.hidden = false;
    input.focus();
    return;
  }
  folderTarget = null;
  $(`${target.side}-filter`).value = '';
  $('folder-dialog').close();
  const shown = panelListing(target.side);
  if (shown && shown.path === target.path) await openFolder(target.side, target.path, false, true);
  setFolderStatus(t('folder.created', { name }));
  $(`${target.side}-new-folder`).focus();
}

function wireFolderDialog() {
  const dialog = $('folder-dialog');
  $('folder-form').addEventListener('submit', (event) => {
    event.preventDefault();
    createFolder();
  });
  $('folder-cancel').addEventListener('click', () => dialog.close());
  dialog.addEventListener('cancel', (event) => {
    if (folderCreating) event.preventDefault();
  });
  dialog.addEventListener('close', () => {
    if (!folderCreating) folderTarget = null;
  });
}

// Disconnect -----------------------------------------------------------------------

async function disconnectServer() {
  const reason = disconnectBlockReason();
  if (reason) {
    explainBlockedDisconnect(reason);
    return false;
  }
  const connection = state.connection;
  const profile = connection.profile;
  if (!profile) return false;
  setBusy(true);
  stopFolderWatchers(connection.id);
  const result = await request('disconnect', connection.id ? { connectionId: connection.id } : {});
  if (typeof ziviEvent === 'function') ziviEvent('disconnected', { protocol: profile.protocol || 'sftp', server: ziviServerName(profile) });
  connection.profile = null;
  connection.activeSite = '';
  connection.remote = null;
  syncBrowsing = null;
  resetPanelTabs('remote');
  clearSelection('remote');
  if (result.error) notice(result.error);
  else if (waitingJobs().length) {
    warning(t('queue.staysPaused', { count: waitingJobs().length }),
      t('queue.reconnectResume', { host: profile.host || t('queue.originalServer') }));
  }
  renderPanel('remote', true);
  renderTabs('remote');
  setBusy(false);
  renderJobs();
  $('connect-open').focus();
  return true;
}

// Quick connect's protocol ---------------------------------------------------------

const quickHints = { sftp: 'quick.hint.sftp', ftp: 'quick.hint.ftp', ftps: 'quick.hint.ftps' };

function renderQuickProtocol() {
  const protocol = $('quick-protocol').value;
  const form = $('quick-connect');
  form.dataset.protocol = protocol;
  $('quick-password').placeholder = t(protocol === 'sftp' ? 'quick.passwordSftp' : 'common.password');
  $('quick-hint').textContent = t(quickHints[protocol] || 'quick.hint.sftp');
}

// Keys -------------------------------------------------------------------------------

function focusInsideDialog(target) {
  return !!(target && target.closest && target.closest('dialog'));
}

function panelWithFocus() {
  const pane = document.activeElement && document.activeElement.closest && document.activeElement.closest('.pane');
  return pane ? pane.dataset.side : '';
}

// The tab shortcuts. They stay out of the way of other handlers, of text
// being composed and of dialogs.
function tabShortcut(event) {
  if (event.defaultPrevented || event.isComposing || anyDialogOpen() || focusInsideDialog(event.target)) return;
  const command = event.metaKey || event.ctrlKey;
  const key = event.key;
  let done = false;
  if (command && event.shiftKey && !event.altKey && (key === 'T' || key === 't')) {
    done = openConnectionTab(true) || true;
  } else if (command && event.altKey && !event.shiftKey && (key === 'ArrowLeft' || key === 'ArrowRight')) {
    cycleConnection(key === 'ArrowLeft' ? -1 : 1);
    done = true;
  } else if (event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey && (key === 'PageUp' || key === 'PageDown')) {
    cycleConnection(key === 'PageUp' ? -1 : 1);
    done = true;
  } else if (event.ctrlKey && !event.metaKey && !event.altKey && key === 'Tab') {
    cycleTab(panelWithFocus() || activePanel, event.shiftKey ? -1 : 1);
    done = true;
  } else if (command && !event.shiftKey && !event.altKey && (key === 't' || key === 'T')) {
    openTab(activePanel, true);
    done = true;
  } else if (command && !event.shiftKey && !event.altKey && (key === 'w' || key === 'W')) {
    const side = panelWithFocus();
    if (side && panelTabSet(side).tabs.length >= 2 && tabsAvailable(side)) done = closeTab(side, undefined, true);
  }
  if (done) event.preventDefault();
}

function wireNavigation() {
  for (const side of panelSides) {
    $(`${side}-path`).addEventListener('submit', (event) => {
      event.preventDefault();
      const path = $(`${side}-input`).value.trim();
      openFolder(side, path, true);
    });
    $(`${side}-back`).addEventListener('click', () => navigateHistory(side, 'back'));
    $(`${side}-forward`).addEventListener('click', () => navigateHistory(side, 'forward'));
    $(`${side}-up`).addEventListener('click', () => {
      const listing = panelListing(side);
      if (listing && listing.parent !== listing.path) openFolder(side, listing.parent, true);
    });
    $(`${side}-refresh`).addEventListener('click', () => refreshFolder(side));
    $(`${side}-new-folder`).addEventListener('click', () => openFolderDialog(side));
  }
  $('sync-browsing').addEventListener('click', () => {
    if (!state.profile) return;
    syncBrowsing = syncBrowsing ? null : state.profile;
    renderSyncToggle();
  });
  $('disconnect').addEventListener('click', disconnectServer);
  $('quick-protocol').addEventListener('change', () => {
    $('quick-port').value = $('quick-protocol').value === 'sftp' ? '22' : '21';
    renderQuickProtocol();
  });
  $('quick-connect').addEventListener('submit', (event) => {
    event.preventDefault();
    quickConnect();
  });
  document.addEventListener('keydown', tabShortcut);
  wireFolderDialog();
}

registerFeature('navigation', {
  wire: wireNavigation,
  prepare: renderQuickProtocol,
  render() {
    renderNavigation('local');
    renderNavigation('remote');
    renderSyncToggle();
  },
});
