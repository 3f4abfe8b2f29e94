'use strict';
// --help and the man page say what the parser takes: every option in its
// usual form, every column and sort key, the default timeout and the exit
// statuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runScript } = require('../helpers/system');
const { packageRoot } = require('../helpers/addon');
const { OPTIONS, OUTPUT_COLUMNS, SORT_KEYS } = require('../../lib/cli');
const { DEFAULT_TIMEOUT_MS } = require('../../lib/options');
const pkg = require('../../package.json');

const help = runScript(path.join(packageRoot, 'bin', 'zavolt.js'), ['--help']).stdout;
const helpText = help.replace(/\s+/g, ' ');
// The man page as text: roff's escaped dashes and font changes taken out.
const manPage = fs.readFileSync(path.join(packageRoot, 'man', 'zavolt.1'), 'utf8')
  .replace(/\\-/g, '-').replace(/\\f[BIRP]/g, '').replace(/^\.BR? /gm, '').replace(/ ", " /g, ', ');

test('every option of the parser is in --help and in the man page, in its usual form', () => {
  for (const [name, option] of Object.entries(OPTIONS)) {
    if (option.shortOnly) {
      assert.ok(help.includes(`  -${name} `), `--help shows -${name}`);
      assert.match(manPage, new RegExp(`^-${name}$`, 'm'), `man page: -${name}`);
      continue;
    }
    const value = !option.value ? '' : option.optionalValue ? `[=${option.value}]` : `=${option.value}`;
    const long = `--${name}${value}`;
    const usual = option.short ? `-${option.short}, ${long}` : long;
    assert.ok(help.includes(`  ${usual} `), `--help shows ${usual}`);
    assert.ok(manPage.includes(option.short ? `-${option.short}, --${name}` : `--${name}`), `man page: ${usual}`);
    if (option.value) {
      const form = option.optionalValue ? `\\[=${option.value}\\]` : `=${option.value}`;
      assert.match(manPage, new RegExp(`--${name} ?${form}`), `man page: ${long}`);
    }
  }
});

test('the man page names every column, sort key, the default timeout and the exit statuses', () => {
  for (const name of [...OUTPUT_COLUMNS, ...Object.keys(SORT_KEYS)]) {
    assert.match(manPage, new RegExp(`(^|\\W)${name}(\\W|$)`, 'm'), name);
  }
  assert.ok(manPage.includes(`default ${DEFAULT_TIMEOUT_MS}`) && helpText.includes(`default ${DEFAULT_TIMEOUT_MS}`));
  assert.match(manPage, /^\.SH EXIT STATUS\n\.TP\n0\n[^]*\.TP\n1\n[^]*\.TP\n2\n/m);
  const environment = /^\.SH ENVIRONMENT\n([^]*?)^\.SH /m.exec(manPage);
  assert.ok(environment, 'an ENVIRONMENT section');
  for (const name of ['COLUMNS', 'NO_COLOR', 'TERM', 'ZAVOLT_FS_THREADS']) {
    assert.match(environment[1], new RegExp(`^\\.TP\\n${name}\\n`, 'm'), `ENVIRONMENT: ${name}`);
  }
  assert.match(helpText, /-h is df's --human-readable/);
  assert.deepEqual(pkg.man, ['man/zavolt.1']);
  assert.ok(pkg.files.includes('man/'));
});
