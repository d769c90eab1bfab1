// The lock screen of the PC's own dashboard, in the browser, with the
// session and sign-in routes answered by the test: the page and module come
// from the real worker, the answers are the ones the session guard gives.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startBrowser, startWorker, watchedPage } from './worker.mjs';

describe('lock screen', () => {
  let worker;
  let browser;
  before(async () => {
    worker = await startWorker();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.stop();
    await worker?.stop();
  });

  async function until(condition) {
    const deadline = Date.now() + 10000;
    while (!condition()) {
      assert.ok(Date.now() < deadline, 'timed out waiting');
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  // Answers each route from a list of JSON answers in turn (the last one repeats) and records the requests.
  async function answering(page, routes) {
    const seen = [];
    for (const [path, answers] of Object.entries(routes)) {
      let next = 0;
      await page.route(`**/api${path}`, (route) => {
        const request = route.request();
        seen.push({ path, method: request.method(), body: request.postData(), csrf: request.headers()['x-zuva-csrf'] });
        const [status, body] = answers[Math.min(next++, answers.length - 1)];
        route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
      });
    }
    return seen;
  }

  test('a wrong code keeps the lock with its message, a right one unlocks and starts the state poll', async () => {
    const { page, problems } = await watchedPage(browser.context);
    const seen = await answering(page, {
      '/session': [
        [200, { authed: false, has_factor: true, has_totp: true, has_passkey: true, locked_for: 61,
          email: '<b>owner</b>@example.com' }],
        [200, { authed: true, csrf: 'session-csrf' }],
      ],
      '/auth/totp-login': [[401, { error: 'wrong code' }], [200, { ok: true }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[200, { now: 1 }]],
    });
    await page.goto(worker.url);
    await page.waitForSelector('#lk-code');
    assert.equal(await page.textContent('#lk-title'), 'Unlock Velmor');
    // Outside text is shown as text, never as markup.
    assert.equal(await page.textContent('#lk-sub'), 'Signed in as <b>owner</b>@example.com');
    assert.equal(await page.$('#lk-sub b'), null);
    assert.equal(await page.textContent('#lk-err'), 'Too many wrong tries. Wait 2 min.');
    // The PC's own page never offers a passkey.
    assert.equal(await page.$('#lk-pk'), null);
    assert.equal(await page.getAttribute('body', 'class'), 'locked');

    await page.type('#lk-code', '12 34 5x6');
    await page.waitForFunction(() => document.getElementById('lk-err').textContent.startsWith('Wrong code'));
    assert.equal(await page.textContent('#lk-err'), 'Wrong code. Wait for the next one and try again.');
    assert.equal(await page.inputValue('#lk-code'), '');
    assert.equal(await page.isEnabled('#lk-code'), true);
    const tries = seen.filter((request) => request.path === '/auth/totp-login');
    assert.equal(tries.length, 1);
    assert.deepEqual(JSON.parse(tries[0].body), { code: '123456' });
    assert.ok(tries[0].csrf, 'the local page sends its CSRF token');

    await page.type('#lk-code', '654321');
    await page.waitForFunction(() => document.getElementById('lock').hidden);
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Unlocked');
    assert.equal(await page.getAttribute('body', 'class'), '');
    assert.ok(seen.some((request) => request.path === '/state'), 'the state is loaded once signed in');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a device without a factor sets up an authenticator with its key and QR code', async () => {
    const { page, problems } = await watchedPage(browser.context);
    const uri = 'otpauth://totp/Velmor:owner?secret=JBSWY3DPEHPK3PXP&issuer=Velmor';
    const seen = await answering(page, {
      '/session': [[200, { authed: false, has_factor: false }]],
      '/auth/setup/totp-start': [[200, { uri, secret: 'JBSWY3DPEHPK3PXP' }]],
      '/auth/setup/totp-confirm': [[400, { error: 'wrong code' }]],
    });
    await page.goto(worker.url);
    await page.waitForSelector('#lk-setup-totp');
    assert.equal(await page.textContent('#lk-title'), 'Set up this device');
    await page.click('#lk-setup-totp');
    await page.waitForSelector('#lk-scode');
    assert.equal(await page.textContent('#lk-key'), 'JBSW Y3DP EHPK 3PXP');
    const qr = await page.$eval('#lk-qr svg', (svg) => ({
      box: svg.getAttribute('viewBox'),
      modules: (svg.querySelector('path').getAttribute('d').match(/h1v1h-1z/g) || []).length,
    }));
    // 65 bytes: version 4 holds 62 at level M, version 5 (37 modules a side) 84; plus the quiet zone.
    assert.equal(qr.box, '0 0 39 39');
    assert.ok(qr.modules > 300, `dark modules: ${qr.modules}`);
    const start = seen.find((request) => request.path === '/auth/setup/totp-start');
    assert.equal(start.csrf, undefined);
    await page.type('#lk-scode', '111111');
    await page.waitForFunction(() => document.getElementById('lk-err').textContent !== '');
    assert.equal(await page.textContent('#lk-err'), 'Wrong code. Wait for the next one and try again.');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('failed state loads show reconnecting twice, then the worker as offline', async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.clock.install();
    const seen = await answering(page, {
      '/session': [[200, { authed: true, csrf: 'c' }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[503, { error: 'busy' }]],
    });
    const loads = () => seen.filter((request) => request.path === '/state').length;
    const pill = () => page.textContent('#pill');
    await page.goto(worker.url);
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Reconnecting…');
    assert.equal(loads(), 1);
    assert.equal(await page.getAttribute('#mpill i', 'class'), 'dot r');
    await page.clock.runFor(3000);
    await until(() => loads() === 2);
    assert.equal(await pill(), 'Reconnecting…');
    await page.clock.runFor(3000);
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Worker offline');
    assert.equal(loads(), 3);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a re-verify answer asks to confirm, and after the code the request is sent again', async () => {
    const { page, problems } = await watchedPage(browser.context);
    const seen = await answering(page, {
      '/session': [[200, { authed: true, csrf: 'c', security: { passkeys: [], totp: true } }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[403, { error: "confirm it's you first", reverify: true }], [200, { now: 1 }]],
      '/auth/totp-login': [[200, { ok: true }]],
    });
    await page.goto(worker.url);
    await page.waitForSelector('#lk-code');
    assert.equal(await page.textContent('#lk-title'), "Confirm it's you");
    assert.equal(await page.textContent('#lk-sub'), 'Needed for security changes. Counts for 15 minutes.');
    assert.ok(await page.$('#lk-cancel'));
    // A re-verify shows over the signed-in page: the page stays unlocked underneath.
    assert.equal(await page.getAttribute('body', 'class'), null);
    await page.type('#lk-code', '123456');
    await page.waitForFunction(() => document.getElementById('lock').hidden);
    await until(() => seen.filter((request) => request.path === '/state').length >= 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
