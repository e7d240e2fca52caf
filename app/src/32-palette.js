// The command palette and the keyboard: one searchable list of actions,
// saved servers, bookmarks, recent folders and connection tabs, and the keys
// in and around the file panels. Every entry and key runs the same guarded
// command as the button it stands for.

const paletteLimit = 50;
const paletteInputLimit = 200;
const paletteRecentPerSide = 10;
const paletteKeywordBonus = 20;
const paletteKeywordPenalty = 6;
const paletteGroupOrder = ['Actions', 'Saved servers', 'Recent servers', 'Bookmarks', 'Recent folders', 'Connection tabs'];
// Text keys of the group headings (a key holds no blank).
const paletteGroupKeys = {
  Actions: 'palette.group.actions',
  'Saved servers': 'palette.group.savedServers',
  'Recent servers': 'palette.group.recentServers',
  Bookmarks: 'palette.group.bookmarks',
  'Recent folders': 'palette.group.recentFolders',
  'Connection tabs': 'palette.group.connectionTabs',
  'Sync profiles': 'palette.group.syncProfiles',
};
const wordStart = /[\s/._@:-]/;

const palette = { entries: [], results: [], highlight: 0, returnFocus: null };

// Matching and ranking ---------------------------------------------------------------

// A subsequence match: runs of adjacent letters and letters that start a
// word count most; skipped letters and long texts cost a little. null when
// the query's letters are not all found in order.
function fuzzyScore(query, text) {
  const wanted = String(query).toLowerCase().replace(/\s+/g, '');
  if (!wanted) return 0;
  const haystack = String(text).toLowerCase();
  let score = 0;
  let previous = -1;
  for (let i = 0; i < wanted.length; i++) {
    const at = haystack.indexOf(wanted[i], previous + 1);
    if (at < 0) return null;
    score += 1;
    if (previous >= 0 && at === previous + 1) score += 5;
    if (at === 0 || wordStart.test(haystack[at - 1])) score += 8;
    if (i === 0) score -= 0.1 * Math.min(at, 20);
    else score -= 0.2 * Math.min(at - previous - 1, 10);
    previous = at;
  }
  return score - 0.01 * haystack.length;
}

function wordsOf(text) {
  return String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
}

// True when the query's words occur one after another among the keywords.
function keywordsHoldQuery(query, keywords) {
  const wanted = wordsOf(query);
  const words = wordsOf(keywords);
  if (!wanted.length) return false;
  for (let start = 0; start + wanted.length <= words.length; start++) {
    if (wanted.every((word, i) => words[start + i] === word)) return true;
  }
  return false;
}

function paletteGroupRank(group) {
  const index = paletteGroupOrder.indexOf(group);
  return index < 0 ? -1 : index;
}

