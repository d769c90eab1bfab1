// The security page on the remote mount, reached through the relay site the
// way a phone reaches it: a phone paired with a pairing link sets up a
// passkey on Chrome's virtual authenticator, locks itself and unlocks with
// it, adds and removes passkeys and signs another phone out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startRelaySite } from './relay_site.mjs';
import { startBrowser, startWorker, watchedPage } from './worker.mjs';

describe('security page through the relay', () => {
  let relay;
  let worker;
  let phone;
  let otherPhone;
  before(async () => {
    relay = await startRelaySite();
    worker = await startWorker({ relay: relay.relayConfig });
    await relay.linked();
    phone = await startBrowser();
    otherPhone = await startBrowser();
  });
  after(async () => {
    await otherPhone?.stop();
    await phone?.stop();
    await worker?.stop();
    await relay?.stop();
  });

  // A pairing link made on the PC's own dashboard.
  async function pairingLink() {
    const session = await (await fetch(`${worker.url}api/session`)).json();
    const answer = await fetch(`${worker.url}api/pair/new`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zuva-CSRF': session.csrf, Origin: worker.url.slice(0, -1) },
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

  const toast = (page, text) => page.waitForFunction((want) => document.getElementById('toast').textContent === want,
    text);
  const passkeyNames = (page) => page.$$eval('#secwrap [data-rm]', (buttons) => buttons.map((button) =>
    button.closest('.srow').querySelector('b').textContent));

  test('a paired phone locks itself, unlocks with its passkey, adds and removes passkeys and signs another phone out',
    async () => {
      const first = await withAuthenticator(phone);
      const { page } = first;
      await pairWithPasskey(page);
      assert.deepEqual(await passkeyNames(page), ['Windows PC']);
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
      assert.equal(await page.inputValue('#pkname'), 'Windows PC');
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
      assert.deepEqual((await passkeyNames(page)).sort(), ['<i>Work</i> laptop', 'Windows PC']);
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
      assert.deepEqual(await passkeyNames(page), ['Windows PC', 'Windows PC']);
      assert.deepEqual(first.problems, []);
      assert.deepEqual(second.problems, []);
      await second.page.close();
      await page.close();
    });
});
