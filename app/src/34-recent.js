// Recent folders and servers, the welcome guide and What's new. Only paths,
// saved-server ids and times are kept, never a host, a password or a
// profile, so a quick connection that was not saved leaves nothing behind.
// The engine keeps the recents, whether the guide was done and which
// version's news were shown: the page's storage does not outlast the desktop
// shell's window, and every engine start is a new origin.

const welcomeKey = 'corvidel-welcome-done';
const whatsNewKey = 'corvidel-whats-new-seen';
const recentLimits = { local: 20, remote: 20, servers: 10, sites: 100, empty: 5 };
const recentPathLimit = 4096;
const versionPattern = /^[0-9]+\.[0-9]+\.[0-9]+$/;

const recentUI = {
  store: null,             // the engine's recents as last answered, changed ahead of its answer
  sent: 0,                 // recents requests sent, and the newest whose answer was taken
  taken: 0,
  loaded: null,            // the first read, once asked
  bookReady: false,
  records: null,           // the engine's page records, once it answered
  welcomeInline: false,
  welcomeReturn: null,
  welcomeLeaving: false,
  whatsNewChecked: false,
  whatsNewReturn: null,
};

// The store ------------------------------------------------------------------------------------

function cleanRecentList(list, idKey, limit) {
  if (!Array.isArray(list)) return [];
  const seen = new Set();
  const clean = [];
  for (const item of list) {
    if (clean.length >= limit) break;
    if (!isRecord(item)) continue;
    const id = item[idKey];
    if (typeof id !== 'string' || !id || id.length > recentPathLimit || seen.has(id)) continue;
    seen.add(id);
    clean.push({ [idKey]: id, time: Number.isFinite(item.time) ? item.time : 0 });
  }
  return clean;
}

// The engine answers the server folders as a list, the server used last
// first; the page keeps them in a Map, so that no stored id can reach a
// record's inherited members.
function cleanRecent(stored) {
  const record = isRecord(stored) ? stored : {};
  const remote = new Map();
  for (const site of Array.isArray(record.remote) ? record.remote.slice(0, recentLimits.sites) : []) {
    if (!isRecord(site) || typeof site.siteId !== 'string' || !site.siteId || remote.has(site.siteId)) continue;
    const list = cleanRecentList(site.folders, 'path', recentLimits.remote);
    if (list.length) remote.set(site.siteId, list);
  }
  return {
    local: cleanRecentList(record.local, 'path', recentLimits.local),
    remote,
    servers: cleanRecentList(record.servers, 'siteId', recentLimits.servers),
  };
}

function recentStore() {
  if (!recentUI.store) recentUI.store = cleanRecent(null);
  return recentUI.store;
}

// Every answer holds the whole record as the engine stored it; an answer
// overtaken by a later request's is dropped.
async function askRecents(action, fields = {}) {
  const sent = ++recentUI.sent;
  const answer = await request(action, fields, { quiet: true });
  if (answer.error) {
    notice(answer.error);
    return false;
  }
  if (sent < recentUI.taken || !isRecord(answer.recents)) return false;
  recentUI.taken = sent;
  recentUI.store = cleanRecent(answer.recents);
  renderRecentEmpty();
  for (const side of panelSides) if (!recentMenu(side).hidden) fillRecentMenu(side);
  return true;
}

function loadRecents() {
  recentUI.loaded ||= askRecents('recents');
  return recentUI.loaded;
}

function putFirst(list, idKey, id, limit) {
  const kept = list.filter((item) => item[idKey] !== id);
  kept.unshift({ [idKey]: id, time: Date.now() });
  return kept.slice(0, limit);
}

function recentSiteId() {
  return state.profile && state.activeSite && siteById(state.activeSite) ? state.activeSite : '';
}

function rememberRecentFolder(side, path) {
  if (typeof path !== 'string' || !path || path.length > recentPathLimit) return;
  const store = recentStore();
  if (side === 'local') {
    store.local = putFirst(store.local, 'path', path, recentLimits.local);
  } else {
    const id = recentSiteId();
    if (!id) return;
    const list = putFirst(store.remote.get(id) || [], 'path', path, recentLimits.remote);
    store.remote.delete(id);
    store.remote = new Map([[id, list], ...store.remote]);
    while (store.remote.size > recentLimits.sites) store.remote.delete([...store.remote.keys()].pop());
  }
  renderRecentOpeners();
  askRecents('add-recent-folder', side === 'local' ? { side, path } : { side, siteId: recentSiteId(), path });
}

