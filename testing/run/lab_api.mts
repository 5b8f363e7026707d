// The account API mock for the lab: one account database for every page
// origin, the human check passing on its own, and a node list with the lab's
// node in it.
//   node lab_api.mjs HOST PORT NODE_JSON
// Listens on PORT, PORT+1 and PORT+2 (primary and mirrors) and prints
// "ready" and the bases as JSON once they listen.
import fs from 'node:fs';
import { MockApi, type MockState } from '../../ui/test/mock-api/server.js';

const [host, port, nodeFile] = process.argv.slice(2);
if (!host || !port || !nodeFile) {
  console.error('usage: lab_api.mjs HOST PORT NODE_JSON');
  process.exit(2);
}

const api = new MockApi();
const shared: MockState = api.state;
shared.nodes = { default: [JSON.parse(fs.readFileSync(nodeFile, 'utf8'))], personal: [], org: [] };
shared.turnstile = 'success';
shared.turnstileDelayMs = 200;
// The mock keeps a state per page origin; the lab has one user, so every
// origin (the desktop page's included) shares this one.
api.tenants = new (class extends Map<string, MockState> {
  override has(): boolean {
    return true;
  }
  override get(): MockState {
    return shared;
  }
})();

const base = Number(port);
await api.start(host, { primary: base, m1: base + 1, m2: base + 2 });
console.log('ready ' + JSON.stringify([api.base('primary'), api.base('m1'), api.base('m2')]));
const stop = () => void api.stop().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
