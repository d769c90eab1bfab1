// What the browser test files share: a real worker on loopback, a headless
// Chromium from Debian with a fresh profile, the hooks that start and stop
// them, the signed-in dashboard page, and the small waits and scenes the
// tests use.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { startRelaySite } from './relay_site.mjs';

const binary = process.env.VELMOR_BINARY;
export const blender = '/usr/bin/blender';

// A free loopback port: nothing listens on it until someone binds it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function answers(url) {
  try {
    await fetch(url);
    return true;
  } catch {
    return false;
  }
}

// Options: `blender` (the Blender program, default /bin/false), `limits`
// (overrides of the job limits), `prepare(data)` (runs before the start, with
// the worker's data folder, e.g. to lay out job folders), `binary`, `relay`
// (the config's relay object), `auth` (an auth.json to start from: connector
// clients, keys).
export async function startWorker(options = {}) {
  const program = options.binary ?? binary;
  if (!program) throw new Error('VELMOR_BINARY names the worker to test');
  const folder = await mkdtemp(path.join(os.tmpdir(), 'velmor-browser-'));
  const data = path.join(folder, 'root', 'data');
  if (options.auth) {
    await mkdir(path.join(data, 'auth'), { recursive: true, mode: 0o700 });
    await writeFile(path.join(data, 'auth', 'auth.json'), JSON.stringify(options.auth), { mode: 0o600 });
  }
  const apiPort = await freePort();
  const dashboardPort = await freePort();
  const config = path.join(folder, 'config.json');
  await writeFile(config, JSON.stringify({
    root: path.join(folder, 'root'),
    bind_host: '127.0.0.1',
    bind_port: apiPort,
    dashboard_port: dashboardPort,
    blender_exe: options.blender ?? '/bin/false',
    devices: ['CPU'],
    require_local_approval: true,
    limits: {
      approval_ttl_hours: 48, chunk_bytes: 8388608, frame_max: 100000, frame_min: 0, frame_timeout_min: 20,
      job_wall_hours: 6, max_frames_per_job: 250, max_output_bytes: 8589934592, max_pending_jobs: 5,
      max_upload_bytes: 2147483648, min_free_disk_bytes: 0, res_max_x: 3840, res_max_y: 2160, res_min: 16,
      retention_days: 7, samples_max: 2048, samples_min: 1, upload_ttl_hours: 24, validate_timeout_min: 5,
      ...options.limits,
    },
    ...(options.relay ? { relay: options.relay } : {}),
  }));
  if (options.prepare) await options.prepare(data);
  let output = '';
  const child = spawn(program, ['worker', '--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = `http://127.0.0.1:${dashboardPort}/`;
  const deadline = Date.now() + 30000;
  while (!(await answers(url))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`the worker did not start:\n${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    url,
    data,
    output: () => output,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      await rm(folder, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'velmor-chromium-'));
  const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run', '--disable-quic'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
  });
  return {
    context,
    async stop() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page that records every page error and Content-Security-Policy violation.
export async function watchedPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`Content Security Policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { page, problems };
}

// The set-up every browser test file shares, as hooks of the enclosing
// `describe`: optionally the stand-in relay site (`relaySite: true`), the
// worker (`worker`: the options of startWorker; linked to the relay site
// when there is one) and `browsers` fresh Chromium profiles (1 unless told).
// The returned object is filled in before the first test runs: `worker`,
// `browser` (the first of `browsers`), `relay`, and `folder`, an empty
// temporary folder for the test's own files.
export function useFixture({ worker = {}, relaySite = false, browsers = 1 } = {}) {
  const fixture = { worker: null, browser: null, browsers: [], relay: null, folder: null };
  before(async () => {
    fixture.folder = await mkdtemp(path.join(os.tmpdir(), 'velmor-test-'));
    if (relaySite) fixture.relay = await startRelaySite();
    fixture.worker = await startWorker(fixture.relay ? { relay: fixture.relay.relayConfig, ...worker } : worker);
    if (fixture.relay) await fixture.relay.linked();
    for (let i = 0; i < browsers; i++) fixture.browsers.push(await startBrowser());
    [fixture.browser] = fixture.browsers;
  });
  after(async () => {
    for (const browser of fixture.browsers.reverse()) await browser.stop();
    await fixture.worker?.stop();
    await fixture.relay?.stop();
    if (fixture.folder) await rm(fixture.folder, { recursive: true, force: true });
  });
  return fixture;
}

// The PC's own dashboard, signed in as every local page is, opened at `hash`
// once its first state is drawn. `init(page)` runs before the page loads
// (routes, init scripts); `viewport` is {width, height}.
export async function signedInPage(fixture, { hash = '', init, viewport } = {}) {
  const { page, problems } = await watchedPage(fixture.browser.context);
  if (viewport) await page.setViewportSize(viewport);
  if (init) await init(page);
  await page.goto(`${fixture.worker.url}${hash}`);
  await page.waitForFunction(() => document.getElementById('upd').textContent.startsWith('Updated'));
  return { page, problems };
}

// Waits until the toast reads `text`.
export function toast(page, text) {
  return page.waitForFunction((want) => document.getElementById('toast').textContent === want, text);
}

// Polls `condition` (sync or async) until it gives a truthy value, which it returns.
export async function until(what, condition, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Answers each route under `prefix` from its list of [status, JSON] in turn (the last one
// repeats) and records the requests: {route, method, body, csrf}.
export async function answering(page, prefix, routes) {
  const seen = [];
  for (const [route, answers] of Object.entries(routes)) {
    let next = 0;
    await page.route(`**${prefix}${route}`, (intercepted) => {
      const request = intercepted.request();
      seen.push({ route, method: request.method(), body: request.postData(), csrf: request.headers()['x-zuva-csrf'] });
      const [status, body] = answers[Math.min(next++, answers.length - 1)];
      intercepted.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    });
  }
  return seen;
}

// A 16 x 16 Cycles scene of frames 1-2 with one sample, saved by Debian's Blender.
// `grid` adds a grid of that many subdivisions a side (150 makes about 4 MB);
// `denoising` leaves Blender's default denoising on, which this Blender cannot render.
export async function makeScene(file, { grid = 0, denoising = false } = {}) {
  const script = [
    'import bpy, sys',
    ...(grid ? [`bpy.ops.mesh.primitive_grid_add(x_subdivisions=${grid}, y_subdivisions=${grid})`] : []),
    's = bpy.context.scene', "s.render.engine = 'CYCLES'", "s.cycles.device = 'CPU'", 's.cycles.samples = 1',
    ...(denoising ? [] : ['s.cycles.use_denoising = False']),
    's.render.resolution_x = 16', 's.render.resolution_y = 16', 's.render.resolution_percentage = 100',
    's.frame_start = 1', 's.frame_end = 2',
    'bpy.ops.wm.save_as_mainfile(filepath=sys.argv[-1])',
  ].join('\n');
  await promisify(execFile)(blender, ['-b', '--factory-startup', '--python-expr', script, '--', file],
    { timeout: 120000 });
  return file;
}

// The owner on the relay site, as a phone first reaches it: a pairing link
// made on the PC's own dashboard, opened in the browser, with a passkey set
// up on Chrome's virtual authenticator as the first factor. The page is
// signed in on the remote mount, freshly verified.
export async function pairedRelayPage(fixture, browser = fixture.browser) {
  const { url } = fixture.worker;
  const session = await (await fetch(`${url}api/session`)).json();
  const answer = await fetch(`${url}api/pair/new`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Zuva-CSRF': session.csrf, Origin: url.slice(0, -1) },
    body: '{}',
  });
  assert.equal(answer.status, 200);
  const { page, problems } = await watchedPage(browser.context);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true },
  });
  await page.goto((await answer.json()).url);
  await page.waitForSelector('#choices:not([hidden])');
  const options = page.waitForResponse((response) => response.url().endsWith('/auth/setup/passkey-options'));
  await page.click('#web');
  await page.waitForSelector('#lk-setup-pk');
  await options;
  await page.click('#lk-setup-pk');
  await page.waitForFunction(() => document.getElementById('lock').hidden);
  return { page, problems };
}