function rememberRecentServer() {
  if (!state.profile) return;
  if (recentUI.welcomeInline) finishWelcome(false);
  const id = recentSiteId();
  if (id) {
    const store = recentStore();
    store.servers = putFirst(store.servers, 'siteId', id, recentLimits.servers);
    askRecents('add-recent-server', { siteId: id });
    if (state.remote) rememberRecentFolder('remote', state.remote.path);
  }
  renderRecentEmpty();
}

function clearRecent() {
  recentUI.store = cleanRecent(null);
  askRecents('clear-recents');
  closeRecentMenus();
  renderRecentEmpty();
}

function recentFolders(side) {
  const store = recentStore();
  if (side === 'local') return store.local;
  const id = recentSiteId();
  return id ? store.remote.get(id) || [] : [];
}

function recentServers() {
  return recentStore().servers.map((item) => siteById(item.siteId)).filter(Boolean);
}

// A server removed from the book leaves the lists at once; the engine
// forgets it at its next read.
function pruneRecent() {
  if (!recentUI.bookReady) return;
  const store = recentStore();
  const saved = new Set(bookSites().map((site) => site.id));
  store.servers = store.servers.filter((item) => saved.has(item.siteId));
  for (const id of [...store.remote.keys()]) if (!saved.has(id)) store.remote.delete(id);
}

function serverDetail(site) {
  const profile = (site && site.profile) || {};
  const user = textField(profile.user);
  return `${String(profile.protocol || 'sftp').toUpperCase()} · ${user ? `${user}@` : ''}${textField(profile.host)}`;
}

function recentPaletteEntries(existing) {
  const offered = new Set(existing.filter((entry) => entry.group === 'Recent folders').map((entry) => `${entry.side}|${entry.path}`));
  const entries = [];
  for (const side of panelSides) {
    const onScreen = panelFolder(side);
    for (const item of recentFolders(side)) {
      if (item.path === onScreen || offered.has(`${side}|${item.path}`)) continue;
      const reason = browseBlockReason(side);
      entries.push({
        group: 'Recent folders',
        side,
        path: item.path,
        label: t('palette.open', { name: tabLabel(item.path) }),
        keywords: `${item.path} ${sideName(side)}`,
        detail: reason || `${sideName(side)} · ${item.path}`,
        shortcut: '',
        reason,
        run: () => openFolder(side, item.path, true),
      });
    }
  }
  for (const site of recentServers()) {
    const profile = site.profile || {};
    const reason = savedServerReason(site);
    entries.push({
      group: 'Recent servers',
      label: t('sites.connectTo', { name: textField(site.name) }),
      keywords: ['recent seneste', profile.user, profile.host, profile.protocol].map(textField).join(' '),
      detail: reason || serverDetail(site),
      shortcut: '',
      reason,
      run: () => connectSaved(siteById(site.id) || site, '', '', false),
    });
  }
  entries.push(actionEntry(t('welcome.palette'), 'welcome guide onboarding start velkommen velkomst guide', '', '',
    () => openWelcomeGuide()));
  return entries;
}

// The ◷ menus ----------------------------------------------------------------------------------

function recentMenu(side) {
  return $(`${side}-recent-menu`);
}

function renderRecentOpeners() {
  for (const side of panelSides) {
    const opener = $(`${side}-recent`);
    const blocked = side === 'remote' && !recentSiteId();
    opener.hidden = false;
    opener.disabled = blocked;
    opener.title = blocked ? t('recent.saveFirst') : t(side === 'local' ? 'html.recent-local-folders' : 'html.recent-server-folders');
    if (blocked) closeRecentMenu(side, false);
  }
}

function recentMenuItems(side) {
  return [...recentMenu(side).querySelectorAll('[role="menuitem"]')];
}

function fillRecentMenu(side) {
  const menu = recentMenu(side);
  const onScreen = panelFolder(side);
  const folders = recentFolders(side);
  const items = [];
  if (!folders.length) {
    const none = element('button', t('recent.none'), 'folder-entry');
    none.type = 'button';
    none.setAttribute('role', 'menuitem');
    none.disabled = true;
    items.push(none);
  }
  for (const folder of folders) {
    const item = element('button', null, 'folder-entry');
    item.type = 'button';
    item.setAttribute('role', 'menuitem');
    item.dataset.path = folder.path;
    item.append(element('span', tabLabel(folder.path), 'folder-entry-name'), element('span', folder.path, 'folder-entry-path'));
    if (folder.path === onScreen) item.setAttribute('aria-current', 'true');
    items.push(item);
  }
  const hint = element('p', t('recent.hint'), 'menu-hint');
  hint.setAttribute('role', 'none');
  menu.replaceChildren(...items, hint);
}

