// The security page on the remote mount, reached through the relay site the
// way a phone reaches it: a phone paired with a pairing link sets up a
// passkey on Chrome's virtual authenticator, locks itself and unlocks with
// it, adds and removes passkeys and signs another phone out.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { answering, toast, until, useFixture, watchedPage } from './fixture.mjs';

describe('security page through the relay', () => {
  const fixture = useFixture({ relaySite: true, browsers: 2 });

  // A pairing link made on the PC's own dashboard.
  async function pairingLink() {
    const { url } = fixture.worker;
    const session = await (await fetch(`${url}api/session`)).json();
    const answer = await fetch(`${url}api/pair/new`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zuva-CSRF': session.csrf, Origin: url.slice(0, -1) },
      body: '{}',
    });
    assert.equal(answer.status, 200);
    return (await answer.json()).url;
  }

  async function withAuthenticator(browser) {
    const { page, problems } = await watchedPage(browser.context);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true },
    });
    page.on('dialog', (dialog) => dialog.accept());
    return { page, problems, cdp, authenticatorId };
  }

  // Opens the pairing link, takes the browser choice and sets up a passkey as the first factor.
  async function pairWithPasskey(page) {
    await page.goto(await pairingLink());
    await page.waitForSelector('#choices:not([hidden])');
    const options = page.waitForResponse((response) => response.url().endsWith('/auth/setup/passkey-options'));
    await page.click('#web');
    await page.waitForSelector('#lk-setup-pk');
    // A pairing hash is not kept in the address bar.
    assert.equal(new URL(page.url()).hash, '');
    await options;
    await page.click('#lk-setup-pk');
    await page.waitForFunction(() => document.getElementById('lock').hidden);
    await page.waitForSelector('#secwrap [data-rm]', { state: 'attached' });
    await page.evaluate(() => { location.hash = '#security'; });
  }

  const passkeyNames = (page) => page.$$eval('#secwrap [data-rm]', (buttons) => buttons.map((button) =>
    button.closest('.srow').querySelector('b').textContent));

  test('a paired phone locks itself, unlocks with its passkey, adds and removes passkeys and signs another phone out',
    async () => {
      const [phone, otherPhone] = fixture.browsers;
      const first = await withAuthenticator(phone);
      const { page } = first;
      await pairWithPasskey(page);
      assert.deepEqual(await passkeyNames(page), ['Linux PC']);
      assert.equal(await page.textContent('#secwrap .srow .badge'), 'This device');
      // The only session is this one: nothing to sign out but this device itself.
      assert.equal(await page.$('#secwrap [data-so]'), null);
      assert.equal(await page.$('#soall'), null);
      assert.ok(await page.$('#addpk'));
      assert.match(await page.textContent('#secwrap'), /Each stays unlocked for 30 days \(Settings → Login\)\./);

      const loginOptions = page.waitForResponse((response) => response.url().endsWith('/auth/passkey/login-options'));
      await page.click('#lockme');
      await page.waitForSelector('#lk-pk');
      assert.equal(await page.textContent('#lk-title'), 'Unlock Velmor');
      await loginOptions;
      await page.click('#lk-pk');
      await toast(page, 'Unlocked');
      await page.waitForFunction(() => document.getElementById('lock').hidden);

      // The authenticator already holds a passkey for this site: the browser refuses a second one.
      await page.click('#addpk');
      await page.waitForSelector('#pkgo');
      assert.equal(await page.inputValue('#pkname'), 'Linux PC');
      await page.click('#pkgo');
      await page.waitForFunction(() => document.getElementById('pkerr').textContent !== '');
      assert.equal(await page.textContent('#pkerr'), 'This device already has a passkey here.');
      await first.cdp.send('WebAuthn.clearCredentials', { authenticatorId: first.authenticatorId });
      await page.fill('#pkname', '<i>Work</i> laptop');
      await page.click('#pkgo');
      await toast(page, 'Passkey added. Next time just use Face ID.');
      assert.equal(await page.$eval('#modal', (modal) => modal.hidden), true);
      await page.waitForFunction(() => document.querySelectorAll('#secwrap [data-rm]').length === 2);
      // Its name is shown as text.
      assert.deepEqual((await passkeyNames(page)).sort(), ['<i>Work</i> laptop', 'Linux PC']);
      assert.equal(await page.$('#secwrap i'), null);

      const second = await withAuthenticator(otherPhone);
      await pairWithPasskey(second.page);
      // The page is drawn from the session, which a reload fetches anew.
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll('#secwrap [data-rm]').length === 3);
      await page.waitForSelector('#secwrap [data-so]');
      assert.equal(await page.textContent('#soall'), 'Sign out all other devices');
      await page.click('#secwrap [data-so]');
      await toast(page, 'Signed out');
      await page.waitForFunction(() => !document.querySelector('#secwrap [data-so]'));
      assert.equal(await page.$('#soall'), null);
      // The other phone's next request finds its session gone.
      await second.page.reload();
      await second.page.waitForSelector('#lock:not([hidden])');
      assert.equal(await second.page.textContent('#lk-title'), 'Unlock Velmor');

      await page.locator('#secwrap .srow', { hasText: 'Work' }).locator('[data-rm]').click();
      await toast(page, 'Passkey removed');
      await page.waitForFunction(() => document.querySelectorAll('#secwrap [data-rm]').length === 2);
      assert.deepEqual(await passkeyNames(page), ['Linux PC', 'Linux PC']);
      assert.deepEqual(first.problems, []);
      assert.deepEqual(second.problems, []);
      await second.page.close();
      await page.close();
    });
});

