// Folder comparison rows and update plans. The one classification of a local
// and a server list of entries (used by the Compare folders dialog, the panel
// marks and update plans), the time tolerance, and the plan built from a
// completed scan with its summary and the request it becomes. Nothing here
// touches the document.

const comparisonStatusLabels = {
  'local-only': 'cmp.label.localOnly',
  'remote-only': 'cmp.label.remoteOnly',
  'type-conflict': 'cmp.label.typeConflict',
  'size-differs': 'cmp.label.sizeDiffers',
  'time-differs': 'cmp.label.timeDiffers',
  'metadata-matches': 'cmp.label.metadataMatches',
  folder: 'cmp.label.folder',
  'folder-scanned': 'cmp.label.folderScanned',
  unknown: 'cmp.label.unknown',
  'content-matches': 'cmp.label.contentMatches',
  'content-differs': 'cmp.label.contentDiffers',
  unsupported: 'cmp.label.unsupported',
};
const comparisonDifferences = new Set(['local-only', 'remote-only', 'type-conflict', 'size-differs', 'time-differs', 'content-differs']);
const comparisonReview = new Set(['folder', 'unknown', 'unsupported']);
// Sizes and times beyond this cannot be told apart by the page's numbers.
const comparisonLargestExact = Number.MAX_SAFE_INTEGER;
// FTP servers and FAT disks round times to 2 seconds; some servers shift
// times by one daylight-saving hour.
const comparisonDefaultTolerance = 2;
const comparisonDstShift = 3600;
const sha256Pattern = /^[0-9a-f]{64}$/;

function comparisonSizeKnown(entry) {
  return entry.sizeKnown === true && Number.isInteger(entry.size) && entry.size >= 0 && entry.size <= comparisonLargestExact;
}

function comparisonTimeKnown(entry) {
  return Number.isInteger(entry.modified) && entry.modified > 0 && entry.modified <= comparisonLargestExact;
}

function comparisonStatus(local, remote, recursive) {
  if (!local) return 'remote-only';
  if (!remote) return 'local-only';
  if (local.link === true || remote.link === true) return 'unsupported';
  if (local.kind !== remote.kind) return 'type-conflict';
  if (local.kind === 'folder') return recursive ? 'folder-scanned' : 'folder';
  if (local.kind !== 'file') return 'unsupported';
  const lh = typeof local.sha256 === 'string' && sha256Pattern.test(local.sha256);
  const rh = typeof remote.sha256 === 'string' && sha256Pattern.test(remote.sha256);
  if (lh && rh) return local.sha256 === remote.sha256 ? 'content-matches' : 'content-differs';
  const sizes = comparisonSizeKnown(local) && comparisonSizeKnown(remote);
  const times = comparisonTimeKnown(local) && comparisonTimeKnown(remote);
  if (sizes && local.size !== remote.size) return 'size-differs';
  if (times && local.modified !== remote.modified) return 'time-differs';
  if (!sizes || !times) return 'unknown';
  return 'metadata-matches';
}

// Rows of both sides by exact name: no case folding and no Unicode
// normalisation, which could merge distinct server files.
function compareFolderEntries(localEntries, remoteEntries, recursive = false) {
  const local = new Map();
  const remote = new Map();
  for (const e of localEntries || []) local.set(e.name, e);
  for (const e of remoteEntries || []) remote.set(e.name, e);
  const names = [...new Set([...local.keys(), ...remote.keys()])];
  names.sort((a, b) => fileNames.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0));
  return names.map((name) => {
    const l = local.get(name) || null;
    const r = remote.get(name) || null;
    return { name, local: l, remote: r, status: comparisonStatus(l, r, recursive) };
  });
}

function comparisonMatches(row, filter) {
  if (filter === 'all') return true;
  if (filter === 'differences') return comparisonDifferences.has(row.status);
  if (filter === 'review') return comparisonReview.has(row.status);
  return row.status === filter;
}

// Two modification times count as equal within the tolerance or at exactly
// one daylight-saving hour apart.
function panelComparisonTimeClose(a, b, tolerance = comparisonTolerance()) {
  const d = Math.abs(a - b);
  return d <= tolerance || d === comparisonDstShift;
}