function openRecentMenu(side, focusLast = false) {
  const opener = $(`${side}-recent`);
  if (opener.disabled || opener.hidden) return false;
  closeRecentMenu(otherSide(side), false);
  for (const each of panelSides) closeBookmarkMenu(each, false);
  fillRecentMenu(side);
  recentMenu(side).hidden = false;
  opener.setAttribute('aria-expanded', 'true');
  const items = recentMenuItems(side);
  items[focusLast ? items.length - 1 : 0].focus();
  return true;
}

function closeRecentMenu(side, focus) {
  const menu = recentMenu(side);
  if (menu.hidden) return;
  menu.hidden = true;
  $(`${side}-recent`).setAttribute('aria-expanded', 'false');
  if (focus) $(`${side}-recent`).focus();
}

function closeRecentMenus() {
  for (const side of panelSides) closeRecentMenu(side, false);
}

// Down, Up, Home and End among items, wrapping; used by the ◷ menus and the
// empty state's recent servers.
function stepAmong(items, current, key) {
  const enabled = items.filter((item) => !item.disabled);
  if (!enabled.length) return null;
  const at = enabled.indexOf(current);
  if (key === 'Home') return enabled[0];
  if (key === 'End') return enabled[enabled.length - 1];
  if (key === 'ArrowDown') return enabled[(at + 1) % enabled.length];
  if (key === 'ArrowUp') return enabled[(at - 1 + enabled.length) % enabled.length];
  return null;
}

function recentMenuKeys(event, side) {
  if (event.isComposing || event.metaKey || event.ctrlKey || event.altKey) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeRecentMenu(side, true);
  } else if (event.key === 'Tab') {
    closeRecentMenu(side, false);
  } else if (!event.shiftKey && ['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) {
    event.preventDefault();
    const items = recentMenuItems(side);
    const next = stepAmong(items, document.activeElement, event.key) || items[0];
    next.focus();
  }
}

function chooseRecent(side, path) {
  closeRecentMenu(side, false);
  openFolder(side, path, true);
}

// The empty server panel ----------------------------------------------------------------------

function renderRecentEmpty() {
  renderRecentOpeners();
  pruneRecent();
  const list = $('empty-recent-list');
  const focusedId = list.contains(document.activeElement) ? document.activeElement.dataset.siteId : '';
  const locked = connectionLocked();
  const buttons = recentServers().slice(0, recentLimits.empty).map((site) => {
    const button = element('button', null, 'folder-entry empty-recent-server');
    button.type = 'button';
    button.dataset.siteId = site.id;
    button.disabled = locked;
    button.append(element('span', textField(site.name), 'folder-entry-name'), element('span', serverDetail(site), 'folder-entry-path'));
    return button;
  });
  list.replaceChildren(...buttons);
  $('empty-recent').hidden = !buttons.length;
  if (focusedId) buttons.find((button) => button.dataset.siteId === focusedId && !button.disabled)?.focus();
  const importButton = $('empty-import');
  importButton.hidden = false;
  importButton.disabled = locked;
  renderWelcome();
}

function connectRecentServer(id) {
  const site = siteById(id);
  if (site && !connectionLocked()) connectSaved(site, '', '', false);
}

// Saved servers opens and its import of other programs' site lists starts.
function startWelcomeImport() {
  if (!savedServersOpen() && !openConnect()) return false;
  startSiteImport();
  $('import-sites').focus();
  return true;
}

// The welcome guide ---------------------------------------------------------------------------

function recordPage(fields) {
  request('set-page-records', { pageRecords: fields }, { quiet: true }).then((answer) => {
    if (!answer.error && isRecord(answer.pageRecords)) recentUI.records = answer.pageRecords;
  });
}

// The engine's record wins; without its answer the page's storage decides.
function welcomeDone() {
  const records = recentUI.records;
  if (records && typeof records.welcomeDone === 'boolean') return records.welcomeDone;
  return readStored(welcomeKey) === '1';
}

function seenVersion() {
  const records = recentUI.records;
  if (records && typeof records.whatsNewSeen === 'string') return records.whatsNewSeen;
  return readStored(whatsNewKey);
}

function recordSeenVersion(version) {
  if (!versionPattern.test(version)) return;
  writeStored(whatsNewKey, version);
  if (recentUI.records) recentUI.records = { ...recentUI.records, whatsNewSeen: version };
  recordPage({ whatsNewSeen: version });
}

