// Zivi follows along: the window's activity log, the tips it shows at once
// when something goes wrong (Corvidel's own explanation, no network), the
// badge on the sidebar button, and the Activity view. Only Explain more and
// Summarize send anything, through the hosted chat and only with consent.

const zivi = ziviState();

function ziviNow() {
  return Date.now();
}

function ziviTipsOn() {
  return readStored('corvidel-zivi-tips') !== 'off';
}

function ziviSave() {
  const stored = zivi.events.map(({ at, share, local }) => ({ at, share, local }));
  writeStored('corvidel-zivi-events', JSON.stringify(stored), 'session');
}

function ziviLoad() {
  zivi.events = ziviLoadEvents(readStored('corvidel-zivi-events', 'session')).map((event) => {
    const id = zivi.nextId;
    zivi.nextId += 1;
    return { id, ...event };
  });
}

function ziviEvent(type, data = {}) {
  const recorded = ziviRecord(zivi, type, data, ziviNow(), ziviTipsOn());
  if (!recorded) return null;
  ziviSave();
  if (recorded.tips.length) ziviNotify(recorded.tips);
  ziviRenderTimeline();
  return recorded.event;
}

// One finished queue job in the log, and what its filters left out.
function ziviJobFinished(job, result) {
  const type = job.status === 'Complete' ? 'transfer-done' : job.status === 'Cancelled' ? 'transfer-stopped' : 'transfer-failed';
  const protocol = (job.profile && job.profile.protocol) || 'sftp';
  const progress = result && result.progress;
  const bytes = progress ? Number(progress.bytes) || 0 : 0;
  const data = { count: 1, direction: job.direction, protocol, bytes, server: ziviServerName(job.profile) };
  if (type === 'transfer-failed') data.problem = job.error || null;
  ziviEvent(type, data);
  const excluded = job.excluded ? job.excluded.count : 0;
  if (excluded > 0) ziviEvent('filtered', { count: excluded, direction: job.direction, protocol, bytes: 0 });
}

function ziviQueueEmpty() {
  const count = zivi.queueDone;
  zivi.queueDone = 0;
  if (count > 0) ziviEvent('queue-empty', { count });
}

function ziviServerName(profile) {
  try {
    if (!profile) return '';
    const site = bookSites().find((entry) => entry && entry.profile && entry.profile.host === profile.host
      && (entry.profile.port || 0) === (profile.port || 0) && (entry.profile.user || '') === (profile.user || '')
      && siteProtocol(entry) === (profile.protocol || 'sftp'));
    return site ? textField(site.name) : '';
  } catch {
    return '';
  }
}

function ziviCardsVisible() {
  return aiPanelShown() && zivi.view === 'chat';
}

function ziviAttention() {
  return ziviTipsOn() && zivi.cards.length > 0;
}

function ziviPanelSeen() {
  if (zivi.view !== 'chat') return;
  zivi.unseen = 0;
  ziviBadge();
}

function ziviBadge() {
  const badge = $('zivi-badge');
  badge.textContent = zivi.unseen > 9 ? '9+' : String(zivi.unseen);
  badge.hidden = zivi.unseen === 0;
  $('zivi-badge-label').textContent = zivi.unseen ? t('zivi.badge', { count: zivi.unseen }) : '';
}

function ziviNotify(tips) {
  ziviRenderCards();
  if (!ziviCardsVisible()) {
    zivi.unseen += tips.length;
    ziviBadge();
    $('zivi-live').textContent = t('zivi.live', { title: ziviCardTitle(tips[tips.length - 1]) });
  }
  aiZiviState($('ai-panel').dataset.mood);
}

function ziviCardTitle(card) {
  return card.kind === 'streak' ? t('zivi.card.streak', { count: card.streak }) : t(`zivi.card.${card.kind}`);
}

function ziviCardExplanation(card) {
  const problem = card.kind !== 'streak' && card.event.local.problem;
  if (problem) {
    const issue = localizeIssue(problem) || problem;
    return [textField(issue.title), textField(issue.next)].filter(Boolean).join(' ');
  }
  return t(`zivi.cardText.${card.kind}`);
}

function ziviTimeNode(at) {
  const time = element('time', formatTime(at));
  time.dateTime = new Date(at).toISOString();
  return time;
}

