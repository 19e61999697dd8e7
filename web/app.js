// The page: takes files from the picker or a drop, hands them to the worker
// (worker.js) one by one, and shows for each a card with the verdict, the
// console transcript, the downloads and the listings. Every byte is computed
// by the program in the worker; this script only shows what it printed.
'use strict';

const PAGE_ROWS = 50;
const PROGRESS_BYTES = 4 << 20;
const LONG_CONSOLE_LINES = 1000;

const cardsList = document.getElementById('cards');
const engineStatus = document.getElementById('engine-status');
const fileInput = document.getElementById('file-input');
const announcements = document.getElementById('announcements');
const cards = new Map();
let nextTask = 1;
let worker = null;
// Messages for the worker from before it is made (files picked while the
// page is still fetching its script), sent as soon as it is.
const unsent = [];

function send(message) {
  if (worker) worker.postMessage(message);
  else unsent.push(message);
}

// A verdict told to screen readers, once, with the name of the file it is
// for: one polite log for the whole page, so that a card's console or its
// phases are never read out, and a few files done at once are each told.
const KEPT_ANNOUNCEMENTS = 5;

function announce(card, text) {
  announcements.append(element('p', {text: `${card.file.name}: ${text}`}));
  while (announcements.childElementCount > KEPT_ANNOUNCEMENTS) announcements.firstElementChild.remove();
}

// A box that scrolls (a wide table, a long console) is reached with the
// Tab key, so that it can be scrolled from the keyboard, and only while it
// does, so that it is no extra stop otherwise.
const scrollers = new ResizeObserver((entries) => {
  for (const {target} of entries) keyboardScroll(target);
});

function keyboardScroll(box) {
  const scrolls = box.scrollWidth > box.clientWidth || box.scrollHeight > box.clientHeight;
  if (scrolls) box.tabIndex = 0;
  else box.removeAttribute('tabindex');
}
// The tables' requests to the worker (rows to show, a listing to
// download), by number, until answered.
const requests = new Map();
let nextRequest = 1;

function ask(message) {
  const request = nextRequest++;
  return new Promise((resolve, reject) => {
    requests.set(request, {resolve, reject});
    send({...message, request});
  });
}

function answered(message) {
  const waiting = requests.get(message.request);
  if (!waiting) return;
  requests.delete(message.request);
  if (message.failed) waiting.reject(new Error(message.failed));
  else waiting.resolve(message);
}

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

// A count with commas between groups of three digits. Not toLocaleString:
// its first call loads the browser's number formats, some 50 ms before the
// first rows of a listing could be shown.
function grouped(count) {
  return String(count).replace(/\B(?=(\d{3})+$)/g, ',');
}

function formatBytes(count) {
  if (count < 1024) return `${count} bytes`;
  if (count < 1024 * 1024) return `${(count / 1024).toFixed(1)} KiB`;
  return `${(count / (1024 * 1024)).toFixed(1)} MiB`;
}

// The verdict in the console's own words: the summary's status, or the
// messages of a run that did not convert. The status is the first line
// after the banner (five lines) that ends in " converted to", and the
// output's name is two lines below it; it is found by searching, not by
// splitting a transcript that may hold many thousand warnings.
const BANNER_LINES = 5;
const STATUS_END = ' converted to';

