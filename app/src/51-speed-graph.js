// The speed graph of the Transfers page: total speed of every job over the
// last 60 seconds, the average of the present busy period, the time left for
// the whole queue and the speed limit while it applies. It samples the jobs'
// polled progress once a second; nothing here asks the engine.

const speedPoints = 60;
const speedWarmSeconds = 3;
const speedIdleReset = 3;
const speedFastTau = 3;
const speedSlowTau = 10;
const speedAnnounceEvery = 10000;
const speedTickInterval = 1000;
const speedMinTop = 64 * 1024;
const speedSteps = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1024];
const speedBoxWidth = 600;
const speedBoxHeight = 100;
// From this many of a unit a speed is written in the next one.
const speedStepUp = 1000;

function newSpeedState() {
  return {
    last: null, seen: new Map(), history: new Array(speedPoints).fill(0), fast: 0, slow: 0, warm: 0, samples: 0,
    idle: speedIdleReset, period: null, announced: '', announcedAt: 0,
  };
}

let speed = newSpeedState();

// {size} for a regular file of known, finite size; {} for folders and links.
function speedJobSize(item) {
  if (!item || item.kind !== 'file' || item.link || item.sizeKnown === false) return {};
  const size = Number(item.size);
  return item.size !== undefined && item.size !== null && Number.isFinite(size) && size >= 0 ? { size } : {};
}

function movingAverage(previous, value, seconds, tau) {
  return previous + (1 - Math.exp(-seconds / tau)) * (value - previous);
}

// Bytes moved by every job since the previous tick, and the new `seen`.
function bytesMoved(s, jobs) {
  let moved = 0;
  const seen = new Map();
  for (const job of jobs) {
    const progress = job.progress;
    const bytes = progress && Number(progress.bytes);
    if (progress && Number.isFinite(bytes)) {
      const before = s.seen.get(job.id);
      const resumed = Number(progress.resumed) || 0;
      let base;
      if (before && before.transferId === job.transferId && before.status === 'Transferring') {
        base = Number.isFinite(before.bytes) ? before.bytes : resumed;
      } else if (before && (before.status === 'Waiting' || before.transferId !== job.transferId)) {
        base = resumed;  // started or retried since
      } else {
        base = bytes;  // first seen now
      }
      moved += Math.max(0, bytes - base);
    }
    seen.set(job.id, { transferId: job.transferId, status: job.status, bytes: Number.isFinite(bytes) ? bytes : undefined });
  }
  return { moved, seen };
}

// One tick at `now` (milliseconds).
function speedStep(s, jobs, now) {
  const seconds = s.last === null ? 1 : (now - s.last) / 1000;
  if (!(seconds > 0)) return s;
  s.last = now;
  const { moved, seen } = bytesMoved(s, jobs);
  s.seen = seen;
  const rate = moved / seconds;
  const running = jobs.some((job) => job.status === 'Transferring');
  const waiting = jobs.some((job) => job.status === 'Waiting');
  if (running || moved > 0) {
    s.idle = 0;
    if (moved > 0) {
      s.samples += 1;
      if (s.samples >= 3) {
        s.fast = movingAverage(s.fast, rate, seconds, speedFastTau);
        s.slow = movingAverage(s.slow, rate, seconds, speedSlowTau);
      } else {
        s.fast = rate;
        s.slow = rate;
      }
    }
    if (s.samples > 0) s.warm += seconds;
    s.period ||= { seconds: 0, bytes: 0 };
    s.period.seconds += seconds;
    s.period.bytes += moved;
  } else {
    s.idle += seconds;
    if (s.idle >= speedIdleReset) {
      s.fast = 0;
      s.slow = 0;
      s.warm = 0;
      s.samples = 0;
      if (!waiting) s.period = null;
    }
  }
  const point = moved > 0 ? s.fast : 0;
  const repeat = Math.min(speedPoints, Math.max(1, Math.floor(seconds)));
  for (let i = 0; i < repeat; i += 1) s.history.push(point);
  s.history = s.history.slice(-speedPoints);
  return s;
}

// Bytes still to move; null when a job's size is unknown.
function bytesLeft(jobs) {
  let left = 0;
  let known = true;
  for (const job of jobs) {
    if (job.status !== 'Transferring' && job.status !== 'Waiting') continue;
    const total = Number(job.progress && job.progress.total);
    const hasTotal = job.status === 'Transferring' && job.progress && job.progress.total !== undefined
      && job.progress.total !== null && Number.isFinite(total);
    const size = hasTotal ? total : Number(job.size);
    if (!hasTotal && (job.size === undefined || job.size === null || !Number.isFinite(size))) {
      known = false;
      continue;
    }
    const done = job.status === 'Transferring' ? Number(job.progress && job.progress.bytes) || 0 : 0;
    left += Math.max(0, size - done);
  }
  return known ? left : null;
}

// The limit line in bytes per second, or null.
function speedLimitLine(jobs, settings = state.bandwidth, active = bandwidthActive(settings)) {
  if (!active) return null;
  let considered = jobs.filter((job) => job.status === 'Transferring');
  if (!considered.length) considered = jobs.filter((job) => job.status === 'Waiting');
  if (!considered.length) return null;
  let upload = false;
  let download = false;
  for (const job of considered) {
    if (job.direction !== 'download') upload = true;
    if (job.direction !== 'upload') download = true;
  }
  if ((upload && !(settings.uploadKBps > 0)) || (download && !(settings.downloadKBps > 0))) return null;
  return ((upload ? settings.uploadKBps : 0) + (download ? settings.downloadKBps : 0)) * 1024;
}

