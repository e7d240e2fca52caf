// Connection tabs (one server connection each) and the folder tabs of each
// panel, each with its own folder, history, filter, sort and scroll position.

const maxConnectionTabs = 10;
const maxPanelTabs = 10;
const maxSavedPathLength = 4096;
const localTabsKey = 'corvidel-local-tabs';
const connectionIdPattern = /^c-([0-9]{1,9})$/;

let connectionCounter = 0;
let tabCounter = 0;

function makeHistory() {
  return { back: [], forward: [] };
}

function makeTab(path = '', listing = null, sort = 'name') {
  tabCounter += 1;
  return { id: tabCounter, path, history: makeHistory(), listing, filter: '', sort, scroll: 0 };
}

function makeConnection(id) {
  return {
    id,
    profile: null,
    activeSite: '',
    remote: null,
    remoteTabs: { tabs: [], active: 0 },
    history: makeHistory(),
    quick: null,
    sync: false,
  };
}

const localTabs = { tabs: [], active: 0 };
let localHistory = makeHistory();

const panelTabs = {
  get local() {
    return localTabs;
  },
  get remote() {
    return state.connection.remoteTabs;
  },
};

function panelTabSet(side) {
  return side === 'local' ? localTabs : state.connection.remoteTabs;
}

// The panel's active tab; a panel without tabs gets one from what it shows.
function activeTab(side) {
  const set = panelTabSet(side);
  if (!set.tabs.length) {
    const listing = panelListing(side);
    const tab = makeTab(listing ? listing.path : '', listing, $(`${side}-sort`).value || 'name');
    tab.history = side === 'local' ? localHistory : state.connection.history;
    set.tabs.push(tab);
    set.active = 0;
  }
  if (!set.tabs[set.active]) set.active = 0;
  return set.tabs[set.active];
}

const folderHistory = {
  get local() {
    return activeTab('local').history;
  },
  get remote() {
    return activeTab('remote').history;
  },
};

function tabLabel(path) {
  let text = String(path || '');
  let end = text.length;
  while (end > 1 && (text[end - 1] === '/' || text[end - 1] === '\\')) end -= 1;
  text = text.slice(0, end);
  if (!text) return t('tab.home');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return text.slice(cut + 1) || text;
}

// Connection tabs -------------------------------------------------------------------

function connectionLabel(connection) {
  const profile = connection.profile;
  if (!profile) return t('conn.new');
  const site = connection.activeSite && (state.book.sites || []).find((item) => item.id === connection.activeSite);
  if (site && site.name) return site.name;
  return profileWhere(profile);
}

function connectionTabId(connection) {
  return `connection-tab-${connection.id || 'default'}`;
}

function focusConnectionTab() {
  const tab = $(connectionTabId(state.connection));
  if (tab) tab.focus();
}

