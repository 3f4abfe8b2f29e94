'use strict';
// What the benchmark needs from the system: an ext4 image (on a loop device
// when we may make one) for the device targets, a loop-mounted btrfs when
// root can make one, a private libblkid cache file, and the floor program
// built with g++. Everything is made under one temp dir and undone by
// cleanup(), in reverse order, also after a failure.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sbin = '/usr/local/sbin:/usr/sbin:/sbin';
const env = { ...process.env, PATH: `${process.env.PATH}:${sbin}` };
const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { env }).status === 0;
const run = (cmd, args) => execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

function makeFixtures({ log }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavolt-bench-'));
  const undo = [() => fs.rmSync(dir, { recursive: true, force: true })];
  const canLoop = process.getuid() === 0 && fs.existsSync('/dev/loop-control') && have('losetup');
  const fixtures = { dir, blkidFile: path.join(dir, 'blkid.tab'), notes: [] };

  const attempt = (what, fn) => {
    try {
      return fn();
    } catch (e) {
      fixtures.notes.push(`${what}: ${String(e.stderr || e.message).trim().split('\n')[0]}`);
      return null;
    }
  };
  const image = (name, mib) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, '');
    fs.truncateSync(file, mib * 2 ** 20);
    return file;
  };
  const attach = (file) => {
    const device = run('losetup', ['--find', '--show', file]).trim();
    undo.push(() => run('losetup', ['-d', device]));
    return device;
  };

  fixtures.device = attempt('ext4 image', () => {
    if (!have('mkfs.ext4')) throw new Error('mkfs.ext4 not found');
    const file = image('ext4.img', 16);
    run('mkfs.ext4', ['-q', '-F', '-L', 'bench', file]);
    return canLoop ? attach(file) : file;
  });

  fixtures.btrfs = attempt('btrfs', () => {
    if (!canLoop) throw new Error('needs root and loop devices');
    if (!have('mkfs.btrfs')) throw new Error('mkfs.btrfs not found');
    const file = image('btrfs.img', 256);
    run('mkfs.btrfs', ['-q', '-f', file]);
    const device = attach(file);
    const mnt = path.join(dir, 'btrfs');
    fs.mkdirSync(mnt);
    run('mount', [device, mnt]);
    undo.push(() => run('umount', [mnt]));
    return mnt;
  });

  fixtures.floor = attempt('floor program', () => {
    if (!have('g++')) throw new Error('g++ not found');
    const binary = path.join(dir, 'floor');
    run('g++', ['-O2', '-std=c++17', '-pthread', '-o', binary, path.join(__dirname, 'floor.cc')]);
    return binary;
  });

  fixtures.haveBlkid = have('blkid');
  if (!fixtures.haveBlkid) fixtures.notes.push('blkid: not found');
  fixtures.haveValgrind = have('valgrind');

  fixtures.cleanup = () => {
    while (undo.length) {
      try {
        undo.pop()();
      } catch (e) {
        log(`cleanup: ${e.message}`);
      }
    }
  };
  return fixtures;
}

module.exports = { makeFixtures, env };
