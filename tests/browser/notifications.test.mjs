// The service worker of a PC's pages on the relay site: push messages
// delivered through the DevTools protocol become notifications, and the click
// handler brings the owner to the page the notification names.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { useFixture, watchedPage } from './fixture.mjs';

describe('service-worker notifications', () => {
  const fixture = useFixture({ relaySite: true });
  let relay;
  let page;
  let cdp;
  let registrationId;
  let serviceWorker;
  before(async () => {
    ({ relay } = fixture);
    const { browser } = fixture;
    await browser.context.grantPermissions(['notifications'], { origin: relay.url });
    ({ page } = await watchedPage(browser.context));
    await page.goto(`${relay.url}/studio/`);
    cdp = await browser.context.newCDPSession(page);
    const registered = new Promise((resolve) => {
      cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
        const ours = registrations.find((registration) => registration.scopeURL === `${relay.url}/studio/`
          && !registration.isDeleted);
        if (ours) resolve(ours.registrationId);
      });
    });
    await cdp.send('ServiceWorker.enable');
    const started = browser.context.waitForEvent('serviceworker');
    started.catch(() => {});  // not awaited when the worker was already listed
    await page.evaluate(async () => {
      await navigator.serviceWorker.register('/studio/sw.js', { scope: '/studio/' });
      await navigator.serviceWorker.ready;
    });
    registrationId = await registered;
    serviceWorker = browser.context.serviceWorkers()[0] || await started;
    // The module is ready before the first event.
    await serviceWorker.evaluate(() => self.velmor.then(() => true));
  });

  const shown = () => page.evaluate(async () => {
    const registration = await navigator.serviceWorker.ready;
    return (await registration.getNotifications()).map((note) => ({ title: note.title, body: note.body,
      tag: note.tag, renotify: note.renotify, hash: note.data.hash, icon: note.icon, badge: note.badge }));
  });

  async function pushed(data, expected) {
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: relay.url, registrationId, data });
    const deadline = Date.now() + 10000;
    for (;;) {
      const notes = await shown();
      if (expected(notes)) return notes;
      assert.ok(Date.now() < deadline, `no notification for ${data}: ${JSON.stringify(notes)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  test('pushes become notifications; a tag replaces its own, untagged ones stack', async () => {
    let notes = await pushed(JSON.stringify({ title: 'Render finished', body: 'scene.blend', url: '#history',
      tag: 'job-1' }), (list) => list.length === 1);
    assert.deepEqual(notes, [{ title: 'Render finished', body: 'scene.blend', tag: 'job-1', renotify: true,
      hash: '#history', icon: `${relay.url}/_app/icon-192.png`, badge: `${relay.url}/_app/badge.png` }]);
    notes = await pushed(JSON.stringify({ title: 'Render failed', url: 'https://elsewhere.example/#history',
      tag: 'job-1' }), (list) => list.length === 1 && list[0].title === 'Render failed');
    assert.deepEqual([notes[0].body, notes[0].hash, notes[0].renotify], ['', '#queue', true]);

    await pushed('not json', (list) => list.length === 2);
    notes = await pushed(JSON.stringify({ url: '#Queue' }), (list) => list.length === 3);
    const untagged = notes.filter((note) => note.tag === '');
    assert.deepEqual(untagged.map((note) => [note.title, note.hash, note.renotify]),
      [['Velmor', '#queue', false], ['Velmor', '#queue', false]]);
  });

  test('a click focuses and moves an open tab of this PC, and otherwise opens a window', async () => {
    // The worker's clients replaced by a recording stand-in: windows with their url and how navigate ends.
    const click = (windows, hash) => serviceWorker.evaluate(async ({ windows, hash }) => {
      const calls = [];
      const clients = {
        async matchAll(options) {
          calls.push(['matchAll', options]);
          return windows.map(({ url, navigates }) => ({
            url,
            async focus() { calls.push(['focus', url]); return this; },
            async navigate(target) {
              calls.push(['navigate', url, target]);
              if (!navigates) throw new TypeError('This service worker is not the client\'s active service worker.');
              return this;
            },
          }));
        },
        async openWindow(target) { calls.push(['openWindow', target]); return null; },
      };
      Object.defineProperty(self, 'clients', { value: clients, configurable: true });
      try {
        const module = await self.velmor;
        await module.sw_click({ notification: { data: hash === undefined ? null : { hash } } });
      } finally {
        delete self.clients;
      }
      return calls;
    }, { windows, hash });

    const scope = `${relay.url}/studio/`;
    const listed = ['matchAll', { type: 'window', includeUncontrolled: true }];
    assert.deepEqual(await click([{ url: `${relay.url}/other/`, navigates: true },
      { url: `${scope}#queue`, navigates: true }, { url: `${scope}#settings`, navigates: true }], '#history'),
    [listed, ['focus', `${scope}#queue`], ['navigate', `${scope}#queue`, `${scope}#history`]]);
    assert.deepEqual(await click([{ url: `${relay.url}/other/`, navigates: true }], '#history'),
      [listed, ['openWindow', `${scope}#history`]]);
    // A tab this worker does not control cannot be navigated: a window opens instead.
    assert.deepEqual(await click([{ url: scope, navigates: false }], ''),
      [listed, ['focus', scope], ['navigate', scope, `${scope}#queue`], ['openWindow', `${scope}#queue`]]);
    assert.deepEqual(await click([], undefined), [listed, ['openWindow', `${scope}#queue`]]);
  });
});
