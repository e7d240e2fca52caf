// The FTPS certificate review box, on a small stand-in for the document: its
// parts for an untrusted and a changed certificate, the texts the server
// chose kept as text, and the approval only once the box is ticked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { appDir } from './page_sources.mjs';

class FakeElement {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parent = null;
    this.text = '';
    this.className = '';
    this.id = '';
    this.attributes = {};
  }
  set textContent(value) {
    this.children = [];
    this.text = String(value);
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join('');
  }
  append(...nodes) {
    for (const node of nodes) {
      node.parent = this;
      this.children.push(node);
    }
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  *walk() {
    for (const child of this.children) {
      yield child;
      yield* child.walk();
    }
  }
  // Compound selectors of a tag, an #id and one [name="..."], joined by blanks.
  matches(simple) {
    const m = /^([a-z]*)(?:#([\w-]+))?(?:\[name="([^"]*)"\])?$/.exec(simple);
    return (!m[1] || this.tagName === m[1].toUpperCase()) && (!m[2] || this.id === m[2]) &&
      (m[3] === undefined || this.name === m[3]);
  }
  querySelector(selector) {
    const parts = selector.split(/\s+/);
    const search = (root, index) => {
      for (const node of root.walk()) {
        if (!node.matches(parts[index])) continue;
        if (index === parts.length - 1) return node;
        const deeper = search(node, index + 1);
        if (deeper) return deeper;
      }
      return null;
    };
    return search(this, 0);
  }
  querySelectorAll(tag) {
    return [...this.walk()].filter((n) => n.matches(tag));
  }
}

function load() {
  const context = {
    console,
    document: { createElement: (tag) => new FakeElement(tag), getElementById: () => null },
  };
  vm.createContext(context);
  // The frame's text function and element builder, as the page has them.
  vm.runInContext(`
    function t(key) { return key; }
    function element(tag, text, className) {
      const node = document.createElement(tag);
      if (text !== undefined && text !== null) node.textContent = text;
      if (className) node.className = className;
      return node;
    }`, context);
  const file = path.join(appDir, 'src', '59-ftps-trust.js');
  vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  return context;
}

const ftps = { protocol: 'ftps', host: 'ftp.example.com', port: 21, user: 'u', key: '' };
const fingerprint = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).padStart(2, '0').toUpperCase()).join(':');
const certificate = {
  endpoint: 'ftp.example.com:21', fingerprint, subject: 'CN=<img src=x onerror=alert(1)>', issuer: '',
  notBefore: '2026-01-01T00:00:00Z', notAfter: '2026-12-31T00:00:00Z',
};
const answer = (code, extra = {}) => ({ error: { code, stage: 'Verify TLS', certificate: { ...certificate, ...extra } } });

function facts(box) {
  const out = [];
  const list = box.querySelector('dl');
  for (let i = 0; i < list.children.length; i += 2) out.push([list.children[i].textContent, list.children[i + 1].textContent]);
  return out;
}

test('an untrusted certificate is shown with every fact, unknown ones marked', () => {
  const page = load();
  const box = page.certificateTrustControls(answer('FTPS_CERT_UNTRUSTED'), ftps);
  assert.equal(box.id, 'certificate-review');
  assert.equal(box.querySelector('legend').textContent, 'cert.title');
  assert.equal(box.querySelector('p').textContent, 'cert.untrusted');
  assert.deepEqual(facts(box), [
    ['common.server', 'ftp.example.com:21'],
    ['cert.subject', 'CN=<img src=x onerror=alert(1)>'],  // text, never markup
    ['cert.issuer', 'common.unknown'],
    ['cert.validFrom', '2026-01-01T00:00:00Z'],
    ['cert.validUntil', '2026-12-31T00:00:00Z'],
    ['cert.fingerprint', fingerprint],
  ]);
  const tick = box.querySelector('input[name="fingerprint"]');
  assert.equal(tick.type, 'checkbox');
  assert.equal(tick.value, fingerprint);
  assert.equal(tick.checked, false);
  assert.equal(box.querySelector('code').textContent, fingerprint);
});

test('a changed certificate names the one it replaces', () => {
  const page = load();
  const previous = fingerprint.replace(/^..:/, 'FF:');
  const box = page.certificateTrustControls(answer('FTPS_CERT_CHANGED', { previous }), ftps);
  assert.equal(box.querySelector('legend').textContent, 'cert.new');
  assert.equal(box.querySelector('p').textContent, 'cert.changed');
  assert.deepEqual(facts(box).at(-1), ['cert.previous', previous]);
  const noPrevious = page.certificateTrustControls(answer('FTPS_CERT_CHANGED'), ftps);
  assert.ok(!facts(noPrevious).some(([label]) => label === 'cert.previous'));
});

test('only an FTPS answer with a certificate to review gets a box', () => {
  const page = load();
  assert.equal(page.certificateTrustControls(answer('FTPS_TLS'), ftps), null);
  assert.equal(page.certificateTrustControls(answer('FTPS_CERT_UNTRUSTED'), { ...ftps, protocol: 'sftp' }), null);
  assert.equal(page.certificateTrustControls({ error: { code: 'FTPS_CERT_UNTRUSTED' } }, ftps), null);
  assert.equal(page.certificateTrustControls({}, ftps), null);
});

test('the approval is the ticked fingerprint, and nothing before the tick', () => {
  const page = load();
  const form = new FakeElement('form');
  form.append(page.certificateTrustControls(answer('FTPS_CERT_UNTRUSTED'), ftps));
  assert.equal(page.approvedFingerprint(form), '');
  form.querySelector('input[name="fingerprint"]').checked = true;
  assert.equal(page.approvedFingerprint(form), fingerprint);
  assert.equal(page.approvedFingerprint(new FakeElement('form')), '');
});
