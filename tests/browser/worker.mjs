// A real worker on loopback for the browser tests, and a headless Chromium
// from Debian with a fresh profile.
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binary = process.env.VELMOR_BINARY;

function freePort() {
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

// Options: `relay`, the configuration's relay entry (url, name, agent_key).
export async function startWorker({ relay } = {}) {
  if (!binary) throw new Error('VELMOR_BINARY names the worker to test');
  const folder = await mkdtemp(path.join(os.tmpdir(), 'velmor-browser-'));
  const apiPort = await freePort();
  const dashboardPort = await freePort();
  const config = path.join(folder, 'config.json');
  await writeFile(config, JSON.stringify({
    root: path.join(folder, 'root'),
    bind_host: '127.0.0.1',
    bind_port: apiPort,
    dashboard_port: dashboardPort,
    blender_exe: '/bin/false',
    devices: ['CPU'],
    require_local_approval: true,
    limits: {
      approval_ttl_hours: 48, chunk_bytes: 8388608, frame_max: 100000, frame_min: 0, frame_timeout_min: 20,
      job_wall_hours: 6, max_frames_per_job: 250, max_output_bytes: 8589934592, max_pending_jobs: 5,
      max_upload_bytes: 2147483648, min_free_disk_bytes: 0, res_max_x: 3840, res_max_y: 2160, res_min: 16,
      retention_days: 7, samples_max: 2048, samples_min: 1, upload_ttl_hours: 24, validate_timeout_min: 5,
    },
    ...(relay ? { relay } : {}),
  }));
  let output = '';
  const child = spawn(binary, ['worker', '--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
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
