// A stand-in for the relay site, the outside service that every PC is reached
// through, on one plain HTTP port on loopback: the worker's agent link
// ("/_agent/{name}", a WebSocket with RelayFrame messages: 4-byte big-endian
// header length, JSON header, body), a PC's dashboard page under "/{pc}/"
// with the meta keys relay, pc and vapid filled, "/{pc}/sw.js", the images
// under "/_app/", the front page "/" and the pairing page "/app/pair/{pc}".
// The dashboard's own paths ("/dashboard/...") go to the PC over its link, and
// so do the PC's paths under its public address "/{pc}" that AI tools use
// ("/{pc}/mcp", "/{pc}/oauth/...", "/{pc}/dashboard/..."), without the name.
// `forwarded` lists "METHOD path" of every request sent over the link.
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.join(here, 'fixtures');
const source = path.resolve(here, '..', '..');

function frame(header, body = Buffer.alloc(0)) {
  const head = Buffer.from(JSON.stringify(header));
  const length = Buffer.alloc(4);
  length.writeUInt32BE(head.length);
  return Buffer.concat([length, head, body]);
}

function unframe(message) {
  if (message.length < 4) return null;
  const length = message.readUInt32BE(0);
  if (message.length < 4 + length) return null;
  try {
    return { header: JSON.parse(message.subarray(4, 4 + length).toString()), body: message.subarray(4 + length) };
  } catch {
    return null;
  }
}

