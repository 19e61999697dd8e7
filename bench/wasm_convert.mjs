// The compiled converter alone: the web edition's program, built for Node.js
// (build-web/bench/zorvane_node.js, made by the `web` workflow), converts a
// file held in memory, with a store in plain arrays in place of the page's
// Blobs and helper workers, alternating with the native converter on one
// core on the same file. What is left is the WebAssembly's own work and the
// copies into and out of its memory: the part of the page's time that the
// browser's reading and Blobs do not bound. Not a test: nothing here passes
// or fails; the output is checked against the native one's bytes.
//
//   node --no-experimental-fetch bench/wasm_convert.mjs FILE.abk
//   node --no-experimental-fetch --cpu-prof bench/wasm_convert.mjs FILE.abk
//                                 (a profile by function: names are kept)
//
// Environment: RUNS (default 7), CORE (the one processor both may use,
// default 0), ZORVANE_BUILD (the native build, default build/),
// ZORVANE_NODE (the Node build, default build-web/bench/zorvane_node.js).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {median, nativeSeconds} from './timing.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '..');
const RUNS = Number(process.env.RUNS || 7);
const CORE = String(process.env.CORE || 0);
const nativeDir = path.resolve(process.env.ZORVANE_BUILD || path.join(sourceDir, 'build'));
const nodeBuild = path.resolve(process.env.ZORVANE_NODE || path.join(sourceDir, 'build-web', 'bench', 'zorvane_node.js'));

// Files by store id; the program's writes grow them as needed.
class MemoryStore {
  constructor() {
    this.files = new Map();
    this.nextId = 1;
    this.calls = {reads: 0, writes: 0, console: 0};
  }

  add(bytes) {
    const id = this.nextId++;
    this.files.set(id, {bytes, size: bytes.length});
    return id;
  }

  create() {
    return this.add(new Uint8Array(0));
  }

  truncate(id) {
    Object.assign(this.files.get(id), {bytes: new Uint8Array(0), parts: null, size: 0});
  }

  read(id, offset, into) {
    this.calls.reads++;
    const file = this.files.get(id);
    const bytes = file.bytes.subarray(offset, Math.min(file.size, offset + into.length));
    into.set(bytes);
    return bytes.length;
  }

  readWaiting(id, offset, into) {
    return this.read(id, offset, into);
  }

  // A write at the end keeps a copy of the bytes, as the page's store does;
  // one elsewhere joins the file's pieces first.
  write(id, offset, bytes) {
    this.calls.writes++;
    const file = this.files.get(id);
    if (offset === file.size && !file.parts) file.parts = [file.bytes.slice(0, file.size)];
    if (offset === file.size) {
      file.parts.push(bytes.slice());
    } else {
      const joined = new Uint8Array(Math.max(file.size, offset + bytes.length));
      joined.set(this.bytesOf(id).subarray(0, Math.min(file.size, joined.length)));
      joined.set(bytes, offset);
      file.parts = [joined];
    }
    file.size = Math.max(file.size, offset + bytes.length);
    return bytes.length;
  }

  bytesOf(id) {
    const file = this.files.get(id);
    if (file.parts) {
      file.bytes = new Uint8Array(Buffer.concat(file.parts));
      file.parts = null;
    }
    return file.bytes.subarray(0, file.size);
  }

  writeWaiting(id, offset, bytes) {
    return this.write(id, offset, bytes);
  }

  stream() {
    this.calls.console++;
  }

  places() {}
}

async function main() {
  const file = process.argv[2];
  if (!file) throw new Error('usage: node --no-experimental-fetch bench/wasm_convert.mjs FILE.abk');
  // Node's own threads stay, but the program runs on the one core.
  spawnSync('taskset', ['-p', '-c', CORE, String(process.pid)]);
  const input = new Uint8Array(fs.readFileSync(file));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-wasm-convert-'));
  fs.copyFileSync(file, path.join(folder, 'input.abk'));
  const require = createRequire(import.meta.url);
  const store = new MemoryStore();
  const program = await require(nodeBuild)({store});
  const native = [];
  const wasm = [];
  let output = null;
  try {
    nativeSeconds(nativeDir, folder, 'input.abk', CORE);  // warms the page cache
    for (let run = 0; run <= RUNS; run++) {
      native.push(nativeSeconds(nativeDir, folder, 'input.abk', CORE));
      store.files.clear();
      store.calls = {reads: 0, writes: 0, console: 0};
      const id = store.add(input);
      program._zorvane_reset();
      program.ccall('zorvane_add_file', null, ['string', 'number', 'number'], ['input.abk', id, 1]);
      const started = performance.now();
      program.ccall('zorvane_convert', 'number', ['string', 'number'], ['input.abk', 0]);
      wasm.push((performance.now() - started) / 1000);
      const made = [...store.files.keys()].find((key) => key !== id);
      output = made ? store.bytesOf(made) : null;
    }
    const expected = fs.readFileSync(path.join(folder, 'input.KTN'));
    const same = output !== null && Buffer.compare(Buffer.from(output), expected) === 0;
    // The first round compiles the program to full speed: it is not counted.
    native.shift();
    wasm.shift();
    const n = median(native);
    const w = median(wasm);
    console.log(`file: ${file}, ${input.length} bytes, ${RUNS} alternating runs each, medians, core ${CORE}`);
    console.log(`native converter (whole process):      ${n.toFixed(3)} s`);
    console.log(`compiled converter in Node, in memory: ${w.toFixed(3)} s  (${(n / w).toFixed(2)} of native speed; ` +
      `per round ${median(native.map((seconds, i) => seconds / wasm[i])).toFixed(2)})`);
    console.log(`calls to the store per run: ${store.calls.reads} reads, ${store.calls.writes} writes, ` +
      `${store.calls.console} console writes; output ${same ? 'identical to' : 'DIFFERENT from'} the native one`);
  } finally {
    fs.rmSync(folder, {recursive: true, force: true});
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
