// The page's worker: runs the converter and the inspector, compiled to
// WebAssembly, on the files the page hands over, one task at a time, so the
// page stays responsive. It is started from a blob: URL, which puts it under
// the page's own Content-Security-Policy.
//
// The bytes of every file stay here in the store, as Blobs: a picked file is
// read in slices, a file the program writes is kept as pieces (or, where the
// browser keeps a profile on the disk, written into a file of the origin's
// private file system: see DiskFolder), and only the slices being worked on
// are ever in the WebAssembly memory. No conversion
// or format rule lives in this script; it only moves bytes and reports what
// the program printed.
//
// Where the browser can suspend WebAssembly on a promise, a conversion runs
// so that it can be suspended, with helper workers (helper.js): the reader
// reads the picked file ahead while the program converts the slices before,
// and a read of bytes still on their way suspends the program until they
// arrive; the keepers make the Blobs of what the program writes, or the
// writer writes it to the disk. Elsewhere,
// and for listings, bytes are read when asked for, with FileReaderSync, and
// Blobs are made here.
'use strict';

// Error codes as the module's C library numbers them.
const EBADF = 8;
const EIO = 29;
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
// Reading ahead (see helper.js): a first slice of AHEAD_FIRST_BYTES, then
// slices twice as large as the one before up to AHEAD_SLICE_BYTES, at most
// AHEAD_READS at a time (AHEAD_READS_TO_DISK where the outputs go to the
// disk), and at most AHEAD_BYTES read and not yet used up: the program's
// slice, the one before it (a record cut short at a block's end is read
// again from a little before where the reading has got to), and the rest
// on their way. Reads at once share the disk's reading and each slice
// arrives only once it is read whole: with the outputs written to the disk,
// the next slices came sooner, and the program waited less for them, with
// four reads than with eight.
const AHEAD_FIRST_BYTES = 256 << 10;
const AHEAD_SLICE_BYTES = 8 << 20;
const AHEAD_READS = 8;
const AHEAD_READS_TO_DISK = 4;
const AHEAD_BYTES = 64 << 20;
// Writes of a conversion that can wait gather in buffers of this size, at
// most this many of them with the keepers at a time. The buffers are made
// once, one more than may be with the keepers, and go round: a buffer the
// program has not written into before costs the system a page fault every
// 4 KiB, which made the copy into it three times as slow.
const KEEP_BUFFER_BYTES = 4 << 20;
const KEEP_BUFFERS = 8;
// Blob helpers, taking the buffers in turn: a Blob is made at about the
// speed the program writes.
const KEEPERS = 2;
// A listing's data model is the listed file and an index of places to list
// its rows from, one place per this many rows: a page of the table is
// listed from the place before it.
const LISTING_EVERY = 64;
// The rows of a page of the table are read in pieces of this size.
const PAGE_READ_BYTES = 64 << 10;
// The sample converted as the page starts (see warmUp), and how often.
const WARM_UP_BYTES = 1 << 20;
const WARM_UP_ROUNDS = 4;
// Rows of each sample's listing put in a table, as the page asks for a
// file's first rows.
const WARM_UP_ROWS = 50;
// The outputs of a conversion that can wait go, where the browser allows,
// into files of the origin's private file system (see DiskFolder): each tab
// has a folder of its own there, named with this prefix, and holds a lock
// of the same name for as long as it is open.
const DISK_FOLDER_PREFIX = 'zorvane-tab-';
// Those files spare the browser's one way of reading picked files and storing
// Blobs, but only where the browser keeps them on the disk: a context that
// keeps nothing on the disk (a private window) keeps them in the browser's
// memory, where they take the writes so slowly that a conversion took three
// times as long as with the keepers (64 MiB: 0.32 s against 0.10 s), while with
// a profile on the disk the keepers made it only half as long again (0.098 s
// against 0.067 s). So the page tells the two as it starts, by where a call on
// an open file goes, as the times show: with the disk, to the system; without,
// to the browser's process and back, as the opening of a file does in both. The
// probe times a call on an open file that moves no bytes (its size asked) and
// the opening of a file, each called over and over (see callMs), and takes the
// ratio: two times of the same worker on the same machine, which the machine's
// speed moves alike. Measured, two runs of six fresh pages each: 0.0026 to
// 0.0050 with the disk (about 1 us against 300 to 500 us), 0.68 to 1.0 without
// (both some 200 us); with the browser on two processors shared with four busy
// loops, 0.0023 to 0.0052 and 0.26 to 1.1. Outputs go to the disk where the
// ratio is below DISK_CALL_SHARE: nearer the disk's side than the middle, on a
// ratio scale, since Blobs are the cheaper mistake. (The speed of writes
// themselves, 8 MiB written 256 KiB at a time, tells the two apart on a machine
// three times as slow, but not on one as fast as that of these figures: 310 to
// 2,560 KiB a millisecond with the disk, 139 to 168 without.) During a
// conversion, the page also watches how long the program waits for the writer:
// a file whose writes keep it waiting more than DISK_BEHIND_MS in a task, and
// more than DISK_BEHIND_SHARE of the task's time so far, goes on with the
// keepers. (Some waiting is to be expected once the system starts writing a
// large output back to the disk; the keepers pay only when the writer holds the
// program up for much of the time.)
const DISK_PROBE_MS = 2;
const DISK_PROBE_ROUNDS = 4;
const DISK_CALL_SHARE = 1 / 32;
const DISK_BEHIND_MS = 100;
const DISK_BEHIND_SHARE = 0.25;

