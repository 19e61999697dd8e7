// What the browser test and the speed script share: a static server for the
// built page on the loopback address, the system's Chromium driven by
// playwright-core, and runs of the native programs for comparison.
import {spawnSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '..', '..');
export const webDir = path.resolve(process.env.ZORVANE_WEB || path.join(sourceDir, 'build-web', 'web'));
export const nativeDir = path.resolve(process.env.ZORVANE_BUILD || path.join(sourceDir, 'build'));

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
};

// Serves `root` on 127.0.0.1 at a free port; resolves to {url, close}.
export function serve(root) {
  const server = http.createServer((request, response) => {
    const pathname = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    let file = path.join(root, pathname);
    if (!file.startsWith(root)) file = root;  // no way out of the folder
    if (pathname.endsWith('/')) file = path.join(file, 'index.html');
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, {
        'content-type': contentTypes[path.extname(file)] || 'application/octet-stream',
        'cache-control': 'no-store',
      });
      response.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// The Chromium to drive: $CHROMIUM, or the first chromium on PATH; null when
// there is none.
export function findChromium() {
  const candidates = [process.env.CHROMIUM];
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) candidates.push(path.join(folder, name));
  }
  return candidates.find((candidate) => candidate && fs.existsSync(candidate)) || null;
}

// The driver from web/node_modules (`npm ci --prefix web`); null when it is
// not installed.
export async function driver() {
  try {
    return await import('playwright-core');
  } catch (error) {
    return null;
  }
}

// Chromium's own background connections would all be refused on a closed
// network; the page itself needs none. ZORVANE_CHROMIUM_ARGS adds more,
// space-separated (e.g. --js-flags=--perf-basic-prof, so that a profile
// of the browser names the page's compiled functions).
const chromiumArgs = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-default-apps',
  ...(process.env.ZORVANE_CHROMIUM_ARGS || '').split(' ').filter(Boolean)];

// A browser whose contexts keep nothing on the disk, as a private window.
export async function launch(executablePath) {
  const {chromium} = await driver();
  return chromium.launch({executablePath, args: chromiumArgs});
}

// A browser with a profile on the disk, in a new folder, as most users have
// one: the one browser context it has, and close(), which also removes the
// profile.
export async function launchWithProfile(executablePath, options = {}) {
  const {chromium} = await driver();
  const profile = scratchFolder('zorvane-profile-');
  const context = await chromium.launchPersistentContext(profile, {executablePath, args: chromiumArgs, ...options});
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

export function scratchFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs the native converter on `file` in a folder of its own, as a user
// would from that folder; returns the console bytes and every file the run
// left beside the input, by name.
export function convertNatively(file, name = path.basename(file)) {
  const folder = scratchFolder('zorvane-native-');
  fs.copyFileSync(file, path.join(folder, name));
  const run = spawnSync(path.join(nativeDir, 'zorvane'), [name], {cwd: folder, maxBuffer: 1 << 30});
  const outputs = new Map();
  for (const entry of fs.readdirSync(folder)) {
    if (entry !== name) outputs.set(entry, fs.readFileSync(path.join(folder, entry)));
  }
  return {console: run.stdout, outputs, folder};
}

// The listing of `name` in `folder` by the native inspector with --json:
// its bytes (unless count_only) and its number of lines; with `pick` (a
// test of a line's number, from 0), also those lines, by number, without
// their line feeds.
export function listNatively(folder, name, countOnly = false, pick = null) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(nativeDir, 'zorvane-dump'), ['--json', '--', name], {cwd: folder});
    const pieces = [];
    const picked = new Map();
    let current = [];  // the picked line's pieces so far
    let lines = 0;
    child.stdout.on('data', (piece) => {
      let from = 0;
      for (let at = piece.indexOf(10); at >= 0; at = piece.indexOf(10, at + 1)) {
        if (pick && pick(lines)) picked.set(lines, Buffer.concat([...current, piece.subarray(from, at)]).toString('latin1'));
        current = [];
        from = at + 1;
        lines++;
      }
      if (pick && pick(lines) && from < piece.length) current.push(piece.subarray(from));
      if (!countOnly) pieces.push(piece);
    });
    child.stderr.resume();
    child.on('error', reject);
    child.on('close', () => resolve({bytes: Buffer.concat(pieces), lines, picked}));
  });
}
