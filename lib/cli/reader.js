'use strict';
// The reader: a child process of the command that takes the request from
// the command that started it, runs the command with its output captured
// and sends that back with the status.
const READER = '--zavolt-reader';

function read() {
  const { captured } = require('./process');
  process.once('message', ({ argv, view, bytes }) => {
    const words = bytes && bytes.map((b) => Buffer.from(b, 'base64'));
    captured(argv, { ...view, columns: view.columns ?? Infinity }, words)
      .then((result) => process.send(result, () => process.exit(result.status)));
  });
}

module.exports = { READER };

if (require.main === module && process.send && process.argv[2] === READER) read();