function verdictOf(transcript) {
  let from = 0;
  for (let line = 0; line < BANNER_LINES && from !== -1; line++) {
    const end = transcript.indexOf('\r\n', from);
    from = end === -1 ? -1 : end + 2;
  }
  if (from === -1) return {state: 'failed', text: ''};
  const lineAfter = (start) => {
    const end = transcript.indexOf('\r\n', start);
    return end === -1 ? -1 : end + 2;
  };
  for (let at = transcript.indexOf(STATUS_END, from); at !== -1; at = transcript.indexOf(STATUS_END, at + 1)) {
    const end = at + STATUS_END.length;
    if (end !== transcript.length && !transcript.startsWith('\r\n', end)) continue;
    // ' converted to' holds no line break, so its line starts after the
    // last one before it (at `from` at the earliest).
    const status = transcript.slice(transcript.lastIndexOf('\r\n', at) + 2, end);
    const below = end === transcript.length ? -1 : lineAfter(end + 2);
    let name = '';
    if (below !== -1) {
      const nameEnd = transcript.indexOf('\r\n', below);
      name = transcript.slice(below, nameEnd === -1 ? transcript.length : nameEnd);
    }
    return {
      state: status.includes('* partially *') ? 'partial' : 'ok',
      text: `${status.trimStart()} ${name.trim()}`,
    };
  }
  const lines = transcript.slice(from).split('\r\n');
  const said = lines.filter((line) => line !== '' && !line.startsWith('WARNING: '));
  return {state: 'failed', text: said.join(' · ')};
}

// The console transcript as the program prints it, in the pieces the worker
// sends while the program runs: decoded as one text (UTF-8, bad bytes
// replaced), and put into the card's console as it comes, CR LF as a line
// break. The console stays hidden until the verdict, so the text put in
// early costs no layout while the conversion runs.
//
// A file of many entries of unknown types gets a warning line for each:
// some 50 bytes of console for an entry of 3 bytes, more text than the
// browser can hold in one string or lay out. So the card shows the
// console's first SHOWN_CONSOLE_CHARS characters, ending at a line's end,
// and its last lines, about CONSOLE_TAIL_CHARS of them, where the status
// is; the whole console, byte for byte, is then offered as a download,
// kept as Blobs of CONSOLE_BLOB_BYTES. The verdict is searched for in the
// lines kept.
const SHOWN_CONSOLE_CHARS = 4 << 20;
const CONSOLE_TAIL_CHARS = 64 << 10;
const CONSOLE_BLOB_BYTES = 4 << 20;

class Transcript {
  constructor(pre) {
    this.pre = pre;
    this.decoder = new TextDecoder();
    this.raw = [];  // the text shown from the start, as printed
    this.shownChars = 0;
    this.shownLines = 0;
    this.cr = false;  // the text shown so far ends in a CR not yet shown
    this.lines = 0;  // line breaks printed so far
    // Once the text is more than is shown: the text after it, as printed,
    // cut down now and then to its last lines.
    this.cut = false;
    this.trimmed = false;
    this.tail = [];
    this.tailChars = 0;
    // The console's bytes, for the download.
    this.blobs = [];
    this.pieces = [];
    this.pieceBytes = 0;
  }

  add(bytes, last = false) {
    if (bytes.length > 0) {
      this.pieces.push(bytes);
      this.pieceBytes += bytes.length;
      if (this.pieceBytes >= CONSOLE_BLOB_BYTES) {
        this.blobs.push(new Blob(this.pieces));
        this.pieces = [];
        this.pieceBytes = 0;
      }
    }
    let text = this.decoder.decode(bytes, {stream: !last});
    this.lines += lineBreaks(text);
    if (!this.cut && this.shownChars + text.length > SHOWN_CONSOLE_CHARS) {
      // Shown up to the last line's end that fits; the rest is the tail's.
      const end = text.lastIndexOf('\n', SHOWN_CONSOLE_CHARS - this.shownChars - 1) + 1;
      this.show(text.slice(0, end));
      text = text.slice(end);
      this.cut = true;
    }
    if (this.cut) this.keepTail(text);
    else this.show(text, last);
  }

  show(text, last = false) {
    if (text !== '') this.raw.push(text);
    this.shownChars += text.length;
    this.shownLines += lineBreaks(text);
    let shown = (this.cr ? '\r' : '') + text;
    this.cr = !last && shown.endsWith('\r');
    if (this.cr) shown = shown.slice(0, -1);
    if (shown === '') return;
    this.pre.append(shown.replaceAll('\r\n', '\n'));
  }