// The server side of one WebSocket: whole messages in, unmasked frames out.
class AgentLink {
  constructor(socket, onMessage) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.parts = [];
    this.onMessage = onMessage;
    socket.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.read();
    });
  }

  read() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const opcode = b[0] & 15;
      const fin = (b[0] & 128) !== 0;
      let length = b[1] & 127;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (b[1] & 128) !== 0;
      const mask = masked ? b.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (b.length < at + length) return;
      const payload = Buffer.from(b.subarray(at, at + length));
      if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      this.buffer = b.subarray(at + length);
      if (opcode === 9) {
        this.send(payload, 10);
      } else if (opcode === 8) {
        this.socket.end();
      } else if (opcode === 0 || opcode === 1 || opcode === 2) {
        if (opcode !== 0) this.kind = opcode;
        this.parts.push(payload);
        if (fin) {
          const message = Buffer.concat(this.parts);
          this.parts = [];
          if (this.kind === 2) this.onMessage(message);
        }
      }
    }
  }

  send(payload, opcode = 2) {
    let head;
    if (payload.length < 126) {
      head = Buffer.from([128 | opcode, payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 128 | opcode;
      head[1] = 126;
      head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 128 | opcode;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }
}

function attributeUnescaped(text) {
  return text.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

function attributeEscaped(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// The PC's page with the relay site's own meta keys added.
function filledPage(html, pc, vapid) {
  return html.replace(/(<meta name="zuva" content=")([^"]*)(")/, (match, start, content, end) => {
    const meta = JSON.parse(attributeUnescaped(content));
    Object.assign(meta, { relay: true, pc, vapid });
    return start + attributeEscaped(JSON.stringify(meta)) + end;
  });
}

// The relay site's own pages load the module built next to the worker under test.
const moduleFolder = path.join(path.dirname(process.env.VELMOR_BINARY || '.'), 'web');

export async function startRelaySite({ name = 'studio' } = {}) {
  const agentKey = randomBytes(24).toString('base64url');
  const vapid = randomBytes(65).toString('base64url');
  const files = {
    '/': ['text/html; charset=utf-8', await readFile(path.join(fixtures, 'front.html'))],
    [`/${name}/sw.js`]: ['text/javascript; charset=utf-8', await readFile(path.join(fixtures, 'sw.js'))],
    '/_app/icon-192.png': ['image/png', await readFile(path.join(source, 'assets', 'icon-192.png'))],
    '/_app/badge.png': ['image/png', await readFile(path.join(source, 'assets', 'icon-192.png'))],
    '/_app/app.js': ['text/javascript; charset=utf-8', await readFile(path.join(moduleFolder, 'app.js'))],
    '/_app/app.wasm': ['application/wasm', await readFile(path.join(moduleFolder, 'app.wasm'))],
  };
  const pairPage = await readFile(path.join(fixtures, 'pair.html'));
  let link = null;
  let linkWaiters = [];
  let nextId = 1;
  const waiting = new Map();
  const forwarded = [];

  function fromAgent(message) {
    const decoded = unframe(message);
    if (!decoded) return;
    const { header, body } = decoded;
    const answer = typeof header.id === 'string' ? waiting.get(header.id) : undefined;
    // Pushes and device lists carry no request id; these tests read them from the worker's side.
    if (!answer) return;
    if (header.i === 0) {
      answer.status = header.status;
      answer.headers = header.headers || {};
    }
    answer.body.push(body);
    if (header.last) {
      waiting.delete(header.id);
      answer.done({ status: answer.status, headers: answer.headers, body: Buffer.concat(answer.body) });
    }
  }

  // Sends a request over the link; the PC's answer.
  function relayed(request, target, body) {
    forwarded.push(`${request.method} ${target}`);
    return new Promise((resolve) => {
      const id = `r${nextId++}`;
      const headers = {};
      for (const [key, value] of Object.entries(request.headers)) {
        if (key !== 'host' && key !== 'cf-connecting-ip') headers[key] = Array.isArray(value) ? value.join(', ') : value;
      }
      headers['cf-connecting-ip'] = request.socket.remoteAddress;
      waiting.set(id, { body: [], done: resolve });
      link.send(frame({ id, i: 0, last: true, method: request.method, path: target, headers }, body));
    });
  }

  async function serve(request, response) {
    const url = new URL(request.url, 'http://relay');
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const file = files[url.pathname];
    if (file && request.method === 'GET') {
      response.writeHead(200, { 'Content-Type': file[0], 'Cache-Control': 'no-store' });
      return response.end(file[1]);
    }
    if (/^\/app\/pair\/[^/]*$/.test(url.pathname)) {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return response.end(pairPage);
    }
    const own = url.pathname.match(/^\/([^/]+)(\/(?:mcp|oauth\/|dashboard\/).*)$/);
    const target = url.pathname.startsWith('/dashboard/') ? url.pathname : own && own[1] === name ? own[2] : null;
    if (target && link) {
      const answer = await relayed(request, target + url.search, body);
      response.writeHead(answer.status, answer.headers);
      return response.end(answer.body);
    }
    const pc = url.pathname.match(/^\/([^/]+)\/$/);
    if ((pc && pc[1] !== name) || !link) {
      response.writeHead(pc && pc[1] !== name ? 404 : 502, { 'Content-Type': 'application/json' });
      return response.end(JSON.stringify({ error: pc && pc[1] !== name ? 'no such pc' : 'pc offline' }));
    }
    if (pc) {
      const answer = await relayed(request, '/dashboard/', body);
      const headers = { ...answer.headers };
      delete headers['Content-Length'];
      delete headers['content-length'];
      const page = answer.status === 200 ? filledPage(answer.body.toString(), name, vapid) : answer.body.toString();
      response.writeHead(answer.status, headers);
      return response.end(page);
    }
    response.writeHead(404, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ error: 'not found' }));
  }

  const server = http.createServer((request, response) => {
    serve(request, response).catch((error) => {
      response.writeHead(500);
      response.end(String(error));
    });
  });
  server.on('upgrade', (request, socket) => {
    const known = request.url === `/_agent/${name}` && request.headers.authorization === `Bearer ${agentKey}`;
    if (!known) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1')
      .update(`${request.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    const current = new AgentLink(socket, fromAgent);
    link = current;
    socket.on('close', () => { if (link === current) link = null; });
    socket.on('error', () => {});
    for (const waiter of linkWaiters) waiter();
    linkWaiters = [];
  });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // "localhost": a host name, which WebAuthn accepts as the site, on loopback.
  const url = `http://localhost:${server.address().port}`;
  return {
    url,
    name,
    agentKey,
    // The worker's configuration entry for this site.
    relayConfig: { url, name, agent_key: agentKey },
    forwarded,
    linked() {
      if (link) return Promise.resolve();
      return new Promise((resolve) => linkWaiters.push(resolve));
    },
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
