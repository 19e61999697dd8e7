// The page's worker: runs the converter and the inspector, compiled to
// WebAssembly, on the files the page hands over, one task at a time, so the
// page stays responsive. It is started from a blob: URL, which puts it under
// the page's own Content-Security-Policy.
//
// The bytes of every file stay here in the store, as Blobs: a picked file is
// read in slices with FileReaderSync, a file the program writes is kept as
// pieces, and only the slices being worked on are ever in the WebAssembly
// memory. No conversion or format rule lives in this script; it only moves
// bytes and reports what the program printed.
'use strict';

const EBADF = 9;
const EIO = 5;
// What a file's writes gather in before they go into a Blob, and how many
// such Blobs are joined into one, so that a large output is a handful of
// Blobs and no copy of it stays in the worker's memory.
const WRITE_BUFFER_BYTES = 16 << 20;
const SETTLE_PARTS = 16;
const PROGRESS_INTERVAL_MS = 50;
// A picked file is read from the disk in slices of this size: each slice
// read costs a round trip to the browser, whatever its size.
const READ_AHEAD_BYTES = 32 << 20;
// The inspector tells a file's format from its first bytes; this many are
// more than it looks at.
const PROBE_BYTES = 64;

class Store {
  constructor() {
    this.files = new Map();
    this.nextId = 1;
    this.reader = new FileReaderSync();
    this.cache = null;  // the slice of a file read last
    this.created = [];  // the files the program made in the current task
    this.sink = () => {};
    this.watched = 0;  // the store id whose reads drive the progress bar
    this.onProgress = () => {};
    this.lastProgress = 0;
  }

  add(blob) {
    const id = this.nextId++;
    this.files.set(id, {blob, parts: [], pending: null, pendingBytes: 0});
    return id;
  }

  create() {
    const id = this.add(new Blob([]));
    this.created.push(id);
    return id;
  }

  truncate(id) {
    const file = this.files.get(id);
    if (file) Object.assign(file, {blob: new Blob([]), parts: [], pendingBytes: 0});
  }

  sizeOf(file) {
    return file.blob.size + file.parts.reduce((sum, part) => sum + part.size, 0) + file.pendingBytes;
  }

  // Written bytes gather in one buffer per file and go into a Blob (which
  // copies them) a buffer at a time.
  flush(file) {
    if (file.pendingBytes === 0) return;
    file.parts.push(new Blob([file.pending.subarray(0, file.pendingBytes)]));
    file.pendingBytes = 0;
  }

  // The file as one Blob, its written pieces joined in.
  blobOf(id) {
    const file = this.files.get(id);
    this.flush(file);
    if (file.parts.length > 0) {
      file.blob = new Blob([file.blob, ...file.parts]);
      file.parts = [];
    }
    return file.blob;
  }

  read(id, offset, into) {
    if (!this.files.has(id)) return -EBADF;
    const blob = this.blobOf(id);
    if (offset >= blob.size || into.length === 0) return 0;
    const cache = this.cache;
    if (!(cache && cache.blob === blob && offset >= cache.start &&
          offset + into.length <= cache.start + cache.bytes.length)) {
      const end = Math.min(blob.size, offset + Math.max(into.length, READ_AHEAD_BYTES));
      try {
        this.cache = {blob, start: offset,
          bytes: new Uint8Array(this.reader.readAsArrayBuffer(blob.slice(offset, end)))};
      } catch (error) {
        // The picked file changed or went away on the disk.
        this.cache = null;
        return -EIO;
      }
    }
    const from = offset - this.cache.start;
    const bytes = this.cache.bytes.subarray(from, from + into.length);
    into.set(bytes);
    if (id === this.watched) this.progress((offset + bytes.length) / blob.size);
    return bytes.length;
  }

  write(id, offset, bytes) {
    const file = this.files.get(id);
    if (!file) return -EBADF;
    const size = this.sizeOf(file);
    if (offset === size) {
      if (!file.pending) file.pending = new Uint8Array(WRITE_BUFFER_BYTES);
      if (file.pendingBytes + bytes.length > file.pending.length) this.flush(file);
      if (bytes.length >= file.pending.length) {
        file.parts.push(new Blob([bytes]));
      } else {
        file.pending.set(bytes, file.pendingBytes);
        file.pendingBytes += bytes.length;
      }
      if (file.parts.length >= SETTLE_PARTS) this.blobOf(id);
      return bytes.length;
    }
    // A write elsewhere than at the end: the file is spliced.
    const blob = this.blobOf(id);
    const pieces = [blob.slice(0, Math.min(offset, blob.size))];
    if (offset > blob.size) pieces.push(new Uint8Array(offset - blob.size));
    pieces.push(new Blob([bytes]));
    if (offset + bytes.length < blob.size) pieces.push(blob.slice(offset + bytes.length));
    file.blob = new Blob(pieces);
    return bytes.length;
  }

  stream(handle, bytes) {
    this.sink(handle, bytes);
  }

  progress(fraction) {
    const now = performance.now();
    if (now - this.lastProgress < PROGRESS_INTERVAL_MS && fraction < 1) return;
    this.lastProgress = now;
    this.onProgress(fraction);
  }
}

// Collects a listing's JSON Lines, a buffer at a time into Blobs, and the
// offset of every line's end: the page's data model of the listing.
class ListingSink {
  constructor() {
    this.parts = [];
    this.pending = new Uint8Array(WRITE_BUFFER_BYTES);
    this.pendingBytes = 0;
    this.bytes = 0;
    this.lineEnds = new Float64Array(1024);
    this.rows = 0;
    this.errors = [];
  }

