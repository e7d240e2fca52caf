// The README names commands, benchmarks and a picture that live in the tree:
// a renamed script, a benchmark added without its row, or a picture made at
// another size shows here rather than to a newcomer who follows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const readme = fs.readFileSync(path.join(sourceDir, 'README.md'), 'utf8');

function section(title) {
  const start = readme.indexOf(`\n## ${title}\n`);
  assert.ok(start >= 0, `the README has a section "${title}"`);
  const end = readme.indexOf('\n## ', start + 1);
  return readme.slice(start, end < 0 ? undefined : end);
}

// The benchmarks the tree has: the C++ programs bench/CMakeLists.txt builds
// and the page benchmarks beside them.
function benchmarks() {
  const list = fs.readFileSync(path.join(sourceDir, 'bench', 'CMakeLists.txt'), 'utf8');
  const names = /foreach\(name ([^)]*)\)/.exec(list);
  assert.ok(names, 'bench/CMakeLists.txt lists its benchmarks in one foreach');
  const programs = names[1].split(/\s+/).filter(Boolean).map((name) => `bench_${name}`);
  const pages = fs.readdirSync(path.join(sourceDir, 'bench')).filter((name) => name.endsWith('_bench.mjs'));
  return [...programs, ...pages].sort();
}

test('every script and benchmark file the README names exists', () => {
  const scripts = new Set(readme.match(/\bscripts\/[a-z][a-z-]*(\.[a-z]+)?/g));
  assert.ok(scripts.has('scripts/run') && scripts.has('scripts/test'), 'the two set-up commands are named');
  for (const script of scripts) {
    const file = path.join(sourceDir, script);
    assert.ok(fs.existsSync(file), `${script} exists`);
    // A command, not a file it runs.
    if (!path.extname(script)) fs.accessSync(file, fs.constants.X_OK);
  }
  for (const file of new Set(readme.match(/\bbench\/[a-z_]+\.mjs\b/g))) {
    assert.ok(fs.existsSync(path.join(sourceDir, file)), `${file} exists`);
  }
  const known = new Set(benchmarks());
  for (const program of new Set(readme.match(/\bbench_[a-z_]+\b/g))) {
    assert.ok(known.has(program), `${program} is a benchmark bench/CMakeLists.txt builds`);
  }
});

test('the benchmark table has one row for each benchmark', () => {
  const rows = section('Benchmarks').split('\n').filter((line) => /^\| `/.test(line));
  const named = rows.map((row) => /^\| `([^`]+)`/.exec(row)[1]).sort();
  assert.deepEqual(named, benchmarks());
});

test('the picture the README shows is a 1440x900 PNG', () => {
  const shown = /!\[[^\]]*\]\(([^)]+\.png)\)/.exec(readme);
  assert.ok(shown, 'the README shows a PNG');
  const bytes = fs.readFileSync(path.join(sourceDir, shown[1]));
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [1440, 900]);
});