function renderConnectionTabs() {
  const bar = $('connection-tabs');
  const hadFocus = bar.contains(document.activeElement);
  const blocked = connectionTabsBlockReason();
  const busyOther = state.busy && !state.queueWorking;
  const closeReason = busyOther ? t('common.waitOperation') : '';
  const tabs = state.connections.map((connection, index) => {
    const visible = connection === state.connection;
    const label = connectionLabel(connection);
    const profile = connection.profile;
    const wrap = element('div', null, visible ? 'connection-tab current' : 'connection-tab');
    wrap.setAttribute('role', 'presentation');
    const tab = element('button', null, visible ? 'tab-button current' : 'tab-button');
    tab.type = 'button';
    tab.id = connectionTabId(connection);
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', String(visible));
    tab.setAttribute('aria-controls', 'workspace');
    tab.setAttribute('aria-label', t(profile ? 'conn.tabLabelConnected' : 'conn.tabLabelOffline', { label }));
    tab.title = profile ? `${String(profile.protocol || 'sftp').toUpperCase()} · ${profileWhere(profile)}` : t('status.notConnected');
    tab.tabIndex = visible ? 0 : -1;
    tab.dataset.connected = String(!!profile);
    const dot = element('span', null, 'tab-dot');
    dot.setAttribute('aria-hidden', 'true');
    tab.append(dot, element('span', label, 'tab-label'));
    tab.addEventListener('click', () => selectConnection(index, true));
    tab.addEventListener('keydown', (event) => tabBarKey(event, index, state.connections.length, {
      select: (i) => selectConnection(i, true),
      close: () => closeConnectionTab(undefined, true),
    }));
    const close = element('button', '×', 'tab-close');
    close.type = 'button';
    close.tabIndex = -1;
    close.hidden = state.connections.length < 2;
    close.disabled = busyOther;
    close.title = closeReason || t('conn.close', { label });
    close.setAttribute('aria-label', t('conn.closeTab', { label }));
    close.addEventListener('click', () => closeConnectionTab(index, true));
    wrap.append(tab, close);
    return wrap;
  });
  bar.replaceChildren(...tabs);
  $('connection-tab-new').disabled = state.connections.length >= maxConnectionTabs || !!blocked;
  if (hadFocus) focusConnectionTab();
}

// Delete, Left, Right, Home and End on a focused tab of either kind of bar.
function tabBarKey(event, index, count, actions) {
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return;
  let target = -1;
  switch (event.key) {
    case 'Delete':
      event.preventDefault();
      actions.close();
      return;
    case 'ArrowLeft':
      target = (index - 1 + count) % count;
      break;
    case 'ArrowRight':
      target = (index + 1) % count;
      break;
    case 'Home':
      target = 0;
      break;
    case 'End':
      target = count - 1;
      break;
    default:
      return;
  }
  event.preventDefault();
  actions.select(target);
}

function selectConnection(index, focus) {
  if (connectionTabsBlockReason()) return false;
  const target = state.connections[index];
  if (!target) return false;
  if (target !== state.connection) {
    leaveConnection();
    state.connection = target;
    enterConnection();
  }
  if (focus) focusConnectionTab();
  return true;
}

function cycleConnection(step) {
  const count = state.connections.length;
  if (count < 2) return false;
  const index = state.connections.indexOf(state.connection);
  return selectConnection((index + step + count) % count, true);
}

function openConnectionTab(focus) {
  if (state.connections.length >= maxConnectionTabs || connectionTabsBlockReason()) return false;
  connectionCounter += 1;
  const connection = makeConnection(`c-${connectionCounter}`);
  const at = state.connections.indexOf(state.connection);
  leaveConnection();
  state.connections.splice(at + 1, 0, connection);
  state.connection = connection;
  enterConnection();
  if (focus) {
    if ($('quick-connect').inert) focusConnectionTab();
    else $('quick-host').focus();
  }
  return true;
}

// A new tab never takes the id of a tab from before a restart whose jobs the
// queue restored.
function reserveConnectionTabIds(ids) {
  for (const id of ids || []) {
    const match = connectionIdPattern.exec(String(id));
    if (match) connectionCounter = Math.max(connectionCounter, Number(match[1]));
  }
}

function quickFields() {
  return {
    protocol: $('quick-protocol').value,
    host: $('quick-host').value,
    user: $('quick-user').value,
    port: $('quick-port').value,
  };
}

function leaveConnection() {
  const connection = state.connection;
  if (!connection) return;
  if (connection.profile) snapshotTab('remote');
  connection.quick = quickFields();
  $('quick-password').value = '';
  connection.sync = !!syncBrowsing;
  endPanelDrag();
}

