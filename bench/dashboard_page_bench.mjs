#!/usr/bin/env node
// Dashboard page benchmark on loopback: a worker with 200 jobs on disk, the
// dashboard loaded 10 times in headless Chromium. Prints the bytes of the
// page, the module (app.wasm, app.js) and the other assets, and the median
// time from navigation to the first rendered state.
//
// Usage: node bench/dashboard_page_bench.mjs   (builds a Release tree in
// build-page-bench/ first; set VELMOR_BENCH_BUILD to use another folder, or
// VELMOR_BINARY to use a worker already built). Not run by CI.
import { execFileSync } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowser, startWorker } from '../tests/browser/fixture.mjs';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const loads = 10;
const jobCount = 200;

function build() {
  if (process.env.VELMOR_BINARY) return process.env.VELMOR_BINARY;
  const tree = path.join(root, process.env.VELMOR_BENCH_BUILD ?? 'build-page-bench');
  const quiet = { stdio: ['ignore', 'ignore', 'inherit'] };
  execFileSync('cmake', ['-S', root, '-B', tree, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DVELMOR_TESTS=OFF'],
    quiet);
  execFileSync('cmake', ['--build', tree, '--parallel', '6', '--target', 'velmor'], quiet);
  return path.join(tree, 'velmor');
}

// 200 jobs as the worker keeps them: most finished with frames and a log,
// some failed, cancelled or waiting for approval; none that would start rendering.
async function makeJobs(data) {
  const now = Date.now() / 1000;
  const states = [...Array(150).fill('done'), ...Array(20).fill('failed'), ...Array(10).fill('cancelled'),
    ...Array(20).fill('awaiting_approval')];
  const log = Array.from({ length: 10 }, (_, f) => `Fra:${f + 1} Mem:120M | Rendering 1/1 Tiles\nFRAME_DONE ${f + 1} 2.1s\n`)
    .join('').repeat(8);
  for (const [i, state] of states.entries()) {
    const id = i.toString(16).padStart(16, '0');
    const folder = path.join(data, 'jobs', id);
    await mkdir(folder, { recursive: true });
    const created = now - 600 * (jobCount - i);
    const job = {
      id, state, created, updated: now, received: 1000, requester: i % 2 ? 'key:render-box' : 'dashboard:PC',
      settings: { filename: `shot ${i}.blend`, size: 1000, sha256: '0'.repeat(64), frame_start: 1, frame_end: 10,
        resolution_x: 1920, resolution_y: 1080, samples: 64 },
    };
    if (state === 'done' || state === 'failed') {
      job.started = created + 10;
      job.finished = created + 40;
      await mkdir(path.join(folder, 'frames'));
      for (let f = 1; f <= 10; f++) {
        await writeFile(path.join(folder, 'frames', `f_${String(f).padStart(6, '0')}.png`),
          Buffer.concat([Buffer.from('\x89PNG'), Buffer.alloc(2000, 120)]));
      }
      await writeFile(path.join(folder, 'render.log'), log);
      await writeFile(path.join(folder, 'progress.json'), JSON.stringify({ device: 'CPU', last_frame_seconds: 2.1 }));
    }
    if (state === 'failed') job.error = 'Blender stopped';
    await writeFile(path.join(folder, 'job.json'), JSON.stringify(job, null, 2));
  }
}

// Marks the first change inside the page's panels (not the live view, which
// draws on its own poll) after the state answer has arrived.
function watchFirstRender() {
  window.__bench = { mutations: [] };
  document.addEventListener('DOMContentLoaded', () => {
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        const node = record.target.nodeType === 1 ? record.target : record.target.parentElement;
        if (!node || !node.closest('main') || node.closest('#live') || /^s-(gpu|vram)/.test(node.id)) continue;
        window.__bench.mutations.push(performance.now());
        return;
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true,
      attributeFilter: ['class', 'style'] });
  });
}

async function load(context, url, sizes) {
  const page = await context.newPage();
  await page.addInitScript(watchFirstRender);
  if (sizes) {
    page.on('response', async (response) => {
      try {
        sizes.set(new URL(response.url()).pathname, (await response.body()).length);
      } catch {
        // a response without a body (a redirect) has no size
      }
    });
  }
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /\/api\/state$/.test(e.name)));
  const stateAt = await page.evaluate(() =>
    performance.getEntriesByType('resource').find((e) => /\/api\/state$/.test(e.name)).responseEnd);
  // The first panel change after the answer, or the answer itself when no panel draws it.
  let renderedAt = null;
  try {
    renderedAt = await (await page.waitForFunction((after) => window.__bench.mutations.find((t) => t >= after),
      stateAt, { timeout: 3000 })).jsonValue();
  } catch {
    renderedAt = null;
  }
  await page.close();
  return { stateAt, renderedAt };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;

const binary = build();
const worker = await startWorker({ binary, prepare: makeJobs });
const browser = await startBrowser();
try {
  const state = await (await fetch(`${worker.url}api/state`)).json();
  if ((state.jobs ?? []).length !== jobCount) throw new Error(`the worker lists ${(state.jobs ?? []).length} jobs`);
  const sizes = new Map();
  const runs = [];
  for (let i = 0; i < loads; i++) runs.push(await load(browser.context, worker.url, i === 0 ? sizes : null));

  let module = 0;
  let other = 0;
  const page = sizes.get('/') ?? 0;
  const lines = [];
  for (const [name, bytes] of [...sizes].sort()) {
    if (name === '/' || name.startsWith('/api/')) continue;
    if (/\/app\.(wasm|js)$/.test(name)) module += bytes;
    else other += bytes;
    lines.push(`  ${name}: ${kb(bytes)}`);
  }
  console.log(`page: ${kb(page)}`);
  console.log(`module (app.wasm + app.js): ${kb(module)} (aim < 1.5 MB)`);
  console.log(`other assets: ${kb(other)}`);
  console.log(lines.join('\n'));
  console.log(`state answer with ${jobCount} jobs: ${kb(sizes.get('/api/state') ?? 0)}`);
  console.log(`navigation to the state answer: median ${median(runs.map((r) => r.stateAt)).toFixed(0)} ms`);
  const rendered = runs.filter((r) => r.renderedAt !== null).map((r) => r.renderedAt);
  if (rendered.length === runs.length) {
    console.log(`navigation to the first rendered state: median ${median(rendered).toFixed(0)} ms of ${loads} loads ` +
      '(aim < 1000 ms)');
  } else {
    console.log(`navigation to the first rendered state: no panel drew the state in ${runs.length - rendered.length} ` +
      `of ${loads} loads`);
  }
} finally {
  await browser.stop();
  await worker.stop();
}
