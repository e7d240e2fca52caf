// Order of a panel's entries: names by a locale-aware comparison with digit
// runs compared by value, and the sort modes on top of it. Nothing here
// touches the document, so the tests can run it on its own.

// From this many entries the byte-key path pays for its set-up; the listing
// index is packed into three 7-bit groups, so it must stay below 2^21.
const panelFastSortMin = 2000;
const panelFastSortMax = 2000000;
const nameKeyMaxLength = 1000;
const nameKeyMaxDigits = 100;
// A digit's place in the table of key units; never written into a key.
const digitUnit = 255;

// One collator for the whole page, for the platform's locale rather than the
// interface language: the order of names follows the system, as the user's
// other file tools do.
const fileNames = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

let nameWeightCache;

// The weight of each printable ASCII character as the collator orders them,
// and the letter pairs the locale sorts unlike their letters (Danish "aa",
// Czech "ch"). None when the digits do not sort together as 0 to 9, since the
// digit-run encoding depends on it.
function nameWeights(collator = fileNames) {
  if (collator === fileNames && nameWeightCache !== undefined) return nameWeightCache;
  const chars = [];
  for (let code = 32; code <= 126; code++) chars.push(String.fromCharCode(code));
  chars.sort((a, b) => collator.compare(a, b) || a.charCodeAt(0) - b.charCodeAt(0));
  const weight = new Uint8Array(128);
  let rank = 1;
  for (let i = 0; i < chars.length; i++) {
    if (i > 0 && collator.compare(chars[i - 1], chars[i]) !== 0) rank += 1;
    weight[chars[i].charCodeAt(0)] = rank;
  }
  let table = null;
  const digits = chars.map((c) => c.charCodeAt(0)).filter((code) => code >= 48 && code <= 57);
  const first = chars.indexOf('0');
  const together = digits.every((code, i) => code === 48 + i && chars[first + i] === String.fromCharCode(code));
  const rising = digits.every((code, i) => i === 0 || weight[code] > weight[code - 1]);
  if (together && rising) {
    // A contraction such as Danish "aa" disagrees with nearly every other pair
    // of its first letter; a plain pair ("ab") disagrees only with the
    // contraction itself, which already keeps those names off the fast path.
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    const clashes = new Map();
    for (const x of letters) {
      for (const y of letters) {
        const others = [];
        for (const other of letters) {
          if (other === y) continue;
          const byText = Math.sign(collator.compare(x + y, x + other));
          const byWeight = Math.sign(weight[y.charCodeAt(0)] - weight[other.charCodeAt(0)]);
          if (byText !== byWeight) others.push(x + other);
        }
        if (others.length) clashes.set(x + y, others);
      }
    }
    const special = new Set([...clashes].filter(([, others]) => others.length > 1).map(([pair]) => pair));
    for (const [pair, others] of clashes) {
      if (others.length === 1 && !special.has(others[0])) special.add(pair);
    }
    const pairs = new Uint8Array(26 * 26);
    for (const pair of special) pairs[(pair.charCodeAt(0) - 97) * 26 + pair.charCodeAt(1) - 97] = 1;
    // Per character code below 128: its weight, 0 for a character without
    // one, digitUnit for a digit; and the letter (1 to 26) of a-z and A-Z.
    const units = new Uint8Array(128);
    const letterOf = new Uint8Array(128);
    for (let code = 32; code <= 126; code++) {
      units[code] = isDigitCode(code) ? digitUnit : weight[code];
      const letter = (code | 32) - 96;
      if (letter >= 1 && letter <= 26) letterOf[code] = letter;
    }
    table = { weight, zero: weight[48], special, pairs, units, letters: letterOf };
  }
  if (collator === fileNames) nameWeightCache = table;
  return table;
}

function isDigitCode(code) {
  return code >= 48 && code <= 57;
}

