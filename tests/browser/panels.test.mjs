// The overview, queue, history and activity panels and the job drawer on the
// PC's own dashboard, after real jobs: a tiny scene made by Debian's Blender,
// sent through the dashboard's upload routes, validated and rendered by the worker.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { blender, makeScene, signedInPage, toast, useFixture } from './fixture.mjs';

// Sends the scene through the page's own upload routes, as the signed-in local page,
// to render `frames` frames of `side` x `side` pixels with `samples` samples.
async function submit(page, filename, scene, { frames = 2, side = 16, samples = 1 } = {}) {
  return page.evaluate(async ({ filename, bytes, sha256, frames, side, samples }) => {
    const base = JSON.parse(document.querySelector('meta[name="zuva"]').content).base;
    const { csrf } = await (await fetch(`${base}/session`)).json();
    const post = async (route, body, type = 'application/json') => {
      const answer = await fetch(`${base}${route}`, {
        method: 'POST', headers: { 'Content-Type': type, 'X-Zuva-CSRF': csrf }, body,
      });
      if (!answer.ok) throw new Error(`${route}: ${answer.status} ${await answer.text()}`);
      return answer.json();
    };
    const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
    const { job_id: id } = await post('/upload/start', JSON.stringify({
      filename, size: data.length, sha256, frame_start: 1, frame_end: frames, resolution_x: side, resolution_y: side,
      samples,
    }));
    await post(`/upload/chunk?job=${id}&offset=0`, data, 'application/octet-stream');
    await post('/upload/complete', JSON.stringify({ id }));
    return id;
  }, { filename, bytes: scene.toString('base64'), sha256: createHash('sha256').update(scene).digest('hex'), frames,
    side, samples });
}

const rowOf = (list, id) => `#${list} .row[data-id="${id}"]`;

