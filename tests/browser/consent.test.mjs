// An AI tool's sign-in link opens the consent dialog; the owner's answer
// sends the browser back to the tool with a code or a refusal. The worker is
// real and knows one registered tool; the tool's own page is played by the test.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { freePort, signedInPage, useFixture } from './fixture.mjs';

// The tool's own address: nothing listens there, the test answers in the browser.
const redirect = `http://127.0.0.1:${await freePort()}/cb`;

describe('connector consent', () => {
  const challenge = 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM';
  const fixture = useFixture({
    worker: {
      auth: { oauth_clients: [{ id: 'c_tool', name: 'Tool <i>x</i>', redirect_uris: [redirect], created: Date.now() / 1000 }] },
    },
  });

  const link = (fields) => `#oauth=${new URLSearchParams({
    client_id: 'c_tool', redirect_uri: redirect, state: 'st-1', code_challenge: challenge,
    response_type: 'code', code_challenge_method: 'S256', ...fields,
  })}`;

  async function open(fields) {
    const sent = [];
    const { page, problems } = await signedInPage(fixture, {
      hash: link(fields),
      init: async (opening) => {
        opening.on('request', (request) => {
          if (request.url().includes('/api/oauth/')) sent.push([new URL(request.url()).pathname, JSON.parse(request.postData())]);
        });
        // The tool's page: whatever address the browser is sent back to.
        await opening.route(`${redirect}**`,
          (route) => route.fulfill({ status: 200, contentType: 'text/html', body: 'back at the tool' }));
      },
    });
    await page.waitForSelector('#mbox h3');
    return { page, problems, sent };
  }

  test('allowing sends the tool its code, good for the chosen days', async () => {
    const { page, problems, sent } = await open({});
    assert.equal(await page.textContent('#mbox h3'), 'Sign in Tool <i>x</i>?');
    assert.equal(await page.$('#mbox h3 i'), null);
    assert.match(await page.textContent('#mbox'), /It returns to 127\.0\.0\.1:\d+\. Only continue/);
    // The request left the address at start.
    assert.equal(await page.evaluate(() => location.hash), '');
    // Asked to confirm first and cancelled: the dialog stays, and nothing reached the worker.
    await page.route('**/api/oauth/approve', (route) => route.fulfill({
      status: 403, contentType: 'application/json', body: JSON.stringify({ error: "confirm it's you first", reverify: true }),
    }), { times: 1 });
    await page.click('#oa7');
    await page.waitForSelector('#lk-cancel');
    assert.equal(await page.textContent('#lk-title'), "Confirm it's you");
    await page.click('#lk-cancel');
    assert.equal(await page.isHidden('#lock'), true);
    assert.ok(await page.isVisible('#oa30'));
    await Promise.all([page.waitForURL(`${redirect}?**`), page.click('#oa30')]);
    const back = new URL(page.url());
    assert.equal(back.searchParams.get('state'), 'st-1');
    const code = back.searchParams.get('code');
    assert.match(code, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(sent.map(([route]) => route), ['/api/oauth/preview', '/api/oauth/approve', '/api/oauth/approve']);
    assert.equal(sent[1][1].days, 7);
    assert.deepEqual(sent[2][1],
      { client_id: 'c_tool', redirect_uri: redirect, state: 'st-1', code_challenge: challenge, days: 30 });
    const auth = JSON.parse(await readFile(path.join(fixture.worker.data, 'auth', 'auth.json'), 'utf8'));
    assert.deepEqual(auth.oauth_codes.map((record) => [record.hash, record.days]),
      [[createHash('sha256').update(code).digest('hex'), 30]]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('"Not now" sends the tool a refusal; closing the dialog sends nothing and it does not come back', async () => {
    let { page, problems, sent } = await open({ state: 'st-2' });
    await Promise.all([page.waitForURL(`${redirect}?**`), page.click('#odeny')]);
    assert.equal(page.url(), `${redirect}?error=access_denied&state=st-2`);
    assert.equal(sent[1][0], '/api/oauth/deny');
    assert.equal(sent[1][1].days, null);
    assert.deepEqual(problems, []);
    await page.close();

    ({ page, problems, sent } = await open({}));
    await page.click('#mclose');
    assert.equal(await page.isHidden('#modal'), true);
    await page.reload();
    await page.waitForResponse('**/api/state');
    await page.waitForResponse('**/api/state');
    assert.equal(await page.isHidden('#modal'), true);
    assert.deepEqual(sent.map(([route]) => route), ['/api/oauth/preview']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a link that cannot be used says why in the sign-in link dialog', async () => {
    const cases = [
      [{ code_challenge_method: 'plain' }, 'This sign-in link is not valid.', []],
      [{ client_id: 'c_unknown' }, 'This sign-in link is not valid or has expired. Start again from the AI tool.',
        ['/api/oauth/preview']],
    ];
    for (const [fields, message, routes] of cases) {
      const { page, problems, sent } = await open(fields);
      assert.equal(await page.textContent('#mbox h3'), 'Sign-in link');
      assert.equal(await page.textContent('#mbox .hint'), message);
      assert.equal(await page.$('#oa7'), null);
      assert.deepEqual(sent.map(([route]) => route), routes);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
