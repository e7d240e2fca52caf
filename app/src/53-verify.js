// Verification after transfer: the one switch both check boxes show, and the
// reason of a skipped check in the chosen language.

function loadVerifySetting() {
  return readStored(verifyKey) === '1';
}

function setVerifySetting(on) {
  writeStored(verifyKey, on ? '1' : '0');
  for (const id of ['queue-verify', 'settings-verify']) {
    const box = document.getElementById(id);
    if (box) box.checked = !!on;
  }
}

// The queue's switch; the plan's own box starts from it.
Object.defineProperty(state, 'verifyTransfers', {
  get: loadVerifySetting,
  set: setVerifySetting,
  enumerable: true,
});

function initVerifySetting() {
  for (const id of ['queue-verify', 'settings-verify']) {
    const box = document.getElementById(id);
    if (!box) continue;
    box.checked = loadVerifySetting();
    box.addEventListener('change', (event) => setVerifySetting(event.target.checked));
  }
}

function verifyReasonText(verify) {
  return localizeReason(verify.reasonCode, verify.detail, typeof verify.reason === 'string' ? verify.reason : '');
}

// The job's problem as its card shows it: a skipped check says why in the
// chosen language; the stored job keeps the engine's words.
function verifyIssue(job) {
  const problem = job.error;
  if (!problem || problem.code !== 'VERIFY_SKIPPED' || !job.verify || !job.verify.reasonCode) return problem;
  const localized = localizeIssue(problem) || problem;
  const next = verifyReasonText(job.verify);
  return next ? { ...localized, next } : problem;
}
