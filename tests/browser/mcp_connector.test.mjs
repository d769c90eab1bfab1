// An AI tool signs in as an OAuth connector the way the official MCP SDK does
// it, through the stand-in relay site: the SDK's client discovers the sign-in
// from the 401 of /mcp, registers, sends the owner's browser to the consent
// dialog (approved there on a session made with a passkey), exchanges the
// code, calls the tools, and refreshes its token when the worker refuses an
// expired one.
import assert from 'node:assert/strict';
import { readFile, rename, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { pairedRelayPage, useFixture } from './fixture.mjs';

// The SDK's OAuthClientProvider, kept in memory as a command-line tool would
// keep it in a file. The browser visit is the test's to make.
class RememberingProvider {
  constructor(redirectUrl) {
    this.redirectUrl = redirectUrl;
    this.stored = {};
    this.authorizations = [];
    this.issuedTokens = [];
  }

  get clientMetadata() {
    return {
      client_name: 'SDK tool', redirect_uris: [this.redirectUrl], grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'], token_endpoint_auth_method: 'none',
    };
  }

  state() { return 'sdk-state'; }
  clientInformation() { return this.stored.client; }
  saveClientInformation(information) { this.stored.client = information; }
  tokens() { return this.stored.tokens; }
  saveTokens(tokens) {
    this.stored.tokens = tokens;
    this.issuedTokens.push(tokens);
  }
  redirectToAuthorization(url) { this.authorizations.push(url); }
  saveCodeVerifier(verifier) { this.stored.verifier = verifier; }
  codeVerifier() { return this.stored.verifier; }
}

describe('an AI connector signed in with the MCP SDK through the relay', () => {
  const fixture = useFixture({ relaySite: true });
  // The tool's own address: nothing listens there, the test answers in the browser.
  const redirect = 'http://127.0.0.1:9/callback';
  const newClient = () => new Client({ name: 'sdk-tool', version: '1.0.0' });
  const toolAnswer = (result) => JSON.parse(result.content[0].text);

  test('discovery, registration, consent, token, tools, refresh', async () => {
    const { relay, worker } = fixture;
    const mcp = new URL(`${relay.url}/studio/mcp`);
    // What the SDK finds first: the challenge naming the protected-resource metadata.
    const refused = await fetch(mcp, { method: 'POST', body: '{}' });
    assert.equal(refused.status, 401);
    assert.equal(refused.headers.get('www-authenticate'),
      `Bearer resource_metadata="${relay.url}/studio/oauth/protected-resource"`);

    const provider = new RememberingProvider(redirect);
    const transport = new StreamableHTTPClientTransport(mcp, { authProvider: provider });
    await assert.rejects(newClient().connect(transport), UnauthorizedError);
    assert.match(provider.stored.client.client_id, /^c_[A-Za-z0-9_-]{22}$/);
    assert.equal(provider.authorizations.length, 1);
    const authorization = provider.authorizations[0];
    assert.equal(`${authorization.origin}${authorization.pathname}`, `${relay.url}/studio/dashboard/oauth/authorize`);
    assert.equal(authorization.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(authorization.searchParams.get('resource'), mcp.href);
    // Everything the SDK asked for lay under the paths a relay forwards.
    assert.ok(relay.forwarded.includes('GET /oauth/protected-resource'), relay.forwarded.join('\n'));
    assert.ok(relay.forwarded.includes('GET /oauth/.well-known/openid-configuration'), relay.forwarded.join('\n'));
    assert.ok(relay.forwarded.includes('POST /oauth/register'), relay.forwarded.join('\n'));

    const { page, problems } = await pairedRelayPage(fixture);
    await page.route(`${redirect}**`, (route) => route.fulfill({ status: 200, contentType: 'text/html', body: 'back' }));
    await page.goto(authorization.href);
    await page.waitForSelector('#oa7');
    assert.equal(await page.textContent('#mbox h3'), 'Sign in SDK tool?');
    assert.match(await page.textContent('#mbox'), /It returns to 127\.0\.0\.1:9\. Only continue/);
    await Promise.all([page.waitForURL(`${redirect}?**`), page.click('#oa7')]);
    const back = new URL(page.url());
    assert.equal(back.searchParams.get('state'), 'sdk-state');
    await transport.finishAuth(back.searchParams.get('code'));
    assert.equal(provider.issuedTokens.length, 1);
    assert.equal(provider.issuedTokens[0].scope, 'render');
    assert.deepEqual(problems, []);
    await page.close();

    const client = newClient();
    await client.connect(new StreamableHTTPClientTransport(mcp, { authProvider: provider }));
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['gpu_status', 'list_jobs', 'submit_job', 'upload_chunk',
      'complete_upload', 'job_status', 'cancel_job', 'get_frame']);

    // A day later the access token has run out; the next call refreshes it on the worker's refusal.
    const file = path.join(worker.data, 'auth', 'auth.json');
    const auth = JSON.parse(await readFile(file, 'utf8'));
    const grant = auth.keys.find((key) => key.kind === 'oauth');
    assert.equal(grant.name, 'SDK tool (sign-in)');
    grant.expires = Date.now() / 1000 - 1;
    await writeFile(`${file}.test`, JSON.stringify(auth), { mode: 0o600 });
    await rename(`${file}.test`, file);
    const expired = provider.issuedTokens[0].access_token;

    const submitted = toolAnswer(await client.callTool({ name: 'submit_job', arguments: {
      filename: 'scene.blend', size: 1000, sha256: 'ab'.repeat(32), frame_start: 1, frame_end: 2,
      resolution_x: 64, resolution_y: 64, samples: 4,
    } }));
    assert.equal(provider.issuedTokens.length, 2);
    assert.notEqual(provider.issuedTokens[1].access_token, expired);
    assert.notEqual(provider.issuedTokens[1].refresh_token, provider.issuedTokens[0].refresh_token);
    assert.equal(submitted.state, 'uploading');
    assert.equal(submitted.upload_url,
      `${relay.url}/studio/v1/submit/${submitted.job_id}/chunk?offset=0 (HTTP PUT, same Bearer key)`);
    const status = await client.callTool({ name: 'job_status', arguments: { job_id: submitted.job_id } });
    assert.equal(status.isError, false);
    assert.deepEqual([toolAnswer(status).state, toolAnswer(status).frames_total], ['uploading', 2]);
    const job = JSON.parse(await readFile(path.join(worker.data, 'jobs', submitted.job_id, 'job.json'), 'utf8'));
    assert.equal(job.requester, 'key:SDK tool (sign-in)');

    const stale = await fetch(mcp, { method: 'POST', body: '{}', headers: { Authorization: `Bearer ${expired}` } });
    assert.equal(stale.status, 401);
    assert.match(stale.headers.get('www-authenticate'), /^Bearer error="invalid_token", resource_metadata="/);
    await client.close();
  });
});
