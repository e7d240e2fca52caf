// FTPS certificate trust: the review box the connect dialog shows under a
// problem when an FTPS server presents a certificate the system does not
// trust (or one that differs from the pinned one). The user compares the
// SHA-256 fingerprint with the one the hosting provider gave and ticks the
// box; the connect request is then sent again with that fingerprint, which
// the engine pins for the server and port.
const certificateReviewCodes = new Set(['FTPS_CERT_UNTRUSTED', 'FTPS_CERT_CHANGED']);
const certificateReviewId = 'certificate-review';

// True when a connect answer asks for a review of the certificate it carries.
function needsCertificateReview(result, profile) {
  const problem = result && result.error;
  return Boolean(problem && certificateReviewCodes.has(problem.code) && problem.certificate &&
    problem.certificate.fingerprint && profile && profile.protocol === 'ftps');
}

function certificateValue(value) {
  return value ? String(value) : t('common.unknown');
}

// The review box for a connect answer, or null when the answer needs none.
// Every text from the certificate goes in as text: the server chose it.
function certificateTrustControls(result, profile) {
  if (!needsCertificateReview(result, profile)) return null;
  const cert = result.error.certificate;
  const changed = result.error.code === 'FTPS_CERT_CHANGED';

  const box = element('fieldset', null, 'certificate-review');
  box.id = certificateReviewId;
  box.append(element('legend', t(changed ? 'cert.new' : 'cert.title')));
  box.append(element('p', t(changed ? 'cert.changed' : 'cert.untrusted'), 'certificate-warning'));

  const facts = element('dl', null, 'certificate-facts');
  const rows = [
    ['common.server', cert.endpoint],
    ['cert.subject', cert.subject],
    ['cert.issuer', cert.issuer],
    ['cert.validFrom', cert.notBefore],
    ['cert.validUntil', cert.notAfter],
    ['cert.fingerprint', cert.fingerprint],
  ];
  if (changed && cert.previous) rows.push(['cert.previous', cert.previous]);
  for (const [key, value] of rows) {
    facts.append(element('dt', t(key)));
    const dd = element('dd', certificateValue(value));
    if (key === 'cert.fingerprint' || key === 'cert.previous') dd.className = 'certificate-fingerprint';
    facts.append(dd);
  }
  box.append(facts);

  const label = element('label', null, 'certificate-confirm');
  const tick = element('input');
  tick.type = 'checkbox';
  tick.name = 'fingerprint';
  tick.value = cert.fingerprint;
  tick.checked = false;
  label.append(tick, element('span', t('cert.confirm')));
  box.append(label, element('code', cert.fingerprint, 'certificate-fingerprint'));
  return box;
}

// The fingerprint the user ticked in the form, or '' when the box is not
// there or not ticked (nothing is trusted then).
function approvedFingerprint(form) {
  const tick = form && form.querySelector(`#${certificateReviewId} input[name="fingerprint"]`);
  return tick && tick.checked ? tick.value : '';
}

// Shows the review in the dialog's result area and ties it to the form:
// the connect button reads "Trust and connect" and waits for the tick,
// saving waits too, and a change to any other field of the form cancels
// the review. Returns a function that removes the review.
function showCertificateReview(form, resultArea, box, { connectButton, saveButton, onCancel } = {}) {
  const connectText = connectButton ? connectButton.textContent : '';
  const saveDisabled = saveButton ? saveButton.disabled : false;
  const tick = box.querySelector('input[name="fingerprint"]');
  const sync = () => {
    if (connectButton) connectButton.disabled = !tick.checked;
  };
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    box.remove();
    form.removeEventListener('input', cancelOnEdit, true);
    form.removeEventListener('change', cancelOnEdit, true);
    if (connectButton) {
      connectButton.textContent = connectText;
      connectButton.disabled = false;
    }
    if (saveButton) saveButton.disabled = saveDisabled;
  };
  function cancelOnEdit(event) {
    if (box.contains(event.target)) return;
    remove();
    if (onCancel) onCancel();
  }
  document.getElementById(certificateReviewId)?.remove();
  resultArea.append(box);
  tick.addEventListener('change', sync);
  form.addEventListener('input', cancelOnEdit, true);
  form.addEventListener('change', cancelOnEdit, true);
  if (connectButton) connectButton.textContent = t('trust.trustConnect');
  if (saveButton) saveButton.disabled = true;
  sync();
  return remove;
}
