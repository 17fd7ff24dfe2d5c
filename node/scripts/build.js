#!/usr/bin/env node
// Builds build/drel.node with CMake: the addon and, from this repository's
// C sources, libdrel next to it. Node-API's headers come from npm
// (node-api-headers), so nothing is downloaded from anywhere else.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const here = path.resolve(__dirname, '..');
const build = path.join(here, 'build');
// The C library's sources: named by DREL_SOURCE_DIR, packed into the npm
// tarball (csrc/, by prepack), or the repository around this folder. With
// none, an installed libdrel is used (pkg-config).
const isSource = (dir) => dir && fs.existsSync(path.join(dir, 'src', 'setup', 'create.cpp'));
const source = [process.env.DREL_SOURCE_DIR, path.join(here, 'csrc'), path.resolve(here, '..')]
  .find(isSource);
const haveSources = source !== undefined;

const run = (args) => execFileSync('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
run(['-S', here, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
     `-DNODE_API_HEADERS=${require('node-api-headers').include_dir}`,
     `-DNODE_ADDON_API=${require('node-addon-api').include_dir.replace(/^"|"$/g, '')}`,
     `-DDREL_SOURCE_DIR=${haveSources ? source : ''}`]);
run(['--build', build, '--target', 'drel_node', '-j', String(require('node:os').cpus().length)]);
if (haveSources) {
  // libdrel beside the addon, found through its $ORIGIN run path.
  for (const name of fs.readdirSync(path.join(build, 'drel'))) {
    if (/^libdrel\.so/.test(name) || /^libdrel.*\.dylib$/.test(name)) {
      fs.copyFileSync(path.join(build, 'drel', name), path.join(build, name));
    }
  }
}
console.log(`drel: built ${path.join(build, 'drel.node')}`);