function ziviRenderCards() {
  const list = $('zivi-cards');
  list.replaceChildren();
  if (!ziviTipsOn()) return;
  for (const card of zivi.cards) {
    const node = element('div', null, 'zivi-card');
    node.id = card.id;
    node.dataset.kind = card.kind;
    const figure = element('img', null, 'zivi-card-figure');
    figure.src = ziviFigureSource('12-attention');
    figure.alt = '';
    const head = element('div', null, 'zivi-card-head');
    head.append(element('strong', ziviCardTitle(card)));
    if (card.kind !== 'streak' && card.times > 1) {
      const times = element('span', `×${card.times}`, 'zivi-card-times');
      times.title = t('zivi.card.times', { count: card.times });
      head.append(times);
    }
    head.append(ziviTimeNode(card.event.at));
    const more = element('button', t('zivi.card.more'), 'primary');
    more.type = 'button';
    more.addEventListener('click', () => ziviExplain(card));
    const dismiss = element('button', t('zivi.card.dismiss'), 'zivi-dismiss');
    dismiss.type = 'button';
    dismiss.addEventListener('click', () => ziviDismiss(card.id));
    const row = element('div', null, 'ai-row');
    row.append(more, dismiss);
    node.append(figure, head, element('p', ziviCardExplanation(card)), row);
    list.append(node);
  }
  if (zivi.cards.length && zivi.folded) {
    const folded = element('button', t('zivi.card.folded', { count: zivi.folded }), 'link-button zivi-folded');
    folded.type = 'button';
    folded.addEventListener('click', () => ziviView('activity', true));
    list.append(folded);
  }
}

function ziviDismiss(id) {
  const index = zivi.cards.findIndex((card) => card.id === id);
  ziviCardRemove(zivi, id);
  ziviRenderCards();
  aiZiviState($('ai-panel').dataset.mood);
  const next = zivi.cards[Math.min(index, zivi.cards.length - 1)];
  const target = next && document.getElementById(next.id);
  if (target) target.querySelector('.zivi-dismiss').focus();
  else $('ai-panel').focus();
}

function ziviShareText(event) {
  return t(`zivi.type.${event.share.type}`, { count: event.share.count });
}

function ziviShareDetail(event) {
  const { direction, protocol, code } = event.share;
  return [direction ? t(`zivi.dir.${direction}`) : '', protocol.toUpperCase(), code].filter(Boolean).join(' · ');
}

function ziviExplain(card) {
  const event = card.event;
  const detail = ziviShareDetail(event);
  const what = detail ? `${ziviShareText(event)} (${detail})` : ziviShareText(event);
  ziviSendToChat({
    text: t('zivi.explain.ask', { what }),
    codes: event.share.code ? [event.share.code] : [],
    protocol: event.share.protocol,
    events: [ziviShareEvent(event, ziviNow())],
  });
}

function ziviSummarize() {
  const { events, codes } = ziviSummaryEvents(zivi.events, ziviNow());
  if (!events.length) {
    $('zivi-activity-status').textContent = t('zivi.timeline.nothing');
    return;
  }
  ziviSendToChat({ text: t('zivi.summary.ask', { count: events.length }), codes, protocol: '', events });
}

async function ziviSendToChat(ask) {
  ziviView('chat', false);
  if (aiSource() !== 'cloud') aiCloudChoose('cloud');
  if (!aiCloud.status) {
    const result = await request('ai-cloud-status', {}, { quiet: true });
    aiCloudTakeStatus(result.aiCloud);
  }
  if (!aiCloudStatus().consent) {
    zivi.pending = ask;
    aiCloudShowConsent();
    return;
  }
  ziviAsk(ask);
}

function ziviAsk(ask) {
  if (aiCloud.streaming) return;
  aiCloudReset();
  aiCloud.codes = ask.codes.slice(0, aiCloudLimits.codes);
  aiCloud.protocol = ask.protocol;
  aiCloud.events = ask.events.slice(0, ziviLimits.share);
  $('ai-question').value = ask.text;
  aiCloudSend(false);
}

function ziviConsentGiven() {
  const ask = zivi.pending;
  zivi.pending = null;
  if (ask) ziviAsk(ask);
}

