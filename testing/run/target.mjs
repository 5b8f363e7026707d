// The lab's target: an HTTP server for the files of one folder and a UDP
// echo, both on one address inside the target namespace.
//   node target.mjs HOST HTTP_PORT UDP_PORT DIR
// Prints "ready" once both listen.
import http from 'node:http';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';

const [host, httpPort, udpPort, dir] = process.argv.slice(2);
if (!host || !httpPort || !udpPort || !dir) {
  console.error('usage: target.mjs HOST HTTP_PORT UDP_PORT DIR');
  process.exit(2);
}
const root = fs.realpathSync(dir);

const server = http.createServer((req, res) => {
  const name = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname).replace(/^\/+/, '');
  // One level of plain names only: nothing outside the folder is served.
  if (req.method !== 'GET' || !/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith('.')) {
    res.writeHead(404).end();
    return;
  }
  const file = path.join(root, name);
  fs.stat(file, (err, st) => {
    if (err || !st.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': st.size });
    fs.createReadStream(file).pipe(res);
  });
});

const udp = dgram.createSocket('udp4');
udp.on('message', (msg, from) => udp.send(msg, from.port, from.address));

let waiting = 2;
const ready = () => {
  if (--waiting === 0) console.log('ready');
};
server.listen(Number(httpPort), host, ready);
udp.bind(Number(udpPort), host, ready);
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
