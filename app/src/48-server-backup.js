// The server backup: Export servers… offers the whole book as one JSON file
// to download (no password, key or pin is in it); Import servers… reads one
// back through the import preview, where saved servers are merged, not
// doubled.

const backupReadLimit = 3 * 1024 * 1024;
const backupDownloadType = 'application/json;charset=utf-8';
const downloadLinkLife = 1000;

// "corvidel-servers-" and today's date in UTC.
function backupFileName(now = new Date()) {
  return `corvidel-servers-${now.toISOString().slice(0, 10)}.json`;
}

function offerDownload(text, name, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), downloadLinkLife);
}

async function exportServers() {
  if (state.busy) return;
  siteFeedback(null);
  importStatus('');
  const button = $('export-sites');
  button.disabled = true;
  const answer = await request('export-sites');
  button.disabled = false;
  if (answer.error) {
    siteFeedback(answer.error);
    return;
  }
  offerDownload(textField(answer.backup), backupFileName(), backupDownloadType);
  importStatus(t('backup.exported', { count: bookSites().length }));
  // A backup larger than an import reads is still the user's: say so beside it.
  if (answer.notice) siteFeedback(answer.notice);
}

async function previewServerBackup(file) {
  if (state.busy || !file) return;
  siteFeedback(null);
  importStatus('');
  if (file.size > backupReadLimit) {
    siteFeedback(importProblem('backup.tooLarge.title', 'backup.tooLarge.next'));
    return;
  }
  let text;
  try {
    text = await readImportFile(file);
  } catch {
    siteFeedback(importProblem('import.unreadable.title', 'import.unreadable.next'));
    return;
  }
  await sendImportPreview($('import-backup'), { format: 'corvidel', content: text }, true);
}

function wireServerBackup() {
  $('export-sites').addEventListener('click', exportServers);
  $('import-backup').addEventListener('click', () => {
    if (!state.busy) $('backup-file').click();
  });
  $('backup-file').addEventListener('change', (event) => previewServerBackup(pickedFiles(event.target)[0]));
}