  take(handle, bytes) {
    if (handle !== 1) {
      this.errors.push(bytes.slice());
      return;
    }
    for (let at = bytes.indexOf(10); at >= 0; at = bytes.indexOf(10, at + 1)) {
      if (this.rows === this.lineEnds.length) {
        const grown = new Float64Array(this.lineEnds.length * 2);
        grown.set(this.lineEnds);
        this.lineEnds = grown;
      }
      this.lineEnds[this.rows++] = this.bytes + at;
    }
    this.bytes += bytes.length;
    if (this.pendingBytes + bytes.length > this.pending.length) this.flush();
    if (bytes.length >= this.pending.length) {
      this.parts.push(new Blob([bytes]));
    } else {
      this.pending.set(bytes, this.pendingBytes);
      this.pendingBytes += bytes.length;
    }
  }

  flush() {
    if (this.pendingBytes === 0) return;
    this.parts.push(new Blob([this.pending.subarray(0, this.pendingBytes)]));
    this.pendingBytes = 0;
  }

  blob() {
    this.flush();
    return new Blob(this.parts, {type: 'application/x-ndjson'});
  }

  firstLine() {
    if (this.rows === 0) return null;
    const text = new FileReaderSync().readAsText(this.blob().slice(0, this.lineEnds[0]));
    try {
      return JSON.parse(text);
    } catch (error) {
      return null;
    }
  }
}

const store = new Store();
let module = null;
let queue = Promise.resolve();

function textOf(pieces) {
  return new FileReaderSync().readAsText(new Blob(pieces));
}

function memoryBytes() {
  return module.HEAPU8.buffer.byteLength;
}

function call(name, ...args) {
  const types = args.map((arg) => (typeof arg === 'string' ? 'string' : 'number'));
  return module.ccall(name, 'number', types, args);
}

function folderFiles() {
  const text = module.UTF8ToString(module._zorvane_files());
  return text.split('\n').filter(Boolean).map((line) => {
    const tab = line.indexOf('\t');
    return {id: Number(line.slice(0, tab)), name: line.slice(tab + 1)};
  });
}

// Runs the inspector on store file `id` under `name`; returns the sink.
function list(id, name) {
  call('zorvane_reset');
  call('zorvane_add_file', name, id, 1);
  const sink = new ListingSink();
  store.sink = (handle, bytes) => sink.take(handle, bytes);
  sink.status = call('zorvane_list', name);
  store.sink = () => {};
  return sink;
}

function isKestrin(line) {
  if (!line) return false;
  return line.record === 'file' ? line.format === 'kestrin' : line.record === 'kestrin';
}

function runTask(task) {
  const {id, file} = task;
  const name = file.name;
  const post = (message, transfer) => self.postMessage({id, ...message}, transfer || []);
  const inputId = store.add(file);
  store.created = [];
  store.lastProgress = 0;
  store.onProgress = (fraction) => post({type: 'progress', fraction});

  const probeId = store.add(file.slice(0, PROBE_BYTES));
  const probe = list(probeId, name);
  store.files.delete(probeId);
  const kestrin = isKestrin(probe.firstLine());
  post({type: 'kind', kestrin});

  const toList = [{id: inputId, name, which: 'input'}];
  if (!kestrin) {
    call('zorvane_reset');
    call('zorvane_add_file', name, inputId, 1);
    const printed = [];
    store.sink = (handle, bytes) => printed.push(bytes.slice());
    store.watched = inputId;
    post({type: 'phase', phase: 'Converting'});
    const outOfMemory = call('zorvane_convert', name) !== 0;
    store.watched = 0;
    store.sink = () => {};
    const outputs = folderFiles().filter((entry) => entry.id !== inputId);
    const transcript = textOf(printed);
    post({
      type: 'converted',
      transcript,
      outOfMemory,
      outputs: outputs.map((entry) => ({name: entry.name, blob: store.blobOf(entry.id)})),
      memory: memoryBytes(),
    });
    for (const entry of outputs) toList.push({id: entry.id, name: entry.name, which: 'output'});
  }

  for (const entry of toList) {
    post({type: 'phase', phase: `Listing ${entry.name}`});
    store.watched = entry.id;
    const started = performance.now();
    const sink = list(entry.id, entry.name);
    store.watched = 0;
    const lineEnds = sink.lineEnds.slice(0, sink.rows);
    post(
      {
        type: 'listing',
        which: entry.which,
        name: entry.name,
        blob: sink.blob(),
        lineEnds,
        rows: sink.rows,
        status: sink.status,
        errors: textOf(sink.errors),
        workerMs: performance.now() - started,
      },
      [lineEnds.buffer],
    );
  }
  // The page holds the Blobs it was sent; the store lets go of everything.
  for (const id of [inputId, ...store.created]) store.files.delete(id);
  store.created = [];
  store.cache = null;
  post({type: 'done', memory: memoryBytes()});
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'init') {
    // A worker made from a blob: URL has no folder of its own: the page says
    // where its files are.
    self.importScripts(message.base + 'zorvane.js');
    // Tasks wait in the queue until the module is ready.
    queue = ZorvaneModule({
      store,
      locateFile: (path) => message.base + path,
    }).then(
      (instance) => {
        module = instance;
        self.postMessage({type: 'ready', memory: memoryBytes()});
      },
      (error) => self.postMessage({type: 'failed', message: String(error)}),
    );
    return;
  }
  if (message.type === 'task') {
    queue = queue.then(() => {
      try {
        runTask(message);
      } catch (error) {
        self.postMessage({id: message.id, type: 'failed', message: String(error)});
      }
    });
  }
};
