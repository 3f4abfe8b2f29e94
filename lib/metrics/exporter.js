'use strict';
// The HTTP side of `zavolt --serve`: GET (or HEAD) /metrics answers with a
// collection's metrics text, / with a short page; any other path is 404
// and any other method 405. A collection that fails (the mount table cannot
// be read) is a 500 with its message; nothing a client sends ends the
// server.
const http = require('node:http');
const { CONTENT_TYPE } = require('./format');

const PAGE = `<!DOCTYPE html>
<html><head><title>zavolt exporter</title></head>
<body><h1>zavolt exporter</h1>
<p>The mounted volumes in node_exporter's filesystem series, and zavolt's own: <a href="metrics">metrics</a>.</p>
</body></html>
`;

const ROUTES = new Set(['/', '/metrics']);

function send(res, status, headers, body, head) {
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(head ? undefined : body);
}

// An http.Server answering from `collector` (a VolumeCollector); not yet
// listening.
function createExporter(collector) {
  const server = http.createServer((req, res) => {
    const path = (req.url || '/').split('?')[0];
    const head = req.method === 'HEAD';
    if (!ROUTES.has(path)) return send(res, 404, { 'Content-Type': 'text/plain' }, 'Not Found\n', head);
    if (req.method !== 'GET' && !head) {
      return send(res, 405, { 'Content-Type': 'text/plain', Allow: 'GET, HEAD' }, 'Method Not Allowed\n', false);
    }
    if (path === '/') return send(res, 200, { 'Content-Type': 'text/html; charset=utf-8' }, PAGE, head);
    collector.text().then(
      (text) => send(res, 200, { 'Content-Type': CONTENT_TYPE }, text, head),
      (error) => send(res, 500, { 'Content-Type': 'text/plain' }, `${error.message}\n`, head),
    );
    return undefined;
  });
  server.on('clientError', (error, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
  });
  return server;
}

module.exports = { createExporter, PAGE };