  keepTail(text) {
    if (text === '') return;
    this.tail.push(text);
    this.tailChars += text.length;
    if (this.tailChars <= 2 * CONSOLE_TAIL_CHARS) return;
    const joined = this.tail.join('');
    // From a line's start (unless the last lines are one long line).
    const from = joined.indexOf('\n', joined.length - CONSOLE_TAIL_CHARS) + 1;
    this.tail = [joined.slice(from || joined.length - CONSOLE_TAIL_CHARS)];
    this.tailChars = this.tail[0].length;
    this.trimmed = true;
  }

  // The text kept, as printed, CR LF and all: the whole text, or its first
  // part and its last lines; no piece comes after it. After a cut, the
  // card's console tells how many lines are left out, and `holder` is
  // given the link to the whole console, under `name`.
  end(holder, name) {
    this.add(new Uint8Array(0), true);
    const parts = [...this.blobs, ...this.pieces];
    this.blobs = [];
    this.pieces = [];
    if (!this.cut) return this.raw.join('');
    const blob = new Blob(parts, {type: 'text/plain'});
    let tail = this.tail.join('');
    if (!this.trimmed) {
      // The tail goes on from where the text shown ends: the rest of its
      // line is shown with it.
      const rest = tail.indexOf('\n') + 1;
      this.show(tail.slice(0, rest));
      tail = tail.slice(rest);
    }
    const left = this.lines - this.shownLines - lineBreaks(tail);
    const head = this.raw.join('');
    this.pre.append(element('span', {class: 'console-gap',
      text: `${head.endsWith('\n') ? '' : '\n'}[${grouped(left)} lines not shown here: ` +
        `the whole console is in ${name}]\n`}));
    this.pre.append(tail.replaceAll('\r\n', '\n'));
    holder.hidden = false;
    // Offered once the browser is seen to hold all of it (see the outputs'
    // check in worker.js).
    blob.slice(blob.size - 1).arrayBuffer().then(
      () => holder.append(element('a', {href: URL.createObjectURL(blob), download: name, class: 'console-download',
        text: `Download the whole console (${name}, ${formatBytes(blob.size)})`})),
      () => holder.append(element('span', {class: 'incomplete',
        text: `The whole console (${name}) is not offered: the browser could not keep all of it.`})));
    return head + tail;
  }
}

function lineBreaks(text) {
  let count = 0;
  for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) count++;
  return count;
}

// A text field as the listing shows it: control characters made visible.
function visible(text) {
  if (typeof text !== 'string') return text == null ? '' : String(text);
  return text.replace(/[\x00-\x1f\x7f-\x9f]/g, (c) => {
    const named = {'\0': '\\0', '\r': '\\r', '\n': '\\n', '\t': '\\t'}[c];
    return named || `\\x${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`;
  });
}

function dateText(value) {
  if (value == null) return '';
  if (typeof value !== 'object') return String(value);
  return `${value.date ?? `day ${value.day}`} ${value.weekday ?? ''}`.trim();
}

const SHOWN = new Set(['file', 'offset', 'record', 'type', 'kind', 'first_date',
  'second_date', 'head', 'body', 'text', 'damage']);

function fieldsText(row) {
  return Object.entries(row)
    .filter(([key, value]) => !SHOWN.has(key) && value !== null)
    .map(([key, value]) => `${key}=${typeof value === 'object' && value !== null ? JSON.stringify(value) : value}`)
    .join(' ');
}

// A listing held as the listed file and an index of places, pairs of a row
// and the offset in the file to list it from, one every few dozen rows: the
// worker lists the rows of the page being shown from the place before
// them, and nothing else of the listing is ever made.
class Listing {
  constructor(message) {
    this.blob = message.blob;
    this.name = message.name;
    this.format = message.format;
    this.places = message.places;
    this.rows = message.rows;
  }

