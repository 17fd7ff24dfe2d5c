#!/usr/bin/env node
// The install step: uses the prebuilt addon for this platform when the
// package carries one that loads (prebuilds/<platform>-<arch>/), and builds
// build/drel.node with CMake otherwise: the addon and, from the C library's
// sources, libdrel next to it. Nothing is downloaded.
//
// `node scripts/build.js --from-source` always builds.
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const here = path.resolve(__dirname, '..');
const build = path.join(here, 'build');
const prebuilt = path.join(here, 'prebuilds', `${process.platform}-${process.arch}`, 'drel.node');

function loads(file) {
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(file)})`],
                          { stdio: 'ignore' });
  return probe.status === 0;
}

if (!process.argv.includes('--from-source') && fs.existsSync(prebuilt)) {
  if (loads(prebuilt)) {
    console.log(`drel: using ${path.relative(here, prebuilt)}`);
    process.exit(0);
  }
  console.log(`drel: ${path.relative(here, prebuilt)} does not load here; building from source`);
}

// The C library's sources: named by DREL_SOURCE_DIR, the repository around
// this folder (a checkout), or the copy an npm tarball carries (csrc/). With
// none, an installed libdrel is used (pkg-config).
const isSource = (dir) => dir && fs.existsSync(path.join(dir, 'src', 'setup', 'create.cpp'));
const source = [process.env.DREL_SOURCE_DIR, path.resolve(here, '..'), path.join(here, 'csrc')]
  .find(isSource);

// A package this one depends on, wherever npm put it: this folder's
// node_modules, or the installing project's.
function packageDir(name) {
  const paths = [here, process.env.INIT_CWD, process.cwd()].filter(Boolean);
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths }));
  } catch {
    return undefined;
  }
}

// A folder installed as a link (npm install <checkout>/node) gets none of its
// dependencies from npm: they are installed here, as a developer would.
if (!packageDir('node-addon-api') && process.env.npm_execpath) {
  console.log('drel: installing the build dependencies (node-addon-api, node-api-headers)');
  execFileSync(process.execPath, [process.env.npm_execpath, 'install', '--no-save',
    '--ignore-scripts', '--no-audit', '--no-fund', '--no-package-lock', '--loglevel=error'],
  { cwd: here, stdio: ['ignore', 'ignore', 'inherit'] });
}

// Node-API's headers: the node-api-headers package, else the ones this Node
// ships (its include/node folder).
function nodeApiHeaders() {
  const fromNpm = packageDir('node-api-headers');
  if (fromNpm) return path.join(fromNpm, 'include');
  const shipped = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');
  if (fs.existsSync(path.join(shipped, 'node_api.h'))) return shipped;
  throw new Error("drel: Node-API's headers are missing: npm install node-api-headers");
}

// Windows links an addon against node.exe through an import library made
// from node-api-headers' list of Node-API functions.
function nodeApiDef() {
  const fromNpm = packageDir('node-api-headers');
  const def = fromNpm && path.join(fromNpm, 'def', 'node_api.def');
  return def && fs.existsSync(def) ? def : '';
}

function addonApiHeaders() {
  const fromNpm = packageDir('node-addon-api'); // napi.h sits at its top
  if (!fromNpm) throw new Error('drel: node-addon-api is missing: npm install node-addon-api');
  return fromNpm;
}

const strict = process.env.DREL_WARNINGS_AS_ERRORS === '1' ? 'ON' : 'OFF';
const run = (args) => execFileSync('cmake', args, { stdio: ['ignore', 'ignore', 'inherit'] });
run(['-S', here, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
     `-DNODE_API_HEADERS=${nodeApiHeaders()}`,
     `-DNODE_ADDON_API=${addonApiHeaders()}`,
     `-DDREL_SOURCE_DIR=${source ?? ''}`,
     `-DDREL_WARNINGS_AS_ERRORS=${strict}`]);
run(['--build', build, '--config', 'Release', '--target', 'drel_node', '-j',
     String(require('node:os').availableParallelism?.() ?? 2)]);
if (source !== undefined) {
  // libdrel beside the addon, found through its $ORIGIN run path.
  for (const name of fs.readdirSync(path.join(build, 'drel'))) {
    if (/^libdrel\.so/.test(name) || /^libdrel.*\.dylib$/.test(name)) {
      fs.copyFileSync(path.join(build, 'drel', name), path.join(build, name));
    }
  }
}
console.log(`drel: built ${path.join(build, 'drel.node')}`);
