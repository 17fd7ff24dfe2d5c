#!/usr/bin/env node
// Before packing (prepack): copies the C library's sources into csrc/ (so
// that the package builds anywhere) and this platform's addon, with the
// libraries it loads, into prebuilds/<platform>-<arch>/ (so that it needs no
// build there). `--sources` copies the sources only: npm runs it as prepare,
// also before it packs a folder installed with --install-links. `--clean`
// removes both after packing.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const here = path.resolve(__dirname, '..');
const root = path.resolve(here, '..');
const csrc = path.join(here, 'csrc');
const prebuilds = path.join(here, 'prebuilds', `${process.platform}-${process.arch}`);
const inCheckout = fs.existsSync(path.join(root, 'src', 'setup', 'create.cpp'));

if (process.argv[2] === '--clean') {
  if (inCheckout) fs.rmSync(csrc, { recursive: true, force: true });
  fs.rmSync(prebuilds, { recursive: true, force: true });
  const top = path.dirname(prebuilds);
  if (fs.existsSync(top) && fs.readdirSync(top).length === 0) fs.rmdirSync(top);
  process.exit(0);
}
if (!inCheckout) process.exit(0); // packed already: nothing to copy from

fs.rmSync(csrc, { recursive: true, force: true });
for (const item of ['CMakeLists.txt', 'cmake', 'include', 'src']) {
  // The macOS check's stand-in SDK serves CI only.
  fs.cpSync(path.join(root, item), path.join(csrc, item), {
    recursive: true,
    filter: (from) => !from.includes(path.join('coreaudio', 'check')),
  });
}

const build = path.join(here, 'build');
if (process.argv[2] !== '--sources' && fs.existsSync(path.join(build, 'drel.node'))) {
  fs.rmSync(prebuilds, { recursive: true, force: true });
  fs.mkdirSync(prebuilds, { recursive: true });
  for (const name of fs.readdirSync(build)) {
    if (name === 'drel.node' || /^libdrel\.so\.\d+$/.test(name) || /^libdrel\.\d+\.dylib$/.test(name) ||
        /\.dll$/.test(name)) {
      fs.copyFileSync(fs.realpathSync(path.join(build, name)), path.join(prebuilds, name));
    }
  }
}