// The byte keys of a listing's names, all in one buffer: the key of name i
// is bytes[start[i]] to bytes[start[i] + length[i]], and -1 as its length
// marks a name only the collator can order. Every unit of a key is at least
// 1, so the end of a key reads as 0 and a key that is a prefix of another
// sorts first; keys that are equal leave the order to the listing index.
function nameKeys(names, table) {
  const count = names.length;
  const start = new Int32Array(count);
  const length = new Int32Array(count);
  const { units, letters, pairs, zero } = table;
  const checkPairs = table.special.size > 0;
  // A unit per character, two more per digit run: the room of a name is at
  // most three units per character.
  let bytes = new Uint8Array(count * 32);
  let n = 0;
  for (let index = 0; index < count; index++) {
    const name = names[index];
    const size = name.length;
    start[index] = n;
    length[index] = -1;
    if (size > nameKeyMaxLength) continue;
    if (n + 3 * size > bytes.length) {
      const grown = new Uint8Array(Math.max(2 * bytes.length, n + 3 * size));
      grown.set(bytes.subarray(0, n));
      bytes = grown;
    }
    const from = n;
    let previous = 0;
    let i = 0;
    for (; i < size; i++) {
      const code = name.charCodeAt(i);
      const unit = code < 128 ? units[code] : 0;
      if (unit === 0) break;
      if (unit === digitUnit) {
        let end = i + 1;
        while (end < size && isDigitCode(name.charCodeAt(end))) end++;
        while (i < end && name.charCodeAt(i) === 48) i++;
        if (end - i > nameKeyMaxDigits) break;
        bytes[n++] = zero;
        bytes[n++] = 128 + end - i;
        for (; i < end; i++) bytes[n++] = name.charCodeAt(i);
        i--;
        previous = 0;
        continue;
      }
      if (checkPairs) {
        const letter = letters[code];
        if (previous && letter && pairs[(previous - 1) * 26 + letter - 1]) break;
        previous = letter;
      }
      bytes[n++] = unit;
    }
    if (i === size) length[index] = n - from;
    else n = from;
  }
  return { bytes, start, length };
}

const keySortSmall = 12;

// Sorts the indexes `order[lo..hi)` by their keys from unit `depth` on, then
// by index: a three-way radix quicksort, so that the units every key shares
// (a common start of the names) are read once per key and level, not once
// per comparison.
function sortKeyed(order, keys) {
  const { bytes, start, length } = keys;
  const unit = (index, depth) => (depth < length[index] ? bytes[start[index] + depth] : 0);
  const pending = [0, order.length, 0];
  while (pending.length) {
    const depth = pending.pop();
    const hi = pending.pop();
    const lo = pending.pop();
    if (hi - lo < keySortSmall) {
      insertKeyed(order, lo, hi, depth, keys);
      continue;
    }
    const a = unit(order[lo], depth);
    const b = unit(order[(lo + hi) >> 1], depth);
    const c = unit(order[hi - 1], depth);
    const pivot = a < b ? (b < c ? b : a < c ? c : a) : (a < c ? a : b < c ? c : b);
    let lt = lo;
    let gt = hi - 1;
    let i = lo;
    while (i <= gt) {
      const item = order[i];
      const u = depth < length[item] ? bytes[start[item] + depth] : 0;
      if (u < pivot) {
        order[i++] = order[lt];
        order[lt++] = item;
      } else if (u > pivot) {
        order[i] = order[gt];
        order[gt--] = item;
      } else {
        i++;
      }
    }
    if (lt - lo > 1) pending.push(lo, lt, depth);
    if (hi - gt > 2) pending.push(gt + 1, hi, depth);
    if (gt + 1 - lt > 1) {
      if (pivot === 0) order.subarray(lt, gt + 1).sort();
      else pending.push(lt, gt + 1, depth + 1);
    }
  }
}

// Insertion sort of a few indexes whose keys agree before unit `depth`.
function insertKeyed(order, lo, hi, depth, keys) {
  const { bytes, start, length } = keys;
  for (let i = lo + 1; i < hi; i++) {
    const item = order[i];
    const itemStart = start[item];
    const itemLength = length[item];
    let j = i - 1;
    for (; j >= lo; j--) {
      const other = order[j];
      const otherStart = start[other];
      const otherLength = length[other];
      let d = depth;
      let cmp = 0;
      for (;; d++) {
        const x = d < otherLength ? bytes[otherStart + d] : 0;
        const y = d < itemLength ? bytes[itemStart + d] : 0;
        if (x !== y) {
          cmp = x - y;
          break;
        }
        if (x === 0) {
          cmp = other - item;
          break;
        }
      }
      if (cmp < 0) break;
      order[j + 1] = other;
    }
    order[j + 1] = item;
  }
}

// Whether the byte keys beat the collator alone depends on the browser: some
// collators sort ASCII names faster than the keys can be built and checked.
// The page's own collator is measured once, on a sample of the first large
// folder's names, when the page is idle after the rows are drawn; both paths
// give exactly the collator's order. Until then the byte keys sort folders
// of byteKeysUnmeasured names and more: their radix sort reads each key's
// units a few times at most, where the collator compares every pair a merge
// sort meets, and the weight table they need first is small beside that.
// Smaller folders are left to the collator, which needs no table.
const byteKeySample = 4000;
const byteKeysUnmeasured = 20000;
let byteKeysFaster;
let byteKeysMeasuring = false;

