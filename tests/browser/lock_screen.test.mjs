// The lock screen of the PC's own dashboard, in the browser, with the
// session and sign-in routes answered by the test: the page and module come
// from the real worker, the answers are the ones the session guard gives.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { answering, toast, until, useFixture, watchedPage } from './fixture.mjs';

describe('lock screen', () => {
  const fixture = useFixture();

  test('a wrong code keeps the lock with its message, a right one unlocks and starts the state poll', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    const seen = await answering(page, '/api', {
      '/session': [
        [200, { authed: false, has_factor: true, has_totp: true, has_passkey: true, locked_for: 61,
          email: '<b>owner</b>@example.com' }],
        [200, { authed: true, csrf: 'session-csrf' }],
      ],
      '/auth/totp-login': [[401, { error: 'wrong code' }], [200, { ok: true }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[200, { now: 1 }]],
    });
    await page.goto(fixture.worker.url);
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
    const tries = seen.filter((request) => request.route === '/auth/totp-login');
    assert.equal(tries.length, 1);
    assert.deepEqual(JSON.parse(tries[0].body), { code: '123456' });
    assert.ok(tries[0].csrf, 'the local page sends its CSRF token');

    await page.type('#lk-code', '654321');
    await page.waitForFunction(() => document.getElementById('lock').hidden);
    await toast(page, 'Unlocked');
    assert.equal(await page.getAttribute('body', 'class'), '');
    assert.ok(seen.some((request) => request.route === '/state'), 'the state is loaded once signed in');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a device without a factor sets up an authenticator with its key and QR code', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    const uri = 'otpauth://totp/Velmor:owner?secret=JBSWY3DPEHPK3PXP&issuer=Velmor';
    const seen = await answering(page, '/api', {
      '/session': [[200, { authed: false, has_factor: false }]],
      '/auth/setup/totp-start': [[200, { uri, secret: 'JBSWY3DPEHPK3PXP' }]],
      '/auth/setup/totp-confirm': [[400, { error: 'wrong code' }]],
    });
    await page.goto(fixture.worker.url);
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
    const start = seen.find((request) => request.route === '/auth/setup/totp-start');
    assert.equal(start.csrf, undefined);
    await page.type('#lk-scode', '111111');
    await page.waitForFunction(() => document.getElementById('lk-err').textContent !== '');
    assert.equal(await page.textContent('#lk-err'), 'Wrong code. Wait for the next one and try again.');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('failed state loads show reconnecting twice, then the worker as offline', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    await page.clock.install();
    const seen = await answering(page, '/api', {
      '/session': [[200, { authed: true, csrf: 'c' }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[503, { error: 'busy' }]],
    });
    const loads = () => seen.filter((request) => request.route === '/state').length;
    const pill = () => page.textContent('#pill');
    await page.goto(fixture.worker.url);
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Reconnecting…');
    assert.equal(loads(), 1);
    assert.equal(await page.getAttribute('#mpill i', 'class'), 'dot r');
    await page.clock.runFor(3000);
    await until('the state loads', () => loads() === 2);
    assert.equal(await pill(), 'Reconnecting…');
    await page.clock.runFor(3000);
    await page.waitForFunction(() => document.getElementById('pill').textContent === 'Worker offline');
    assert.equal(loads(), 3);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a re-verify answer asks to confirm, and after the code the request is sent again', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    const seen = await answering(page, '/api', {
      '/session': [[200, { authed: true, csrf: 'c', security: { passkeys: [], totp: true } }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[403, { error: "confirm it's you first", reverify: true }], [200, { now: 1 }]],
      '/auth/totp-login': [[200, { ok: true }]],
    });
    await page.goto(fixture.worker.url);
    await page.waitForSelector('#lk-code');
    assert.equal(await page.textContent('#lk-title'), "Confirm it's you");
    assert.equal(await page.textContent('#lk-sub'), 'Needed for security changes. Counts for 15 minutes.');
    assert.ok(await page.$('#lk-cancel'));
    // A re-verify shows over the signed-in page: the page stays unlocked underneath.
    assert.equal(await page.getAttribute('body', 'class'), null);
    await page.type('#lk-code', '123456');
    await page.waitForFunction(() => document.getElementById('lock').hidden);
    await until('the state loads', () => seen.filter((request) => request.route === '/state').length >= 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