  // The last place at or before `row` (the start when there is none), as
  // [row, offset].
  placeBefore(row) {
    let low = 0;
    let high = this.places.length / 2;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.places[2 * middle] <= row) low = middle + 1;
      else high = middle;
    }
    return low === 0 ? [0, 0] : [this.places[2 * low - 2], this.places[2 * low - 1]];
  }

  // The rows from `first` on, `count` of them, from the lines that the
  // worker lists from the place before `first` (or from `text`, when that
  // place's lines are given).
  async rowsAt(first, count, text = null) {
    const last = Math.min(this.rows, first + count);
    if (last <= first) return [];
    const [from, offset] = this.placeBefore(first);
    let errors = '';
    if (text === null) {
      ({out: text, errors} = await ask({type: 'rows', blob: this.blob, name: this.name, format: this.format,
        firstRow: from, offset, count: last - from}));
    }
    const all = text.split('\n');
    all.pop();  // after the last line feed
    const lines = all.slice(first - from, last - from);
    // Fewer rows than the index counted: the file changed or went away.
    if (lines.length !== last - first) throw new Error(errors.trim() || 'the file no longer reads as it did');
    return lines.map((line) => JSON.parse(line));
  }
}

// The listing's JSON Lines as a download, made when asked for: a button,
// then the link.
function jsonlDownload(listing, downloadName) {
  const holder = element('span', {class: 'listing-download'});
  const button = element('button', {type: 'button', class: 'prepare-jsonl',
    text: `Prepare the listing as JSON Lines (${downloadName})`});
  // Marked disabled, not disabled, while the listing is made: a disabled
  // button would drop the keyboard's focus to the page's start. What
  // replaces the button takes the focus if the button still has it.
  button.addEventListener('click', async () => {
    if (button.getAttribute('aria-disabled') === 'true') return;
    button.setAttribute('aria-disabled', 'true');
    button.textContent = `Preparing ${downloadName}…`;
    let made = null;
    let failure = null;
    try {
      made = await ask({type: 'jsonl', blob: listing.blob, name: listing.name});
    } catch (error) {
      failure = error;
    }
    const focused = document.activeElement === button;
    let focus;
    if (failure === null) {
      focus = element('a', {href: URL.createObjectURL(made.blob), download: downloadName,
        text: `Download the listing (${downloadName})`});
      holder.replaceChildren(focus);
      if (made.errors) holder.append(element('span', {class: 'listing-errors', text: ` ${made.errors.trim()}`}));
    } else {
      focus = element('span', {class: 'listing-errors', tabindex: '-1',
        text: `The listing could not be made: ${failure.message}`});
      holder.replaceChildren(focus);
    }
    if (focused) focus.focus();
  });
  holder.append(button);
  return holder;
}

// Numbers the messages of the listings' row fields, each its own id.
let rowMessages = 0;

