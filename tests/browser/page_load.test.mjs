import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { useFixture, watchedPage } from './fixture.mjs';

describe('dashboard page', () => {
  const fixture = useFixture();

  test('loads and starts its module under its own policy with no violation and no page error', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    const answer = await page.goto(fixture.worker.url);
    assert.match(answer.headers()['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval'/);
    // The greeting is written by the module's start, so it proves the module ran.
    await page.waitForFunction(() => /, render farm$/.test(document.getElementById('greet').textContent));
    assert.equal(await page.getAttribute('body', 'data-page'), 'home');
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [document.fonts.check('14px Geist'), document.fonts.check('14px "Geist Mono"')];
    });
    assert.deepEqual(fonts, [true, true]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a hash picks the section and marks its links', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    await page.goto(`${fixture.worker.url}#system`);
    await page.waitForFunction(() => document.body.dataset.page === 'activity');
    assert.deepEqual(await page.$$eval('aside nav a.on', (links) => links.map((a) => a.getAttribute('href'))),
      ['#activity']);
    // Displayed or not by the page-switch rule (the lock screen hides main by visibility only).
    const shown = () => page.$$eval('main [data-pg]', (sections) => sections
      .filter((section) => getComputedStyle(section).display !== 'none')
      .map((section) => section.id || section.firstElementChild.id));
    assert.deepEqual(await shown(), ['activity']);
    await page.evaluate(() => { location.hash = '#queue'; });
    await page.waitForFunction(() => document.body.dataset.page === 'queue');
    assert.deepEqual(await shown(), ['queue']);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