function enterConnection() {
  const connection = state.connection;
  nextPanelRequest('remote');
  setPanelLoading('remote', false);
  clearSelection('remote');
  syncBrowsing = connection.sync && connection.profile ? connection.profile : null;
  syncFollowing = false;
  const quick = connection.quick || { protocol: 'sftp', host: '', user: '', port: '22' };
  $('quick-protocol').value = quick.protocol;
  $('quick-host').value = quick.host;
  $('quick-user').value = quick.user;
  $('quick-port').value = quick.port;
  $('quick-password').value = '';
  renderQuickProtocol();
  notice(null);
  setFolderStatus('');
  if (connection.profile) {
    renderConnection();
    showTab('remote', false);
  } else {
    resetPanelTabs('remote');
    renderPanel('remote', true);
    renderTabs('remote');
    renderConnection();
  }
}

function tabJobs(connection) {
  return state.jobs.filter((job) => (job.connectionId || '') === connection.id
    || (job.direction === 'relay' && (job.sourceConnectionId || '') === connection.id));
}

function askCloseConnection(connection, count) {
  const dialog = $('connection-close-dialog');
  const host = (connection.profile && connection.profile.host) || t('conn.sameServer');
  $('connection-close-title').textContent = t('conn.closeConfirm', { label: connectionLabel(connection) });
  $('connection-close-text').textContent = `${t('conn.closeUses', { count })} ${t('conn.closeKeeps', { count, host })}`;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue), { once: true });
    dialog.showModal();
    $('connection-close-keep').focus();
  });
}

async function closeConnectionTab(index, focus) {
  const at = index === undefined ? state.connections.indexOf(state.connection) : index;
  const connection = state.connections[at];
  if (!connection || state.connections.length < 2 || connectionTabsBlockReason()) return false;
  const transferring = () => tabJobs(connection).some((job) => job.status === 'Transferring');
  if (transferring()) {
    warning(t('conn.transferring.title'), t('conn.transferring.next'));
    return false;
  }
  const waiting = tabJobs(connection).filter((job) => job.status === 'Waiting').length;
  if (waiting) {
    const answer = await askCloseConnection(connection, waiting);
    if (answer !== 'close') {
      if (state.connections.includes(connection) && connection === state.connection) focusConnectionTab();
      return false;
    }
    if (!state.connections.includes(connection) || state.connections.length < 2 || connectionTabsBlockReason()) return false;
    if (transferring()) {
      warning(t('conn.transferring.title'), t('conn.transferring.next'));
      return false;
    }
    pauseQueue();
  }
  const position = state.connections.indexOf(connection);
  const visible = connection === state.connection;
  if (visible) leaveConnection();
  state.connections.splice(position, 1);
  if (visible) {
    state.connection = state.connections[Math.min(position, state.connections.length - 1)];
    enterConnection();
  } else {
    renderConnectionTabs();
  }
  const profile = connection.profile;
  connection.profile = null;
  connection.remote = null;
  connection.remoteTabs = { tabs: [], active: 0 };
  if (profile) {
    stopFolderWatchers(connection.id);
    const result = await request('disconnect', connection.id ? { connectionId: connection.id } : {});
    if (result.error) notice(result.error);
  }
  if (waiting) {
    const host = (profile && profile.host) || t('queue.originalServer');
    warning(t('queue.staysPaused', { count: waiting }), t('queue.connectInTab', { host }));
    renderJobs();
  }
  if (focus) focusConnectionTab();
  return true;
}

// Panel tabs -------------------------------------------------------------------------

function tabsAvailable(side) {
  return !anyDialogOpen() && (side === 'local' || !!state.profile);
}

function focusTabButton(side) {
  const tab = $(`${side}-tab-${activeTab(side).id}`);
  if (tab) tab.focus();
}

