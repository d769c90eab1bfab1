// The browser upload of a .blend on the PC's own dashboard, through the file
// input, to a real worker that validates it with real Blender.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { blender, makeScene, signedInPage, until, useFixture } from './fixture.mjs';

// The smallest chunk the worker takes; the scene below spans four.
const chunkBytes = 1048576;

async function jobs(worker) {
  return (await (await fetch(`${worker.url}api/state`)).json()).jobs ?? [];
}

describe('browser upload', () => {
  const fixture = useFixture({ worker: { blender, limits: { chunk_bytes: chunkBytes, max_pending_jobs: 20 } } });
  // Scenes of about 4 MB, which span four chunks.
  const scene = (name) => makeScene(path.join(fixture.folder, name), { grid: 150 });

  // Chooses the file, fills the form and presses the button; resolves with the toast's text.
  async function upload(page, file) {
    await page.setInputFiles('#upfile', file);
    await page.fill('#upframes', ' 1 - 2 ');
    await page.fill('#upres', '16X16');
    await page.fill('#upsamples', '4');
    await page.click('#upgo');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    return page.textContent('#toast');
  }

  // Records every text the form's message line shows.
  const recordMessages = (page) => page.evaluate(() => {
    window.upmsgTexts = [];
    const line = document.getElementById('upmsg');
    new MutationObserver(() => window.upmsgTexts.push(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });
  });
  const message = (page, text) => page.waitForFunction((want) => document.getElementById('upmsg').textContent === want,
    text, { timeout: 60000 });

  const refused = (page) => page.$eval('#upmsg', (line) => line.classList.contains('bad'));

  async function uploadedJob(name) {
    return until(`the job of ${name}`, async () => (await jobs(fixture.worker)).find((job) => job.filename === name));
  }

  test('a .blend chosen in the file input becomes a job that validates, with the same bytes', async () => {
    const file = await scene('tiny scene.blend');
    const { page, problems } = await signedInPage(fixture, { hash: '#queue' });
    await page.click('#upgo');
    assert.equal(await page.textContent('#upmsg'), 'Choose a .blend file first.');
    const chunks = [];
    page.on('request', (request) => { if (request.url().includes('/upload/chunk')) chunks.push(request.url()); });
    await recordMessages(page);
    assert.equal(await upload(page, file), 'tiny scene.blend uploaded. Approve it below when it is ready.');
    assert.equal(await page.inputValue('#upfile'), '');
    assert.equal(await page.isEnabled('#upgo'), true);
    const bytes = await readFile(file);
    assert.equal(chunks.length, Math.ceil(bytes.length / chunkBytes));

    const job = await uploadedJob('tiny scene.blend');
    assert.equal(job.requester, 'Dashboard (PC)');
    assert.deepEqual([job.frame_start, job.frame_end, job.res, job.samples], [1, 2, '16x16', 4]);
    // Blender's validation reads the scene and the job waits for the owner's approval.
    const validated = await until('validation', async () => {
      const found = (await jobs(fixture.worker)).find((j) => j.id === job.id);
      return ['awaiting_approval', 'rejected', 'failed'].includes(found.state) && found;
    });
    assert.equal(validated.state, 'awaiting_approval', JSON.stringify(validated));
    // The form followed its job through the scene check to the outcome.
    await message(page, 'tiny scene.blend needs your approval.');
    const shown = await page.evaluate(() => window.upmsgTexts);
    assert.ok(shown.includes('Checking tiny scene.blend with Blender…'), shown.join(' | '));
    assert.equal(await refused(page), false);
    const stored = await readFile(path.join(fixture.worker.data, 'jobs', job.id, 'scene.blend'));
    assert.equal(createHash('sha256').update(stored).digest('hex'), createHash('sha256').update(bytes).digest('hex'));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a scene the check refuses says why on the form', async () => {
    // Blender's default denoising, which Debian's Blender cannot run.
    const file = await makeScene(path.join(fixture.folder, 'denoised.blend'), { denoising: true });
    const { page, problems } = await signedInPage(fixture, { hash: '#queue' });
    await upload(page, file);
    await message(page, 'denoised.blend was rejected: '
      + 'denoising is on but this Blender has no denoiser: turn it off in the scene');
    assert.equal(await refused(page), true);
    assert.doesNotMatch(await page.textContent('#qlist'), /denoised\.blend/);
    // The next upload starts with a clean line.
    await page.setInputFiles('#upfile', []);
    await page.click('#upgo');
    assert.equal(await page.textContent('#upmsg'), 'Choose a .blend file first.');
    assert.equal(await refused(page), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a chunk whose answer is lost is sent again, and the worker\'s 409 with expected_offset continues the upload', async () => {
    const file = await scene('lost.blend');
    const { page, problems } = await signedInPage(fixture, { hash: '#queue' });
    const answers = [];
    await page.route('**/api/upload/chunk?*', async (route) => {
      const offset = Number(new URL(route.request().url()).searchParams.get('offset'));
      const response = await route.fetch();
      const body = await response.json();
      answers.push([offset, response.status(), body.expected_offset ?? body.received]);
      // The worker took the second chunk, but its answer never reaches the page.
      if (answers.length === 2) return route.fulfill({ status: 503, json: { error: 'gateway timeout' } });
      return route.fulfill({ response });
    });
    assert.equal(await upload(page, file), 'lost.blend uploaded. Approve it below when it is ready.');
    assert.deepEqual(answers.slice(0, 4), [
      [0, 200, chunkBytes],
      [chunkBytes, 200, 2 * chunkBytes],
      [chunkBytes, 409, 2 * chunkBytes],
      [2 * chunkBytes, 200, 3 * chunkBytes],
    ]);
    const job = await uploadedJob('lost.blend');
    await until('the file in place', async () => (await jobs(fixture.worker)).find((j) => j.id === job.id).state !== 'uploading');
    const stored = await readFile(path.join(fixture.worker.data, 'jobs', job.id, 'scene.blend'));
    assert.ok(stored.equals(await readFile(file)));
    assert.deepEqual(problems, []);
    await page.close();
  });
});
