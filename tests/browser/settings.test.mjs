// The settings form on the PC's own dashboard against a real worker: what is
// saved lands in the worker's settings.json, and nothing else does.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { signedInPage, toast, useFixture } from './fixture.mjs';

describe('settings form', () => {
  const fixture = useFixture();

  const saved = async () => JSON.parse(await readFile(path.join(fixture.worker.data, 'settings.json'), 'utf8'));
  const button = (page) => page.$eval('#setsave', (b) => ({ text: b.textContent, disabled: b.disabled }));

  async function openSettings() {
    const { page, problems } = await signedInPage(fixture, { hash: '#settings' });
    const posts = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/api/settings')) posts.push(JSON.parse(request.postData()));
    });
    await page.waitForSelector('#setform [data-k="require_approval"]');
    return { page, problems, posts };
  }

  test('changed values are saved, counted on the button, and written by the worker', async () => {
    const { page, problems, posts } = await openSettings();
    assert.deepEqual(await button(page), { text: 'Saved', disabled: true });
    const frames = await page.$$eval('[data-k="max_frames_per_job"] option', (options) =>
      options.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(frames.find(([, , selected]) => selected), ['250', '250 frames · default', true]);
    assert.ok(frames.some(([value, text]) => value === '1' && text === '1 frame'));

    await page.selectOption('[data-k="max_frames_per_job"]', '500');
    await page.selectOption('[data-k="max_upload_bytes"]', String(512 * 1024 * 1024));
    await page.click('[data-k="notify_finished"]');
    assert.deepEqual(await button(page), { text: 'Save 3 changes', disabled: false });
    await page.click('#setsave');
    await toast(page, 'Settings saved');
    assert.deepEqual(posts, [{ changes: { max_frames_per_job: 500, max_upload_bytes: 536870912, notify_finished: false } }]);
    const file = await saved();
    assert.equal(file.max_frames_per_job, 500);
    assert.equal(file.max_upload_bytes, 536870912);
    assert.equal(file.notify_finished, false);
    assert.deepEqual(await button(page), { text: 'Saved', disabled: true });

    // The form is drawn from the worker's answer: a reload shows the same.
    await page.reload();
    await page.waitForSelector('#setform [data-k="max_frames_per_job"]');
    assert.equal(await page.inputValue('[data-k="max_frames_per_job"]'), '500');
    assert.equal(await page.$eval('[data-k="max_upload_bytes"] option:checked', (o) => o.textContent), '512 MB');
    assert.equal(await page.getAttribute('[data-k="notify_finished"]', 'class'), 'tog');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('turning approval off asks first: declined sends nothing, accepted saves it', async () => {
    const { page, problems, posts } = await openSettings();
    assert.equal((await saved()).require_approval, true);
    const questions = [];
    let answer = false;
    page.on('dialog', (dialog) => {
      questions.push([dialog.type(), dialog.message()]);
      return answer ? dialog.accept() : dialog.dismiss();
    });
    await page.click('[data-k="require_approval"]');
    assert.deepEqual(await button(page), { text: 'Save 1 change', disabled: false });
    // A request sent by the click would be seen before the next state poll's answer.
    const poll = page.waitForResponse('**/api/state');
    await page.click('#setsave');
    await poll;
    assert.deepEqual(questions,
      [['confirm', 'Turn off approval? Jobs from Codex will start rendering without asking you.']]);
    assert.deepEqual(posts, []);
    assert.equal((await saved()).require_approval, true);

    answer = true;
    await page.click('#setsave');
    await toast(page, 'Settings saved');
    assert.equal(questions.length, 2);
    assert.deepEqual(posts, [{ changes: { require_approval: false } }]);
    assert.equal((await saved()).require_approval, false);

    // Turning it back on needs no question.
    await page.click('[data-k="require_approval"]');
    await page.click('#setsave');
    await page.waitForFunction(() => document.getElementById('setsave').textContent === 'Saved');
    assert.equal(questions.length, 2);
    assert.equal((await saved()).require_approval, true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('defaults are only loaded into the form, and a refusal shows its errors', async () => {
    const { page, problems, posts } = await openSettings();
    const answer = await (await fetch(`${fixture.worker.url}api/settings`)).json();
    const differing = answer.schema.filter((spec) => JSON.stringify(spec.default) !== JSON.stringify(answer.values[spec.key]));
    assert.ok(differing.length > 1, 'the earlier tests changed some settings');
    const before = await saved();
    await page.click('#setreset');
    assert.deepEqual(await button(page), { text: `Save ${differing.length} changes`, disabled: false });
    assert.equal(await page.inputValue('[data-k="max_frames_per_job"]'), '250');
    assert.deepEqual(posts, []);
    assert.deepEqual(await saved(), before);

    await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 400, contentType: 'application/json', body: '{"errors":["a is bad","b too"]}' })
      : route.continue()));
    page.on('dialog', (dialog) => dialog.accept());
    await page.click('#setsave');
    await page.waitForFunction(() => document.getElementById('seterr').textContent !== '');
    assert.equal(await page.textContent('#seterr'), 'a is bad · b too');
    assert.deepEqual(await saved(), before);
    // Any edit clears the error line.
    await page.selectOption('[data-k="samples_max"]', '64');
    assert.equal(await page.textContent('#seterr'), '');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
