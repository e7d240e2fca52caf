// Importing servers: the status line of imports and exports in Saved
// servers.

function importStatus(text) {
  $('import-status').textContent = text || '';
}
