'use strict';
// The reader: a child process of the command that takes the request from
// the command that started it, runs the command with its output captured
// and sends that back with the status; or, when the command reads some of
// the paths itself, sends the outcomes of the lookups of the others.
const READER = '--zavolt-reader';

function read() {
  const { captured } = require('./process');
  process.once('message', ({ argv, view, bytes, apart }) => {
    const words = bytes && bytes.map((b) => Buffer.from(b, 'base64'));
    if (apart) {
      // Only the lookups of the paths at the indexes `apart`.
      require('./main').settleApart(argv, words, apart)
        .then((settled) => process.send({ settled }, () => process.exit(0)));
      return;
    }
    captured(argv, { ...view, columns: view.columns ?? Infinity }, words)
      .then((result) => process.send(result, () => process.exit(result.status)));
  });
}

module.exports = { READER };

if (require.main === module && process.send && process.argv[2] === READER) read();