function timeOf(work) {
  const start = performance.now();
  work();
  return performance.now() - start;
}

function measureByteKeys(sample, collator) {
  const table = nameWeights(collator);
  if (!table) return false;
  let keyed = Infinity;
  let plain = Infinity;
  // Twice each, interleaved, so neither pays alone for a cold start.
  for (let round = 0; round < 2; round++) {
    plain = Math.min(plain, timeOf(() => collatorOrder(sample, collator)));
    keyed = Math.min(keyed, timeOf(() => keyedOrder(sample, collator, table)));
  }
  return keyed < plain;
}

function whenIdle(work) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(work, { timeout: 2000 });
  else if (typeof setTimeout === 'function') setTimeout(work, 100);
  else work();
}

function byteKeysPayOff(names, collator) {
  if (collator !== fileNames || typeof performance === 'undefined') return true;
  if (byteKeysFaster === undefined && !byteKeysMeasuring) {
    byteKeysMeasuring = true;
    const sample = names.slice(0, byteKeySample);
    whenIdle(() => {
      byteKeysFaster = measureByteKeys(sample, collator);
    });
  }
  if (byteKeysFaster === undefined) return names.length >= byteKeysUnmeasured;
  return byteKeysFaster;
}

function collatorOrder(names, collator) {
  const order = Array.from({ length: names.length }, (_, i) => i);
  order.sort((a, b) => collator.compare(names[a], names[b]) || a - b);
  return order;
}

function keyedOrder(names, collator, table) {
  const full = (a, b) => collator.compare(names[a], names[b]) || a - b;
  const keys = nameKeys(names, table);
  const length = keys.length;
  let keyedCount = 0;
  for (let i = 0; i < names.length; i++) if (length[i] >= 0) keyedCount++;
  const keyed = new Int32Array(keyedCount);
  const plain = [];
  for (let i = 0, k = 0; i < names.length; i++) {
    if (length[i] >= 0) keyed[k++] = i;
    else plain.push(i);
  }
  sortKeyed(keyed, keys);
  plain.sort(full);
  return rankOrder(mergeOrdered(keyed, plain, full), names, collator);
}

// The order of names (indexes into `names`) and each name's rank: equal ranks
// for names the collator calls equal. Always the collator's exact order; the
// byte keys only let the native string sort do most of the work.
function nameOrder(names, collator = fileNames) {
  const count = names.length;
  const table = count >= panelFastSortMin && count < panelFastSortMax && byteKeysPayOff(names, collator)
    ? nameWeights(collator) : null;
  if (table) {
    const ranked = keyedOrder(names, collator, table);
    if (ranked) return ranked;
  }
  return collatorRanks(Int32Array.from(collatorOrder(names, collator)), names, collator);
}

// The collator's own order needs no check; its ranks cost a comparison per
// name, so they are made when a sort first asks for them (only name-desc
// does: the other modes sort stably from the name order).
function collatorRanks(order, names, collator) {
  let rank = null;
  return {
    order,
    get rank() {
      if (!rank) {
        const ranked = rankOrder(order, names, collator);
        rank = ranked ? ranked.rank : new Int32Array(names.length);
      }
      return rank;
    },
  };
}

// Places each of `extra` (already ordered) into `base`, searching on from the
// place of the previous one.
function mergeOrdered(base, extra, compare) {
  if (!extra.length) return base;
  const merged = [];
  let from = 0;
  for (const item of extra) {
    let lo = from;
    let hi = base.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compare(base[mid], item) <= 0) lo = mid + 1;
      else hi = mid;
    }
    for (let i = from; i < lo; i++) merged.push(base[i]);
    merged.push(item);
    from = lo;
  }
  for (let i = from; i < base.length; i++) merged.push(base[i]);
  return merged;
}

// Checks every neighbouring pair with the collator and gives the ranks; null
// when a pair is out of order.
function rankOrder(order, names, collator) {
  const rank = new Int32Array(names.length);
  let current = 0;
  for (let i = 1; i < order.length; i++) {
    const a = order[i - 1];
    const b = order[i];
    const c = collator.compare(names[a], names[b]);
    if (c > 0 || (c === 0 && a > b)) return null;
    if (c !== 0) current += 1;
    rank[b] = current;
  }
  return { order: Int32Array.from(order), rank };
}

