// Hooks of features that are not built yet. The frame calls each of them at
// the place its feature needs; each does nothing (or answers "nothing here")
// until its feature arrives. A feature that arrives deletes its block here and
// declares the real functions in its own file.

// The speed limit, the transfer filters and the history.
function loadBandwidth() {}
function loadTransferFilters() {}
function renderTransferFilters() {}
function takeTransferFilters() {}
function historyChanged() {}
function renderHistoryPage() {}

// Panel comparison and folder watching.
function updatePanelComparison() {}
function panelComparisonHides() { return false; }
function markPanelComparison() {}
function renderSyncMatch() {}
function renderWatchButton() {}
function stopFolderWatchers() {}

// Item actions, folder sizes and zip archives.
function showItemActions() {}
function lockItemChanges() {}
function explainArchiveChange() {}
function archiveEntryOpens() { return false; }
function folderSizeText() { return ''; }
function archiveFolderRequest() { return null; }
function archiveTransfer() { return null; }
function renderArchiveMode() {}
function panelInArchive() { return false; }

// The assistant.
function assistantAvailable() { return false; }
function openAI() {}
function toggleAI() { return false; }

// Sync profiles in the command palette.
function syncProfilePaletteEntries() { return []; }

// The hosted assistant's settings.
function aiCloudSettingsLoad() {}

// The language redraw of the features above.
function refreshLanguageOfFeatures() {}
