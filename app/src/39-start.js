// Start-up, in the order the page relies on: the language first, so nothing
// is ever drawn in the wrong one, then the token, the state and the wiring,
// then the first listings and the features' own start.

function wirePage() {
  $('files-nav').addEventListener('click', () => showPage('files'));
  $('transfers-nav').addEventListener('click', () => showPage('transfers', true));
  $('back-files').addEventListener('click', () => {
    showPage('files');
    $('files-nav').focus();
  });
  $('sidebar-servers').addEventListener('click', () => workspaceCommand('servers'));
}

async function startPage() {
  CorvidelI18n.setLanguage(CorvidelI18n.detectLanguage(navigator), { save: false });
  $('language-select').value = CorvidelI18n.language();
  apiToken = takeToken();
  const first = makeConnection('');
  state.connections.push(first);
  state.connection = first;
  wirePage();
  wirePanels();
  wireTabs();
  wireNavigation();
  wireAppearance();
  wireSupport();
  wireShellHooks();
  wireHostKeys();
  wireSites();
  wireBookmarks();
  wireSSHKeys();
  wireQueue();
  wireViews();
  wirePalette();
  wireSettings();
  wireRecent();
  wireBandwidth();
  wireSpeedGraph();
  wireTransferFilters();
  wireHistory();
  wireItemDialog();
  wirePreview();
  wireTextDiff();
  wireArchive();
  wirePermissions();
  wireSearch();
  wireComparison();
  wireFolderSize();
  wireCopies();
  wireRelay();
  wireRemoteEdit();
  wireTextEditor();
  wireSyncProfiles();
  wireSyncSchedule();
  wireAssistant();
  setAppearance(startAppearance());
  loadQueueSettings();
  renderQuickProtocol();
  resetPanelTabs('remote');
  renderPanel('remote', true);
  showPage('files');
  renderConnection();
  const listed = restoreLocalTabs();
  loadSettingsUI();
  renderRecentEmpty();
  // The saved queue is loaded before the last server reconnects, so that
  // restored jobs find their tabs.
  restoreQueue().then(() => restoreServer());
  loadBandwidth();
  startHeartbeat();
  // The platform names the keys in every text.
  askAbout();
  startRemoteEdits();
  await listed;
}

// After the whole script has run, so that every feature's values exist.
queueMicrotask(startPage);