class Store {
  constructor() {
    this.files = new Map();
    this.nextId = 1;
    this.reader = new FileReaderSync();
    this.cache = null;  // the slice of a file read last
    this.created = [];  // the files the program made in the current task
    this.sink = () => {};
    this.placesSink = () => {};
    this.watched = 0;  // the store id whose reads drive the progress bar
    this.onProgress = () => {};
    this.lastProgress = 0;
    // Where calls may wait: the helper workers that read ahead and make
    // Blobs.
    this.aheadReader = null;
    this.keepers = [];
    this.ahead = null;  // the file being read ahead, and its slices here
    this.aheadToken = 0;
    this.keeping = new Map();  // key -> {file, part}: buffers with a keeper
    this.nextKey = 1;
    this.spareBuffers = [];  // buffers to gather writes in, not in use
    this.onKept = [];  // what waits for a Blob to come back
    // Milliseconds the program was suspended for bytes on their way and for
    // buffers with the keepers, in the current task.
    this.waited = {reads: 0, keeps: 0};
    this.counts = Store.noCounts();
    // The tab's folder of files on the disk, and whether the files the
    // program makes in the current task go there.
    this.disk = null;
    this.toDisk = false;
    this.taskBegan = 0;  // when the current task started
    this.taskStarted = 0;  // when the current conversion started
    this.writer = null;  // the helper that writes files on the disk
    this.writing = new Map();  // key -> file: buffers with the writer
    this.onClosed = new Map();  // disk file key -> what waits for its close
  }

  // What the current task's account counts: the times the program was
  // suspended, the messages to and from the helpers, the program's reads
  // and writes through the waiting calls and the milliseconds spent in
  // them (the copies across the WebAssembly memory's edge, mostly; the
  // suspensions are not counted), and, from the task's start, when the
  // first slice came in and when the program was done (the rest of the
  // conversion's time is the last writes' way to their files).
  static noCounts() {
    return {suspensions: 0, messages: 0, reads: 0, readMs: 0, writes: 0, writeMs: 0, firstSlice: 0, programEnd: 0};
  }

  // Resolves to `then()` once `promise` does, counting the time in
  // this.waited[what].
  timed(what, promise, then) {
    const started = performance.now();
    return promise.then(() => {
      this.waited[what] += performance.now() - started;
      return then();
    });
  }

  // `readBytes`: how much a read of the file brings in at least.
  add(blob, readBytes = READ_AHEAD_BYTES) {
    const id = this.nextId++;
    this.files.set(id, {blob, parts: [], pending: null, pendingBytes: 0, readBytes});
    return id;
  }

  // A file served from `bytes`, here in the worker: reading it costs no
  // round trip to the browser.
  addBytes(bytes) {
    const id = this.add(new Blob([]));
    this.files.get(id).bytes = bytes;
    return id;
  }

  // Lets go of file `id`; its buffer of gathered writes goes round again.
  // With `handedOn`, the page holds its Blob: a file on the disk behind it
  // stays until the page is next opened; otherwise it is removed.
  remove(id, handedOn = false) {
    const file = this.files.get(id);
    if (file && file.pending && file.pending.byteLength === KEEP_BUFFER_BYTES) {
      this.spareBuffers.push(file.pending.buffer);
    }
    if (file && file.diskName && !handedOn) this.disk.remove(file.diskName);
    this.files.delete(id);
  }

  // Makes the buffers that writes gather in, each written once so that it
  // has its pages before the first conversion.
  makeBuffers() {
    for (let made = 0; made <= KEEP_BUFFERS; made++) {
      this.spareBuffers.push(new Uint8Array(KEEP_BUFFER_BYTES).fill(1).buffer);
    }
  }

  create() {
    const id = this.add(new Blob([]));
    this.created.push(id);
    // Its file on the disk is made at the first write, where the program
    // can wait for it.
    if (this.toDisk) this.files.get(id).disk = {handle: null, size: 0};
    return id;
  }

