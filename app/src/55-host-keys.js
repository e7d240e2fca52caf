// Host-key trust on the page: the trusted server keys of the saved-servers
// screen (list and two-click removal), and the pieces the connect dialog uses
// to show a server's fingerprints and to review a changed key.

const hostKeys = {
  list: [],
  pending: '',    // id of the entry whose removal waits for its confirmation
  shown: false,   // the list of the section's current opening has arrived
  // Counts the section's openings and closings and the lists taken from a
  // forget; an answer asked for under an earlier count is dropped, so a slow
  // load of an earlier opening never replaces a newer list.
  generation: 0,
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

function renderHostKeys() {
  const list = $('trusted-keys-list');
  list.replaceChildren();
  if (!hostKeys.list.length) {
    list.append(element('li', t('hostkey.none'), 'trusted-keys-empty'));
    return;
  }
  for (const entry of hostKeys.list) {
    const item = element('li', null, 'trusted-key dialog-card');
    item.dataset.id = entry.id;
    const text = element('div', null, 'trusted-key-text dialog-card-text');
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

// Shows an answer's list once it is the section's newest.
function showHostKeys(answer) {
  takeHostKeys(answer);
  if (!$('trusted-keys').open) return;
  hostKeys.shown = true;
  $('trusted-keys-list').removeAttribute('aria-busy');
  renderHostKeys();
}

// The section opened or closed: whatever it showed is gone, so a reopened
// section never shows the list of an earlier opening (nor its armed
// removal), and an open one shows nothing, not even "none saved", until its
// own load answers.
function hostKeysToggled() {
  hostKeys.generation += 1;
  hostKeys.pending = '';
  hostKeys.shown = false;
  const list = $('trusted-keys-list');
  list.replaceChildren();
  list.removeAttribute('aria-busy');
  if ($('trusted-keys').open) loadHostKeys();
}

async function loadHostKeys() {
  const asked = hostKeys.generation;
  $('trusted-keys-list').setAttribute('aria-busy', 'true');
  const answer = await request('host-keys', {}, { quiet: true });
  if (asked !== hostKeys.generation) return;  // closed, reopened or refreshed meanwhile
  if (answer.error) {
    $('trusted-keys-list').removeAttribute('aria-busy');
    siteFeedback(answer.error);
    return;
  }
  showHostKeys(answer);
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
  const asked = hostKeys.generation;
  const answer = await request('forget-host-key', { hostKeyId: id });
  setBusy(false);
  const current = asked === hostKeys.generation;  // else the section closed or reopened meanwhile
  if (answer.error) {
    siteFeedback(answer.error);
    if (current) renderHostKeys();
    return;
  }
  siteFeedback({ title: t('hostkey.removed.title'), next: t('hostkey.removed.next'), warning: true });
  if (!current) {
    // A reopened section's load may have read the keys before the removal.
    if ($('trusted-keys').open) {
      hostKeys.generation += 1;
      loadHostKeys();
    }
    return;
  }
  showHostKeys(answer);
  $('trusted-keys-list').querySelector('button')?.focus();
}

// Forgets the pin of a server whose key changed (the connect dialog's
// review), refreshing the list from the answer; the answer's problem or none.
async function forgetHostKeyOf(profile) {
  const answer = await request('forget-host-key', { profile });
  if (answer.error) return answer.error;
  // Newer than any load still on its way, whose answer is dropped.
  hostKeys.generation += 1;
  showHostKeys(answer);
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
  // The open attribute is watched rather than the toggle event, which comes
  // a task later: until then a reopened section would still show the list
  // of its last opening.
  new MutationObserver(hostKeysToggled).observe(details, { attributes: true, attributeFilter: ['open'] });
  $('trusted-keys-list').addEventListener('click', (event) => {
    const button = event.target.closest('button.trusted-key-remove');
    if (button) removeHostKey(button.dataset.id);
  });
  $('connect-dialog').addEventListener('close', () => {
    details.open = false;
  });
}

registerFeature('host-keys', {
  wire: wireHostKeys,
  language() {
    if ($('trusted-keys').open && hostKeys.shown) renderHostKeys();
  },
});