describe('security page on the PC', () => {
  const fixture = useFixture();

  test('offers no passkey or lock here, signs out every remote device and sets up the authenticator', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    const questions = [];
    page.on('dialog', (dialog) => {
      questions.push(dialog.message());
      dialog.accept();
    });
    const remote = (sid, device) => ({ sid, device, method: 'passkey', last_seen: 1, expires: 2, current: false });
    const security = { passkeys: [], totp: false, sessions: [remote('s1', 'iPhone'), remote('s2', 'Android phone')] };
    const seen = await answering(page, '/api', {
      // Loaded at start, after the sign-out and after the authenticator is on.
      '/session': [[200, { authed: true, csrf: 'c', security }], [200, { authed: true, csrf: 'c', security }],
        [200, { authed: true, csrf: 'c', security: { ...security, totp: true, totp_created: 1 } }]],
      '/settings': [[200, { values: { session_days: 7 }, schema: [] }]],
      '/state': [[200, { now: 1 }]],
      '/auth/sessions/revoke': [[200, { ok: true, revoked: 2 }]],
      '/auth/totp/start': [[200, { uri: 'otpauth://totp/Velmor:owner?secret=JBSWY3DPEHPK3PXP', secret: 'JBSWY3DPEHPK3PXP' }]],
      '/auth/totp/confirm': [[400, { error: 'wrong code' }], [200, { ok: true }]],
      '/auth/totp/remove': [[200, { ok: true }]],
    });
    await page.goto(`${fixture.worker.url}#security`);
    await page.waitForFunction(() => /for 7 days/.test(document.getElementById('secwrap').textContent));
    assert.equal(await page.$('#addpk'), null);
    assert.equal(await page.$('#lockme'), null);
    assert.match(await page.textContent('#secwrap'), /Add passkeys from your phone: pair it under AI tools & phone\./);
    assert.equal(await page.textContent('#soall'), 'Sign out all devices');
    await page.click('#soall');
    await toast(page, 'Signed out');
    assert.deepEqual(seen.filter((request) => request.route === '/auth/sessions/revoke').map((r) => JSON.parse(r.body)),
      [{ target: 'all' }]);

    await page.click('#totpset');
    await page.waitForSelector('#tcode');
    assert.match(await page.textContent('#mbox'), /Scan with Google Authenticator, Microsoft Authenticator or the iPhone camera, or type the key by hand\./);
    assert.match(await page.textContent('#mbox .mono'), /^JBSW Y3DP EHPK 3PXP$/);
    assert.ok(await page.$('#qr svg'));
    await page.type('#tcode', '12 34 56');
    await page.waitForFunction(() => document.getElementById('terr').textContent === 'wrong code');
    assert.equal(await page.inputValue('#tcode'), '');
    await page.type('#tcode', '654321');
    await toast(page, 'Authenticator app is on');
    assert.equal(await page.$eval('#modal', (modal) => modal.hidden), true);
    assert.deepEqual(seen.filter((request) => request.route === '/auth/totp/confirm').map((r) => JSON.parse(r.body)),
      [{ code: '123456' }, { code: '654321' }]);

    // With no passkey, removing the authenticator warns at length.
    await page.click('#totprm');
    await toast(page, 'Authenticator removed');
    assert.deepEqual(questions, ['Sign out these devices?', 'Remove the authenticator? With no passkey either, anyone '
      + 'who passes your Google/email sign-in can set up 2-step again, so do that right away.']);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('re-verify through the relay', () => {
  const fixture = useFixture({ relaySite: true });

  test('offers the passkey only when one belongs to this site', async () => {
    const offered = {};
    for (const site of ['elsewhere.example', 'localhost']) {
      const { page, problems } = await watchedPage(fixture.browser.context);
      await answering(page, '/dashboard/api', {
        '/session': [[200, { authed: true, csrf: 'c', relay: true,
          security: { passkeys: [{ name: 'Phone', full_id: 'AAAA', site }], totp: true, sessions: [] } }]],
        '/settings': [[200, { values: {}, schema: [] }]],
        '/state': [[403, { error: "confirm it's you first", reverify: true }]],
        // The live view polls too; left to the worker, its "locked" would forget the session.
        '/live/*': [[403, { error: "confirm it's you first", reverify: true }]],
        '/auth/passkey/login-options': [[200, { challenge: 'AAAA', rpId: 'localhost', timeout: 60000,
          allowCredentials: [] }]],
      });
      await page.goto(`${fixture.relay.url}/studio/`);
      await page.waitForSelector('#lk-code');
      assert.equal(await page.textContent('#lk-title'), "Confirm it's you");
      offered[site] = (await page.$('#lk-pk')) !== null;
      assert.deepEqual(problems, []);
      await page.close();
    }
    assert.deepEqual(offered, { 'elsewhere.example': false, localhost: true });
  });

  test('a cancelled prompt stops fetching passkey options', async () => {
    const { page, problems } = await watchedPage(fixture.browser.context);
    await page.clock.install();
    const seen = await answering(page, '/dashboard/api', {
      '/session': [[200, { authed: true, csrf: 'c', relay: true,
        security: { passkeys: [{ name: 'Phone', full_id: 'AAAA', site: 'localhost' }], totp: true, sessions: [] } }]],
      '/settings': [[200, { values: {}, schema: [] }]],
      '/state': [[403, { error: "confirm it's you first", reverify: true }], [200, { now: 1 }]],
      '/live/*': [[200, { seq: 0, samples: [] }]],
      '/connect': [[200, { relay: null, keys: [], apps: [] }]],
      '/push': [[200, { subs: [] }]],
      '/auth/passkey/login-options': [[200, { challenge: 'AAAA', rpId: 'localhost', timeout: 60000,
        allowCredentials: [] }]],
    });
    const fetched = () => seen.filter((request) => request.route === '/auth/passkey/login-options').length;
    await page.goto(`${fixture.relay.url}/studio/`);
    await page.waitForSelector('#lk-pk');
    await until('the first options', () => fetched() === 1);
    // The prompt refreshes its options every 240 s while it shows.
    await page.clock.runFor(240000);
    await until('the refreshed options', () => fetched() === 2);
    await page.click('#lk-cancel');
    assert.equal(await page.isHidden('#lock'), true);
    await page.clock.runFor(3 * 240000);
    await new Promise((resolve) => setTimeout(resolve, 300));  // room for a request the page would send
    assert.equal(fetched(), 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
