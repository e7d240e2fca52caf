// Joins the page's markup parts (app/parts/NN-part.html) in order into
// index.html. A part may hold one template for the two file panels, between a
// line `{{#sides}}` and a line `{{/sides}}`; it is written once for the local
// panel and once for the server panel, in that order. Inside it:
//   {{side}}           the side, "local" or "remote"
//   {{this|that}}      "this" in the local panel, "that" in the server panel
//                      (either may be empty)
//   {{#local}} … {{/local}}, {{#remote}} … {{/remote}}, each on a line of its
//                      own: the lines between are written for that side only
// Anything else in double braces is an error, so a mistyped mark cannot slip
// into the page.
// node join-markup.mjs OUT PART...
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const sides = ['local', 'remote'];
const blockMark = /^[ \t]*\{\{([#/])(sides|local|remote)\}\}[ \t]*$/;

function fail(where, message) {
  throw new Error(`${where}: ${message}`);
}

function fillLine(line, side, where) {
  return line.replace(/\{\{([^{}]*)\}\}/g, (mark, inner) => {
    if (inner === 'side') return side;
    const choices = inner.split('|');
    if (choices.length !== 2) fail(where, `unknown mark ${mark}`);
    return choices[sides.indexOf(side)];
  });
}

// The lines of one panel: blocks of the other side are left out.
function fillSide(lines, side, where) {
  const out = [];
  let skipping = '';
  let open = '';
  for (const [i, line] of lines.entries()) {
    const at = `${where}:${i + 1}`;
    const block = blockMark.exec(line);
    if (block && block[2] !== 'sides') {
      const [, edge, name] = block;
      if (edge === '#') {
        if (open) fail(at, `{{#${name}}} inside {{#${open}}}`);
        open = name;
        skipping = name === side ? '' : name;
      } else {
        if (open !== name) fail(at, `{{/${name}}} closes nothing`);
        open = '';
        skipping = '';
      }
      continue;
    }
    if (!skipping) out.push(fillLine(line, side, at));
  }
  if (open) fail(where, `{{#${open}}} is never closed`);
  return out;
}

function expandPart(text, where) {
  const lines = text.split('\n');
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    const block = blockMark.exec(lines[i]);
    if (!block) {
      if (/\{\{/.test(lines[i])) fail(`${where}:${i + 1}`, 'a mark outside {{#sides}}');
      out.push(lines[i]);
      continue;
    }
    if (block[1] !== '#' || block[2] !== 'sides') fail(`${where}:${i + 1}`, 'a side block outside {{#sides}}');
    const end = lines.findIndex((line, j) => j > i && /^[ \t]*\{\{\/sides\}\}[ \t]*$/.test(line));
    if (end < 0) fail(`${where}:${i + 1}`, '{{#sides}} is never closed');
    const template = lines.slice(i + 1, end);
    for (const side of sides) out.push(...fillSide(template, side, `${where}:${i + 2}`));
    i = end;
  }
  return out.join('\n');
}

// The parts in the order given, each as it is but for its panel template.
export function joinMarkup(files) {
  return files.map((file) => expandPart(fs.readFileSync(file, 'utf8'), file)).join('');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [out, ...parts] = process.argv.slice(2);
  try {
    const text = joinMarkup(parts);
    if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) fs.writeFileSync(out, text);
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