async function loadPageRecords() {
  const answer = await request('page-records', {}, { quiet: true });
  if (!answer.error && isRecord(answer.pageRecords)) recentUI.records = answer.pageRecords;
}

function welcomeSection() {
  return $('welcome');
}

function welcomeInDialog() {
  return welcomeSection().parentElement === $('welcome-dialog');
}

function renderWelcome() {
  const section = welcomeSection();
  const inDialog = welcomeInDialog();
  const shown = inDialog || recentUI.welcomeInline;
  section.hidden = !shown;
  $('empty-remote').classList.toggle('welcoming', !inDialog && recentUI.welcomeInline);
  $('welcome-language').value = CorvidelI18n.language();
  $('welcome-theme').value = currentAppearance();
  const locked = connectionLocked();
  $('welcome-connect').disabled = locked;
  $('welcome-import').disabled = locked;
  $('welcome-skip').textContent = t(inDialog ? 'welcome.close' : 'welcome.skip');
}

function finishWelcome(focus) {
  writeStored(welcomeKey, '1');
  if (recentUI.records) recentUI.records = { ...recentUI.records, welcomeDone: true };
  recordPage({ welcomeDone: true });
  recentUI.welcomeInline = false;
  if (welcomeInDialog()) {
    $('welcome-dialog').close();
    return;
  }
  renderRecentEmpty();
  if (focus && !state.profile) $('empty-connect').focus();
}

function openWelcomeGuide() {
  const dialog = $('welcome-dialog');
  if (dialog.open) return true;
  if (anyDialogOpen()) return false;
  recentUI.welcomeReturn = document.activeElement;
  recentUI.welcomeLeaving = false;
  dialog.append(welcomeSection());
  renderWelcome();
  renderRecentEmpty();
  dialog.showModal();
  $('welcome-language').focus();
  return true;
}

// The close event comes after the closing; a dialog opened again meanwhile
// keeps its section.
function closeWelcomeDialog() {
  if ($('welcome-dialog').open) return;
  $('empty-remote').insertBefore(welcomeSection(), $('empty-recent'));
  renderRecentEmpty();
  const target = recentUI.welcomeReturn;
  recentUI.welcomeReturn = null;
  if (!recentUI.welcomeLeaving) focusBack(target);
  recentUI.welcomeLeaving = false;
}

// Connect and Import leave the guide's dialog without returning focus.
function leaveWelcomeDialog() {
  if (!$('welcome-dialog').open) return;
  recentUI.welcomeLeaving = true;
  $('welcome-dialog').close();
}

function recentBookReady() {
  recentUI.bookReady = true;
  return Promise.all([loadPageRecords(), loadRecents()]).then(() => {
    recentUI.welcomeInline = !welcomeDone() && !bookSites().length && !state.profile;
    renderRecentEmpty();
    return whatsNewCheck();
  });
}

// What's new -----------------------------------------------------------------------------------

