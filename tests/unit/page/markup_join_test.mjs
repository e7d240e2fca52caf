// The document's join: parts in order, the panel template written once per
// side, and a mistyped mark refused rather than shipped in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { joinMarkup } from '../../../cmake/join-markup.mjs';

function join(...texts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvidel-markup-'));
  try {
    const files = texts.map((text, i) => {
      const file = path.join(dir, `${String(i + 1).padStart(2, '0')}-part.html`);
      fs.writeFileSync(file, text);
      return file;
    });
    return joinMarkup(files);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('parts are joined as they are and the panel template is filled for each side', () => {
  const template = [
    '<main>',
    '{{#sides}}',
    '<ul id="{{side}}-list" aria-label="{{Local|Server}} files"{{| hidden}}></ul>',
    '{{#local}}',
    '<p id="only-local">{{a|b}}</p>',
    '{{/local}}',
    '{{#remote}}',
    '<p id="only-remote"></p>',
    '{{/remote}}',
    '{{/sides}}',
    '</main>',
    '',
  ].join('\n');
  assert.equal(join('<!doctype html>\n', template, '</html>\n'), [
    '<!doctype html>',
    '<main>',
    '<ul id="local-list" aria-label="Local files"></ul>',
    '<p id="only-local">a</p>',
    '<ul id="remote-list" aria-label="Server files" hidden></ul>',
    '<p id="only-remote"></p>',
    '</main>',
    '</html>',
    '',
  ].join('\n'));
});

test('a mark the join does not know stops it', () => {
  for (const [text, message] of [
    ['<p>{{side}}</p>\n', /a mark outside/],
    ['{{#sides}}\n<p>{{sides}}</p>\n{{/sides}}\n', /unknown mark \{\{sides\}\}/],
    ['{{#sides}}\n<p>{{a|b|c}}</p>\n{{/sides}}\n', /unknown mark/],
    ['{{#sides}}\n<p></p>\n', /never closed/],
    ['{{#sides}}\n{{#local}}\n<p></p>\n{{/sides}}\n', /\{\{#local\}\} is never closed/],
    ['{{#sides}}\n{{/remote}}\n{{/sides}}\n', /closes nothing/],
    ['{{#local}}\n<p></p>\n{{/local}}\n', /outside \{\{#sides\}\}/],
  ]) {
    assert.throws(() => join(text), message, text);
  }
});