const nameOrders = new WeakMap();

// Cached per listing: a listing received from the engine is never changed.
function panelNameOrder(listing) {
  let cached = nameOrders.get(listing);
  if (!cached) {
    cached = nameOrder(listing.entries.map((entry) => String(entry.name)));
    nameOrders.set(listing, cached);
  }
  return cached;
}

const kindGroups = { folder: 0, file: 1 };

function kindGroup(entry) {
  return Object.hasOwn(kindGroups, entry.kind) ? kindGroups[entry.kind] : 2;
}

function entryTime(entry) {
  return Number.isFinite(entry.modified) && entry.modified > 0 ? entry.modified : 0;
}

function entryMode(entry) {
  return Number.isInteger(entry.mode) && entry.mode >= 0 ? entry.mode : -1;
}

// The comparison of a sort mode before the name rank; 0 leaves it to the name.
const sortKeys = {
  size: (a, b) => (a.kind === 'file' && b.kind === 'file' ? (Number(b.size) || 0) - (Number(a.size) || 0) : 0),
  'size-asc': (a, b) => (a.kind === 'file' && b.kind === 'file' ? (Number(a.size) || 0) - (Number(b.size) || 0) : 0),
  modified: (a, b) => lastWhenMissing(entryTime(a), entryTime(b), 0, -1),
  'modified-asc': (a, b) => lastWhenMissing(entryTime(a), entryTime(b), 0, 1),
  perms: (a, b) => lastWhenMissing(entryMode(a), entryMode(b), -1, 1),
  'perms-desc': (a, b) => lastWhenMissing(entryMode(a), entryMode(b), -1, -1),
};

function lastWhenMissing(a, b, missing, direction) {
  if (a === missing || b === missing) return (a === missing) - (b === missing);
  return (a - b) * direction;
}

// The entries of a listing in display order for a sort value.
function sortEntries(listing, sort) {
  const entries = listing.entries;
  const named = panelNameOrder(listing);
  const order = named.order;
  const groups = [[], [], []];
  for (let i = 0; i < order.length; i++) groups[kindGroup(entries[order[i]])].push(order[i]);
  const byMode = Object.hasOwn(sortKeys, sort) ? sortKeys[sort] : null;
  const sorted = [];
  for (const group of groups) {
    // Each group is in name order, names of one rank in listing order; the
    // sort is stable, so equal values keep that order.
    if (sort === 'name-desc') reverseRanked(group, named.rank);
    else if (byMode) group.sort((a, b) => byMode(entries[a], entries[b]));
    for (const index of group) sorted.push(entries[index]);
  }
  return sorted;
}

// Reverses names in place while names of one rank keep their listing order.
function reverseRanked(group, rank) {
  group.reverse();
  for (let start = 0; start < group.length; ) {
    let end = start + 1;
    while (end < group.length && rank[group[end]] === rank[group[start]]) end++;
    if (end - start > 1) {
      const run = group.slice(start, end).reverse();
      for (let k = 0; k < run.length; k++) group[start + k] = run[k];
    }
    start = end;
  }
}

const foldedNames = new WeakMap();

function filterQuery(text) {
  return String(text || '').trim().toLowerCase().normalize('NFC');
}

// The names of a listing in the filter's form, made once per listing.
function foldedName(listing, entry) {
  let folded = foldedNames.get(listing);
  if (!folded) {
    folded = new Map();
    foldedNames.set(listing, folded);
  }
  let name = folded.get(entry);
  if (name === undefined) {
    name = String(entry.name).toLowerCase().normalize('NFC');
    folded.set(entry, name);
  }
  return name;
}

const foldedLists = new WeakMap();

// The folded names of a sorted listing, in its order: made once per sort, so
// a keystroke in the filter reads an array instead of a map per name.
function foldedNameList(listing, sorted) {
  let names = foldedLists.get(sorted);
  if (!names) {
    names = sorted.map((entry) => foldedName(listing, entry));
    foldedLists.set(sorted, names);
  }
  return names;
}

function selectableEntry(entry) {
  if (!entry) return false;
  if (entry.kind === 'file') return !entry.link || !!entry.target;
  return entry.kind === 'folder' && !entry.link;
}

function panelRowEnabled(entry) {
  if (entry.kind === 'other') return false;
  return entry.kind !== 'file' || selectableEntry(entry);
}
