import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

// The production policy's shape, with the mock's origins in place of the
// service's hosts. The first mirror (the makers' second site) is no frame
// source, as in production.
export function policy(inlineHashes: string[], api: { primary: string; m1: string; m2: string }): string {
  return [
    `default-src 'self' localhost`,
    `script-src 'self' 'wasm-unsafe-eval' ${inlineHashes.map((h) => `'sha256-${h}'`).join(' ')}`,
    `worker-src 'self' blob:`,
    `connect-src 'self' ${api.primary} ${api.m1} ${api.m2}`,
    `img-src 'self' data:`,
    `style-src 'self' 'unsafe-inline'`,
    `frame-src ${api.primary} ${api.m2}`,
  ].join('; ') + ';';
}

export async function startStaticServer(root: string, api: { primary: string; m1: string; m2: string }) {
  const index = await readFile(path.join(root, 'index.html'), 'utf8');
  const hashes = [...index.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) =>
    createHash('sha256').update(m[1]).digest('base64'),
  );
  const csp = policy(hashes, api);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = path.join(root, rel);
    if (!file.startsWith(root)) file = path.join(root, 'index.html');
    let data: Buffer;
    try {
      data = await readFile(file);
    } catch {
      file = path.join(root, 'index.html');
      data = await readFile(file);
    }
    const type = types[path.extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type };
    if (type === 'text/html') headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers).end(data);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: (server.address() as AddressInfo).port };
}
