// The page's helper workers (started by worker.js): one reads a picked file
// from the disk ahead of the conversion, others make Blobs of the bytes the
// program writes, or write them into files of the origin's private file
// system, so that the disk, the browser's storing of Blobs and the
// converter all work at the same time. Buffers
// move between the workers, they are not copied. Like the page's worker,
// each is started from a blob: URL, under the page's own
// Content-Security-Policy.
'use strict';

// One file being read ahead, from `start` to its end: at most `aheadBytes`
// read and not yet released (the converter's worker releases the bytes it
// is done with), in at most `reads` reads at a time. Several reads at once
// are served faster than one after another, but they share the disk, and a
// slice comes in no sooner than it is read whole: so the first slice is
// small and read alone, for the conversion to start soon, and each slice
// after is twice the one before, up to `sliceBytes` (a read costs a round
// trip to the browser, whatever its size). Slices are sent on in the
// file's order. (Measured in paired runs and left: starting all the reads
// at once, and streaming each slice in as pieces sent on as they come;
// neither was faster on a quiet machine.)
class ReadAhead {
  constructor({token, file, start, firstBytes, sliceBytes, aheadBytes, reads}) {
    this.token = token;
    this.file = file;
    this.size = firstBytes;  // of the next slice to ask for
    this.sliceBytes = sliceBytes;
    this.aheadBytes = aheadBytes;
    this.reads = 1;  // reads that may still be started
    this.laterReads = reads - 1;  // the reads that wait for the first slice
    this.released = start;  // where the bytes not yet released start
    this.next = start;  // where the next slice to ask for starts
    this.sent = start;  // where the next slice to send on starts
    this.arrived = new Map();  // slices read, not yet sent on, by start
    this.stopped = false;
    this.pump();
  }

  post(message, transfer = []) {
    self.postMessage({token: this.token, ...message}, transfer);
  }

  pump() {
    while (!this.stopped && this.reads > 0 && this.next - this.released < this.aheadBytes &&
           this.next < this.file.size) {
      this.reads--;
      const start = this.next;
      const end = Math.min(this.file.size, start + this.size);
      this.size = Math.min(this.sliceBytes, this.size * 2);
      this.next = end;
      this.file.slice(start, end).arrayBuffer().then(
        (buffer) => this.arrive(start, end, buffer),
        (error) => this.fail(start, error));
    }
  }

  arrive(start, end, buffer) {
    if (this.stopped) return;
    this.reads += 1 + this.laterReads;
    this.laterReads = 0;
    this.arrived.set(start, {end, buffer});
    for (let slice; (slice = this.arrived.get(this.sent)) !== undefined;) {
      this.arrived.delete(this.sent);
      // A slice shorter than asked for: the file is shorter than when it was
      // picked.
      const whole = slice.buffer.byteLength === slice.end - this.sent;
      this.post({type: 'slice', offset: this.sent, buffer: slice.buffer}, [slice.buffer]);
      if (!whole) {
        this.fail(this.sent, null);
        return;
      }
      this.sent = slice.end;
    }
    this.pump();
  }

  // The file went away or changed on the disk: the converter's worker reads
  // what it still needs itself, and so meets the error.
  fail(offset, error) {
    if (this.stopped) return;
    this.post({type: 'failed', offset, reason: error ? String(error.name) : 'short'});
    this.stop();
  }

  stop() {
    this.stopped = true;
    this.arrived.clear();
  }
}

let reading = null;

// The files this helper writes, by the key the converter's worker gave
// each: {access} once its synchronous access handle is open, {failed} once
// a write failed (the writes after it are not made either, so that the
// worker makes them all again, in order, in Blobs). Messages are taken in
// the order they came, the opening of a file included.
const writing = new Map();
let writes = Promise.resolve();

function inTurn(work) {
  writes = writes.then(work, work);
}

function write({key, file, at, buffer, bytes}) {
  const target = writing.get(file);
  let failed = !target || !target.access || target.failed;
  if (!failed) {
    try {
      failed = target.access.write(new Uint8Array(buffer, 0, bytes), {at}) !== bytes;
    } catch (error) {
      failed = true;
    }
    if (failed) target.failed = true;
  }
  self.postMessage({type: 'written', key, at, buffer, bytes, failed}, [buffer]);
}

self.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'open':
      if (reading) reading.stop();
      reading = new ReadAhead(message);
      break;
    case 'release':
      if (reading && reading.token === message.token && message.offset > reading.released) {
        reading.released = message.offset;
        reading.pump();
      }
      break;
    case 'close':
      if (reading && reading.token === message.token) {
        reading.stop();
        reading = null;
      }
      break;
    case 'disk-open':
      inTurn(async () => {
        const target = {access: null, failed: false};
        writing.set(message.file, target);
        try {
          target.access = await message.handle.createSyncAccessHandle();
        } catch (error) {
          target.failed = true;
        }
      });
      break;
    case 'disk-write':
      inTurn(() => write(message));
      break;
    case 'disk-truncate':
      inTurn(() => {
        const target = writing.get(message.file);
        if (!target || !target.access || target.failed) return;
        try {
          target.access.truncate(0);
        } catch (error) {
          target.failed = true;
        }
      });
      break;
    case 'disk-close':
      // Not flushed: see worker.js.
      inTurn(() => {
        const target = writing.get(message.file);
        writing.delete(message.file);
        try {
          if (target && target.access) target.access.close();
        } catch (error) {
          // Closed already.
        }
        self.postMessage({type: 'closed', file: message.file});
      });
      break;
    case 'keep': {
      // The Blob holds a copy of the bytes: the buffer goes back, to be
      // written into again.
      const blob = new Blob([new Uint8Array(message.buffer, 0, message.bytes)]);
      self.postMessage({type: 'kept', key: message.key, blob, buffer: message.buffer}, [message.buffer]);
      break;
    }
    default:
      break;
  }
};
