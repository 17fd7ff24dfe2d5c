#!/usr/bin/env node
// prepack: copies the C library's sources into csrc/ so that the tarball
// builds anywhere; postpack (with --clean) removes them again.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const here = path.resolve(__dirname, '..');
const csrc = path.join(here, 'csrc');
fs.rmSync(csrc, { recursive: true, force: true });
if (process.argv[2] !== '--clean') {
  const root = path.resolve(here, '..');
  for (const item of ['CMakeLists.txt', 'cmake', 'include', 'src']) {
    // The macOS check's stand-in SDK serves CI only.
    fs.cpSync(path.join(root, item), path.join(csrc, item), {
      recursive: true,
      filter: (from) => !from.includes(path.join('coreaudio', 'check')),
    });
  }
}