  truncate(id) {
    const file = this.files.get(id);
    if (file && file.disk) {
      if (file.disk.handle && !file.disk.leaving) {
        file.pending = null;
        file.pendingBytes = 0;
        file.disk.size = 0;
        this.writer.postMessage({type: 'disk-truncate', file: file.disk.key});
        return;
      }
      if (!file.disk.handle) return;
      // Leaving the disk: its Blob is made empty once it is one.
      file.disk.leaving.then(() => this.truncate(id), () => {});
      return;
    }
    // A Blob still on its way for a part dropped here is dropped too.
    if (file) Object.assign(file, {blob: new Blob([]), parts: [], pendingBytes: 0, keeping: 0});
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

  // The file as one Blob, its written pieces joined in. Not while any of
  // its Blobs is with a keeper (see kept).
  blobOf(id) {
    const file = this.files.get(id);
    if (file.keeping > 0) throw new Error('a file read while its Blobs are being made');
    this.flush(file);
    if (file.parts.length > 0) {
      file.blob = new Blob([file.blob, ...file.parts]);
      file.parts = [];
    }
    return file.blob;
  }

  read(id, offset, into) {
    const file = this.files.get(id);
    if (!file) return -EBADF;
    if (file.bytes) {
      const bytes = file.bytes.subarray(offset, offset + into.length);
      into.set(bytes);
      return bytes.length;
    }
    const blob = this.blobOf(id);
    if (offset >= blob.size || into.length === 0) return 0;
    const cache = this.cache;
    if (!(cache && cache.blob === blob && offset >= cache.start &&
          offset + into.length <= cache.start + cache.bytes.length)) {
      const end = Math.min(blob.size, offset + Math.max(into.length, this.files.get(id).readBytes));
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

  // Starts reading store file `id` ahead, from its start, for readWaiting.
  readAhead(id) {
    this.endReadAhead();
    const blob = this.blobOf(id);
    const token = ++this.aheadToken;
    // `end`: where the slices received so far end; `over`: nothing more is
    // coming (the end, or the reader failed); `wake`: the read waiting.
    this.ahead = {id, token, blob, slices: [], end: 0, over: blob.size === 0, wake: null};
    this.aheadReader.postMessage({type: 'open', token, file: blob, start: 0, firstBytes: AHEAD_FIRST_BYTES,
      sliceBytes: AHEAD_SLICE_BYTES, aheadBytes: AHEAD_BYTES,
      reads: this.disk ? AHEAD_READS_TO_DISK : AHEAD_READS});
  }

  // Resolves to the first `count` bytes of the file being read ahead (fewer
  // in a shorter file), as soon as the reader brings them; to null when it
  // cannot.
  async firstBytes(count) {
    const ahead = this.ahead;
    while (ahead.slices.length === 0 && !ahead.over) {
      await new Promise((resolve) => {
        ahead.wake = resolve;
      });
    }
    if (ahead.slices.length === 0) return ahead.blob.size === 0 ? new Uint8Array(0) : null;
    return ahead.slices[0].bytes.subarray(0, count);
  }

  endReadAhead() {
    if (!this.ahead) return;
    this.aheadReader.postMessage({type: 'close', token: this.ahead.token});
    this.ahead = null;
  }

  // A message of the reader.
  arrived(message) {
    const ahead = this.ahead;
    if (!ahead || message.token !== ahead.token) return;
    if (message.type === 'slice') {
      if (message.offset === 0) this.counts.firstSlice = performance.now() - this.taskBegan;
      ahead.slices.push({start: message.offset, bytes: new Uint8Array(message.buffer)});
      ahead.end = message.offset + message.buffer.byteLength;
      if (ahead.end >= ahead.blob.size) ahead.over = true;
    } else {
      // The reader could not go on: what it did not bring is read here,
      // which also gives the program the error if the file is unreadable.
      ahead.over = true;
    }
    const wake = ahead.wake;
    ahead.wake = null;
    if (wake) wake();
  }

  // As read, where the program can be suspended. For the file being read
  // ahead, served from the slices that have arrived, or, for bytes on their
  // way, a promise of the count once they are here; a file whose Blobs are
  // being made is read once they are back. Any other read (bytes far behind
  // or ahead, after the reader failed) is made at once.
  readWaiting(id, offset, into) {
    return this.counted('reads', 'readMs', () => this.serveRead(id, offset, into));
  }

  // readWaiting, not counted.
  serveRead(id, offset, into) {
    const ahead = this.ahead;
    if (!ahead || ahead.id !== id || into.length === 0) {
      const file = this.files.get(id);
      // A file on the disk is read once it has left it: the writer holds
      // it, and the program reads back what it wrote seldom if ever.
      if (file && file.disk) {
        if (!file.disk.handle) return 0;
        return this.leaveDisk(file).then(() => this.serveRead(id, offset, into), () => -EIO);
      }
      if (file && file.keeping > 0) return this.kept(file).then(() => this.read(id, offset, into));
      return this.read(id, offset, into);
    }
    if (offset >= ahead.blob.size) return 0;
    const slices = ahead.slices;
    // The slices wholly behind the read are done with, all but the last.
    let behind = 0;
    while (behind < slices.length && slices[behind].start + slices[behind].bytes.length <= offset) behind++;
    if (behind > 1) {
      slices.splice(0, behind - 1);
      this.aheadReader.postMessage({type: 'release', token: ahead.token, offset: slices[0].start});
    }
    let index = slices.findIndex((slice) => offset >= slice.start && offset < slice.start + slice.bytes.length);
    if (index >= 0) {
      // From the slice that holds the offset on through the slices after it.
      let count = 0;
      do {
        const slice = slices[index++];
        const from = offset + count - slice.start;
        const bytes = slice.bytes.subarray(from, from + into.length - count);
        into.set(bytes, count);
        count += bytes.length;
      } while (count < into.length && index < slices.length && slices[index].start === offset + count);
      if (id === this.watched) this.progress((offset + count) / ahead.blob.size);
      return count;
    }
    if (!ahead.over && offset >= ahead.end && offset < ahead.end + AHEAD_SLICE_BYTES) {
      const arrived = new Promise((resolve) => {
        ahead.wake = resolve;
      });
      return this.timed('reads', arrived, () => this.serveRead(id, offset, into));
    }
    return this.read(id, offset, into);
  }

  // As write, where the program can be suspended: a full buffer of writes
  // goes to a keeper, which makes its Blob while the program goes on. A
  // write elsewhere than at the end waits for the file's Blobs to be back,
  // and so does a write when all the buffers are with the keepers.
  writeWaiting(id, offset, bytes) {
    return this.counted('writes', 'writeMs', () => this.serveWrite(id, offset, bytes));
  }

  // What `serve()` gives, the call counted in the task's account under
  // `calls` and its milliseconds under `ms`, and a promise handed back to
  // the program as a suspension.
  counted(calls, ms, serve) {
    const began = performance.now();
    const count = serve();
    if (count instanceof Promise) this.counts.suspensions++;
    this.counts[calls]++;
    this.counts[ms] += performance.now() - began;
    return count;
  }

  // writeWaiting, not counted.
  serveWrite(id, offset, bytes) {
    const file = this.files.get(id);
    if (!file) return -EBADF;
    if (file.disk) return this.writeDisk(id, file, offset, bytes);
    if (offset !== this.sizeOf(file)) {
      return this.kept(file).then(() => this.write(id, offset, bytes));
    }
    if (file.pendingBytes + bytes.length > KEEP_BUFFER_BYTES) {
      if (this.keeping.size >= KEEP_BUFFERS) {
        const kept = new Promise((resolve) => this.onKept.push(resolve));
        return this.timed('keeps', kept, () => this.serveWrite(id, offset, bytes));
      }
      this.keep(file);
    }
    if (bytes.length >= KEEP_BUFFER_BYTES) {
      file.parts.push(new Blob([bytes]));
      return bytes.length;
    }
    if (!file.pending) {
      // A buffer on its way back from a keeper is waited for (its message is
      // taken only while the program waits); a new one is made only when
      // none is with the keepers.
      if (this.spareBuffers.length === 0 && this.keeping.size > 0) {
        const kept = new Promise((resolve) => this.onKept.push(resolve));
        return this.timed('keeps', kept, () => this.serveWrite(id, offset, bytes));
      }
      file.pending = new Uint8Array(this.spareBuffers.pop() || new ArrayBuffer(KEEP_BUFFER_BYTES));
    }
    file.pending.set(bytes, file.pendingBytes);
    file.pendingBytes += bytes.length;
    return bytes.length;
  }

  // A write of a file on the disk. Writes at its end gather in the buffers
  // as for the keepers, and a full buffer goes to the writer (helper.js),
  // which writes it into the file while the program goes on; any other
  // write goes to the writer after them, so that the file takes the writes
  // in the program's order. Where the writer falls behind, the file leaves
  // the disk (see leaveDisk) and the keepers carry on.
  writeDisk(id, file, offset, bytes) {
    const disk = file.disk;
    if (disk.leaving) return disk.leaving.then(() => this.serveWrite(id, offset, bytes), () => -EIO);
    if (!disk.handle) return this.openDisk(file).then(() => this.serveWrite(id, offset, bytes));
    if (offset !== disk.size) {
      this.sendDisk(file);
      this.postWrite(file, offset, bytes.slice(), bytes.length);
      disk.size = Math.max(disk.size, offset + bytes.length);
      return bytes.length;
    }
    if (file.pendingBytes + bytes.length > KEEP_BUFFER_BYTES || !file.pending) {
      if (this.keeping.size + this.writing.size >= KEEP_BUFFERS ||
          (this.spareBuffers.length === 0 && this.keeping.size + this.writing.size > 0)) {
        if (this.waited.disk > DISK_BEHIND_MS &&
            this.waited.disk > DISK_BEHIND_SHARE * (performance.now() - this.taskStarted)) {
          this.leaveDisk(file);
          return this.serveWrite(id, offset, bytes);
        }
        const kept = new Promise((resolve) => this.onKept.push(resolve));
        return this.timed('disk', kept, () => this.serveWrite(id, offset, bytes));
      }
      this.sendDisk(file);
      file.pending = new Uint8Array(this.spareBuffers.pop() || new ArrayBuffer(KEEP_BUFFER_BYTES));
    }
    if (bytes.length >= KEEP_BUFFER_BYTES) {
      this.postWrite(file, offset, bytes.slice(), bytes.length);
    } else {
      file.pending.set(bytes, file.pendingBytes);
      file.pendingBytes += bytes.length;
    }
    disk.size += bytes.length;
    return bytes.length;
  }

  // Hands the writes gathered at the file's end to the writer.
  sendDisk(file) {
    if (file.pendingBytes === 0) return;
    this.postWrite(file, file.disk.size - file.pendingBytes, file.pending, file.pendingBytes);
    file.pending = null;
    file.pendingBytes = 0;
  }

  postWrite(file, at, view, bytes) {
    const key = this.nextKey++;
    this.writing.set(key, file);
    this.writer.postMessage({type: 'disk-write', key, file: file.disk.key, at, buffer: view.buffer, bytes}, [view.buffer]);
  }

  // A write back from the writer: its buffer goes round again; one the
  // file did not take (its quota, any error) is kept to be made again in
  // Blobs, and the file leaves the disk.
  written({key, at, buffer, bytes, failed}) {
    const file = this.writing.get(key);
    this.writing.delete(key);
    if (failed && file.disk) {
      file.disk.failed.push({at, blob: new Blob([new Uint8Array(buffer, 0, bytes)])});
      if (!file.disk.leaving) this.leaveDisk(file);
    }
    if (buffer.byteLength === KEEP_BUFFER_BYTES) this.spareBuffers.push(buffer);
    for (const wake of this.onKept.splice(0)) wake();
  }

  // Makes the file on the disk for `file`; where it cannot be made, the
  // file is kept in Blobs.
  async openDisk(file) {
    try {
      const {name, handle} = await this.disk.create();
      const key = this.nextKey++;
      Object.assign(file.disk, {name, handle, key, size: 0, failed: [], leaving: null});
      file.diskName = name;
      this.writer.postMessage({type: 'disk-open', file: key, handle});
    } catch (error) {
      file.disk = null;
    }
  }

  // The file leaves the disk: the writer writes what it was given and
  // closes the file, which becomes the file's first Blob, with the writes
  // the file did not take made again over it; the writes after it extend
  // that Blob as any file's. Never flushed: the system writes the bytes
  // back at its own pace, and a reader meets them either way. Resolves
  // once the file is a Blob; rejects when the browser would not give the
  // file back.
  leaveDisk(file, early = true) {
    const disk = file.disk;
    if (disk.leaving) return disk.leaving;
    // Whether the file went on in memory before the conversion was over.
    if (early) file.leftDisk = true;
    if (!disk.handle) {
      file.disk = null;
      return Promise.resolve();
    }
    this.sendDisk(file);
    disk.leaving = new Promise((closed) => {
      this.onClosed.set(disk.key, closed);
      this.writer.postMessage({type: 'disk-close', file: disk.key});
    }).then(async () => {
      const onDisk = await disk.handle.getFile();
      file.disk = null;
      file.blob = onDisk.size === disk.size ? onDisk : onDisk.slice(0, disk.size);
      for (const {at, blob} of disk.failed) this.splice(file, at, blob);
    });
    // A write that waits on it meets the failure; so does settleDisk.
    disk.leaving.catch(() => {});
    return disk.leaving;
  }

  // Once a conversion is over: each of its files on the disk becomes a
  // File, read from the disk. Resolves to whether every one did; a file
  // the browser would not give back must not be passed off as the output.
  async settleDisk() {
    this.toDisk = false;
    let settled = true;
    for (const id of this.created) {
      const file = this.files.get(id);
      if (!file || !file.disk) continue;
      try {
        await this.leaveDisk(file, false);
      } catch (error) {
        file.disk = null;
        settled = false;
      }
    }
    return settled;
  }

  // The writer closed a file.
  closed({file}) {
    const wake = this.onClosed.get(file);
    this.onClosed.delete(file);
    if (wake) wake();
  }

  // Hands the file's gathered writes to a keeper; a part of their size
  // stands in the file for the Blob until it comes back.
  keep(file) {
    if (file.pendingBytes === 0) return;
    const key = this.nextKey++;
    const part = {size: file.pendingBytes, blob: null};
    file.parts.push(part);
    file.keeping = (file.keeping || 0) + 1;
    this.keeping.set(key, {file, part});
    const buffer = file.pending.buffer;
    this.keepers[key % this.keepers.length].postMessage({type: 'keep', key, buffer, bytes: file.pendingBytes}, [buffer]);
    file.pending = null;
    file.pendingBytes = 0;
  }

  // A Blob back from a keeper, in its part's place.
  keptBack({key, blob, buffer}) {
    const {file, part} = this.keeping.get(key);
    this.keeping.delete(key);
    if (buffer.byteLength === KEEP_BUFFER_BYTES) this.spareBuffers.push(buffer);
    const at = file.parts.indexOf(part);
    if (at >= 0) {
      file.parts[at] = blob;
      file.keeping--;
    }
    for (const wake of this.onKept.splice(0)) wake();
  }

  // Resolves once every Blob of `file` (of every file, without one) is
  // back from the keepers.
  async kept(file = null) {
    const files = file ? [file] : [...this.files.values()];
    while (files.some((each) => each.keeping > 0)) {
      await new Promise((resolve) => this.onKept.push(resolve));
    }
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
    this.blobOf(id);
    this.splice(file, offset, new Blob([bytes]));
    return bytes.length;
  }

  // Puts `bytes` (a Blob) into the file's Blob at `offset`.
  splice(file, offset, bytes) {
    const blob = file.blob;
    const pieces = [blob.slice(0, Math.min(offset, blob.size))];
    if (offset > blob.size) pieces.push(new Uint8Array(offset - blob.size));
    pieces.push(bytes);
    if (offset + bytes.size < blob.size) pieces.push(blob.slice(offset + bytes.size));
    file.blob = new Blob(pieces);
  }

  stream(handle, bytes) {
    this.sink(handle, bytes);
  }

  places(pairs) {
    this.placesSink(pairs);
  }

  progress(fraction) {
    const now = performance.now();
    if (now - this.lastProgress < PROGRESS_INTERVAL_MS && fraction < 1) return;
    this.lastProgress = now;
    this.onProgress(fraction);
  }
}

// The tab's folder in the origin's private file system, where the outputs
// of conversions are written; null where the browser has none, or would
// keep it in memory. The outputs are the user's own data on their own disk,
// never sent anywhere: they stay there while the tab is open (the page's
// links read them) and go when the page is next opened, in any tab. A tab
// holds a lock named as its folder for as long as it is open, so a folder
// whose lock nobody holds is one that a closed tab left.
class DiskFolder {
  static async open() {
    const storage = self.navigator.storage;
    if (!storage || typeof storage.getDirectory !== 'function' || !self.navigator.locks ||
        typeof FileSystemFileHandle === 'undefined' ||
        typeof FileSystemFileHandle.prototype.createSyncAccessHandle !== 'function') {
      return null;
    }
    try {
      const root = await storage.getDirectory();
      await DiskFolder.removeLeftovers(root);
      const name = DISK_FOLDER_PREFIX + self.crypto.randomUUID();
      // The lock first, so that the folder is never seen without it.
      await new Promise((held, refused) => {
        self.navigator.locks.request(name, {ifAvailable: true}, (lock) => {
          if (!lock) {
            refused(new Error('lock taken'));
            return null;
          }
          held();
          return new Promise(() => {});  // for the tab's life
        }).catch(refused);
      });
      const folder = new DiskFolder(await root.getDirectoryHandle(name, {create: true}));
      folder.probeShare = await folder.probe();
      return folder;
    } catch (error) {
      return null;
    }
  }

  // Whether the probe found the folder's files on the disk.
  onDisk() {
    return this.probeShare < DISK_CALL_SHARE;
  }

  // Removes the folders of tabs that are closed.
  static async removeLeftovers(root) {
    const names = [];
    for await (const [name, entry] of root.entries()) {
      if (entry.kind === 'directory' && name.startsWith(DISK_FOLDER_PREFIX)) names.push(name);
    }
    for (const name of names) {
      await self.navigator.locks.request(name, {ifAvailable: true}, async (lock) => {
        if (lock) await root.removeEntry(name, {recursive: true}).catch(() => {});
      });
    }
  }

  constructor(handle) {
    this.handle = handle;
    this.nextName = 1;
    this.probeShare = Infinity;
  }

  // A new file: {name, handle}.
  async create() {
    const name = `output-${this.nextName++}`;
    return {name, handle: await this.handle.getFileHandle(name, {create: true})};
  }

  remove(name) {
    this.handle.removeEntry(name).catch(() => {});
  }

  // The probe (see DISK_CALL_SHARE): the time of a call on an open file of
  // the folder, over the time of the opening of a file there.
  async probe() {
    const {name, handle} = await this.create();
    try {
      const opening = await DiskFolder.callMs(() => this.handle.getFileHandle(name));
      const access = await handle.createSyncAccessHandle();
      try {
        return (await DiskFolder.callMs(() => access.getSize())) / opening;
      } finally {
        access.close();
      }
    } finally {
      this.remove(name);
    }
  }

  // Milliseconds a call of `call` takes: the least of DISK_PROBE_ROUNDS
  // rounds, each of calls one after another for DISK_PROBE_MS, so that a
  // round in which the system ran other work (or the worker's queue ran
  // something else) does not count. A round is many times the timer's step
  // (a tenth of a millisecond or more where the page is not isolated), and
  // a few calls even where each goes to the browser and back.
  static async callMs(call) {
    let least = Infinity;
    for (let round = 0; round < DISK_PROBE_ROUNDS; round++) {
      let calls = 0;
      const started = performance.now();
      let now = started;
      while (now - started < DISK_PROBE_MS) {
        // Only a promise is waited for: a wait costs a turn of the worker's
        // queue, more than the call on the disk.
        const called = call();
        if (called instanceof Promise) await called;
        calls++;
        now = performance.now();
      }
      least = Math.min(least, (now - started) / calls);
    }
    return least;
  }
}

// Collects a listing's JSON Lines, a buffer at a time into Blobs: the
// listing offered as a download.
//
// The browser stores a Blob's bytes after the Blob is made, at its own
// pace (a few hundred MB a second, slower than the inspector lists); Blobs
// made faster than that fail for want of memory and cannot be read. So
// each part is waited for until it is kept, and one the browser failed to
// keep is made again from its bytes.
class ListingSink {
  constructor() {
    this.reader = new FileReaderSync();
    this.parts = [];
    this.pending = new Uint8Array(WRITE_BUFFER_BYTES);
    this.pendingBytes = 0;
    this.errors = [];
    this.incomplete = false;
  }

  take(handle, bytes) {
    if (handle !== 1) {
      this.errors.push(bytes.slice());
      return;
    }
    if (this.pendingBytes + bytes.length > this.pending.length) this.flush();
    if (bytes.length >= this.pending.length) {
      this.makePart(bytes);
    } else {
      this.pending.set(bytes, this.pendingBytes);
      this.pendingBytes += bytes.length;
    }
  }

  // Makes a part of `bytes` and waits until the browser keeps it; a part
  // it will not keep is told as the listing's error, never passed over, and
  // the listing offered ends before it.
  makePart(bytes) {
    if (this.incomplete) return;
    for (let attempt = 0; attempt < 4; attempt++) {
      const part = new Blob([bytes]);
      try {
        this.reader.readAsArrayBuffer(part.slice(0, 1));
        this.parts.push(part);
        return;
      } catch (error) {
        // Not kept: made again.
      }
    }
    this.incomplete = true;
    this.errors.push(new TextEncoder().encode(
      'The browser could not keep the whole listing: it is incomplete.\n'));
  }

  flush() {
    if (this.pendingBytes === 0) return;
    this.makePart(this.pending.subarray(0, this.pendingBytes));
    this.pendingBytes = 0;
  }

  blob() {
    this.flush();
    return new Blob(this.parts, {type: 'application/x-ndjson'});
  }
}

// The places an index tells, as pairs of a row and the file offset to list
// it from, in one growing array.
class PlacesSink {
  constructor() {
    this.pairs = new Float64Array(2048);
    this.length = 0;
  }

  take(pairs) {
    if (this.length + pairs.length > this.pairs.length) {
      const grown = new Float64Array(Math.max(this.pairs.length * 2, this.length + pairs.length));
      grown.set(this.pairs.subarray(0, this.length));
      this.pairs = grown;
    }
    this.pairs.set(pairs, this.length);
    this.length += pairs.length;
  }

  done() {
    return this.pairs.slice(0, this.length);
  }
}

const store = new Store();
let module = null;
let queue = Promise.resolve();
// Whether a conversion runs so that it can be suspended, reading ahead and
// making Blobs with the helpers.
let callsWait = false;
// While a conversion may be suspended, nothing else may run in the module:
// the listings' requests made meanwhile wait here.
let converting = false;
const waiting = [];

function textOf(pieces) {
  return new FileReaderSync().readAsText(new Blob(pieces));
}

// The pieces one after another, in one array.
function joined(pieces) {
  const bytes = new Uint8Array(pieces.reduce((sum, piece) => sum + piece.length, 0));
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.length;
  }
  return bytes;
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

// Runs `work` with the program's standard output and error collected;
// returns what `work` returns, with `out` and `errors` as text. The sink
// before is put back.
function printing(work) {
  const saved = store.sink;
  const out = [];
  const errors = [];
  store.sink = (handle, bytes) => (handle === 1 ? out : errors).push(bytes.slice());
  try {
    return {...work(), out: new TextDecoder().decode(joined(out)), errors: textOf(errors)};
  } finally {
    store.sink = saved;
  }
}

// Indexes the listing of `blob` under `name` (see zorvane_index): the rows,
// the format, the places to list rows from, and the listing's errors. With
// `watched`, its reading drives the progress bar.
function indexListing(blob, name, readBytes = READ_AHEAD_BYTES, watched = false) {
  const id = store.add(blob, readBytes);
  const places = new PlacesSink();
  store.placesSink = (pairs) => places.take(pairs);
  if (watched) store.watched = id;
  try {
    return printing(() => {
      const said = module.UTF8ToString(call('zorvane_index', name, id, LISTING_EVERY, Math.min(readBytes, 1 << 18)));
      const [status, rows, format] = said.split('\t');
      return {status: Number(status), rows: Number(rows), format, places: places.done()};
    });
  } finally {
    store.placesSink = () => {};
    if (watched) store.watched = 0;
    store.files.delete(id);
  }
}

// Lists `count` rows of `blob`'s listing from row `firstRow`, which the
// index placed at `offset` (row 0: the start): the JSON Lines text, with
// the errors.
function listRows({blob, name, format, firstRow, offset, count}) {
  const id = store.add(firstRow === 0 ? blob : blob.slice(offset), PAGE_READ_BYTES);
  try {
    return printing(() => ({
      status: call('zorvane_list_rows', name, id, format, firstRow, offset, count, PAGE_READ_BYTES),
    }));
  } finally {
    store.files.delete(id);
  }
}

// The whole listing of `blob` as JSON Lines, for the download.
function listWhole({blob, name}) {
  const id = store.add(blob);
  const sink = new ListingSink();
  const saved = store.sink;
  store.sink = (handle, bytes) => sink.take(handle, bytes);
  try {
    const status = call('zorvane_list', name, id);
    return {status, blob: sink.blob(), errors: textOf(sink.errors)};
  } finally {
    store.sink = saved;
    store.files.delete(id);
  }
}

// A table's request: rows to show, or the listing to download. Answered at
// once unless a conversion may be suspended; then once it is over.
function answer(message) {
  if (converting) {
    waiting.push(message);
    return;
  }
  try {
    const answered = message.type === 'rows' ? listRows(message) : listWhole(message);
    self.postMessage({type: message.type, request: message.request, ...answered});
  } catch (error) {
    self.postMessage({type: message.type, request: message.request, failed: String(error)});
  }
}

function conversionOver() {
  converting = false;
  for (const message of waiting.splice(0)) answer(message);
}

// Whether the inspector tells a KESTRIN file from `bytes`, the first bytes
// of the file `name` (null when they could not be read: the conversion then
// meets the error). The bytes stay here and nothing is printed, so telling
// the format costs no round trip to the browser.
function startsKestrin(bytes, name) {
  if (bytes === null) return false;
  const id = store.addBytes(bytes);
  const saved = store.sink;
  store.sink = () => {};
  try {
    const said = module.UTF8ToString(call('zorvane_index', name, id, LISTING_EVERY, PROBE_BYTES));
    return said.split('\t')[2] === 'kestrin';
  } finally {
    store.sink = saved;
    store.files.delete(id);
  }
}

// Resolves to whether the whole of `blob` can be read.
function readable(blob) {
  if (blob.size === 0) return Promise.resolve(true);
  return blob.slice(blob.size - 1).arrayBuffer().then(() => true, () => false);
}

// The first `count` bytes of `file`, read at once; null when they cannot
// be.
function firstBytesOf(file, count) {
  try {
    return new Uint8Array(new FileReaderSync().readAsArrayBuffer(file.slice(0, count)));
  } catch (error) {
    return null;
  }
}

// Where the bytes of file `id` are kept: 'disk', 'memory', or 'disk, then
// memory' for a file that began on the disk and went on in Blobs.
function keptIn(id) {
  const file = store.files.get(id);
  if (!file.diskName) return 'memory';
  return file.leftDisk ? 'disk, then memory' : 'disk';
}

async function runTask(task) {
  const {id, file} = task;
  const name = file.name;
  const post = (message, transfer) => self.postMessage({id, ...message}, transfer || []);
  const started = performance.now();
  store.taskBegan = started;
  store.counts = Store.noCounts();
  const inputId = store.add(file);
  store.created = [];
  store.lastProgress = 0;
  store.onProgress = (fraction) => post({type: 'progress', fraction});

  // The format is told from the first bytes that the reading ahead brings.
  // A folder dropped on the page has none: the program is given its name,
  // with no file of that name in the task's folder, and says of it what it
  // says of a folder's name.
  const folder = task.folder === true;
  if (callsWait && !folder) store.readAhead(inputId);
  let first = null;
  if (!folder) first = callsWait ? await store.firstBytes(PROBE_BYTES) : firstBytesOf(file, PROBE_BYTES);
  const kestrin = startsKestrin(first, name);
  const told = performance.now();
  post({type: 'kind', kestrin});
  if (kestrin) store.endReadAhead();

  const toList = folder ? [] : [{id: inputId, name, which: 'input'}];
  const handedOn = new Set();
  if (!kestrin) {
    call('zorvane_reset');
    if (!folder) call('zorvane_add_file', name, inputId, 1);
    // The console goes to the page as it is printed, so that the page
    // decodes and puts it in while the program runs.
    store.sink = (handle, bytes) => {
      const piece = bytes.slice();
      post({type: 'console', buffer: piece.buffer}, [piece.buffer]);
    };
    store.watched = inputId;
    post({type: 'phase', phase: 'Converting'});
    let status;
    store.waited = {reads: 0, keeps: 0, disk: 0};
    if (callsWait) {
      converting = true;
      store.toDisk = store.disk !== null;
      store.taskStarted = performance.now();
      let settled = true;
      try {
        status = await module.convertWaiting(name);
      } finally {
        store.counts.programEnd = performance.now() - store.taskBegan;
        store.endReadAhead();
        settled = await store.settleDisk();
        // The last writes go to the keepers too, so that their Blobs are
        // made beside the ones still on their way.
        for (const made of store.created) {
          const file = store.files.get(made);
          if (file) store.keep(file);
        }
        await store.kept();
        conversionOver();
      }
      if (!settled) throw new Error('the browser could not give back an output it kept on the disk');
    } else {
      status = call('zorvane_convert', name, 0);
    }
    const converted = performance.now();
    const outOfMemory = status !== 0;
    store.watched = 0;
    store.sink = () => {};
    const outputs = folderFiles().filter((entry) => entry.id !== inputId);
    for (const entry of outputs) handedOn.add(entry.id);
    post({
      type: 'converted',
      outOfMemory,
      outputs: outputs.map((entry) => ({name: entry.name, blob: store.blobOf(entry.id), kept: keptIn(entry.id)})),
      memory: memoryBytes(),
      // Where the worker's time went, in milliseconds: from the task's start
      // to the format told (the first bytes read), the conversion (with the
      // waits for bytes and for keepers within it, and the last Blobs
      // back), and the making of this message.
      phases: {
        told: told - started,
        conversion: converted - told,
        readWaits: store.waited.reads,
        keepWaits: store.waited.keeps,
        diskWaits: store.waited.disk,
        finish: performance.now() - converted,
        ...store.counts,
      },
      // On the clock the page shares (performance.timeOrigin), for the
      // page's own account of the time before and after the worker's.
      startedAt: performance.timeOrigin + started,
      postedAt: performance.timeOrigin + performance.now(),
    });
    // A context that keeps nothing on the disk (a private window) keeps
    // Blobs in the browser's memory, up to a limit of the browser's own
    // for all the pages of the context (500 MiB to 2 GiB, as seen); a Blob
    // past it is made without an error, but it cannot be read, and neither
    // can one made of it. So each output is read back, its last byte (which waits
    // until the browser holds all of it), once its verdict is shown; one
    // the browser did not keep is taken back from the page, and not listed.
    const lost = [];
    for (const entry of outputs) {
      if (await readable(store.blobOf(entry.id))) {
        toList.push({id: entry.id, name: entry.name, which: 'output'});
      } else {
        lost.push(entry.name);
      }
    }
    if (lost.length > 0) post({type: 'lost', names: lost});
  }

  // Each listing: its index, and the table's first rows.
  for (const entry of toList) {
    post({type: 'phase', phase: `Listing ${entry.name}`});
    const startedAt = performance.timeOrigin + performance.now();
    const blob = store.blobOf(entry.id);
    const index = indexListing(blob, entry.name, READ_AHEAD_BYTES, true);
    const first = index.rows === 0 ? {out: ''}
      : listRows({blob, name: entry.name, format: index.format, firstRow: 0, offset: 0, count: task.firstRows});
    post(
      {
        type: 'listing',
        which: entry.which,
        name: entry.name,
        blob,
        format: index.format,
        rows: index.rows,
        places: index.places,
        firstRows: first.out,
        status: index.status,
        errors: index.errors,
        startedAt,
      },
      [index.places.buffer],
    );
  }
  // The page holds the Blobs it was sent; the store lets go of everything.
  for (const id of [inputId, ...store.created]) store.remove(id, handedOn.has(id));
  store.created = [];
  store.cache = null;
  post({type: 'done', memory: memoryBytes()});
}

// The browser compiles each function of the program as it is first called,
// and again, to run faster, once it has run a while; a function already
// running goes on as first compiled. Conversions of a sample the module
// makes, and the telling of its format, before the page says it is ready,
// have that done before the first file is handed over. Nothing of them is
// shown or kept.
function warmUp() {
  const name = 'warm-up.abk';
  try {
    const size = call('zorvane_sample', WARM_UP_BYTES);
    const pointer = call('zorvane_sample_data');
    const bytes = module.HEAPU8.slice(pointer, pointer + size);
    call('zorvane_sample', 0);
    for (let round = 0; round < WARM_UP_ROUNDS; round++) {
      const id = store.addBytes(bytes);
      call('zorvane_reset');
      call('zorvane_add_file', name, id, 1);
      store.created = [];
      call('zorvane_convert', name, 0);
      // The sample and its output listed as a file's two listings are: the
      // index runs once per listing, so it has to be compiled for full
      // speed before one. Both are read from here, as the program left
      // them, and nothing is printed, so that no Blob is made or read.
      const samples = [{id, name}];
      for (const entry of folderFiles()) {
        const made = store.files.get(entry.id);
        if (entry.id === id || !made.pending) continue;
        samples.push({id: store.addBytes(made.pending.subarray(0, made.pendingBytes)), name: entry.name});
      }
      const saved = store.sink;
      store.sink = () => {};
      for (const sample of samples) {
        const said = module.UTF8ToString(call('zorvane_index', sample.name, sample.id, LISTING_EVERY, 1 << 18));
        const [, rows, format] = said.split('\t');
        if (Number(rows) > 0) call('zorvane_list_rows', sample.name, sample.id, format, 0, 0, WARM_UP_ROWS, PAGE_READ_BYTES);
      }
      store.sink = saved;
      for (const made of [id, ...store.created, ...samples.map((sample) => sample.id)]) store.files.delete(made);
      startsKestrin(bytes.subarray(0, PROBE_BYTES), name);
    }
  } catch (error) {
    // Only slower: the first file is then compiled as it is converted.
  }
  store.created = [];
}

// The helper workers, the reader and the keepers, from a blob: URL as this
// worker is; null where they cannot be started or would not be used (reads
// are then made at once).
async function startHelpers(base) {
  if (typeof WebAssembly.Suspending !== 'function') return null;
  try {
    const source = await (await fetch(base + 'helper.js')).text();
    const url = URL.createObjectURL(new Blob([source], {type: 'text/javascript'}));
    // Each started from `url`, its messages both ways counted in the task's
    // account.
    const helper = (take) => {
      const worker = new Worker(url);
      worker.onmessage = (event) => {
        store.counts.messages++;
        take(event.data);
      };
      return {
        postMessage(message, transfer = []) {
          store.counts.messages++;
          worker.postMessage(message, transfer);
        },
      };
    };
    const reader = helper((message) => store.arrived(message));
    const keepers = Array.from({length: KEEPERS}, () => helper((message) => store.keptBack(message)));
    const writer = helper((message) => (message.type === 'closed' ? store.closed(message) : store.written(message)));
    return {reader, keepers, writer};
  } catch (error) {
    return null;
  }
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'init') {
    // A worker made from a blob: URL has no folder of its own: the page says
    // where its files are.
    self.importScripts(message.base + 'zorvane.js');
    // Tasks wait in the queue until the module is ready.
    queue = Promise.all([
      ZorvaneModule({store, locateFile: (path) => message.base + path}),
      message.readsAtOnce ? null : startHelpers(message.base),
    ]).then(
      async ([instance, helpers]) => {
        module = instance;
        callsWait = helpers !== null && typeof module.convertWaiting === 'function';
        let probe = null;
        if (callsWait) {
          ({reader: store.aheadReader, keepers: store.keepers, writer: store.writer} = helpers);
          store.makeBuffers();
          // Outputs go to the disk only where the program can wait for
          // the files to be made there, and where the probe found them there
          // or the page asked for it. The folder is opened either way, so
          // that the leftovers of closed tabs go.
          const disk = await DiskFolder.open();
          if (disk) probe = disk.probeShare;
          const wanted = message.writes === null ? disk && disk.onDisk() : message.writes === 'disk';
          if (disk && wanted) store.disk = disk;
        }
        warmUp();
        self.postMessage({type: 'ready', memory: memoryBytes(), reads: callsWait ? 'ahead' : 'at once',
          writes: store.disk ? 'disk' : 'memory', diskProbe: probe});
      },
      (error) => self.postMessage({type: 'failed', message: String(error)}),
    );
    return;
  }
  if (message.type === 'rows' || message.type === 'jsonl') {
    answer(message);
    return;
  }
  if (message.type === 'task') {
    queue = queue.then(async () => {
      try {
        await runTask(message);
      } catch (error) {
        self.postMessage({id: message.id, type: 'failed', message: String(error)});
      }
    });
  }
};
