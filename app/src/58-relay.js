// Copies between servers: "Copy to another server…" in a server item's
// dialog, the dialog that picks the destination tab and folder, and the
// queue's part of a relay job (its source tab, the fields it sends, the
// slots it needs on both sides, its card line and its phase).

let relayPending = null;

function relaySourceTab(target) {
  const id = target.connectionId || '';
  return state.connections.find((connection) => (connection.id || '') === id) || null;
}

function connectionFolder(connection) {
  return connection && connection.remote && connection.remote.path ? String(connection.remote.path) : '';
}

// The other connected tabs that can take the item; a folder goes only to
// SFTP tabs unless its own tab is SFTP.
function relayTargets(target) {
  if (!target || target.side !== 'remote' || !target.profile) return [];
  const own = target.connectionId || '';
  const folder = target.file.kind === 'folder';
  return state.connections.filter((connection) => (connection.id || '') !== own && connection.profile
    && connectionFolder(connection) && (!folder || sftpProfile(target.profile) || sftpProfile(connection.profile)));
}

function renderRelayAction(target) {
  const button = $('item-relay');
  const file = target.file;
  const targets = relayTargets(target);
  const shown = !itemAction && target.side === 'remote' && !!target.profile && !file.link
    && (file.kind === 'file' || file.kind === 'folder') && targets.length > 0;
  button.hidden = !shown;
  if (shown) {
    button.textContent = targets.length === 1
      ? t('relay.copyTo', { label: connectionLabel(targets[0]) })
      : t('relay.copyToAnother');
  }
}

function openRelay() {
  const target = itemTarget;
  if (!target || target.side !== 'remote') return;
  const source = relaySourceTab(target);
  const targets = relayTargets(target);
  if (!source || !targets.length) return;
  relayPending = { target, source };
  const select = $('relay-target');
  select.replaceChildren(...targets.map((connection) => {
    const option = element('option', connectionLabel(connection));
    option.value = connection.id || '';
    return option;
  }));
  select.selectedIndex = 0;
  $('relay-path').value = connectionFolder(targets[0]);
  $('relay-source').textContent = t('relay.source', { label: connectionLabel(source), path: String(target.file.path) });
  $('relay-error').hidden = true;
  $('item-dialog').close();
  $('relay-dialog').showModal();
  $('relay-path').focus();
}

function relaySelectedTab() {
  const id = $('relay-target').value;
  return state.connections.find((connection) => (connection.id || '') === id) || null;
}

function relayTargetChanged() {
  const chosen = relaySelectedTab();
  if (chosen) $('relay-path').value = connectionFolder(chosen);
}

function cancelRelay() {
  relayPending = null;
  $('relay-dialog').close();
}

function submitRelay(event) {
  event.preventDefault();
  const pending = relayPending;
  const destination = relaySelectedTab();
  const path = $('relay-path').value.trim();
  if (!pending || !destination || !pending.source || !path.startsWith('/')) {
    const box = $('relay-error');
    box.textContent = t('relay.chooseFolder');
    box.hidden = false;
    return;
  }
  const file = pending.target.file;
  const job = {
    name: String(file.name),
    source: String(file.path),
    kind: file.kind === 'folder' ? 'folder' : 'file',
    path,
    direction: 'relay',
    connectionId: destination.id || '',
    profile: destination.profile,
    siteId: destination.activeSite || '',
    sourceProfile: pending.source.profile,
    sourceSiteId: pending.source.activeSite || '',
    sourceConnectionId: pending.source.id || '',
  };
  relayPending = null;
  $('relay-dialog').close();
  if (enqueue([job])) setFolderStatus(t('relay.queued', { name: job.name, to: connectionLabel(destination) }));
}

// The source tab of a relay job; when its tab is gone, another tab on the
// same server and account (not the destination's) adopts the job.
function relaySourceConnection(job) {
  const id = job.sourceConnectionId || '';
  const own = state.connections.find((connection) => (connection.id || '') === id);
  const matches = (connection) => connectionMatchesJob(connection, job, job.sourceProfile, job.sourceSiteId);
  if (own) return matches(own) ? own : null;
  const adopter = state.connections.find((connection) => (connection.id || '') !== (job.connectionId || '') && matches(connection));
  if (!adopter) return null;
  job.sourceConnectionId = adopter.id || '';
  return adopter;
}

function relayFields(job) {
  const source = relaySourceConnection(job);
  return {
    sourceConnectionId: job.sourceConnectionId || '',
    sourceProfile: profileRecord(source ? source.profile : job.sourceProfile),
  };
}

// The connections a job uses: its own and, for a relay, the source's.
function relaySides(job) {
  const sides = [{ profile: job.profile, connectionId: job.connectionId || '' }];
  if (job.direction === 'relay') sides.push({ profile: job.sourceProfile, connectionId: job.sourceConnectionId || '' });
  return sides;
}

function relaySlotFree(job, running) {
  if (job.direction !== 'relay' && !running.some((other) => other.direction === 'relay')) return true;
  const busy = running.flatMap(relaySides);
  for (const side of relaySides(job)) {
    if (sftpProfile(side.profile)) {
      const key = serverKey(side.profile);
      const same = (list) => list.filter((other) => sftpProfile(other.profile) && serverKey(other.profile) === key).length;
      if (same(busy) + same(relaySides(job)) > sftpJobsPerServer) return false;
    } else if (busy.some((other) => !sftpProfile(other.profile) && other.connectionId === side.connectionId)) {
      return false;
    }
  }
  return true;
}

function relayJobLine(job) {
  const line = element('p', null, 'job-line');
  const icon = element('span', '⇄', 'job-relay-icon');
  icon.setAttribute('aria-hidden', 'true');
  const from = (job.sourceProfile && job.sourceProfile.host) || t('queue.originalServer');
  line.append(icon, ' ', t('relay.job', { from, to: jobHost(job), path: job.destination || plannedDestination(job) }));
  return line;
}

function relayPhaseText(progress) {
  return t(progress.phase === 'download' ? 'relay.phase.download' : 'relay.phase.upload',
    { step: Number(progress.step) || 1, steps: Number(progress.steps) || 2 });
}

function wireRelay() {
  $('item-relay').addEventListener('click', openRelay);
  $('relay-target').addEventListener('change', relayTargetChanged);
  $('relay-form').addEventListener('submit', submitRelay);
  $('relay-cancel').addEventListener('click', cancelRelay);
  $('relay-dialog').addEventListener('close', () => {
    relayPending = null;
  });
}

registerFeature('relay', {
  wire: wireRelay,
});