function listingView(message, downloadName) {
  const listing = new Listing(message);
  const rows = listing.rows;
  const section = element('section', {class: 'listing', 'data-rows': String(rows),
    'data-which': message.which});
  const title = element('h4', {text: `Listing of ${message.name}`});
  const summary = element('p', {class: 'listing-summary'});
  summary.append(`${grouped(rows)} ${rows === 1 ? 'row' : 'rows'} · `, jsonlDownload(listing, downloadName));
  section.append(title, summary);
  if (message.errors) section.append(element('p', {class: 'listing-errors', text: message.errors.trim()}));
  if (rows === 0) {
    shownAt(section, message);
    return section;
  }

  const table = element('table', {'aria-rowcount': String(rows + 1)});
  table.append(element('caption', {class: 'visually-hidden', text: `Records of ${message.name}`}));
  const head = element('tr', {'aria-rowindex': '1'});
  for (const name of ['Offset', 'Record', 'Type', 'Dates', 'Texts', 'Fields', 'Damage']) {
    head.append(element('th', {scope: 'col', text: name}));
  }
  const body = element('tbody');
  table.append(element('thead', {}, head), body);
  const scroller = element('div', {class: 'table-scroller', role: 'region',
    'aria-label': `Records of ${message.name}`}, table);
  scrollers.observe(scroller);

  // Named for its listing: a card has two, each with the same buttons.
  const pager = element('div', {class: 'pager', role: 'group', 'aria-label': `Rows of ${message.name}`});
  const previous = element('button', {type: 'button', text: 'Previous'});
  const next = element('button', {type: 'button', text: 'Next'});
  // Told when the user turns a page; not as the listing first shows.
  const position = element('span', {class: 'pager-position'});
  const goLabel = element('label', {text: 'Go to row '});
  // What is wrong with the row asked for, beside the field and read with it.
  const goMessage = element('span', {class: 'pager-message', id: `row-message-${++rowMessages}`, role: 'alert'});
  const goInput = element('input', {type: 'number', min: '1', max: String(rows), inputmode: 'numeric',
    'aria-describedby': goMessage.id});
  goLabel.append(goInput);
  pager.append(previous, position, next, goLabel, goMessage);
  // A listing of one page has no pages to turn: no controls that do
  // nothing, nor tab stops for them.
  if (rows <= PAGE_ROWS) previous.hidden = next.hidden = goLabel.hidden = true;

  const trouble = element('p', {class: 'listing-errors', role: 'alert'});
  trouble.hidden = true;
  let first = 0;
  let latest = 0;
  async function show(at, text = null) {
    const asked = ++latest;
    let wanted = Math.max(0, Math.min(at, rows - 1));
    wanted -= wanted % PAGE_ROWS;
    let shown;
    try {
      shown = await listing.rowsAt(wanted, PAGE_ROWS, text);
    } catch (error) {
      trouble.textContent = `These rows could not be listed: ${error.message}`;
      trouble.hidden = false;
      return;
    }
    // A later page asked for meanwhile is the one to show.
    if (asked !== latest) return;
    trouble.hidden = true;
    first = wanted;
    body.replaceChildren(...shown.map((row, i) => {
      const dates = [dateText(row.first_date), dateText(row.second_date)].filter(Boolean).join(' – ');
      const texts = row.text !== undefined ? visible(row.text)
        : [row.head, row.body].filter((t) => t !== undefined && t !== null).map(visible).join(' | ');
      const damage = Array.isArray(row.damage) ? row.damage.join('; ') : visible(row.damage);
      const type = row.type ?? (row.kind != null ? `kind ${row.kind}` : '');
      const tr = element('tr', {'aria-rowindex': String(first + i + 2)});
      if (damage) tr.className = 'damaged';
      const cells = [row.offset, row.record, type, dates, texts, fieldsText(row), damage];
      ['Offset', 'Record', 'Type', 'Dates', 'Texts', 'Fields', 'Damage'].forEach((label, j) => {
        tr.append(element('td', {'data-label': label, text: cells[j] == null ? '' : String(cells[j])}));
      });
      return tr;
    }));
    const last = first + shown.length;
    position.textContent = `Rows ${grouped(first + 1)}–${grouped(last)} of ${grouped(rows)}`;
    // A button disabled under the keyboard's focus would drop the focus to
    // the page's start: it goes to the other button (or the row field).
    const focused = document.activeElement;
    previous.disabled = first === 0;
    next.disabled = last >= rows;
    if (focused instanceof HTMLButtonElement && focused.disabled && pager.contains(focused)) {
      (focused === previous && !next.disabled ? next : !previous.disabled ? previous : goInput).focus();
    }
    keyboardScroll(scroller);
  }
  previous.addEventListener('click', () => show(first - PAGE_ROWS));
  next.addEventListener('click', () => show(first + PAGE_ROWS));
  // A row is asked for by Enter, by the field's arrows, or by a changed
  // value left behind. Anything but a row of the listing is told, and the
  // page stays as it is: a field that answers nothing leaves the user
  // guessing whether the page heard. A row past the end is told too, not
  // taken for the last page: the field says its range, and a mistyped
  // digit is likelier than a wish for the end.
  function goToRow(asked) {
    const value = goInput.value;
    const row = Number(value);
    // An empty field left behind asks for nothing (the browser empties it
    // also for what is no number at all, such as "1e").
    if (value === '' && !asked && !goInput.validity.badInput) {
      goMessage.textContent = '';
      goInput.removeAttribute('aria-invalid');
      return;
    }
    if (value === '' || !Number.isInteger(row) || row < 1 || row > rows) {
      goMessage.textContent = `Row must be a whole number from 1 to ${grouped(rows)}`;
      goInput.setAttribute('aria-invalid', 'true');
      return;
    }
    goMessage.textContent = '';
    goInput.removeAttribute('aria-invalid');
    show(row - 1);
  }
  // Enter on a value that has not changed fires no change event, and one
  // that has fires it after the key: the value Enter acted on is not
  // acted on again.
  let entered = null;
  goInput.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    entered = goInput.value;
    goToRow(true);
  });
  goInput.addEventListener('input', () => {
    entered = null;
  });
  goInput.addEventListener('change', () => {
    const repeat = entered !== null && entered === goInput.value;
    entered = null;
    if (!repeat) goToRow(false);
  });
  section.append(pager, trouble, scroller);
  // The first rows came with the index.
  show(0, message.firstRows).then(() => {
    position.setAttribute('aria-live', 'polite');
    shownAt(section, message);
  });
  return section;
}

