// The server backup: Export servers… offers the whole book as one JSON file
// to download (no password, key or pin is in it).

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

function wireServerBackup() {
  $('export-sites').addEventListener('click', exportServers);
}