function whatsNewCompare(a, b) {
  const left = a.split('.').map(Number);
  const right = b.split('.').map(Number);
  for (let i = 0; i < 3; i++) if (left[i] !== right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

async function whatsNewAppVersion() {
  if (!versionPattern.test(state.version)) await askAbout();
  return versionPattern.test(state.version) ? state.version : '';
}

async function whatsNewCheck() {
  if (recentUI.whatsNewChecked) return;
  recentUI.whatsNewChecked = true;
  const version = await whatsNewAppVersion();
  if (!version) return;
  const seen = seenVersion();
  if (seen === version) return;
  recordSeenVersion(version);
  if (seen === null && recentUI.welcomeInline) return;
  if (seen !== null && (!versionPattern.test(seen) || whatsNewCompare(seen, version) > 0)) return;
  openWhatsNew({ focus: false });
}

function whatsNewCard() {
  return $('whats-new');
}

// What the desktop brings differs by platform: the Mac's Finder, Quick Look
// and Dock; elsewhere the file manager, the preview window and the launcher,
// and only inside the desktop window, which the browser does not have.
function renderWhatsNewPlatform() {
  $('whats-new-mac').hidden = state.platform !== 'darwin';
  $('whats-new-desktop').hidden = state.platform === 'darwin' || !state.platform || !macHandler('corvidelQuickLook');
}

function openWhatsNew({ focus = true } = {}) {
  const card = whatsNewCard();
  $('whats-new-version').textContent = versionPattern.test(state.version) ? t('whatsNew.version', { version: state.version }) : '';
  $('whats-new-try').hidden = !assistantAvailable();
  renderWhatsNewPlatform();
  if (focus) {
    if ($('support-dialog').open) $('support-dialog').close();
    if (!card.contains(document.activeElement)) recentUI.whatsNewReturn = document.activeElement;
  }
  card.hidden = false;
  if (focus) card.focus();
  if (!versionPattern.test(state.version)) {
    whatsNewAppVersion().then((version) => {
      if (version) $('whats-new-version').textContent = t('whatsNew.version', { version });
      renderWhatsNewPlatform();
    });
  }
  return true;
}

function closeWhatsNew({ returnFocus = true } = {}) {
  const card = whatsNewCard();
  const hadFocus = card.contains(document.activeElement);
  card.hidden = true;
  if (versionPattern.test(state.version)) recordSeenVersion(state.version);
  const target = recentUI.whatsNewReturn;
  recentUI.whatsNewReturn = null;
  if (hadFocus && returnFocus) focusBack(target);
}

// Wiring ----------------------------------------------------------------------------------------

function wireRecent() {
  for (const side of panelSides) {
    const opener = $(`${side}-recent`);
    const menu = recentMenu(side);
    opener.setAttribute('aria-expanded', 'false');
    delete opener.dataset.i18nAriaLabel;
    opener.setAttribute('aria-label', t(side === 'local' ? 'html.recent-local-folders' : 'html.recent-server-folders'));
    opener.addEventListener('click', () => {
      if (menu.hidden) openRecentMenu(side, false);
      else closeRecentMenu(side, true);
    });
    opener.addEventListener('keydown', (event) => {
      if (event.isComposing || event.altKey || event.metaKey || event.ctrlKey || event.shiftKey) return;
      if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
      event.preventDefault();
      openRecentMenu(side, event.key === 'ArrowUp');
    });
    menu.addEventListener('keydown', (event) => recentMenuKeys(event, side));
    menu.addEventListener('click', (event) => {
      const item = event.target.closest('[role="menuitem"]');
      if (item && item.dataset.path) chooseRecent(side, item.dataset.path);
    });
  }
  const outside = (event) => {
    for (const side of panelSides) {
      if (recentMenu(side).hidden) continue;
      if (recentMenu(side).contains(event.target) || $(`${side}-recent`).contains(event.target)) continue;
      closeRecentMenu(side, false);
    }
  };
  document.addEventListener('pointerdown', outside);
  document.addEventListener('focusin', outside);

  const list = $('empty-recent-list');
  list.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-site-id]');
    if (button && !button.disabled) connectRecentServer(button.dataset.siteId);
  });
  list.addEventListener('keydown', (event) => {
    if (event.isComposing || event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
    const next = stepAmong([...list.querySelectorAll('button')], document.activeElement, event.key);
    if (!next) return;
    event.preventDefault();
    next.focus();
  });
  $('empty-import').addEventListener('click', startWelcomeImport);

  $('welcome-language').addEventListener('change', (event) => {
    setLanguageSetting(event.target.value);
    renderWelcome();
  });
  $('welcome-theme').addEventListener('change', (event) => {
    setAppearance(event.target.value);
    renderWelcome();
  });
  $('welcome-connect').addEventListener('click', () => {
    leaveWelcomeDialog();
    openConnect();
  });
  $('welcome-import').addEventListener('click', () => {
    leaveWelcomeDialog();
    startWelcomeImport();
  });
  $('welcome-skip').addEventListener('click', () => finishWelcome(true));
  $('welcome-dialog').addEventListener('close', closeWelcomeDialog);
  $('support-welcome').hidden = false;
  $('support-welcome').addEventListener('click', () => {
    $('support-dialog').close();
    openWelcomeGuide();
  });
  $('support-whats-new').hidden = false;
  $('support-whats-new').addEventListener('click', () => openWhatsNew());

  const card = whatsNewCard();
  card.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closeWhatsNew();
  });
  $('whats-new-close').addEventListener('click', () => closeWhatsNew());
  $('whats-new-x').addEventListener('click', () => closeWhatsNew());
  $('whats-new-try').addEventListener('click', () => {
    closeWhatsNew({ returnFocus: false });
    workspaceCommand('ai');
  });
  loadRecents();
}

registerFeature('recent', {
  wire: wireRecent,
  start: renderRecentEmpty,
  language() {
    renderRecentEmpty();
    for (const side of panelSides) if (!recentMenu(side).hidden) fillRecentMenu(side);
  },
  render: renderRecentEmpty,
});