// The listing's time, from its start in the worker to its first rows shown.
function shownAt(section, message) {
  section.dataset.listingMs = String(Math.round(performance.timeOrigin + performance.now() - message.startedAt));
}

// `folder`: a folder dropped on the page, which is no file to read.
function newCard(file, folder = false) {
  const id = nextTask++;
  const title = element('h3', {text: file.name});
  const meta = element('p', {class: 'meta', text: folder ? 'a folder' : formatBytes(file.size)});
  // Seen, not told: the verdict is told when it comes (announce).
  const status = element('p', {class: 'status', text: 'Waiting…'});
  const progress = element('progress', {max: '1', value: '0', 'aria-label': `Progress for ${file.name}`});
  // A small file is done before a bar could tell anything.
  progress.hidden = file.size < PROGRESS_BYTES;
  const verdict = element('p', {class: 'verdict'});
  const downloads = element('ul', {class: 'downloads'});
  const consoleBox = element('pre', {class: 'console', role: 'region', 'aria-label': `Console of ${file.name}`});
  const transcript = element('details', {class: 'transcript', open: ''},
    element('summary', {text: 'Console'}), consoleBox);
  scrollers.observe(consoleBox);
  // The link to the whole console, where the card shows only part of it.
  const wholeConsole = element('p', {class: 'console-whole'});
  wholeConsole.hidden = true;
  const listings = element('div', {class: 'listings'});
  const node = element('li', {class: 'card', 'data-task': String(id), 'data-state': 'waiting'},
    title, meta, status, progress, verdict, downloads, listings);
  transcript.hidden = true;
  node.insertBefore(transcript, listings);
  node.insertBefore(wholeConsole, listings);
  cardsList.append(node);
  const card = {node, status, progress, verdict, downloads, transcript, wholeConsole, listings, file, failed: false,
    console: new Transcript(consoleBox)};
  cards.set(id, card);
  card.handedAt = performance.now();
  if (startFailure !== null) cannotStart(card);
  else send({type: 'task', id, file, folder, firstRows: PAGE_ROWS});
}

