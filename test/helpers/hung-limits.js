'use strict';
// The limits of the tests on FUSE mounts that never answer (fuse-hang.js),
// in one place so that every such test means the same by them.
//
// TIMEOUT_MS: the timeoutMs of a call on a hung mount. AT_ONCE_MS: what "at
// once" and "promptly" mean: well under that limit. A stuck child is killed
// after CHILD_LIMIT_MS, which takes effect once the hung server has ended
// itself (SERVER_LIFETIME_MS) at the latest.
const TIMEOUT_MS = 1000;
const AT_ONCE_MS = TIMEOUT_MS / 2;
const CHILD_LIMIT_MS = 20000;
const SERVER_LIFETIME_MS = 30000;

module.exports = { TIMEOUT_MS, AT_ONCE_MS, CHILD_LIMIT_MS, SERVER_LIFETIME_MS };
