// Zivi's plans: a transfer task typed in the chat becomes a proposal inside
// the two open folders, shown as a card after Zivi's answer. Show plan starts
// nothing: a queue plan adds paused jobs, an update plan opens in Compare
// folders and runs only through its own Apply. A plan never deletes.

const ziviPlanLimit = 500;
const ziviPlanPatterns = 20;
const ziviPlanActions = ['upload', 'download', 'sync-upload', 'sync-download'];
const ziviPlanState = { busy: false, sequence: 0, ids: 0, scanFor: null, active: null, text: '', pending: null };

// A glob as a whole-name match: "*" and "?" never cross a "/", a bracketed
// class is a class ("^" first negates), anything else is itself.
function ziviPlanGlob(glob) {
  let source = '^';
  for (let i = 0; i < glob.length; i += 1) {
    const c = glob[i];
    if (c === '*') source += '[^/]*';
    else if (c === '?') source += '[^/]';
    else if (c === '[') {
      const end = glob.indexOf(']', i + 2);
      if (end < 0) return null;
      let body = glob.slice(i + 1, end);
      let negate = false;
      if (body.startsWith('^')) {
        negate = true;
        body = body.slice(1);
      }
      if (!body) return null;
      source += `[${negate ? '^' : ''}${body.replace(/[\\\]]/g, '\\$&')}]`;
      i = end;
    } else {
      source += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  try {
    return new RegExp(`${source}$`, 'u');
  } catch {
    return null;
  }
}

function ziviPlanPatternValid(pattern) {
  if (typeof pattern !== 'string' || pattern.length < 1 || pattern.length > 128 || pattern !== pattern.trim()) return false;
  if (/[\\\u0000-\u001f\u007f]/.test(pattern)) return false;
  const body = pattern.endsWith('/') ? pattern.slice(0, -1) : pattern;
  return body !== '' && !body.includes('/') && ziviPlanGlob(body) !== null;
}

function ziviPlanMatch(patterns, name, folder) {
  return (patterns || []).some((pattern) => {
    const folderOnly = pattern.endsWith('/');
    if (folderOnly && !folder) return false;
    const glob = ziviPlanGlob(folderOnly ? pattern.slice(0, -1) : pattern);
    return !!glob && glob.test(name);
  });
}

// An include pattern that names this folder as a folder.
function ziviPlanNamesFolder(patterns, name) {
  return (patterns || []).some((pattern) => pattern.endsWith('/') && ziviPlanMatch([pattern], name, true));
}

function ziviPlanPathValid(path) {
  if (path === '.') return true;
  if (typeof path !== 'string' || path.length < 1 || path.length > 256) return false;
  if (path.startsWith('/') || path.startsWith('~') || path.includes('\\') || path.includes(':')) return false;
  return path.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

// The page's own check of the engine's proposal.
function ziviPlanProposalValid(plan) {
  if (!plan || typeof plan !== 'object' || !ziviPlanActions.includes(plan.action)) return false;
  if ((plan.kind === 'plan') !== plan.action.startsWith('sync-') || !['plan', 'queue'].includes(plan.kind)) return false;
  if ((plan.direction === 'download') !== plan.action.endsWith('download')) return false;
  if (plan.direction !== 'download' && plan.direction !== 'upload') return false;
  if (plan.deleteExtra !== false || !ziviPlanPathValid(plan.from) || !ziviPlanPathValid(plan.to)) return false;
  if (typeof plan.localFolder !== 'string' || plan.localFolder === '') return false;
  if (typeof plan.remoteFolder !== 'string' || !plan.remoteFolder.startsWith('/')) return false;
  if (!Array.isArray(plan.include) || !Array.isArray(plan.exclude)) return false;
  if (plan.include.length + plan.exclude.length > ziviPlanPatterns) return false;
  if (![...plan.include, ...plan.exclude].every(ziviPlanPatternValid)) return false;
  return typeof plan.explanation === 'string' && plan.explanation.trim() !== '' && aiCodePoints(plan.explanation) <= 300;
}

// The items a queue plan takes from the source folder, each with the
// patterns its job carries.
function ziviPlanPicks(entries, plan) {
  const picks = [];
  for (const entry of entries || []) {
    const folder = entry.kind === 'folder';
    const name = String(entry.name);
    if (ziviPlanMatch(plan.exclude, name, folder)) continue;
    if (plan.include.length && !folder && !ziviPlanMatch(plan.include, name, false)) continue;
    const pick = { entry };
    if (plan.exclude.length) pick.jobExclude = [...plan.exclude];
    if (folder && plan.include.length && !ziviPlanNamesFolder(plan.include, name)) pick.jobInclude = [...plan.include];
    picks.push(pick);
  }
  return picks;
}

const ziviPlanRowActions = new Set(['create-file', 'create-folder', 'replace', 'review']);

function ziviPlanRowEntry(row, direction) {
  return (direction === 'download' ? row.remote : row.local) || row.local || row.remote || {};
}

// The update plan's rows with what the plan's patterns leave out kept.
function ziviPlanRowsFor(rows, plan, direction, reason) {
  const include = plan.include;
  const exclude = plan.exclude;
  const leftOut = (row) => {
    const parts = row.name.split('/');
    const name = parts[parts.length - 1];
    const parents = parts.slice(0, -1);
    const folder = ziviPlanRowEntry(row, direction).kind === 'folder';
    if (parents.some((part) => ziviPlanMatch(exclude, part, true)) || ziviPlanMatch(exclude, name, folder)) return true;
    return include.length > 0 && !folder && !ziviPlanMatch(include, name, false)
      && !parents.some((part) => ziviPlanNamesFolder(include, part));
  };
  let out = rows.map((row) => (ziviPlanRowActions.has(row.action) && leftOut(row) ? { ...row, action: 'keep', reason } : row));
  if (include.length) {
    const filled = out.filter((row) => row.action === 'create-file' || row.action === 'replace').map((row) => row.name);
    out = out.map((row) => (row.action === 'create-folder' && !filled.some((name) => name.startsWith(`${row.name}/`))
      ? { ...row, action: 'keep', reason } : row));
  }
  return out;
}

// The page ---------------------------------------------------------------

function ziviPlanBusy() {
  return ziviPlanState.busy;
}

function ziviPlanRender() {
  const button = $('zivi-plan-make');
  button.hidden = false;
  button.title = t('ziviPlan.makeHint');
  button.disabled = aiCloud.streaming;
}

function ziviPlanProblem(kind, params = {}) {
  const problem = { title: t(`ziviPlan.err.${kind}.title`), next: t(`ziviPlan.err.${kind}.next`, params) };
  if (kind === 'folders') problem.code = 'ZIVI_PLAN_FOLDER';
  if (kind === 'invalid') problem.code = 'AI_PLAN_INVALID';
  return problem;
}

async function ziviPlanMake() {
  if (ziviPlanState.busy || aiCloud.streaming) return;
  if (!aiCloudStatus().consent) {
    aiCloudShowConsent();
    return;
  }
  const field = $('ai-question');
  const task = field.value.trim();
  if (!task) {
    $('ai-status').textContent = t('ziviPlan.writeTask');
    field.focus();
    return;
  }
  let problem = null;
  if (aiCodePoints(task) > ziviPlanLimit) problem = ziviPlanProblem('long', { count: ziviPlanLimit });
  else if (aiCloudLooksSecret(task)) problem = ziviPlanProblem('secret');
  else if (!state.local || !state.remote || !state.profile) problem = ziviPlanProblem('folders');
  if (problem) {
    aiCloudError(problem);
    field.focus();
    return;
  }
  const where = { connectionId: state.connectionId || '', profile: { ...state.profile }, local: state.local.path, remote: state.remote.path };
  const question = { role: 'user', content: task };
  const answer = { role: 'assistant', content: '', pending: true };
  aiCloud.messages.push(question, answer);
  field.value = '';
  aiCloudError(null);
  ziviPlanState.busy = true;
  ziviPlanState.text = task;
  const sequence = ++ziviPlanState.sequence;
  ziviPlanState.pending = { sequence, question, answer };
  aiCloudBusy(true);
  $('ai-status').textContent = t('ziviPlan.working');
  aiZiviState('thinking');
  aiCloudRender(true);
  const chat = aiCloud.sequence;
  const result = await request('zivi-plan', { ziviPlan: { request: task, lang: CorvidelI18n.language(), localPath: where.local, remotePath: where.remote } });
  if (sequence !== ziviPlanState.sequence || chat !== aiCloud.sequence) return;
  ziviPlanState.busy = false;
  ziviPlanState.pending = null;
  const plan = result.ziviPlan;
  if (result.error || !ziviPlanProposalValid(plan)) {
    aiCloud.messages = aiCloud.messages.filter((message) => message !== question && message !== answer);
    field.value = task;
    aiCloudBusy(false);
    aiCloudRender();
    aiCloudError(result.error || ziviPlanProblem('invalid'));
    field.focus();
    return;
  }
  answer.pending = false;
  answer.content = plan.explanation;
  ziviPlanState.ids += 1;
  answer.plan = { id: ziviPlanState.ids, proposal: plan, where, status: 'open', message: '' };
  aiCloudBusy(false);
  aiCloudRender(true);
  aiZiviState('idle');
  $('ai-live').textContent = t('ziviPlan.ready', { text: plan.explanation });
}

// Stop while a plan is made: the answer is dropped and the task returns.
function ziviPlanStop() {
  const pending = ziviPlanState.pending;
  if (!pending) return false;
  ziviPlanState.sequence += 1;
  ziviPlanState.busy = false;
  ziviPlanState.pending = null;
  aiCloud.messages = aiCloud.messages.filter((message) => message !== pending.question && message !== pending.answer);
  $('ai-question').value = ziviPlanState.text;
  aiCloudBusy(false);
  aiCloudRender();
  aiZiviState('idle');
  $('ai-status').textContent = t('ziviPlan.stopped');
  $('ai-question').focus();
  return true;
}

function ziviPlanSides(plan) {
  const local = { side: t('ziviPlan.side.local'), folder: plan.localFolder };
  const remote = { side: t('ziviPlan.side.remote'), folder: plan.remoteFolder };
  return plan.direction === 'download' ? [remote, local] : [local, remote];
}

function ziviPlanFilters(plan) {
  const parts = [];
  if (plan.include.length) parts.push(t('ziviPlan.filters.only', { list: plan.include.join(', ') }));
  if (plan.exclude.length) parts.push(t('ziviPlan.filters.without', { list: plan.exclude.join(', ') }));
  return parts.length ? parts.join(' · ') : t('ziviPlan.filters.none');
}

function ziviPlanCard(message) {
  const card = message.plan;
  const plan = card.proposal;
  const node = element('div', null, 'zivi-plan-card');
  node.dataset.status = card.status;
  node.append(element('h4', `${t('ziviPlan.cardTitle')}: ${t(`ziviPlan.action.${plan.action}`)}`));
  const facts = element('dl', null, 'zivi-plan-facts');
  const [from, to] = ziviPlanSides(plan);
  for (const [label, value] of [['ziviPlan.from', `${from.side}: ${from.folder}`], ['ziviPlan.to', `${to.side}: ${to.folder}`],
    ['ziviPlan.filters', ziviPlanFilters(plan)]]) {
    facts.append(element('dt', t(label)), element('dd', value));
  }
  node.append(facts);
  if (card.status === 'cancelled') {
    node.append(element('p', t('ziviPlan.cancelled'), 'ai-status'));
    return node;
  }
  node.append(element('p', t(plan.kind === 'plan' ? 'ziviPlan.note.plan' : 'ziviPlan.note.queue'), 'form-hint'));
  if (plan.kind === 'queue' && plan.include.length) node.append(element('p', t('ziviPlan.note.includeTop'), 'form-hint'));
  const row = element('div', null, 'ai-row');
  const show = element('button', t('ziviPlan.show'), 'primary zivi-plan-show');
  show.type = 'button';
  show.disabled = card.status === 'working';
  show.addEventListener('click', () => ziviPlanShow(message));
  const cancel = element('button', t('ziviPlan.cancel'), 'zivi-plan-cancel');
  cancel.type = 'button';
  cancel.disabled = card.status === 'working';
  cancel.addEventListener('click', () => ziviPlanCancel(message));
  row.append(show, cancel);
  const status = element('p', card.message, 'ai-status zivi-plan-status');
  status.setAttribute('role', 'status');
  node.append(row, status);
  return node;
}

function ziviPlanUpdate(message, status, text) {
  if (status) message.plan.status = status;
  if (text !== undefined) message.plan.message = text;
  aiCloudRenderMessage(message);
}

function ziviPlanCancel(message) {
  if (ziviPlanState.active && ziviPlanState.active.message === message) ziviPlanState.active = null;
  ziviPlanUpdate(message, 'cancelled', '');
}

function ziviPlanSameServer(where) {
  const now = state.profile;
  return !!now && (state.connectionId || '') === where.connectionId && (now.protocol || 'sftp') === (where.profile.protocol || 'sftp')
    && now.host === where.profile.host && (now.port || 0) === (where.profile.port || 0) && (now.user || '') === (where.profile.user || '');
}

function ziviPlanQueueBusy() {
  return !state.queuePaused && (state.queueWorking || waitingJobs().length > 0);
}

async function ziviPlanOpenFolders(plan) {
  const wants = [['local', plan.localFolder], ['remote', plan.remoteFolder]];
  for (const [side, folder] of wants) {
    const listing = panelListing(side);
    if (!listing || listing.path !== folder) await openFolder(side, folder);
  }
  return wants.every(([side, folder]) => panelListing(side) && panelListing(side).path === folder);
}

async function ziviPlanShow(message) {
  const card = message.plan;
  const plan = card.proposal;
  if (!ziviPlanSameServer(card.where)) return ziviPlanUpdate(message, null, t('ziviPlan.err.server'));
  if (state.busy || comparisonRunning) return ziviPlanUpdate(message, null, t('common.waitOperation'));
  if (plan.kind === 'queue' && ziviPlanQueueBusy()) return ziviPlanUpdate(message, null, t('ziviPlan.err.queueBusy'));
  ziviPlanUpdate(message, 'working', t('ziviPlan.opening'));
  const opened = await ziviPlanOpenFolders(plan);
  if (!opened || !ziviPlanSameServer(card.where)) {
    return ziviPlanUpdate(message, 'open', t('ziviPlan.err.open', { local: plan.localFolder, remote: plan.remoteFolder }));
  }
  if (plan.kind === 'queue') ziviPlanQueue(message);
  else ziviPlanCompare(message);
}

function ziviPlanQueue(message) {
  const plan = message.plan.proposal;
  const source = plan.direction === 'download' ? 'remote' : 'local';
  const listing = panelListing(source);
  const destination = panelListing(source === 'local' ? 'remote' : 'local').path;
  const entries = (listing.entries || []).filter((entry) => entry.name !== '..' && (typeof selectableEntry !== 'function' || selectableEntry(entry)));
  const picks = ziviPlanPicks(entries, plan);
  if (!picks.length) return ziviPlanUpdate(message, 'open', t('ziviPlan.err.empty'));
  pauseQueue();
  const before = state.jobs.length;
  const jobs = picks.map(({ entry, jobInclude, jobExclude }) => {
    const job = {
      name: String(entry.name),
      source: entry.link && entry.target ? entry.target : entry.path,
      kind: entry.kind,
      path: destination,
      direction: plan.direction,
      profile: state.profile,
      siteId: state.activeSite || '',
      connectionId: state.connectionId,
      ...speedJobSize(entry),
      sizeKnown: entry.kind === 'file' && entry.sizeKnown !== false,
    };
    if (jobExclude) job.jobExclude = jobExclude;
    if (jobInclude) job.jobInclude = jobInclude;
    return job;
  });
  enqueue(jobs);
  const added = state.jobs.length - before;
  if (added <= 0) return ziviPlanUpdate(message, 'open', t('ziviPlan.err.queueBusy'));
  ziviPlanUpdate(message, 'shown', t('ziviPlan.queued', { count: added }));
  showPage('transfers');
}

function ziviPlanCompare(message) {
  const plan = message.plan.proposal;
  openComparison();
  if (!$('compare-dialog').open) return ziviPlanUpdate(message, 'open', t('common.waitOperation'));
  ziviPlanState.active = { message, scan: null };
  ziviPlanState.scanFor = message;
  ziviPlanUpdate(message, 'working', t('ziviPlan.opening'));
  scanComparisonFolders(false).then(() => {
    ziviPlanState.scanFor = null;
    const active = ziviPlanState.active;
    if (!active || active.message !== message || !$('compare-dialog').open) {
      ziviPlanUpdate(message, 'open', '');
      return;
    }
    if (comparisonScope !== 'recursive') {
      ziviPlanUpdate(message, 'open', t('ziviPlan.err.scan'));
      return;
    }
    active.scan = comparisonScan && comparisonScan.id;
    $('compare-view').value = plan.direction;
    $('compare-filter').value = 'all';
    $('plan-filter').value = 'all';
    renderComparison();
    $('compare-hint').textContent = t('ziviPlan.hint', { explanation: plan.explanation });
    ziviPlanUpdate(message, 'shown', t('ziviPlan.shownPlan'));
    // The plan's own confirmation steps open; only their Apply runs it.
    if (!$('plan-apply').disabled) startPlanApply();
  });
}

function ziviPlanScanFields() {
  const message = ziviPlanState.scanFor;
  if (!message) return {};
  const exclude = message.plan.proposal.exclude;
  return exclude.length ? { jobExclude: [...exclude] } : {};
}

function ziviPlanRows(rows) {
  const active = ziviPlanState.active;
  if (!active || !active.scan || !comparisonScan || comparisonScan.id !== active.scan) return rows;
  const plan = active.message.plan.proposal;
  if (comparisonDirection() !== plan.direction) return rows;
  return ziviPlanRowsFor(rows, plan, plan.direction, t('ziviPlan.reason.leftOut'));
}

function ziviPlanClosed() {
  const active = ziviPlanState.active;
  ziviPlanState.active = null;
  if (active && active.message.plan.status === 'working') ziviPlanUpdate(active.message, 'open', '');
}

function wireZiviPlan() {
  $('zivi-plan-make').addEventListener('click', ziviPlanMake);
  ziviPlanRender();
}
