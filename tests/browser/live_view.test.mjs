// The live system view on the PC's own dashboard, drawn from the real
// worker's machine monitor.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { signedInPage, useFixture } from './fixture.mjs';

describe('live system view', () => {
  const fixture = useFixture();

  test('the tiles, cores and drives show the worker\'s own samples and status, with a hover read-out', async () => {
    const polls = [];
    const { page, problems } = await signedInPage(fixture, {
      init: (opening) => opening.on('request', (request) => {
        const found = /\/api\/live\/(\d+)$/.exec(request.url());
        if (found) polls.push(Number(found[1]));
      }),
    });
    await page.waitForFunction(() => document.getElementById('lstat').textContent === 'LIVE');
    await page.waitForFunction(() => document.querySelector('#p-cpu polyline'));
    // A fresh page starts from 0, then asks only for what is newer.
    while (!polls.some((seq) => seq > 0)) await page.waitForTimeout(100);
    assert.equal(polls[0], 0);

    const live = await (await fetch(`${fixture.worker.url}api/live/0`)).json();
    assert.equal(await page.$$eval('#mgrid .card.mt', (cards) => cards.length), 8);
    assert.equal(await page.getAttribute('#lstat i', 'class'), 'dot g');
    assert.match(await page.textContent('#v-cpu'), /^\d+%$/);
    const totalGb = (live.ram.total / 2 ** 30).toFixed(1);
    assert.match(await page.textContent('#v-ram'), new RegExp(`^\\d+\\.\\d/ ${totalGb.replace('.', '\\.')} GB$`));
    assert.match(await page.textContent('#s-cpu'), /^avg \d+ % · peak \d+ %$/);
    assert.match(await page.textContent('#s-net'), /^Up .+\/s · peak .+\/s$/);
    // The newest sample is the last point, at the right edge.
    const points = await page.getAttribute('#p-cpu polyline', 'points');
    assert.match(points.split(' ').at(-1), /^119,\d+\.\d$/);

    assert.equal(await page.$$eval('#cores .core', (cores) => cores.length), live.cpu.cores.length);
    assert.match(await page.getAttribute('#cores .core', 'title'), /^Core 0: \d+ %$/);
    assert.equal(await page.textContent('#cpuname'), `· ${live.cpu.name}`);
    const meters = await page.$$eval('#drv .meter span:first-child', (spans) => spans.map((s) => s.textContent));
    assert.deepEqual(meters, [...live.drives.map((d) => d.name), 'Memory commit', 'PC uptime']);
    if (!live.gpu.ok) {
      assert.equal(await page.textContent('#gdet'), 'GPUnot readable');
      assert.equal(await page.textContent('#s-gpu'), '—');
    }

    // Over the right edge of the plot (scrolled into view first), then away from it.
    const plot = page.locator('#p-cpu');
    const box = await plot.boundingBox();
    await plot.hover({ position: { x: box.width - 1, y: box.height / 2 } });
    await page.waitForSelector('#p-cpu .tip:not([hidden])');
    assert.match(await page.textContent('#p-cpu .tip'), /^\d+ % · \d+s ago$/);
    await page.hover('#v-cpu');
    await page.waitForSelector('#p-cpu .tip', { state: 'hidden' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('three failed polls in a row show OFFLINE, and the next answer brings LIVE back', async () => {
    const { page, problems } = await signedInPage(fixture);
    await page.waitForFunction(() => document.getElementById('lstat').textContent === 'LIVE');
    let failed = 0;
    await page.route('**/api/live/*', (route) => {
      failed += 1;
      return route.abort();
    });
    await page.waitForFunction(() => document.getElementById('lstat').textContent === 'OFFLINE');
    assert.ok(failed >= 3, `${failed} failed polls`);
    await page.unroute('**/api/live/*');
    await page.waitForFunction(() => document.getElementById('lstat').textContent === 'LIVE');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
