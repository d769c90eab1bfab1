// The connections page against a real worker with a relay address (whose
// relay is not running): API keys, phone pairing and browser notifications.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import jsQR from 'jsqr';
import { freePort, signedInPage, toast, useFixture } from './fixture.mjs';

// A loopback port with nothing listening: the relay stays unreachable.
const relayUrl = `http://127.0.0.1:${await freePort()}`;

// Where a secret must never be kept by the page.
const leftovers = (secret) => ({
  address: location.href.includes(secret),
  history: JSON.stringify(history.state ?? null).includes(secret),
  local: Object.keys(localStorage).some((k) => k.includes(secret) || localStorage.getItem(k).includes(secret)),
  session: Object.keys(sessionStorage).some((k) => k.includes(secret) || sessionStorage.getItem(k).includes(secret)),
  cookie: document.cookie.includes(secret),
});
const none = { address: false, history: false, local: false, session: false, cookie: false };

describe('connections page', () => {
  const fixture = useFixture({ worker: { relay: { url: `${relayUrl}/`, name: 'studio', agent_key: 'agent-test' } } });

  async function openConnect(init) {
    const urls = [];
    const { page, problems } = await signedInPage(fixture, {
      hash: '#connect',
      init: async (opening) => {
        opening.on('request', (request) => urls.push(request.url()));
        if (init) await init(opening);
      },
    });
    await page.waitForSelector('#conn #kmake');
    return { page, problems, urls };
  }

  test('a new key is shown once, copyable, and kept nowhere but the page', async () => {
    await fixture.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'],
      { origin: new URL(fixture.worker.url).origin });
    const { page, problems, urls } = await openConnect();
    assert.equal(await page.textContent('#addr'), `${relayUrl}/studio`);
    assert.match(await page.textContent('#conn'), /Not connected to the relay right now\./);
    assert.match(await page.textContent('#s-claude'), /Bearer YOUR_API_KEY"$/);
    assert.match(await page.textContent('#conn'), /No keys yet\. Make one for each AI tool\./);
    const historyLength = await page.evaluate(() => history.length);

    await page.click('#kmake');
    await page.waitForSelector('#nk');
    const key = await page.textContent('#nk');
    assert.match(key, /^\S{40,}$/);
    for (const id of ['s-claude', 's-gem', 's-any']) assert.ok((await page.textContent(`#${id}`)).includes(key), id);
    assert.equal(await page.textContent('#s-codex').then((t) => t.includes(key)), false);
    // An empty name is sent as "AI tool", and the worker lists the key under it.
    await page.waitForFunction(() => /AI tool/.test(document.getElementById('conn').textContent));
    const listed = await (await fetch(`${fixture.worker.url}api/connect`)).json();
    assert.deepEqual(listed.keys.map((k) => k.name), ['AI tool']);
    assert.equal(JSON.stringify(listed).includes(key), false);

    // Selectable whole, and copied by its button.
    assert.equal(await page.$eval('#nk', (pre) => getComputedStyle(pre).userSelect), 'all');
    await page.click('[data-copy="nk"]');
    await toast(page, 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);

    assert.deepEqual(await page.evaluate(leftovers, key), none);
    assert.equal(await page.evaluate(() => history.length), historyLength);
    assert.equal(urls.some((url) => url.includes(key)), false);

    await page.reload();
    await page.waitForSelector('#conn #kmake');
    assert.equal(await page.$('#nk'), null);
    assert.equal((await page.content()).includes(key), false);
    assert.match(await page.textContent('#s-claude'), /Bearer YOUR_API_KEY"$/);
    assert.deepEqual(await page.evaluate(leftovers, key), none);

    // Revoking asks first; the worker then lists no key.
    page.once('dialog', (dialog) => dialog.accept());
    await page.click('[data-kr]');
    await toast(page, 'Key revoked');
    await page.waitForFunction(() => /No keys yet/.test(document.getElementById('conn').textContent));
    assert.deepEqual((await (await fetch(`${fixture.worker.url}api/connect`)).json()).keys, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('each pairing shows a new one-time link whose QR code decodes to it', async () => {
    await fixture.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'],
      { origin: new URL(fixture.worker.url).origin });
    const { page, problems, urls } = await openConnect();
    const links = [];
    for (let round = 0; round < 2; round++) {
      await page.click('#pair');
      await page.waitForSelector('#pqr svg');
      assert.match(await page.textContent('#mbox h3'), /Pair a phone/);
      assert.match(await page.textContent('#mbox'), /within 15 minutes\. Works once\./);
      const link = await page.textContent('#plink');
      assert.match(link, new RegExp(`^${relayUrl}/app/pair/studio#[A-Za-z0-9_-]{43}$`));
      links.push(link);

      // Drawn by the browser's own SVG renderer, read by an independent decoder.
      const svg = await page.$eval('#pqr svg', (element) => element.outerHTML);
      const size = 300;
      const pixels = await page.evaluate(async ([markup, side]) => {
        const image = new Image();
        image.src = `data:image/svg+xml;base64,${btoa(markup)}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = side;
        const context = canvas.getContext('2d');
        context.fillStyle = '#fff';
        context.fillRect(0, 0, side, side);
        context.imageSmoothingEnabled = false;
        context.drawImage(image, 30, 30, side - 60, side - 60);
        return Array.from(context.getImageData(0, 0, side, side).data);
      }, [svg, size]);
      const decoded = jsQR(Uint8ClampedArray.from(pixels), size, size);
      assert.ok(decoded, 'the QR code decodes');
      assert.equal(decoded.data, link);

      assert.equal(await page.$eval('#plink', (element) => getComputedStyle(element).userSelect), 'all');
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      await page.click('[data-copy="plink"]');
      await toast(page, 'Copied');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
      await page.evaluate(() => navigator.clipboard.writeText(''));

      const code = link.split('#')[1];
      assert.deepEqual(await page.evaluate(leftovers, code), none);
      assert.equal(urls.some((url) => url.includes(code)), false);
      await page.click('#mclose');
      assert.equal(await page.isHidden('#modal'), true);
    }
    assert.notEqual(links[0], links[1]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The relay site's page: the same page with `relay`, `pc` and `vapid` in its meta, and a
  // browser whose push service is played by the test.
  const vapid = Buffer.from(Uint8Array.from({ length: 65 }, (_, i) => (i ? i : 4))).toString('base64url');
  async function relaySitePage(page, push) {
    await page.route((url) => url.href.split('#')[0] === fixture.worker.url, async (route) => {
      const response = await route.fetch();
      const html = await response.text();
      const content = html.match(/<meta name="zuva" content="([^"]*)">/)[1].replaceAll('&quot;', '"').replaceAll('&amp;', '&');
      const meta = { ...JSON.parse(content), relay: true, pc: 'studio', vapid };
      const escaped = JSON.stringify(meta).replaceAll('&', '&amp;').replaceAll('"', '&quot;');
      route.fulfill({ response, body: html.replace(/(<meta name="zuva" content=")[^"]*/, `$1${escaped}`) });
    });
    if (push) await page.addInitScript(push);
  }
  // Stands in for the browser's service worker and push service; `mode` picks its answers.
  function pushStub(mode) {
    const endpoint = `https://fcm.googleapis.com/fcm/send/${'e'.repeat(60)}tail42`;
    // A P-256 public key as browsers give it: the uncompressed point in base64url.
    const browserKey = 'BFZCtLT-POvo_a19MWOAJLigq1PaALkpyr7uoVw9CezdomgO9iu5unOAkURxlU4EjQJjCT74guLat2IkkEw8iuo=';
    const stored = () => sessionStorage.getItem('stub-push') === 'on';
    const subscription = {
      endpoint,
      toJSON: () => ({ endpoint, expirationTime: null, keys: { p256dh: browserKey, auth: 'YWFhYWFhYWFhYWFhYWFhYQ' } }),
    };
    const registration = {
      pushManager: {
        getSubscription: async () => (stored() ? subscription : null),
        subscribe: async (options) => {
          window.stubSubscribed = { userVisibleOnly: options.userVisibleOnly, key: Array.from(options.applicationServerKey) };
          if (mode === 'fails') throw new Error('');
          sessionStorage.setItem('stub-push', 'on');
          return subscription;
        },
      },
    };
    Object.defineProperty(navigator, 'serviceWorker', {
      value: {
        register: async (url, options) => { window.stubRegistered = [url, options.scope]; return registration; },
        ready: Promise.resolve(registration),
        getRegistration: async (scope) => (scope === '/studio/' ? registration : undefined),
      },
    });
    window.PushManager = function PushManager() {};
    window.Notification = { requestPermission: async () => (mode === 'blocked' ? 'denied' : 'granted') };
  }

  test('notifications: blocked or failing subscriptions say so and send nothing', async () => {
    for (const [mode, text] of [['blocked', "Notifications are blocked. Allow them in the browser's settings for this site."],
      ['fails', 'Could not turn on notifications']]) {
      const { page, problems, urls } = await openConnect((p) => relaySitePage(p, `(${pushStub})(${JSON.stringify(mode)})`));
      await page.click('#pon');
      await toast(page, text);
      assert.equal(urls.some((url) => url.includes('/push/')), false, mode);
      assert.deepEqual(problems, []);
      await page.close();
    }

    // A relay-site page in a browser without the Push API, and the PC's own page, explain instead.
    let opened = await openConnect((p) => relaySitePage(p, 'delete window.PushManager'));
    assert.match(await opened.page.textContent('#conn'),
      /This browser cannot show notifications\. Use Chrome, Edge, Firefox or the Android app\./);
    assert.equal(await opened.page.$('#pon'), null);
    await opened.page.close();
    opened = await openConnect();
    assert.equal(await opened.page.textContent('#conn .pact b'), `${relayUrl}/studio`);
    await opened.page.close();
  });

  test('notifications: a subscription reaches the worker, and the test says when the PC is offline', async () => {
    const { page, problems } = await openConnect((p) => relaySitePage(p, `(${pushStub})("works")`));
    await page.click('#pon');
    // The relay is not connected, so the worker refuses to send the test message.
    await toast(page, 'no device has notifications on, or the PC is not connected');
    assert.deepEqual(await page.evaluate(() => window.stubRegistered), ['/studio/sw.js', '/studio/']);
    const asked = await page.evaluate(() => window.stubSubscribed);
    assert.equal(asked.userVisibleOnly, true);
    assert.equal(Buffer.from(asked.key).toString('base64url'), vapid);
    const stored = JSON.parse(await readFile(path.join(fixture.worker.data, 'auth', 'push.json'), 'utf8'));
    assert.equal(stored.length, 1);
    assert.ok(stored[0].endpoint.endsWith('tail42'));

    // With the test message sent, the page says it and marks this device's row.
    await page.route('**/api/push/test', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"sent":1}' }));
    await page.click('#pon');
    await toast(page, 'Notifications are on. A test is on its way.');
    await page.waitForSelector('#ptest');
    assert.match(await page.textContent('#conn'), /Get told when a job needs your approval\. On for this device\./);
    const names = await page.$$eval('#conn .srow b', (bold) => bold.map((b) => b.textContent));
    assert.ok(names.some((name) => name.endsWith(' · this device')), names.join());
    await page.click('#ptest');
    await toast(page, 'Test sent');

    await page.click('[data-pr]');
    await page.waitForSelector('#pon');
    assert.deepEqual(JSON.parse(await readFile(path.join(fixture.worker.data, 'auth', 'push.json'), 'utf8')), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