function comparisonTolerance() {
  const value = typeof state === 'object' && state ? state.timeTolerance : undefined;
  return Number.isInteger(value) ? value : comparisonDefaultTolerance;
}

// The mark of each side for one row of the panels' own folder level.
function panelComparisonMarks(row, ignoreSmallTime, tolerance = comparisonTolerance()) {
  switch (row.status) {
    case 'local-only': return { local: 'only', remote: null };
    case 'remote-only': return { local: null, remote: 'only' };
    case 'type-conflict': return { local: 'type', remote: 'type' };
    case 'folder': case 'folder-scanned': case 'metadata-matches': case 'content-matches':
      return { local: 'same', remote: 'same' };
    case 'unsupported': case 'unknown': return { local: 'unknown', remote: 'unknown' };
    default: break;
  }
  const l = row.local;
  const r = row.remote;
  const times = comparisonTimeKnown(l) && comparisonTimeKnown(r);
  if (times && l.modified !== r.modified && !(ignoreSmallTime && panelComparisonTimeClose(l.modified, r.modified, tolerance))) {
    return l.modified > r.modified ? { local: 'newer', remote: 'older' } : { local: 'older', remote: 'newer' };
  }
  if (row.status === 'size-differs') return { local: 'size', remote: 'size' };
  if (row.status === 'time-differs' && comparisonSizeKnown(l) && comparisonSizeKnown(r)) return { local: 'same', remote: 'same' };
  return { local: 'unknown', remote: 'unknown' };
}

// --- Update plans -----------------------------------------------------------

const planActions = new Set(['create-folder', 'create-file', 'replace']);
const updatePlanLabels = {
  'create-file': 'plan.action.createFile',
  'create-folder': 'plan.action.createFolder',
  replace: 'plan.action.replace',
  keep: 'plan.action.keep',
  review: 'plan.action.review',
};

function planEntryBlocked(entry) {
  return entry.link === true || (entry.kind !== 'file' && entry.kind !== 'folder');
}