// The entries to show, best first, at most paletteLimit, grouped.
function paletteResults(query, entries) {
  const searching = String(query || '').trim() !== '';
  const scored = [];
  entries.forEach((entry, index) => {
    if (!searching) {
      scored.push({ entry, index, score: 0 });
      return;
    }
    const byLabel = fuzzyScore(query, entry.label);
    const withKeywords = fuzzyScore(query, `${entry.label} ${entry.keywords || ''}`);
    const candidates = [byLabel, withKeywords === null ? null : withKeywords - paletteKeywordPenalty]
      .filter((score) => score !== null);
    if (!candidates.length) return;
    let score = Math.max(...candidates);
    if (keywordsHoldQuery(query, entry.keywords)) score += paletteKeywordBonus;
    scored.push({ entry, index, score });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  const kept = scored.slice(0, paletteLimit);
  const groups = new Map();
  kept.forEach((item, position) => {
    const group = item.entry.group;
    if (!groups.has(group)) groups.set(group, { group, best: item.score, first: position, items: [] });
    groups.get(group).items.push(item);
  });
  const ordered = [...groups.values()].sort((a, b) => (searching
    ? b.best - a.best || a.first - b.first
    : paletteGroupRank(a.group) - paletteGroupRank(b.group) || a.first - b.first));
  return ordered.flatMap((group) => group.items.map((item) => item.entry));
}

// Reasons ---------------------------------------------------------------------------------

function shortcutText(mac, other) {
  return state.platform === 'darwin' ? mac : other;
}

function busyReason() {
  return state.busy ? t('common.waitOperation') : '';
}

function offlineReason() {
  return state.profile ? '' : t('palette.connectFirst');
}

// A control that cannot act says why in its tooltip.
function controlReason(id, fallback = 'palette.unavailable') {
  const button = $(id);
  if (pressable(button)) return '';
  return (button && button.title) || t(fallback);
}

function firstReason(...reasons) {
  for (const reason of reasons) {
    const text = typeof reason === 'function' ? reason() : reason;
    if (text) return text;
  }
  return '';
}

function selectedCount() {
  return state.selection ? state.selection.files.size : 0;
}

function changeOneReason() {
  return firstReason(changeBlockReason(), () => (selectedCount() === 1 ? '' : t('palette.selectOne')));
}

function savedServerReason(site) {
  if (state.profile && state.activeSite && site.id === state.activeSite) return t('palette.alreadyConnected');
  return firstReason(busyReason(), () => (waitingJobs().length && !state.queuePaused ? t('palette.pauseFirst') : ''));
}

function sideName(side) {
  return t(side === 'local' ? 'common.thisComputer' : 'common.server');
}

// Entries -----------------------------------------------------------------------------------

function actionEntry(label, keywords, shortcut, reason, run) {
  return { group: 'Actions', label, keywords, detail: reason, shortcut, reason, run };
}

function paletteActions() {
  const side = activePanel;
  const light = currentAppearance() === 'light';
  const remoteSelection = !!state.selection && state.selection.side === 'remote';
  const localSelection = !!state.selection && state.selection.side === 'local';
  const quickInert = $('quick-connect').inert;
  return [
    actionEntry(t('palette.savedServers'), 'sites connect open servers gemte servere åbn', '',
      firstReason(busyReason(), () => controlReason('connect-open', 'palette.pauseFirst')), () => workspaceCommand('servers')),
    actionEntry(t('palette.connect'), 'quick connect host sftp ftp ftps forbind opret forbindelse hurtig', '',
      firstReason(busyReason(), quickInert ? t('palette.quickBlocked') : ''), () => $('quick-host').focus()),
    actionEntry(t('palette.disconnect'), 'close server disconnect afbryd luk forbindelse', '',
      firstReason(offlineReason(), disconnectBlockReason()), () => workspaceCommand('disconnect')),
    actionEntry(t('palette.newTab'), 'server tab open ny fane åbn', shortcutText('⌘⇧T', 'Ctrl+Shift+T'),
      state.connections.length >= maxConnectionTabs ? t('palette.tabLimit', { count: maxConnectionTabs }) : connectionTabsBlockReason(),
      () => openConnectionTab(true)),
    actionEntry(t('palette.refresh'), 'reload folder opdater genindlæs mappe', shortcutText('⌘R', 'Ctrl+R'),
      firstReason(browseBlockReason(side), () => controlReason(`${side}-refresh`)), () => workspaceCommand('refresh')),
    actionEntry(t('palette.newFolder'), 'create mkdir directory new folder ny mappe opret', 'F7',
      firstReason(busyReason(), browseBlockReason(side), () => controlReason(`${side}-new-folder`)), () => workspaceCommand('new-folder')),
    actionEntry(t('palette.upload'), 'transfer copy kopier upload ul put send overfør', 'F5',
      firstReason(busyReason(), offlineReason(), localSelection ? '' : t('palette.selectLocal'), () => controlReason('transfer')),
      () => workspaceCommand('transfer')),
    actionEntry(t('palette.download'), 'transfer copy kopier download dl get hent modtag', 'F5',
      firstReason(busyReason(), offlineReason(), remoteSelection ? '' : t('palette.selectRemote'), () => controlReason('transfer')),
      () => workspaceCommand('transfer')),
    actionEntry(t('item.rename'), 'rename name item omdøb navn', 'F2', changeOneReason(), () => workspaceCommand('rename')),
    actionEntry(t(remoteSelection ? 'palette.deleteServer' : 'del.local.button'), 'delete remove trash slet fjern papirkurv', 'Del',
      changeOneReason(), () => workspaceCommand('delete')),
    actionEntry(t('palette.compare'), 'diff sync differences sammenlign forskelle synkroniser', '',
      firstReason(busyReason(), offlineReason(), () => controlReason('compare-open')), () => workspaceCommand('compare')),
    actionEntry(t('palette.search'), 'find recursive files søg undermapper filer', '',
      firstReason(browseBlockReason(side), () => controlReason(`${side}-search`)), () => {
        const field = $(`${side}-search`);
        if (pressable(field)) field.focus();
      }),
    actionEntry(t('palette.hidden'), 'show hide dotfiles vis skjul skjulte filer', shortcutText('⌘⇧H', 'Ctrl+Shift+H'),
      controlReason('hidden-toggle'), () => workspaceCommand('hidden')),
    actionEntry(t(light ? 'theme.dark' : 'theme.light'), 'theme mode light dark tema lys mørk udseende', '', '',
      () => workspaceCommand('theme')),
    actionEntry(t(state.queuePaused ? 'queue.resume' : 'palette.pauseQueue'),
      'pause resume queue transfers sæt på pause genoptag kø overførsler', '',
      controlReason('pause-queue', 'palette.emptyQueue'), () => workspaceCommand('pause')),
    actionEntry(t('palette.showTransfers'), 'queue history jobs overførsler kø historik', shortcutText('⌘2', 'Ctrl+2'),
      controlReason('transfers-nav'), () => workspaceCommand('transfers')),
    actionEntry(t('palette.settings'), 'settings preferences options export import indstillinger præferencer eksporter importer',
      shortcutText('⌘,', 'Ctrl+,'), controlReason('settings-open'), () => workspaceCommand('settings')),
    actionEntry(t('palette.help'), 'support troubleshooting hjælp fejlfinding', '', controlReason('support-open'),
      () => workspaceCommand('help')),
    actionEntry(t('palette.ai'), 'ai assistant chat ollama troubleshooting ask spørg assistent fejlfinding',
      shortcutText('⌘J', 'Ctrl+J'), '', () => workspaceCommand('ai')),
  ];
}

function savedServerEntries() {
  return bookSites().map((site) => {
    const reason = savedServerReason(site);
    const profile = site.profile || {};
    return {
      group: 'Saved servers',
      label: t('sites.connectTo', { name: textField(site.name) }),
      keywords: [profile.user, profile.host, profile.protocol].map(textField).join(' '),
      detail: reason || serverDetail(site),
      shortcut: '',
      reason,
      run: () => connectSaved(siteById(site.id) || site, '', '', false),
    };
  });
}

function folderEntry(group, side, path, label, run) {
  const reason = browseBlockReason(side);
  return {
    group,
    side,
    path,
    label,
    keywords: `${path} ${sideName(side)}`,
    detail: `${sideName(side)} · ${path}`,
    shortcut: '',
    reason,
    run,
  };
}

function bookmarkEntries() {
  const entries = [];
  for (const side of panelSides) {
    for (const item of panelBookmarks(side) || []) {
      entries.push(folderEntry('Bookmarks', side, item.path, t('palette.goTo', { name: bookmarkLabel(item) }),
        () => openBookmark(side, item.path)));
    }
  }
  return entries;
}

function historyFolders(side) {
  if (side === 'remote' && !state.profile) return [];
  const onScreen = panelFolder(side);
  const seen = new Set([onScreen]);
  const folders = [];
  const back = folderHistory[side].back;
  for (let i = back.length - 1; i >= 0 && folders.length < paletteRecentPerSide; i--) {
    const path = back[i];
    if (typeof path !== 'string' || !path || seen.has(path)) continue;
    seen.add(path);
    folders.push(path);
  }
  return folders;
}

function historyEntries() {
  const entries = [];
  for (const side of panelSides) {
    for (const path of historyFolders(side)) {
      entries.push(folderEntry('Recent folders', side, path, t('palette.open', { name: tabLabel(path) }),
        () => openFolder(side, path, true)));
    }
  }
  return entries;
}

function connectionTabEntries() {
  return state.connections.map((connection, index) => {
    const reason = connection === state.connection ? t('palette.tabShowing') : connectionTabsBlockReason();
    return {
      group: 'Connection tabs',
      label: t('palette.switchTab', { label: connectionLabel(connection) }),
      keywords: `tab ${index + 1}`,
      detail: reason || t('palette.tabN', { n: index + 1 }),
      shortcut: '',
      reason,
      run: () => selectConnection(index, true),
    };
  });
}

function sshKeysEntry() {
  return actionEntry(t('palette.sshKeys'), 'ssh keys key pair public authorized_keys ed25519 nøgler nøglepar offentlig', '', '',
    () => openSSHKeys());
}

function whatsNewEntry() {
  return actionEntry(t('whatsNew.title'),
    "what's new whats new release notes news update hvad er nyt nyheder opdatering version", '', '',
    () => workspaceCommand('whats-new'));
}

// Every entry, read from the state now.
function collectPaletteEntries() {
  const entries = [...paletteActions(), ...savedServerEntries(), ...bookmarkEntries()];
  entries.push(...historyEntries());
  entries.push(sshKeysEntry());
  entries.push(...syncProfilePaletteEntries());
  entries.push(...recentPaletteEntries(entries));
  entries.push(whatsNewEntry());
  entries.push(...connectionTabEntries());
  return entries;
}

// Showing ------------------------------------------------------------------------------------

function paletteDialog() {
  return $('command-palette');
}

function paletteOption(entry, position) {
  const option = element('div', null, 'palette-option');
  option.id = `palette-option-${position}`;
  option.setAttribute('role', 'option');
  option.dataset.index = String(position);
  option.setAttribute('aria-selected', String(position === palette.highlight));
  if (entry.reason) option.setAttribute('aria-disabled', 'true');
  const text = element('span', null, 'palette-text');
  text.append(element('span', entry.label, 'palette-label'));
  if (entry.detail) text.append(element('span', entry.detail, 'palette-detail'));
  option.append(text);
  if (entry.shortcut) option.append(element('kbd', entry.shortcut, 'palette-shortcut'));
  return option;
}

function renderPalette() {
  const list = $('palette-list');
  const input = $('palette-input');
  const results = palette.results;
  list.replaceChildren();
  let group = null;
  let box = null;
  results.forEach((entry, position) => {
    if (entry.group !== group) {
      group = entry.group;
      box = element('div', null, 'palette-group');
      box.setAttribute('role', 'group');
      const heading = element('div', t(paletteGroupKeys[group] || 'palette.group.other'), 'palette-heading');
      heading.id = `palette-group-${list.children.length}`;
      heading.setAttribute('role', 'presentation');
      box.setAttribute('aria-labelledby', heading.id);
      box.append(heading);
      list.append(box);
    }
    box.append(paletteOption(entry, position));
  });
  if (!results.length) list.append(element('p', t('palette.noMatch'), 'palette-empty'));
  input.setAttribute('aria-expanded', String(results.length > 0));
  if (results.length) input.setAttribute('aria-activedescendant', `palette-option-${palette.highlight}`);
  else input.removeAttribute('aria-activedescendant');
  $('palette-status').textContent = results.length ? t('palette.results', { count: results.length }) : t('palette.noResults');
}

function filterPalette() {
  palette.results = paletteResults($('palette-input').value, palette.entries);
  palette.highlight = 0;
  renderPalette();
}

function movePaletteHighlight(step) {
  const count = palette.results.length;
  if (!count) return;
  palette.highlight = (palette.highlight + step + count) % count;
  for (const option of $('palette-list').querySelectorAll('[role="option"]')) {
    option.setAttribute('aria-selected', String(Number(option.dataset.index) === palette.highlight));
  }
  $('palette-input').setAttribute('aria-activedescendant', `palette-option-${palette.highlight}`);
  $(`palette-option-${palette.highlight}`)?.scrollIntoView({ block: 'nearest' });
}

function openPalette() {
  const dialog = paletteDialog();
  if (dialog.open) {
    $('palette-input').focus();
    return true;
  }
  if (anyDialogOpen()) return workspaceCommand('servers');
  for (const side of panelSides) closeBookmarkMenu(side, false);
  closeRecentMenus();
  palette.returnFocus = document.activeElement;
  palette.entries = collectPaletteEntries();
  $('palette-input').value = '';
  palette.results = paletteResults('', palette.entries);
  palette.highlight = 0;
  renderPalette();
  dialog.showModal();
  $('palette-input').focus();
  return true;
}

// Focus goes back only to what is still there to take it.
function focusBack(target) {
  if (!target || !target.isConnected || typeof target.focus !== 'function') return false;
  if (target.hidden || target.disabled || target.closest('[hidden]') || target.closest('[inert]')) return false;
  const dialog = target.closest('dialog');
  if (dialog && !dialog.open) return false;
  target.focus();
  return document.activeElement === target;
}

function closePalette() {
  const dialog = paletteDialog();
  if (dialog.open) dialog.close();
  palette.entries = [];
  palette.results = [];
  palette.highlight = 0;
  const input = $('palette-input');
  input.setAttribute('aria-expanded', 'false');
  input.removeAttribute('aria-activedescendant');
  const target = palette.returnFocus;
  palette.returnFocus = null;
  focusBack(target);
}

function runPaletteItem(index) {
  const entry = palette.results[index];
  if (!entry) return false;
  if (entry.reason) {
    $('palette-status').textContent = t('palette.isUnavailable', { label: entry.label, reason: entry.reason });
    return false;
  }
  closePalette();
  entry.run();
  return true;
}

function paletteInputKey(event) {
  if (event.isComposing) return;
  switch (event.key) {
    case 'ArrowDown':
      event.preventDefault();
      movePaletteHighlight(1);
      break;
    case 'ArrowUp':
      event.preventDefault();
      movePaletteHighlight(-1);
      break;
    case 'Tab':
      event.preventDefault();
      break;
    case 'Enter':
      event.preventDefault();
      runPaletteItem(palette.highlight);
      break;
    case 'Escape':
      event.preventDefault();
      closePalette();
      break;
    default:
      break;
  }
}

// Keys ---------------------------------------------------------------------------------------

// The global keys with Cmd or Ctrl. Shift only where the row names it.
const commandKeys = [
  { key: 'k', shift: false, run: () => openPalette() },
  { key: 'p', shift: true, run: () => openPalette() },
  { key: 'd', shift: false, command: 'bookmark' },
  { key: 'j', shift: false, command: 'ai-toggle' },
  { key: 'h', shift: true, command: 'hidden' },
  { key: 'n', shift: true, command: 'new-folder' },
  { key: '1', shift: false, command: 'files', code: 'Digit1' },
  { key: '2', shift: false, command: 'transfers', code: 'Digit2' },
  { key: 'l', shift: false, command: 'location' },
  { key: ',', shift: false, command: 'settings', code: 'Comma' },
];

function commandKeyOf(event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  const key = String(event.key).toLowerCase();
  return commandKeys.find((row) => row.shift === event.shiftKey && (row.key === key || (row.code && row.code === event.code))) || null;
}

function globalShortcut(event) {
  const row = commandKeyOf(event);
  if (!row) return;
  const mine = row.key === 'd' || row.key === 'j';
  if (mine && (event.defaultPrevented || event.isComposing)) return;
  // On the Mac, Ctrl+D in a text field deletes forward.
  if (row.key === 'd' && state.platform === 'darwin' && event.ctrlKey && !event.metaKey && shortcutBlocked(event.target)) return;
  event.preventDefault();
  if (row.run) row.run();
  else workspaceCommand(row.command);
}

function panelKeys(event) {
  const plainCommand = (event.metaKey || event.ctrlKey) && !event.altKey && !event.shiftKey;
  if (event.key === 'F7' && !event.metaKey && !event.ctrlKey && !event.altKey) {
    event.preventDefault();
    if (event.repeat || shortcutBlocked(event.target) || state.busy) return;
    workspaceCommand('new-folder');
  } else if (plainCommand && (event.key === 'r' || event.key === 'R')) {
    // Never a reload of the page, even where the key is ignored.
    event.preventDefault();
    if (shortcutBlocked(event.target)) return;
    if (!state.busy || panelMayBrowse(activePanel)) workspaceCommand('refresh');
  }
}

// Enter on a row.
function openListEntry(side, entry) {
  if (!entry) return false;
  if (archiveOpenEntry(side, entry)) return true;
  if (entry.kind === 'folder') {
    const before = panelFolder(side);
    openFolder(side, entry.path, false).then((opened) => {
      if (opened && panelFolder(side) !== before) focusFirstRow(side);
    });
    return true;
  }
  if (!selectableEntry(entry)) return false;
  showItemActions(side, entry);
  const preview = $('item-preview');
  if (pressable(preview)) preview.click();
  return true;
}

function focusFirstRow(side) {
  const first = nextPanelRow(side, -1, 1);
  return first >= 0 && focusPanelRow(side, first);
}

// Backspace on a row.
function openParentFolder(side) {
  const up = $(`${side}-up`);
  const listing = panelListing(side);
  if (!pressable(up) || panelLoading(side) || !listing || listing.parent === listing.path) return false;
  const left = listing.path;
  openFolder(side, listing.parent, false).then((opened) => {
    if (!opened) return;
    const index = rowIndex(side, left);
    if (index < 0 || !focusPanelRow(side, index)) focusFirstRow(side);
  });
  return true;
}

function focusOtherList(side) {
  const other = otherSide(side);
  if (!panelMayBrowse(other) || !panelViews[other].matches.length) return false;
  return focusListRow(other);
}

function listShortcut(event) {
  if (event.defaultPrevented || event.isComposing || event.altKey) return;
  const found = listFocus(event.target);
  if (!found || shortcutBlocked(event.target)) return;
  const side = found.side;
  const command = event.metaKey || event.ctrlKey;
  const key = event.key;
  if (key === 'Tab' && !command) {
    if (focusOtherList(side)) event.preventDefault();
    return;
  }
  const onCheckbox = event.target.classList && event.target.classList.contains('file-select');
  const listKeys = {
    Enter: !command && !event.shiftKey,
    Backspace: !event.shiftKey,
    ArrowUp: command && !event.shiftKey,
    ' ': !command && !(onCheckbox && !event.shiftKey),
    a: command && !event.shiftKey,
    A: command && !event.shiftKey,
    F2: !command && !event.shiftKey,
    Delete: !command && !event.shiftKey,
  };
  if (!listKeys[key]) return;
  event.preventDefault();
  if (!panelMayBrowse(side)) return;
  const entry = found.item ? found.file : null;
  switch (key) {
    case 'Enter':
      openListEntry(side, entry);
      break;
    case 'Backspace':
      if (command) itemShortcut('delete', event.target);
      else openParentFolder(side);
      break;
    case 'ArrowUp':
      openParentFolder(side);
      break;
    case ' ':
      if (entry && selectableEntry(entry)) toggleFile(side, entry);
      break;
    case 'a':
    case 'A': {
      const selectAll = $(`${side}-select-all`);
      const selection = state.selection && state.selection.side === side ? state.selection : null;
      const all = !!selection && panelViews[side].matches.every((item) => !selectableEntry(item) || selection.files.has(item.path));
      if (!all && pressable(selectAll)) selectAllFiles(side);
      break;
    }
    case 'F2':
      itemShortcut('rename', event.target);
      break;
    case 'Delete':
      itemShortcut('delete', event.target);
      break;
    default:
      break;
  }
}

function wirePalette() {
  const input = $('palette-input');
  input.maxLength = paletteInputLimit;
  input.addEventListener('input', filterPalette);
  input.addEventListener('keydown', paletteInputKey);
  const dialog = paletteDialog();
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closePalette();
  });
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closePalette();
  });
  const list = $('palette-list');
  list.addEventListener('mousedown', (event) => event.preventDefault());
  list.addEventListener('click', (event) => {
    const option = event.target.closest('[role="option"]');
    if (option) runPaletteItem(Number(option.dataset.index));
  });
  document.addEventListener('keydown', globalShortcut);
  document.addEventListener('keydown', panelKeys);
  document.addEventListener('keydown', listShortcut);
}

registerFeature('palette', {
  wire: wirePalette,
});