// The words of the time left: idle, paused, unknown, estimating or a time.
function speedTimeLeft(s, jobs, limit, paused = state.queuePaused) {
  const running = jobs.some((job) => job.status === 'Transferring');
  const waiting = jobs.some((job) => job.status === 'Waiting');
  if (!running && !waiting) return { kind: 'idle' };
  if (!running && paused) return { kind: 'paused', text: t('speed.paused') };
  const left = bytesLeft(jobs);
  if (left === null) return { kind: 'unknown', text: t('speed.unknown') };
  if (!running || s.warm < speedWarmSeconds || !(s.slow > 0)) return { kind: 'estimating', text: t('speed.estimating') };
  const rate = limit !== null && limit < s.slow ? limit : s.slow;
  const seconds = left / rate;
  if (seconds < 60) return { kind: 'time', text: t('speed.underMinute') };
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return { kind: 'time', text: t('speed.minutes', { count: minutes }) };
  return { kind: 'time', text: t('speed.hours', { hours: Math.floor(minutes / 60), minutes: minutes % 60 }) };
}

// The first step of 1, 2, 5 ... 1024 × a power of 1024 that holds 1.15 × the
// larger of the highest point and the limit; at least 64 KiB/s.
function speedScaleTop(peak, limit) {
  const need = 1.15 * Math.max(peak, limit || 0);
  for (let power = 1; ; power *= 1024) {
    for (const step of speedSteps) {
      const top = step * power;
      if (top >= need) return Math.max(top, speedMinTop);
    }
    if (power > 1024 ** 5) return need;
  }
}

function speedPath(history, top) {
  return history.map((value, index) => {
    const x = ((index * speedBoxWidth) / (speedPoints - 1)).toFixed(1);
    const y = (speedBoxHeight - Math.min(1, value / top) * speedBoxHeight).toFixed(1);
    return `${index ? 'L' : 'M'}${x} ${y}`;
  }).join(' ');
}

// A speed in the page's size units with one decimal, but never with four
// figures before the point: a transfer held at 1 MB/s that measured
// 1,048,371 B/s reads "1.0 MB/s", as its limit does, not "1,023.8 KB/s".
function speedRateText(bytesPerSecond) {
  const bytes = Math.round(Number(bytesPerSecond) || 0);
  if (bytes < speedStepUp) return `${formatSize(bytes)}/s`;
  const shown = (value) => Math.round(value * 10) / 10;
  let value = bytes / 1024;
  let unit = 0;
  while (shown(value) >= speedStepUp && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${formatNumber(value, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${sizeUnits[unit]}/s`;
}

function renderSpeedGraph() {
  const section = $('speed-section');
  const jobs = state.jobs;
  const active = jobs.some((job) => job.status === 'Transferring' || job.status === 'Waiting');
  // Only on the Transfers page: the queue also shows under the panels of
  // Files, whose rows must not move as the graph comes and goes.
  section.hidden = state.page !== 'transfers' || !(active || speed.history.some((value) => value > 0));
  if (section.hidden || document.hidden || $('queue').hidden) return;
  const limit = speedLimitLine(jobs);
  const peak = Math.max(...speed.history);
  const top = speedScaleTop(peak, limit);
  const line = speedPath(speed.history, top);
  $('speed-line').setAttribute('d', line);
  $('speed-area').setAttribute('d', `${line} L${speedBoxWidth} ${speedBoxHeight} L0 ${speedBoxHeight} Z`);
  const limitLine = $('speed-limit-line');
  const limitLabel = $('speed-limit-label');
  limitLine.hidden = limit === null;
  limitLabel.hidden = limit === null;
  const left = speedTimeLeft(speed, jobs, limit);
  // The last point can still hold the final bytes of a job that has ended;
  // with nothing running or waiting the speed now is none.
  const now = left.kind === 'idle' ? 0 : speed.history[speedPoints - 1];
  let label = t('speed.chart', { now: speedRateText(now), peak: speedRateText(peak) });
  if (limit !== null) {
    const y = (speedBoxHeight - (limit / top) * speedBoxHeight).toFixed(1);
    for (const [name, value] of [['x1', '0'], ['x2', String(speedBoxWidth)], ['y1', y], ['y2', y]]) limitLine.setAttribute(name, value);
    // The label is page text over the drawing, which is stretched to the
    // section's width: it sits just above the line, at its own size.
    limitLabel.style.top = `${(y / speedBoxHeight) * 100}%`;
    limitLabel.textContent = t('speed.limit', { speed: speedRateText(limit) });
    label += ` ${t('speed.chartLimit', { speed: speedRateText(limit) })}`;
  }
  $('speed-chart').setAttribute('aria-label', label);
  $('speed-scale').textContent = t('speed.scale', { speed: speedRateText(top) });
  const average = speed.period && speed.period.seconds > 0 ? speed.period.bytes / speed.period.seconds : 0;
  const parts = [t('speed.now', { speed: speedRateText(now) }),
    t('speed.average', { speed: speedRateText(average) }),
    left.kind === 'idle' ? t('speed.idle') : t('speed.left', { time: left.text })];
  $('speed-text').textContent = parts.join(' · ');
  announceSpeed(left, Date.now());
}

function announceSpeed(left, now) {
  if (left.kind !== 'time' && left.kind !== 'unknown') return;
  const words = t('speed.left', { time: left.text });
  if (words === speed.announced || now - speed.announcedAt < speedAnnounceEvery) return;
  speed.announced = words;
  speed.announcedAt = now;
  $('speed-live').textContent = words;
}

function speedTick() {
  speedStep(speed, state.jobs, Date.now());
  renderSpeedGraph();
}

function wireSpeedGraph() {
  setInterval(speedTick, speedTickInterval);
}

registerFeature('speed-graph', {
  wire: wireSpeedGraph,
  language: renderSpeedGraph,
});
