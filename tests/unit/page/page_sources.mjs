// Loads the page's sources into a fresh script context for the unit tests:
// the text table with a minimal window and document, or single script files.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { joinMarkup } from '../../../cmake/join-markup.mjs';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const appDir = path.join(sourceDir, 'app');

// The parts of a joined file in build order.
export function parts(folder, extension) {
  const dir = path.join(appDir, folder);
  return fs.readdirSync(dir).filter((name) => name.endsWith(extension)).sort().map((name) => path.join(dir, name));
}

export function joined(folder, extension) {
  return parts(folder, extension).map((file) => fs.readFileSync(file, 'utf8')).join('\n');
}

// The script the engine embeds; the build's copy when the build named it.
export function builtScript(name) {
  const dir = process.env.CORVIDEL_PAGE_DIR;
  if (dir && fs.existsSync(path.join(dir, name))) return fs.readFileSync(path.join(dir, name), 'utf8');
  return joined(name === 'app.js' ? 'src' : 'i18n', '.js');
}

// The document the engine embeds, joined from app/parts; the build's copy when
// the build named it.
export function builtDocument() {
  const dir = process.env.CORVIDEL_PAGE_DIR;
  if (dir && fs.existsSync(path.join(dir, 'index.html'))) return fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  return joinMarkup(parts('parts', '.html'));
}

function fakeStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (key) => (data.has(key) ? data.get(key) : null),
    setItem: (key, value) => data.set(key, String(value)),
    removeItem: (key) => data.delete(key),
  };
}

// A context running the text table; `stored` fills its local storage.
export function textContext(stored = {}) {
  const documentElement = { lang: 'en' };
  const context = {
    Intl,
    console,
    document: { documentElement, querySelectorAll: () => [] },
  };
  context.window = { localStorage: fakeStorage(stored) };
  vm.createContext(context);
  vm.runInContext(builtScript('i18n.js'), context, { filename: 'i18n.js' });
  return (expression) => vm.runInContext(expression, context);
}

// A context running chosen files of app/src that touch no document at load;
// a feature's registration with the core is taken and dropped.
export function scriptContext(...files) {
  const context = { Intl, console };
  vm.createContext(context);
  vm.runInContext('function t(key) { return key; }\nfunction registerFeature() {}', context);
  for (const file of files) {
    vm.runInContext(fs.readFileSync(path.join(appDir, 'src', file), 'utf8'), context, { filename: file });
  }
  return (expression) => vm.runInContext(expression, context);
}
