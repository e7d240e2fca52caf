// Host-key trust on the page: the trusted server keys of the saved-servers
// screen (list and two-click removal), and the pieces the connect dialog uses
// to show a server's fingerprints and to review a changed key.

const hostKeys = {
  list: [],
  pending: '',  // id of the entry whose removal waits for its confirmation
  loading: false,
};

function hostKeyLabel(entry) {
  return entry.endpoint ? entry.endpoint : t('hostkey.unknownServer');
}

function hostKeyDetail(entry) {
  if (entry.protocol === 'ftps') {
    if (entry.subject) return t('hostkey.ftpsCertSubject', { subject: entry.subject, sha: entry.fingerprint || '' });
    return t('hostkey.ftpsCert', { sha: entry.fingerprint || '' });
  }
  if (!entry.fingerprint) return t('hostkey.unreadable');
  return `${entry.kind || ''} ${entry.fingerprint}`;
}

function hostKeysFeedback(problem) {
  const box = $('site-feedback');
  box.replaceChildren();
  box.hidden = !problem;
  if (!problem) return;
  box.dataset.kind = problem.warning ? 'warning' : 'error';
  box.append(diagnosis(problem));
}

function renderHostKeys() {
  const list = $('trusted-keys-list');
  list.replaceChildren();
  if (!hostKeys.list.length) {
    list.append(element('li', t('hostkey.none'), 'trusted-keys-empty'));
    return;
  }
  for (const entry of hostKeys.list) {
    const item = element('li', null, 'trusted-key');
    item.dataset.id = entry.id;
    const text = element('div', null, 'trusted-key-text');
    text.append(element('strong', hostKeyLabel(entry)), element('code', hostKeyDetail(entry)));
    const confirming = hostKeys.pending === entry.id;
    const remove = element('button', confirming ? t('common.confirmRemove') : t('common.remove'), 'trusted-key-remove');
    remove.type = 'button';
    remove.dataset.id = entry.id;
    remove.setAttribute('aria-label', t(confirming ? 'hostkey.confirmRemoval' : 'hostkey.remove', { label: hostKeyLabel(entry) }));
    if (confirming) remove.classList.add('danger');
    item.append(text, remove);
    list.append(item);
  }
}

function takeHostKeys(answer) {
  hostKeys.list = Array.isArray(answer.hostKeys) ? answer.hostKeys.filter((e) => e && typeof e.id === 'string') : [];
}

async function loadHostKeys() {
  hostKeys.pending = '';
  hostKeys.loading = true;
  const answer = await request('host-keys', {}, { quiet: true });
  hostKeys.loading = false;
  if (answer.error) {
    hostKeysFeedback(answer.error);
    return;
  }
  takeHostKeys(answer);
  renderHostKeys();
}

async function removeHostKey(id) {
  if (state.busy) return;
  if (hostKeys.pending !== id) {
    // The first click only arms the button; the second removes.
    hostKeys.pending = id;
    renderHostKeys();
    $('trusted-keys-list').querySelector(`button[data-id="${CSS.escape(id)}"]`)?.focus();
    return;
  }
  hostKeys.pending = '';
  setBusy(true);
  const answer = await request('forget-host-key', { hostKeyId: id });
  setBusy(false);
  if (answer.error) {
    hostKeysFeedback(answer.error);
    renderHostKeys();
    return;
  }
  takeHostKeys(answer);
  renderHostKeys();
  hostKeysFeedback({ title: t('hostkey.removed.title'), next: t('hostkey.removed.next'), warning: true });
  $('trusted-keys-list').querySelector('button')?.focus();
}

// Forgets the pin of a server whose key changed (the connect dialog's
// review), refreshing the list from the answer; the answer's problem or none.
async function forgetHostKeyOf(profile) {
  const answer = await request('forget-host-key', { profile });
  if (answer.error) return answer.error;
  takeHostKeys(answer);
  if ($('trusted-keys').open) renderHostKeys();
  return null;
}

// The fingerprints a first connection shows: one radio button per key,
// nothing chosen, each with its type and fingerprint as plain text.
function fingerprintChoice(keys) {
  const group = element('fieldset', null, 'fingerprints');
  group.append(element('legend', t('trust.fingerprints')));
  const scanned = keys.find((key) => key && key.address);
  if (scanned) group.append(element('p', t('editor.readFrom', { address: scanned.address }), 'fingerprints-hint'));
  for (const key of keys) {
    const label = element('label', null, 'fingerprint');
    const radio = element('input');
    radio.type = 'radio';
    radio.name = 'fingerprint';
    radio.value = textField(key.fingerprint);
    label.append(radio, element('span', textField(key.kind)), element('code', textField(key.fingerprint)));
    group.append(label);
  }
  return group;
}

function wireHostKeys() {
  const details = $('trusted-keys');
  details.addEventListener('toggle', () => {
    hostKeys.pending = '';
    if (details.open) loadHostKeys();
  });
  $('trusted-keys-list').addEventListener('click', (event) => {
    const button = event.target.closest('button.trusted-key-remove');
    if (button) removeHostKey(button.dataset.id);
  });
  $('connect-dialog').addEventListener('close', () => {
    details.open = false;
    hostKeys.pending = '';
  });
  CorvidelI18n.onChange(() => {
    if (details.open) renderHostKeys();
  });
}