function onTaskMessage(message) {
  const card = cards.get(message.id);
  if (!card) return;
  switch (message.type) {
    case 'progress':
      card.progress.value = message.fraction;
      break;
    case 'phase':
      card.status.textContent = `${message.phase}…`;
      card.progress.value = 0;
      break;
    case 'kind':
      card.kestrin = message.kestrin;
      if (message.kestrin) {
        card.verdict.textContent = 'A KESTRIN file: listed only, not converted.';
        card.node.dataset.state = 'kestrin';
        announce(card, card.verdict.textContent);
      }
      break;
    case 'console':
      card.console.add(new Uint8Array(message.buffer));
      break;
    case 'converted': {
      const arrived = performance.now();
      const verdict = verdictOf(card.console.end(card.wholeConsole, `${card.file.name}.console.txt`));
      if (message.outOfMemory) {
        verdict.state = 'failed';
        verdict.text = 'Out of memory: the page could not finish this file.';
      }
      card.failed = verdict.state === 'failed';
      card.verdict.textContent = verdict.text;
      card.node.dataset.state = verdict.state;
      announce(card, verdict.text);
      // A long console (a warning for each of many records) is shown
      // closed: laying out its lines would hold up the showing of the
      // verdict by a noticeable time, and it opens at a click or a key.
      if (card.console.lines > LONG_CONSOLE_LINES) {
        card.transcript.open = false;
        card.transcript.querySelector('summary').textContent = `Console (${grouped(card.console.lines)} lines)`;
      }
      card.transcript.hidden = false;
      for (const output of message.outputs) {
        const link = element('a', {href: URL.createObjectURL(output.blob), download: output.name,
          class: 'download', text: `Download ${output.name}`, 'data-kept': output.kept});
        const item = element('li', {}, link, ` (${formatBytes(output.blob.size)})`);
        if (card.failed) {
          link.textContent = `Download ${output.name} (incomplete)`;
          item.append(element('span', {class: 'incomplete',
            text: ' The conversion failed: this file holds only the records written before it stopped.'}));
        }
        card.downloads.append(item);
      }
      const shown = performance.now();
      card.node.dataset.convertMs = String(shown - card.handedAt);
      // The worker's own account of that time, for the speed script, and the
      // page's: until the worker took the file, the last message on its
      // way, and the putting in of the verdict and links.
      const origin = performance.timeOrigin;
      const phases = {...message.phases,
        handing: message.startedAt - (origin + card.handedAt),
        delivery: origin + arrived - message.postedAt,
        page: shown - arrived};
      card.node.dataset.convertPhases = JSON.stringify(phases);
      // Not in that time: the layout and painting of the card that follow,
      // told here for the speed script (to the frame after them).
      requestAnimationFrame(() => setTimeout(() => {
        card.node.dataset.convertPhases = JSON.stringify({...phases, painted: performance.now() - shown});
      }));
      card.node.dataset.wasmMemory = String(message.memory);
      break;
    }
    case 'lost': {
      // Outputs the browser could not keep whole: their links go, and the
      // card says why.
      for (const name of message.names) {
        for (const link of card.downloads.querySelectorAll('a[download]')) {
          if (link.getAttribute('download') !== name) continue;
          URL.revokeObjectURL(link.href);
          link.parentElement.replaceChildren(element('span', {class: 'incomplete',
            text: `${name} is not offered: the browser could not keep all of it.`}));
        }
      }
      card.failed = true;
      card.node.dataset.state = 'failed';
      card.verdict.textContent = `The browser could not keep ${message.names.join(', ')}: a window that keeps ` +
        'nothing on the disk, such as a private one, holds only so much, the files converted before included. ' +
        'Reload the page, or convert the file in an ordinary window.';
      announce(card, card.verdict.textContent);
      break;
    }
    case 'listing':
      card.listings.append(listingView(message, `${message.name}.jsonl`));
      break;
    case 'done':
      card.status.textContent = 'Done.';
      card.progress.hidden = true;
      card.node.dataset.wasmMemory = String(message.memory);
      card.node.dataset.done = 'true';
      break;
    case 'failed': {
      // A verdict already shown stays: what failed came after it.
      const said = `The page could not finish this file: ${message.message}`;
      if (card.verdict.textContent === '') {
        card.verdict.textContent = said;
        card.node.dataset.state = 'failed';
      } else {
        card.listings.append(element('p', {class: 'listing-errors', text: said}));
      }
      announce(card, said);
      card.progress.hidden = true;
      card.node.dataset.done = 'true';
      break;
    }
    default:
      break;
  }
}

