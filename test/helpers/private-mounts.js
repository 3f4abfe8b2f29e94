'use strict';
// Commands run in a private mount namespace of their own (unshare -m), so
// that the mounts a test makes are seen by no other process and are gone
// when the namespace ends, pass or fail:
//
//   const [zavoltRun, dfRun] = inPrivateMounts({
//     setup: [['mount', '-t', 'tmpfs', 'tmpfs', dir]],
//     runs: [['zavolt', '--json', dir], ['df', '-i', dir]],
//   });
//
// The namespace starts as a copy of this one without any FUSE mount (another
// test's hung one) and without the mounts below the temp directory (other
// tests' mounts, which the copy would keep busy). `setup` commands run in
// order and must succeed; each of `runs` gives { status, stdout, stderr }.
// 'zavolt' runs the command under test, with the add-on under test; 'sh'
// runs a shell line with `zavolt` as a function for the same.
const os = require('node:os');
const fs = require('node:fs');
const path = require('node:path');
const { runNode } = require('./system');
const { packageRoot } = require('./addon');

const bin = path.join(packageRoot, 'bin', 'zavolt.js');

const inner = `
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { setup, runs, bin, tmp } = JSON.parse(process.argv[1]);
const unescape = (s) => s.replace(/\\\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
const foreign = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\\n').filter(Boolean).map((line) => {
  const fields = line.split(' ');
  return { mountPoint: unescape(fields[4]), fstype: fields[fields.indexOf('-', 6) + 1] };
}).filter((m) => m.mountPoint.startsWith(tmp + '/') || /^fuse(blk)?(\\.|$)/.test(m.fstype));
for (const { mountPoint } of foreign.sort((a, b) => b.mountPoint.length - a.mountPoint.length)) {
  spawnSync('umount', ['-l', mountPoint]);
}
for (const [command, ...args] of setup) execFileSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
const zavolt = \`zavolt() { "\${process.execPath}" "\${bin}" "$@"; }\`;
const results = runs.map(([command, ...args]) => {
  const [file, argv] = command === 'zavolt' ? [process.execPath, [bin, ...args]]
    : command === 'sh' ? ['bash', ['-c', \`\${zavolt}\\n\${args[0]}\`]] : [command, args];
  const r = spawnSync(file, argv, { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
});
process.stdout.write(JSON.stringify(results));
`;

function inPrivateMounts({ setup = [], runs }) {
  const tmp = fs.realpathSync(os.tmpdir());
  const request = JSON.stringify({ setup, runs, bin, tmp });
  const { status, stdout, stderr } = runNode(inner, {
    args: [request],
    prefix: ['unshare', '--mount', '--propagation', 'private'],
    env: { PATH: `${process.env.PATH}:/usr/local/sbin:/usr/sbin:/sbin` },
    timeout: 600000,
  });
  if (status !== 0) throw new Error(`private mount namespace failed (${status}): ${stderr}`);
  return JSON.parse(stdout);
}

// Runs a bash command line in which `zavolt` is the command under test, and
// "$ZAVOLT" its two words for xargs; `prefix` runs it in another mount
// namespace (as runNode's `prefix`).
function zavoltShell(line, { prefix = [] } = {}) {
  const define = `ZAVOLT=("${process.execPath}" "${bin}"); zavolt() { "\${ZAVOLT[@]}" "$@"; }`;
  const { status, stdout, stderr } = runNode(
    `const r = require('node:child_process').spawnSync('bash', ['-c', process.argv[1]], { stdio: 'inherit' });
     process.exit(r.status ?? 1);`,
    { args: [`${define}\n${line}`], prefix, timeout: 600000 },
  );
  return { status, stdout, stderr };
}

module.exports = { inPrivateMounts, zavoltShell };
