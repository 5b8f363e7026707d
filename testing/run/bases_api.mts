// The account API mock at the page's own built-in bases, over HTTPS: one
// listener per base on its own loopback address and the base's port, with
// the base's path prefix, all sharing one account database.
//   node bases_api.mjs RECORD.json KEY CERT ADDR1 ADDR2 ADDR3
// RECORD is the page's build record (build-settings.json); ADDRn is where the
// test's hosts file puts the n-th base's host. Prints "ready" once listening.
import fs from 'node:fs';
import { MockApi, type BaseName, type MockState } from '../../ui/test/mock-api/server.js';

const [record, keyFile, certFile, ...addrs] = process.argv.slice(2);
if (!record || !keyFile || !certFile || addrs.length !== 3) {
  console.error('usage: bases_api.mjs RECORD.json KEY CERT ADDR1 ADDR2 ADDR3');
  process.exit(2);
}
const bases = (JSON.parse(fs.readFileSync(record, 'utf8')) as { accountApi: string[] }).accountApi;
const names: BaseName[] = ['primary', 'm1', 'm2'];
const api = new MockApi();
const shared: MockState = api.state;
shared.turnstile = 'success';
shared.turnstileDelayMs = 200;
api.tenants = new (class extends Map<string, MockState> {
  override has(): boolean {
    return true;
  }
  override get(): MockState {
    return shared;
  }
})();
const hosts = {} as Record<BaseName, string>;
const ports = {} as Record<BaseName, number>;
names.forEach((n, i) => {
  const u = new URL(bases[i]);
  hosts[n] = addrs[i];
  ports[n] = Number(u.port || (u.protocol === 'https:' ? 443 : 80));
  api.prefixes[n] = u.pathname.replace(/\/+$/, '');
});
await api.start(hosts, ports, { key: fs.readFileSync(keyFile, 'utf8'), cert: fs.readFileSync(certFile, 'utf8') });
// A client that refuses the certificate shows here.
for (const [n, server] of api.servers) server.on('tlsClientError', (e: Error) => console.log(`tls ${n}: ${e.message}`));
api.servers.forEach((server, n) => server.on('secureConnection', () => console.log(`tls ${n}: connected`)));
console.log('ready ' + JSON.stringify(bases));
const stop = () => void api.stop().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