function renderTabs(side) {
  const set = panelTabSet(side);
  const bar = $(`${side}-tabs`);
  const hadFocus = bar.contains(document.activeElement);
  const items = set.tabs.map((tab, index) => {
    const current = index === set.active;
    const label = tabLabel(tab.path);
    const wrap = element('div', null, current ? 'panel-tab current' : 'panel-tab');
    wrap.setAttribute('role', 'presentation');
    const button = element('button', label, current ? 'tab-button current' : 'tab-button');
    button.type = 'button';
    button.id = `${side}-tab-${tab.id}`;
    button.setAttribute('role', 'tab');
    button.setAttribute('aria-selected', String(current));
    button.setAttribute('aria-controls', `${side}-list`);
    button.title = tab.path;
    button.tabIndex = current ? 0 : -1;
    button.addEventListener('click', () => selectTab(side, index, true));
    button.addEventListener('keydown', (event) => tabBarKey(event, index, set.tabs.length, {
      select: (i) => selectTab(side, i, true),
      close: () => closeTab(side, undefined, true),
    }));
    const close = element('button', '×', 'tab-close');
    close.type = 'button';
    close.tabIndex = -1;
    close.hidden = set.tabs.length < 2;
    close.setAttribute('aria-label', t('tab.close', { label }));
    close.title = t('tab.close', { label });
    close.addEventListener('click', () => closeTab(side, index, true));
    wrap.append(button, close);
    return wrap;
  });
  bar.replaceChildren(...items);
  $(`${side}-tab-new`).disabled = set.tabs.length >= maxPanelTabs || !panelListing(side);
  if (hadFocus) focusTabButton(side);
}

function snapshotTab(side) {
  const tab = activeTab(side);
  tab.filter = $(`${side}-filter`).value;
  tab.sort = $(`${side}-sort`).value || 'name';
  tab.scroll = $(`${side}-list`).scrollTop;
  tab.listing = panelListing(side);
}

function setSortValue(side, sort) {
  const select = $(`${side}-sort`);
  select.value = sort;
  if (select.value !== sort) select.value = 'name';
}

async function showTab(side, focus) {
  const tab = activeTab(side);
  if (side === 'remote') state.connection.history = tab.history;
  else localHistory = tab.history;
  nextPanelRequest(side);
  setPanelLoading(side, false);
  endPanelDrag();
  clearSelection();
  $(`${side}-filter`).value = tab.filter;
  setSortValue(side, tab.sort);
  $(`${side}-input`).value = tab.path;
  setPanelListing(side, tab.listing);
  renderPanel(side, false);
  renderNavigation(side);
  renderTabs(side);
  saveLocalTabs();
  if (focus) focusTabButton(side);
  if (!tab.listing) {
    await loadTabFolder(side, tab);
    return;
  }
  const list = $(`${side}-list`);
  list.scrollTop = tab.scroll;
  renderPanelWindow(side);
  if ($(`${side}-refresh`).disabled) return;
  await refreshFolder(side);
  if (activeTab(side) !== tab) return;
  list.scrollTop = tab.scroll;
  renderPanelWindow(side);
  if (document.activeElement === $(`${side}-refresh`)) focusTabButton(side);
}

async function loadTabFolder(side, tab) {
  const loading = openFolder(side, tab.path, false, false, 'tab');
  const asked = currentPanelRequest(side);
  const loaded = await loading;
  // A saved folder that is gone gives way to the home folder; one that was
  // only overtaken (the user went elsewhere while it loaded) gives way to
  // nothing.
  if (!loaded && side === 'local' && tab.path && activeTab('local') === tab && currentPanelRequest(side) === asked) {
    if (await openFolder('local', '', false, false, 'tab')) setFolderStatus(t('tab.homeFallback'));
  }
  return loaded;
}

function selectTab(side, index, focus) {
  const set = panelTabSet(side);
  if (!tabsAvailable(side) || !set.tabs[index]) return false;
  if (index === set.active) {
    if (focus) focusTabButton(side);
    return true;
  }
  snapshotTab(side);
  set.active = index;
  showTab(side, focus);
  return true;
}

function cycleTab(side, step) {
  const set = panelTabSet(side);
  if (set.tabs.length < 2) return false;
  return selectTab(side, (set.active + step + set.tabs.length) % set.tabs.length, true);
}

