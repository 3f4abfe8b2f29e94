'use strict';
// The folders of src/ are layers: the README's table says what each may
// include, and every #include of every source file keeps to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { packageRoot } = require('../helpers/addon');

const readme = fs.readFileSync(path.join(packageRoot, 'README.md'), 'utf8');
const section = readme.slice(readme.indexOf('### The layers'), readme.indexOf('### Running the tests'));
const src = path.join(packageRoot, 'src');

// | `src/probe/` | ... | `core`, `mounts`, `identity` |
function readLayers(text) {
  const layers = new Map();
  for (const [, folder, allowed] of text.matchAll(/^\| `src\/(\w+)\/` \|[^|]*\| ([^|]*) \|$/gm)) {
    const names = [...allowed.matchAll(/`(\w+)`/g)].map((m) => m[1]);
    layers.set(folder, allowed.startsWith('every layer above') ? [...layers.keys()] : names);
  }
  return layers;
}

// [{ file, line, target }] for each `#include "folder/..."` and each Node-API header.
function includesOf(folder) {
  const found = [];
  for (const name of fs.readdirSync(path.join(src, folder))) {
    const file = `src/${folder}/${name}`;
    fs.readFileSync(path.join(packageRoot, file), 'utf8').split('\n').forEach((text, i) => {
      const ours = /^#include "(\w+)\//.exec(text);
      if (ours) found.push({ file, line: i + 1, target: ours[1] });
      if (/^#include [<"](napi|node_api|node_api_types|js_native_api)\.h[>"]/.test(text)) {
        found.push({ file, line: i + 1, target: 'Node-API' });
      }
    });
  }
  return found;
}

// What breaks the table: an include of a layer not allowed, or Node-API outside addon/.
function violations(layers, includes) {
  return includes
    .filter(({ file, target }) => {
      const folder = file.split('/')[1];
      if (target === 'Node-API') return folder !== 'addon';
      return target !== folder && !(layers.get(folder) || []).includes(target);
    })
    .map(({ file, line, target }) => `${file}:${line} includes ${target}`);
}

test('the README names a layer for every folder of src/, in an order each may only look down', () => {
  const layers = readLayers(section);
  const folders = fs.readdirSync(src).filter((f) => fs.statSync(path.join(src, f)).isDirectory());
  assert.deepEqual([...layers.keys()].sort(), folders.sort());
  const order = [...layers.keys()];
  for (const [folder, allowed] of layers) {
    for (const below of allowed) assert.ok(order.indexOf(below) < order.indexOf(folder), `${folder} may include ${below}`);
  }
  assert.deepEqual(layers.get('core'), []);
});

test('every #include keeps to the layers, and only src/addon/ includes Node-API', () => {
  const layers = readLayers(section);
  const includes = [...layers.keys()].flatMap(includesOf);
  assert.ok(includes.some((i) => i.target === 'Node-API'), 'the add-on includes Node-API');
  assert.deepEqual(violations(layers, includes), []);
});

test('a stray include is caught', () => {
  const layers = readLayers(section);
  const cases = [
    [{ file: 'src/core/kernel.cc', line: 3, target: 'mounts' }, ['src/core/kernel.cc:3 includes mounts']],
    [{ file: 'src/mounts/mount_table.cc', line: 5, target: 'addon' }, ['src/mounts/mount_table.cc:5 includes addon']],
    [{ file: 'src/probe/probe.cc', line: 9, target: 'Node-API' }, ['src/probe/probe.cc:9 includes Node-API']],
    [{ file: 'src/identity/capacity.cc', line: 2, target: 'probe' }, ['src/identity/capacity.cc:2 includes probe']],
    [{ file: 'src/probe/probe.cc', line: 9, target: 'identity' }, []],
    [{ file: 'src/addon/entry.cc', line: 1, target: 'Node-API' }, []],
  ];
  for (const [include, expected] of cases) assert.deepEqual(violations(layers, [include]), expected, include.file);
});