describe('dashboard panels after real jobs', () => {
  const fixture = useFixture({ worker: { blender } });
  let scene;
  before(async () => {
    scene = await readFile(await makeScene(path.join(fixture.folder, 'tiny.blend')));
  });

  test('a job is approved from the queue, renders, and the drawer shows its log and newest frame; '
    + 'a rejected one is told apart by the history filter', async () => {
    const { page, problems } = await signedInPage(fixture, { hash: '#queue' });
    page.on('dialog', (dialog) => dialog.accept());
    const actions = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/api/action')) actions.push(JSON.parse(request.postData()));
    });
    assert.match(await page.textContent('#qlist'), /No upcoming jobs/);
    assert.equal(await page.textContent('#s-worker'), 'Online');

    const kept = await submit(page, 'tiny scene.blend', scene);
    const refused = await submit(page, 'refused.blend', scene);
    // Both pass validation and wait for the owner.
    for (const id of [kept, refused]) {
      await page.waitForSelector(`${rowOf('qlist', id)} .b-awaiting_approval`, { timeout: 60000 });
    }
    assert.equal(await page.textContent('#s-q-s'), '2 waiting for approval');
    assert.equal(await page.textContent('#nq2'), '2');
    const row = await page.textContent(rowOf('qlist', kept));
    assert.match(row, /tiny scene\.blend/);
    assert.match(row, /16x16 · 1 spp · f1–2/);
    assert.match(row, /2 frames/);

    // Two clicks in one turn send one request: the second comes while the first is in flight.
    await page.$eval(`${rowOf('qlist', kept)} [data-act="approve"]`, (button) => { button.click(); button.click(); });
    await toast(page, 'Approved, job queued');
    assert.deepEqual(actions, [{ action: 'approve', job_id: kept }]);
    await page.waitForFunction((selector) => !document.querySelector(selector), `${rowOf('qlist', kept)} .b-awaiting_approval`);

    await page.click(`${rowOf('qlist', refused)} [data-act="reject"]`);
    await toast(page, 'Job rejected');

    await page.evaluate(() => { location.hash = '#history'; });
    await page.waitForSelector(`${rowOf('hlist', kept)} .b-done`, { timeout: 120000 });
    await page.waitForSelector(`${rowOf('hlist', refused)} .b-rejected`);
    assert.equal(await page.textContent('#nh'), '2');
    assert.match(await page.textContent('#s-fr'), /^2frames$/);

    const listed = () => page.$$eval('#hlist .row', (rows) => rows.map((r) => r.dataset.id));
    await page.click('#filters .fchip[data-f="rejected"]');
    assert.deepEqual(await listed(), [refused]);
    assert.deepEqual(await page.$$eval('#filters .fchip.on', (chips) => chips.map((c) => c.dataset.f)), ['rejected']);
    await page.click('#filters .fchip[data-f="failed"]');
    assert.equal(await page.textContent('#hlist'), 'No jobs match this filter.');
    await page.click('#filters .fchip[data-f="all"]');
    await page.fill('#q', '  TINY ');
    assert.deepEqual(await listed(), [kept]);
    await page.fill('#q', '');
    assert.deepEqual((await listed()).sort(), [kept, refused].sort());

    // The activity feed names the job by its file.
    await page.evaluate(() => { location.hash = '#activity'; });
    assert.match(await page.textContent('#feed'), /tiny scene\.blend/);

    // The drawer of the rendered job: details, download, newest frame and the log.
    await page.evaluate(() => { location.hash = '#history'; });
    await page.click(`${rowOf('hlist', kept)} .c2`);
    await page.waitForSelector('#dw.open');
    assert.equal(await page.textContent('#dhd .fname'), 'tiny scene.blend');
    const details = await page.$$eval('#dbd dt', (terms) => Object.fromEntries(
      terms.map((term) => [term.textContent, term.nextElementSibling.textContent])));
    assert.equal(details.Device, 'CPU');
    assert.equal(details.Frames, '1–2 (2/2 done)');
    assert.match(details.Submitted, / by \S/);
    assert.ok(details.Scene.includes('camera yes'));
    assert.equal(await page.getAttribute('#dbd a[download]', 'href'), `/api/download/${kept}`);
    await page.waitForFunction(() => {
      const image = document.querySelector('#dbd img');
      return image && image.complete && image.naturalWidth === 16;
    });
    await page.waitForFunction(() => document.getElementById('dlog').textContent !== 'Loading…');
    assert.match(await page.textContent('#dlog'), /render\.log/);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('dw').classList.contains('open'));

    // The rejected job's drawer has its reason and never a download.
    await page.click(`${rowOf('hlist', refused)} .c2`);
    await page.waitForFunction(() => document.querySelector('#dhd .fname')?.textContent === 'refused.blend');
    assert.equal(await page.$('#dbd a[download]'), null);
    assert.equal(await page.$$eval('#dbd dt', (terms) => terms.some((t) => t.textContent === 'Error')), true);
    await page.click('#dhd [data-close]');
    await page.waitForFunction(() => !document.getElementById('dw').classList.contains('open'));

    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the now-rendering card follows a rendering job in place, names its real device and stops looking live '
    + 'while the worker cannot be read; the switch pauses the worker',
    async () => {
      const { page, problems } = await signedInPage(fixture, { hash: '#queue', viewport: { width: 390, height: 844 } });
      const previews = [];
      page.on('request', (request) => {
        if (request.url().includes('/api/frame/')) previews.push(new URL(request.url()).search);
      });
      // Slow enough frames that the card can be watched while it renders.
      const id = await submit(page, 'long.blend', scene, { frames: 60, side: 128, samples: 64 });
      await page.waitForSelector(`${rowOf('qlist', id)} [data-act="approve"]`, { timeout: 60000 });
      await page.click(`${rowOf('qlist', id)} [data-act="approve"]`);
      await page.evaluate(() => { location.hash = '#overview'; });
      // A visible page loads the state at once; this samples it faster than the poll.
      const sample = setInterval(() => {
        page.evaluate(() => document.dispatchEvent(new Event('visibilitychange'))).catch(() => {});
      }, 100);
      try {
        await page.waitForFunction((job) => {
          const card = document.getElementById('now');
          return card.classList.contains('now') && card.dataset.id === job
            && document.getElementById('n-id').textContent.endsWith(' · CPU')
            && !document.getElementById('n-img').hidden;
        }, id, { timeout: 60000 });
        assert.equal(await page.textContent('#n-f'), 'long.blend');
        // The card of a rendering job fits a phone.
        const shot = await page.screenshot();
        if (process.env.SHOTS) (await import('node:fs')).writeFileSync(`${process.env.SHOTS}/390-now.png`, shot);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
        assert.equal(await page.textContent('#s-worker'), 'Rendering');
        assert.match(await page.textContent('#n-ch'), /128x128.*64 spp.*frames 1–60.*PNG/);
        assert.match(await page.textContent('#n-fr'), /^\d+ \/ 60 frames$/);
        assert.ok(!(await page.textContent('#n-id')).includes('OptiX'));

        // As frames land the card is filled in place: what was there before is what is there after.
        await page.evaluate(() => {
          window.cardParts = () => ['n-f', 'n-pct', 'n-fr', 'n-bar', 'n-img']
            .map((part) => document.getElementById(part))
            .concat(document.querySelector('#n-act [data-act="cancel"]'));
          window.held = window.cardParts();
          window.heldFrames = document.getElementById('n-fr').textContent;
        });
        await page.waitForFunction(() => document.getElementById('n-fr').textContent !== window.heldFrames, null,
          { timeout: 60000 });
        assert.deepEqual(await page.evaluate(() => {
          const now = window.cardParts();
          return window.held.map((element, i) => element !== null && element === now[i]);
        }), [true, true, true, true, true, true]);

        // While the state cannot be read the card keeps its job, but nothing on it claims to be live.
        await page.route('**/api/state', (route) => route.abort());
        await page.waitForFunction(() => document.getElementById('n-live').textContent.startsWith('last seen '));
        assert.match(await page.textContent('#n-live'), /^last seen \d{1,2}:\d\d/);
        assert.equal(await page.$('#n-act [data-act="cancel"]'), null);
        assert.equal(await page.textContent('#n-eta'), '—');
        assert.equal(await page.textContent('#n-f'), 'long.blend');
        assert.match(await page.textContent('#pill'), /Reconnecting…|Worker offline/);
        await page.unroute('**/api/state');
        await page.waitForFunction(() => document.getElementById('n-live').textContent === 'Live');
        assert.ok(await page.$('#n-act [data-act="cancel"]'));

        await page.click('#n-f');
        await page.waitForSelector('#dw.open');
        assert.equal(await page.textContent('#dhd .fname'), 'long.blend');
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => document.getElementById('now').dataset.id === '', null, { timeout: 120000 });
      } finally {
        clearInterval(sample);
      }
      // One image request per new frame count, however often the state came.
      assert.equal(new Set(previews).size, previews.length, previews.join(' '));
      assert.ok(previews.length < 61);

      // The phone's switch, in the top bar.
      await page.click('#tog2');
      await toast(page, 'Worker paused');
      await page.waitForFunction(() => document.getElementById('s-worker').textContent === 'Paused');
      assert.match(await page.textContent('#now'), /Worker is paused\. New jobs are refused\./);
      assert.equal(await page.$eval('#tog2', (toggle) => toggle.classList.contains('on')), false);
      await page.click('#tog2');
      await page.waitForFunction(() => document.getElementById('s-worker').textContent === 'Online');
      assert.deepEqual(problems, []);
      await page.close();
    });

  test('the panels fit a phone and a desktop screen', async () => {
    for (const [width, height] of [[390, 844], [1280, 800]]) {
      const { page, problems } = await signedInPage(fixture, {
        viewport: { width, height },
        // No page fade, so each screenshot shows the section itself.
        init: (opening) => opening.emulateMedia({ reducedMotion: 'reduce' }),
      });
      for (const hash of ['#overview', '#queue', '#history', '#activity']) {
        await page.evaluate((h) => { location.hash = h; }, hash);
        await page.waitForFunction((h) => document.body.dataset.page === (h === '#overview' ? 'home' : h.slice(1)), hash);
        const shot = await page.screenshot({ fullPage: true });
        if (process.env.SHOTS) (await import('node:fs')).writeFileSync(`${process.env.SHOTS}/${width}-${hash.slice(1)}.png`, shot);
        // A blank page compresses to almost nothing.
        assert.ok(shot.length > 8000, `${width} ${hash}: screenshot of ${shot.length} bytes`);
        const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
        assert.ok(scrollWidth <= innerWidth, `${width} ${hash}: ${scrollWidth} wider than ${innerWidth}`);
        if (hash === '#overview') {
          // Every label of "Drives & system" is shown whole.
          await page.waitForSelector('#drv .meter');
          const cut = await page.$$eval('#drv .meter span:first-child', (labels) => labels
            .filter((label) => label.scrollWidth > label.clientWidth).map((label) => label.textContent));
          assert.deepEqual(cut, [], `${width}: labels cut`);
        }
        if (hash === '#activity') {
          // Each time stands apart from its text.
          const gaps = await page.$$eval('#feed time', (times) => times.map((time) =>
            time.nextElementSibling.getBoundingClientRect().left - time.getBoundingClientRect().right));
          assert.ok(gaps.length > 0 && gaps.every((gap) => gap >= 8), `${width}: gaps ${gaps}`);
        }
      }
      await page.evaluate(() => { location.hash = '#history'; });
      await page.click('#hlist .row .c2');
      await page.waitForSelector('#dw.open #dlog');
      // Once slid in, the drawer lies on the screen.
      await page.waitForFunction(() => {
        const box = document.querySelector('.drawer').getBoundingClientRect();
        return box.left >= 0 && Math.round(box.right) === innerWidth;
      });
      const drawerShot = await page.screenshot();
      if (process.env.SHOTS) (await import('node:fs')).writeFileSync(`${process.env.SHOTS}/${width}-drawer.png`, drawerShot);
      assert.ok(drawerShot.length > 8000);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