// The name's prefixes, shortest first: a, a/b, a/b/c.
function planPrefixes(name) {
  const parts = name.split('/');
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

function createUpdatePlan(rows, direction, protocol) {
  if (direction !== 'upload' && direction !== 'download') throw new Error(`createUpdatePlan: direction ${direction}`);
  const upload = direction === 'upload';
  const blocked = new Set();
  const aliases = new Set();
  const firstByKey = new Map();
  for (const row of rows) {
    const { local, remote } = row;
    if ((local && remote && local.kind !== remote.kind) || (local && planEntryBlocked(local)) || (remote && planEntryBlocked(remote))) {
      blocked.add(row.name);
    }
    const key = row.name.normalize('NFC').toLowerCase();
    const first = firstByKey.get(key);
    if (first === undefined) firstByKey.set(key, row.name);
    else if (first !== row.name) {
      aliases.add(first);
      aliases.add(row.name);
    }
  }
  const sftp = (protocol || 'sftp') === 'sftp';
  return rows.map((row) => {
    const source = upload ? row.local : row.remote;
    const target = upload ? row.remote : row.local;
    const plan = (action, reason) => ({ ...row, action, reason: t(reason) });
    if (!source) return plan('keep', 'plan.reason.destOnly');
    for (const prefix of planPrefixes(row.name)) {
      if (aliases.has(prefix)) return plan('review', 'plan.reason.alias');
      if (blocked.has(prefix)) return plan('review', prefix === row.name ? 'plan.reason.conflict' : 'plan.reason.parentConflict');
    }
    if (upload && !sftp) return plan('review', 'plan.reason.ftpCopies');
    if (!target) return plan(source.kind === 'folder' ? 'create-folder' : 'create-file', 'plan.reason.missing');
    if (source.kind === 'folder') return plan('keep', 'plan.reason.folderExists');
    if (row.status === 'content-matches') return plan('keep', 'plan.reason.shaMatches');
    if (row.status === 'content-differs') return plan('review', 'plan.reason.shaDiffers');
    if (row.status === 'metadata-matches') return plan('keep', 'plan.reason.noChange');
    if (!comparisonSizeKnown(source) || !comparisonSizeKnown(target) || !comparisonTimeKnown(source) || !comparisonTimeKnown(target)) {
      return plan('review', 'plan.reason.incomplete');
    }
    if (source.modified < target.modified) return plan('review', 'plan.reason.destNewer');
    if (source.size === target.size) return plan('review', 'plan.reason.timeOnly');
    return plan('replace', 'plan.reason.sizeDiffers');
  });
}

function updatePlanMatches(row, filter) {
  if (filter === 'all') return true;
  if (filter === 'changes') return row.action === 'create-file' || row.action === 'create-folder' || row.action === 'replace';
  return row.action === filter;
}

// The bytes the plan copies, or null when a size is unknown or too large.
function updatePlanBytes(rows, direction) {
  let sum = 0;
  for (const row of rows) {
    if (row.action !== 'create-file' && row.action !== 'replace') continue;
    const source = direction === 'download' ? row.remote : row.local;
    if (!source || !comparisonSizeKnown(source)) return null;
    sum += source.size;
    if (sum > comparisonLargestExact) return null;
  }
  return sum;
}

function updatePlanSummary(rows, direction = 'upload', formatBytes = String) {
  const count = (action) => rows.filter((row) => row.action === action).length;
  const bytes = updatePlanBytes(rows, direction);
  return [
    t('plan.count.filesToAdd', { count: count('create-file') }),
    t('plan.count.foldersToCreate', { count: count('create-folder') }),
    t('plan.count.replacements', { count: count('replace') }),
    t('plan.count.needReview', { count: count('review') }),
    t('plan.count.kept', { count: count('keep') }),
    bytes === null ? t('plan.sizeUnavailable') : t('plan.bytesToTransfer', { bytes: formatBytes(bytes) }),
    typeof syncDeleteSummary === 'function' ? syncDeleteSummary(rows) : t('plan.noDeletions'),
  ].join(' · ');
}

function planSnapshot(entry) {
  const snapshot = {
    kind: entry.kind,
    size: entry.size,
    sizeKnown: entry.sizeKnown === true,
    modified: entry.modified,
  };
  if (typeof entry.sha256 === 'string' && sha256Pattern.test(entry.sha256)) snapshot.sha256 = entry.sha256;
  return snapshot;
}

function planDepth(name) {
  return name.split('/').length;
}

// The fields of execute-plan: the create items and the ticked replacements,
// each folder before what it holds.
function serializePlan(rows, direction, scan, ticked = []) {
  if (!scan) throw new Error('serializePlan: no bound scan');
  if (direction !== 'upload' && direction !== 'download') throw new Error(`serializePlan: direction ${direction}`);
  const upload = direction === 'upload';
  const chosen = new Set(ticked);
  const items = rows
    .filter((row) => row.action === 'create-folder' || row.action === 'create-file' || (row.action === 'replace' && chosen.has(row.name)))
    .map((row, order) => ({
      order,
      item: {
        name: row.name,
        action: row.action,
        source: planSnapshot(upload ? row.local : row.remote),
        target: row.action === 'replace' ? planSnapshot(upload ? row.remote : row.local) : null,
      },
    }))
    .sort((a, b) => planDepth(a.item.name) - planDepth(b.item.name) || a.order - b.order)
    .map(({ item }) => item);
  const fields = {
    profile: { ...scan.profile },
    planId: scan.id,
    plan: { direction, localRoot: scan.localRoot, remoteRoot: scan.remoteRoot, items },
    confirmedReplace: items.filter((item) => item.action === 'replace').map((item) => item.name),
  };
  if (scan.connectionId) fields.connectionId = scan.connectionId;
  return fields;
}

// The request's body limit of the engine; a larger plan is refused here, as
// the engine would only close the connection.
const planBodyLimit = 4 * 1024 * 1024;

function planTooLarge(fields) {
  return utf8Length(JSON.stringify({ action: 'execute-plan', ...fields })) > planBodyLimit;
}

// The page's own problem for such a plan: nothing was sent, nothing changed.
function planTooLargeProblem() {
  return { stage: 'Update files', code: 'PLAN_TOO_LARGE', title: t('plan.tooLarge.title'), next: t('plan.tooLarge.next'), noRetry: true };
}

function utf8Length(text) {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}