function openTab(side, focus) {
  const set = panelTabSet(side);
  const listing = panelListing(side);
  if (!tabsAvailable(side) || set.tabs.length >= maxPanelTabs || !listing) return false;
  snapshotTab(side);
  const tab = makeTab(listing.path, listing, $(`${side}-sort`).value || 'name');
  set.tabs.splice(set.active + 1, 0, tab);
  set.active += 1;
  showTab(side, focus);
  return true;
}

function closeTab(side, index, focus) {
  const set = panelTabSet(side);
  const at = index === undefined ? set.active : index;
  if (!tabsAvailable(side) || set.tabs.length < 2 || !set.tabs[at]) return false;
  if (at !== set.active) {
    set.tabs.splice(at, 1);
    if (at < set.active) set.active -= 1;
    renderTabs(side);
    saveLocalTabs();
    if (focus) focusTabButton(side);
    return true;
  }
  set.tabs.splice(at, 1);
  set.active = Math.min(at, set.tabs.length - 1);
  showTab(side, focus);
  return true;
}

function resetPanelTabs(side) {
  const listing = panelListing(side);
  const tab = makeTab(listing ? listing.path : '', listing, $(`${side}-sort`).value || 'name');
  if (side === 'remote') {
    nextPanelRequest('remote');
    setPanelLoading('remote', false);
    state.connection.remoteTabs = { tabs: [tab], active: 0 };
    state.connection.history = tab.history;
  } else {
    localTabs.tabs = [tab];
    localTabs.active = 0;
    localHistory = tab.history;
  }
}

function readLocalTabs() {
  let saved;
  try {
    saved = JSON.parse(readStored(localTabsKey) || 'null');
  } catch {
    return null;
  }
  if (!saved || typeof saved !== 'object' || !Array.isArray(saved.paths)) return null;
  const paths = saved.paths
    .filter((path) => typeof path === 'string' && path !== '' && path.length <= maxSavedPathLength)
    .slice(0, maxPanelTabs);
  if (!paths.length) return null;
  const active = Number.isInteger(saved.active) && saved.active >= 0 && saved.active < paths.length ? saved.active : 0;
  return { paths, active };
}

// Only local tabs are kept, only as paths, and only once every tab knows its
// folder.
function saveLocalTabs() {
  if (!localTabs.tabs.length || localTabs.tabs.some((tab) => !tab.path)) return;
  writeStored(localTabsKey, JSON.stringify({ active: localTabs.active, paths: localTabs.tabs.map((tab) => tab.path) }));
}

async function restoreLocalTabs() {
  const saved = readLocalTabs();
  if (saved) {
    localTabs.tabs = saved.paths.map((path) => makeTab(path));
    localTabs.active = saved.active;
  } else {
    localTabs.tabs = [makeTab('')];
    localTabs.active = 0;
  }
  await showTab('local', false);
}

function wireTabs() {
  // The connection bar waits while a dialog is open; whichever dialog closes,
  // and however, the bar is drawn again so its buttons are free at once.
  document.addEventListener('close', (event) => {
    if (event.target instanceof HTMLDialogElement) renderConnectionTabs();
  }, true);
  $('connection-tab-new').addEventListener('click', () => openConnectionTab(true));
  for (const side of panelSides) $(`${side}-tab-new`).addEventListener('click', () => openTab(side, true));
  $('connection-close-dialog').addEventListener('cancel', () => {
    $('connection-close-dialog').returnValue = 'cancel';
  });
}

registerFeature('tabs', {
  wire() {
    // The first connection tab, which every panel drawing expects.
    const first = makeConnection('');
    state.connections.push(first);
    state.connection = first;
    wireTabs();
  },
  prepare() {
    resetPanelTabs('remote');
    renderPanel('remote', true);
  },
  start: restoreLocalTabs,
  render: renderConnectionTabs,
});