function ziviView(view, focus = false) {
  zivi.view = view === 'activity' ? 'activity' : 'chat';
  const activity = zivi.view === 'activity';
  $('ai-panel').dataset.view = zivi.view;
  $('zivi-view-chat').setAttribute('aria-pressed', activity ? 'false' : 'true');
  $('zivi-view-activity').setAttribute('aria-pressed', activity ? 'true' : 'false');
  $('zivi-activity').hidden = !activity;
  document.querySelector('#ai-panel .ai-conversation-parts').hidden = activity;
  if (activity) ziviRenderTimeline();
  else if (aiPanelShown()) ziviPanelSeen();
  if (focus) (activity ? $('zivi-view-activity') : $('zivi-view-chat')).focus();
}

function ziviIcon(type) {
  const word = type.split('-')[0];
  if (word === 'connect' || word === 'disconnected') return 'connect';
  if (word === 'transfer' || word === 'queue') return 'transfer';
  if (['compare', 'sync', 'replace', 'filtered'].includes(word)) return 'files';
  if (word === 'schedule') return 'clock';
  if (word === 'hostkey' || word === 'cert') return 'server';
  return 'spark';
}

function ziviTone(type) {
  if (ziviFailureTypes.has(type) || type.endsWith('-changed')) return 'error';
  if (['schedule-waiting', 'transfer-stopped', 'replace-asked'].includes(type) || type.endsWith('-new')) return 'warning';
  if (ziviSuccessTypes.has(type) || type === 'queue-empty' || type === 'compare-done') return 'ok';
  return 'info';
}

function ziviRenderTimeline() {
  const list = $('zivi-timeline');
  list.replaceChildren();
  $('zivi-summarize').disabled = !zivi.events.length;
  $('zivi-clear').disabled = !zivi.events.length;
  if (!zivi.events.length) {
    list.append(element('li', t('zivi.timeline.empty'), 'zivi-empty'));
    return;
  }
  for (const event of zivi.events) {
    const item = element('li', null, 'zivi-entry');
    item.dataset.icon = ziviIcon(event.share.type);
    item.dataset.tone = ziviTone(event.share.type);
    item.dataset.type = event.share.type;
    item.append(element('strong', ziviShareText(event)), ziviTimeNode(event.at));
    const detail = ziviShareDetail(event);
    if (detail) item.append(element('p', detail, 'zivi-detail'));
    const local = [event.local.server || '', event.local.bytes ? formatSize(event.local.bytes) : ''].filter(Boolean).join(' · ');
    if (local) {
      const line = element('p', null, 'zivi-local');
      line.title = t('zivi.timeline.localHint');
      line.append(element('span', `${t('zivi.timeline.localOnly')} `, 'sr-only'), document.createTextNode(local));
      item.append(line);
    }
    list.append(item);
  }
}

function ziviClear() {
  zivi.events = [];
  zivi.streak = 0;
  zivi.folded = 0;
  zivi.queueDone = 0;
  writeStored('corvidel-zivi-events', null, 'session');
  ziviRenderTimeline();
  ziviRenderCards();
  $('zivi-activity-status').textContent = t('zivi.timeline.cleared');
}

function ziviSetTips(on) {
  writeStored('corvidel-zivi-tips', on ? 'on' : 'off');
  $('zivi-tips-panel').checked = on;
  $('settings-zivi-tips').checked = on;
  if (!on) {
    zivi.cards = [];
    zivi.folded = 0;
    zivi.unseen = 0;
    ziviBadge();
  }
  ziviRenderCards();
  aiZiviState($('ai-panel').dataset.mood);
}

function wireZiviActivity() {
  ziviLoad();
  $('zivi-tips-panel').checked = ziviTipsOn();
  $('settings-zivi-tips').checked = ziviTipsOn();
  $('zivi-tips-panel').addEventListener('change', (event) => ziviSetTips(event.target.checked));
  $('settings-zivi-tips').addEventListener('change', (event) => ziviSetTips(event.target.checked));
  $('zivi-view-chat').addEventListener('click', () => ziviView('chat', true));
  $('zivi-view-activity').addEventListener('click', () => ziviView('activity', true));
  $('zivi-summarize').addEventListener('click', ziviSummarize);
  $('zivi-clear').addEventListener('click', ziviClear);
  ziviRenderTimeline();
  ziviBadge();
}

registerFeature('zivi-activity', {
  language() {
    ziviRenderCards();
    ziviRenderTimeline();
    ziviBadge();
  },
});
