// The settings dialog as it stands on screen, against the real engine: its
// boxes on the line of their words, its buttons as wide as their words and
// apart, and every visible word of the page and the dialog in Danish once
// Danish is chosen in the header, at once and after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boxOf, loadPage, openPage, pageWithSettings, shareEngineAndBrowser } from './harness.mjs';

const shared = shareEngineAndBrowser();

// The visible words under `selector` that are an English text of the page
// whose Danish text differs: what a change of language left behind.
const englishLeft = (page, selector) => page.evaluate((root) => {
  const { en, da } = CorvidelI18n.dictionaries;
  const english = new Set(Object.keys(en).filter((key) => typeof en[key] === 'string' && typeof da[key] === 'string'
    && da[key] !== en[key]).map((key) => en[key]));
  const left = [];
  const walker = document.createTreeWalker(document.querySelector(root), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (english.has(text) && node.parentElement.checkVisibility({ visibilityProperty: true })) left.push(text);
  }
  return left;
}, selector);

test('Danish chosen in the header reaches every visible word, the filter section too, at once and after a reload', async () => {
  const session = await openPage(shared.browser);
  const { page } = session;
  await loadPage(session, shared.engine);
  // The filter editor is drawn in English before the change.
  await page.waitForFunction(() => document.querySelector('#settings-filters-save'));
  await page.selectOption('#language-select', 'da');
  for (const moment of ['at once', 'after a reload']) {
    assert.deepEqual(await englishLeft(page, 'body'), [], `the page ${moment}`);
    assert.equal(await page.textContent('#sync-browsing'), 'Synkron mappevisning', moment);
    await page.click('#settings-open');
    await page.waitForFunction(() => document.querySelector('#settings-dialog').open);
    assert.deepEqual(await englishLeft(page, '#settings-dialog'), [], `Settings ${moment}`);
    const filters = await page.$eval('#settings-filters-group', (group) => group.innerText.split('\n').filter((line) => line.trim()));
    for (const text of ['Spring disse navne over inde i mapper', 'Mønstre der springes over, ét pr. linje', 'Gem filtre', 'Gendan standard']) {
      assert.ok(filters.includes(text), `${text} ${moment}: ${JSON.stringify(filters)}`);
    }
    await page.click('#settings-close');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#settings-filters-save'));
  }
  session.assertClean();
  await session.close();
});

test('the settings controls: boxes on their words\' line, buttons as wide as their words and apart', async () => {
  for (const [width, height] of [[1440, 900], [1024, 700]]) {
    const session = await pageWithSettings(shared.browser, shared.engine, { width, height });
    const { page } = session;
    await page.waitForFunction(() => document.querySelector('#settings-filters-save'));
    for (const box of ['#settings-verify', '#settings-confirm-replace', '#settings-filters-enabled', '#settings-hidden']) {
      await page.$eval(box, (node) => node.scrollIntoView({ block: 'center' }));
      const control = await boxOf(page, box);
      const words = await boxOf(page, `${box} + span`);
      assert.ok(Math.abs(control.middle - words.middle) <= 3, `${box} at ${width}: its middle ${control.middle}, its words' ${words.middle}`);
    }
    for (const button of ['#settings-ssh-keys', '#settings-clear-history', '#settings-filters-save', '#settings-filters-defaults']) {
      await page.$eval(button, (node) => node.scrollIntoView({ block: 'center' }));
      const whole = await boxOf(page, button);
      const words = await boxOf(page, button, { text: true });
      assert.ok(whole.width <= words.width + 40, `${button} at ${width}: ${whole.width} px wide for ${words.width} px of words`);
    }
    const save = await boxOf(page, '#settings-filters-save');
    const defaults = await boxOf(page, '#settings-filters-defaults');
    assert.ok(defaults.x - save.right >= 6, `Save filters ends at ${save.right}, Restore defaults starts at ${defaults.x}`);
    session.assertClean();
    await session.close();
  }
});
