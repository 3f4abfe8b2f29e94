'use strict';
// ESLint's flat config: its recommended rules (mistakes, not style) on every
// JavaScript file of the package, its command, benchmarks, scripts and tests.
// Formatting is left alone.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/**', 'prebuilds/**', 'node_modules/**'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: globals.node },
  },
  {
    rules: {
      // `const { size, ...rest } = record` leaves out `size` on purpose.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
      // Terminal escapes and unprintable bytes are matched on purpose.
      'no-control-regex': 'off',
      // Column gaps in expected table text read better as the spaces they are.
      'no-regex-spaces': 'off',
    },
  },
];