// The converter could not start: no file will be converted, and the cards
// waiting, and any picked later, say so instead of waiting for ever.
let startFailure = null;

function notStarted(reason) {
  startFailure = `The converter could not start: ${reason}`;
  engineStatus.textContent = startFailure;
  for (const card of cards.values()) {
    if (card.node.dataset.done === undefined) cannotStart(card);
  }
}

function cannotStart(card) {
  card.verdict.textContent = startFailure;
  card.node.dataset.state = 'failed';
  card.node.dataset.done = 'true';
  card.progress.hidden = true;
  announce(card, startFailure);
}

function addFiles(files) {
  for (const file of files) newCard(file);
}

const OPENED_FROM_DISK = 'this page was opened straight from the disk, where the browser lets it load ' +
  'nothing. Serve its folder instead: for example, run "python3 -m http.server" in the folder and open ' +
  'http://localhost:8000/ (README.txt in the folder says more).';

async function start() {
  // A worker made from a blob: URL is bound by this page's own policy,
  // which one loaded from its own URL would not be.
  const response = await fetch('worker.js').catch((error) => {
    // Opened straight from the disk (a double click on index.html), the
    // browser lets the page fetch none of its files: say what to do.
    if (location.protocol === 'file:') throw new Error(OPENED_FROM_DISK);
    throw error;
  });
  // A folder copied without it would otherwise make a worker of nothing,
  // which never says it is ready.
  if (!response.ok) throw new Error(`worker.js: ${response.status} ${response.statusText}`.trim());
  const source = await response.text();
  worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
  worker.onmessage = (event) => {
    const message = event.data;
    if (message.type === 'ready') {
      engineStatus.textContent = 'Ready.';
      document.body.dataset.ready = 'true';
      document.body.dataset.wasmMemory = String(message.memory);
      document.body.dataset.reads = message.reads;
      // Where the outputs are kept (the disk, or the browser's memory), and
      // what the page's probe found: the time of a call on an open file of
      // the origin's private file system over that of opening one ('none'
      // where there was no probe).
      document.body.dataset.writes = message.writes;
      document.body.dataset.diskProbe = message.diskProbe === null ? 'none' : message.diskProbe.toPrecision(2);
    } else if (message.request !== undefined) {
      answered(message);
    } else if (message.type === 'failed' && message.id === undefined) {
      notStarted(message.message);
    } else {
      onTaskMessage(message);
    }
  };
  // `?reads=at-once` makes the worker read as browsers without suspendable
  // WebAssembly do, so that way can be tried anywhere.
  // `?writes=disk` or `?writes=memory` keeps the outputs there whatever the
  // worker's probe of the disk finds, for the same reason.
  const query = new URLSearchParams(location.search);
  const readsAtOnce = query.get('reads') === 'at-once';
  const writes = ['disk', 'memory'].includes(query.get('writes')) ? query.get('writes') : null;
  worker.postMessage({type: 'init', base: new URL('.', document.baseURI).href, readsAtOnce, writes});
  for (const message of unsent.splice(0)) worker.postMessage(message);
}

fileInput.addEventListener('change', () => {
  addFiles(fileInput.files);
  fileInput.value = '';
});
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('dragging');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  // A folder comes as a File too, whose reading fails: told from its
  // entry, while the drop's items can still be asked.
  const items = [...event.dataTransfer.items].filter((item) => item.kind === 'file');
  for (const item of items) {
    const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
    const file = item.getAsFile();
    if (file) newCard(file, entry !== null && entry.isDirectory);
  }
});
start().catch((error) => notStarted(error instanceof Error ? error.message : String(error)));
