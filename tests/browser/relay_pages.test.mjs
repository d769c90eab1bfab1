// The relay site's own pages driven by the module: opening a PC by name from
// the front page, the list of recently opened PCs and the phone pairing
// page, against a stand-in relay site with a real worker behind it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { useFixture, watchedPage } from './fixture.mjs';

describe('relay site pages', () => {
  const fixture = useFixture({ relaySite: true });

  const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('velmor_pcs') || 'null'));
  const message = (page) => page.$eval('form .msg', (element) => [element.textContent, element.className]);

  async function frontPage(recent) {
    const { page, problems } = await watchedPage(fixture.browser.context);
    await page.goto(`${fixture.relay.url}/`);
    await page.evaluate((names) => {
      if (names) localStorage.setItem('velmor_pcs', JSON.stringify(names)); else localStorage.clear();
    }, recent);
    await page.reload();
    // The chips show that the module has wired the form.
    await page.waitForSelector('[data-recent] .chip');
    return { page, problems };
  }

  async function openTyped(page, typed) {
    await page.fill('form input', typed);
    await page.click('form button:not([data-recent] button)');
  }

  test('the name rule and the site\'s answers give their messages, and a good name opens the PC', async () => {
    const { page, problems } = await frontPage(['aaa', 'bbb', 'ccc', 'ddd', '-bad']);
    assert.deepEqual(await page.$$eval('[data-recent] .chip a', (links) => links.map((a) => [a.textContent,
      a.getAttribute('href')])), [['Open aaa', '/aaa/'], ['Open bbb', '/bbb/'], ['Open ccc', '/ccc/'], ['Open ddd', '/ddd/']]);
    // Several recent PCs: the dashboard link is left alone.
    assert.equal(await page.getAttribute('a[data-dash]', 'href'), '/');

    for (const typed of ['-studio', 'st', 'my_pc']) {
      await openTyped(page, typed);
      assert.deepEqual(await message(page), ['A PC name has 3 to 24 small letters, digits or dashes.', 'msg bad']);
      assert.equal(await page.evaluate(() => document.activeElement.tagName), 'INPUT');
    }
    await page.type('form input', 'x');
    assert.deepEqual(await message(page), ['', 'msg']);

    await openTyped(page, 'Nobody');
    await page.waitForFunction(() => document.querySelector('form .msg').textContent !== '');
    assert.deepEqual(await message(page), ['There is no PC called \u201cnobody\u201d. Check the spelling.', 'msg bad']);
    assert.equal(await page.isEnabled('form button:not([data-recent] button)'), true);

    // The full address typed in, with this site's host and capitals, opens the same PC as its bare name.
    const host = new URL(fixture.relay.url).host;
    await Promise.all([
      page.waitForURL(`${fixture.relay.url}/studio/`),
      openTyped(page, `  HTTPS://${host.toUpperCase()}/Studio/#queue `),
    ]);
    await page.waitForSelector('#lock:not([hidden])');
    assert.deepEqual(await stored(page), ['studio', 'aaa', 'bbb', 'ccc']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a PC that is offline reads as a busy site, and forgetting a recent PC redraws the list', async () => {
    const { page, problems } = await frontPage(['studio', 'old-pc']);
    await page.click('[data-recent] button[aria-label="Forget old-pc"]');
    assert.deepEqual(await stored(page), ['studio']);
    assert.deepEqual(await page.$$eval('[data-recent] .chip a', (links) => links.map((a) => a.textContent)),
      ['Open studio']);
    await page.click('[data-recent] button[aria-label="Forget studio"]');
    assert.equal(await page.$eval('[data-recent]', (box) => box.hidden), true);

    await page.route('**/studio/', (route) => route.fulfill({ status: 502, body: 'pc offline' }));
    await openTyped(page, 'studio');
    await page.waitForFunction(() => document.querySelector('form .msg').textContent !== '');
    assert.deepEqual(await message(page), ['The site is busy. Try again in a moment.', 'msg bad']);
    await page.route('**/studio/', (route) => route.abort());
    await openTyped(page, 'studio');
    await page.waitForFunction(() => document.querySelector('form .msg').textContent.startsWith('No connection'));
    assert.equal(await page.isEnabled('form button:not([data-recent] button)'), true);

    // One recent PC: the dashboard link goes to it; a menu link closes the menu.
    await page.evaluate(() => localStorage.setItem('velmor_pcs', '["studio"]'));
    await page.reload();
    await page.waitForFunction(() => document.querySelector('a[data-dash]').getAttribute('href') === '/studio/');
    await page.click('.menu nav a');
    assert.equal(await page.$eval('.menu', (menu) => menu.open), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the pairing page offers the browser everywhere and the app only on Android', async () => {
    const code = 'abcdefghijklmnopqrstuvwxyz_-0123';
    const agents = {
      iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148',
      android: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36',
    };
    const seen = {};
    for (const [kind, agent] of Object.entries(agents)) {
      const { page, problems } = await watchedPage(fixture.browser.context);
      const cdp = await fixture.browser.context.newCDPSession(page);
      await cdp.send('Network.setUserAgentOverride', { userAgent: agent });
      await page.goto(`${fixture.relay.url}/app/pair/studio#${code}`);
      await page.waitForFunction(() => document.getElementById('title').textContent !== 'Pair a phone');
      seen[kind] = await page.evaluate(() => ({
        title: document.getElementById('title').textContent,
        web: document.getElementById('web').getAttribute('href'),
        choices: document.getElementById('choices').hidden,
        app: document.getElementById('app').hidden ? null : document.getElementById('app').getAttribute('href'),
        get: document.getElementById('get').hidden,
      }));
      assert.deepEqual(problems, []);
      await page.close();
    }
    const web = `/studio/#pair=${code}`;
    assert.deepEqual(seen.iphone, { title: 'Connect to studio', web, choices: false, app: null, get: true });
    const fallback = encodeURIComponent(`${fixture.relay.url}/download`);
    assert.deepEqual(seen.android, { title: 'Connect to studio', web, choices: false, get: false,
      app: `intent://pair/studio?t=${code}#Intent;scheme=zuvagpu;package=app.velmor.test;S.browser_fallback_url=${fallback};end` });

    const { page } = await watchedPage(fixture.browser.context);
    await page.goto(`${fixture.relay.url}/app/pair/studio#abcdefghij`);
    await page.waitForFunction(() => document.getElementById('title').textContent === 'This link is incomplete');
    assert.equal(await page.textContent('#text'), 'Press Pair a phone on your PC again and scan the new code.');
    assert.equal(await page.$eval('#choices', (element) => element.hidden), true);
    await page.close();
  });
});
