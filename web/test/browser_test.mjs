// The web edition's browser test: serves the built page on the loopback
// address and, through the real page in headless Chromium (the file picker,
// the download links clicked as a person would), converts the examples and a
// set of generated files, comparing everything the page gives with what the
// native programs of the same build give for the same files.
//
//   node web/test/browser_test.mjs     after the `test` and `web` workflows
//
// Environment: ZORVANE_BUILD (native build, default build/), ZORVANE_WEB (the
// page, default build-web/web/), CHROMIUM (default: chromium on PATH),
// LARGE_MIB (the large generated file, default 64), SCREENSHOTS (where the
// screenshots go, default build-web/screenshots/).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {spawn, spawnSync} from 'node:child_process';
import {pathToFileURL} from 'node:url';

import {convertNatively, driver, findChromium, launch, launchWithProfile, listNatively, nativeDir, scratchFolder,
  serve, sourceDir, webDir} from './harness.mjs';

const LARGE_MIB = Number(process.env.LARGE_MIB || 64);
const SCREENSHOTS = path.resolve(process.env.SCREENSHOTS || path.join(sourceDir, 'build-web', 'screenshots'));
// Chromium stops a page from downloading after about ten files: each page
// load takes no more than this many.
const DOWNLOADS_PER_PAGE = 8;
const MEMORY_LIMIT = 32 << 20;
// The rows of a page of the listing's table.
const PAGE_ROWS = 50;

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok - ${name}`);
  } else {
    failed++;
    console.log(`FAIL - ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// The console bytes as the page shows them: CR LF as a line break.
function shownConsole(bytes) {
  const text = bytes.toString('utf8');
  if (/\r(?!\n)|(?<!\r)\n/.test(text)) return null;  // would not round-trip
  return text.replaceAll('\r\n', '\n');
}

function firstDifference(a, b) {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) if (a[i] !== b[i]) return `first difference at byte ${i}`;
  return `lengths ${a.length} and ${b.length}`;
}

async function download(page, link) {
  const [event] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = await event.path();
  return {name: event.suggestedFilename(), bytes: fs.readFileSync(file)};
}

// One input of the test: `file` on disk, shown to the page as `name`. The
// native program cannot be given a name with spaces (only the first word is
// the name), so such an input is converted natively under `nativeName` and
// the names are swapped back in its console and listing.
function input(file, options = {}) {
  const name = options.name || path.basename(file);
  return {file, name, nativeName: name.replaceAll(' ', '_'), kestrin: false, jsonl: true, ...options};
}

function renamed(bytes, item) {
  if (item.name === item.nativeName) return bytes;
  const stem = (n) => n.slice(0, n.indexOf('.') + 1 || n.length);
  return Buffer.from(bytes.toString('latin1')
    .replaceAll(item.nativeName, item.name)
    .replaceAll(stem(item.nativeName), stem(item.name)), 'latin1');
}

function downloadsOf(item) {
  if (item.kestrin) return item.jsonl ? 1 : 0;
  return 1 + (item.jsonl ? 2 : 0);
}

async function checkCard(page, card, item) {
  const label = item.label || item.name;
  await card.and(page.locator('[data-done]')).waitFor({timeout: 300000});
  const state = await card.getAttribute('data-state');
  const native = convertNatively(item.file, item.nativeName);
  check(`${label}: ${item.kestrin ? 'listed only, as a KESTRIN file' : 'converted'}`,
    (state === 'kestrin') === item.kestrin, `state ${state}`);

  if (!item.kestrin) {
    // The verdict as the native console states it: the summary's status and
    // the output's name two lines below, after however many warnings.
    const said = renamed(native.console, item).toString('utf8');
    const summary = /\r\n( *[^\r\n]* converted to)\r\n\r\n *([^\r\n]*)\r\n/.exec(said);
    const verdict = await card.locator('.verdict').textContent();
    const wantState = summary === null ? 'failed' : summary[1].includes('* partially *') ? 'partial' : 'ok';
    const verdictRight = summary === null ? verdict !== '' :
      verdict === `${summary[1].trimStart()} ${summary[2].trimEnd()}`;
    check(`${label}: the verdict is the console's`, state === wantState && verdictRight,
      `state ${state}, verdict ${JSON.stringify(verdict)}`);
    const shown = await card.locator('pre.console').textContent();
    const expected = shownConsole(renamed(native.console, item));
    check(`${label}: transcript is the native console`, expected !== null && shown === expected,
      `page ${JSON.stringify(shown)} native ${JSON.stringify(expected)}`);
    const consoleLines = native.console.toString('latin1').split('\r\n').length - 1;
    check(`${label}: the console is shown ${consoleLines > 1000 ? 'closed, being long' : 'open'}`,
      await card.locator('details.transcript').evaluate((node) => node.open) === (consoleLines <= 1000));
    const links = card.locator('.downloads a[download]');
    const count = await links.count();
    const offered = [];
    for (let i = 0; i < count; i++) offered.push(await links.nth(i).getAttribute('download'));
    const nativeNames = [...native.outputs.keys()].map((n) => renamed(Buffer.from(n, 'latin1'), item).toString('latin1'));
    check(`${label}: offers the files the native run leaves`,
      JSON.stringify([...offered].sort()) === JSON.stringify([...nativeNames].sort()),
      `page ${JSON.stringify(offered)} native ${JSON.stringify(nativeNames)}`);
    // After "Conversion failed" what was written is offered as incomplete.
    const failedRun = native.console.toString('latin1').includes('\r\nConversion failed\r\n');
    for (let i = 0; i < count; i++) {
      const text = await links.nth(i).textContent();
      check(`${label}: ${await links.nth(i).getAttribute('download')} is ${failedRun ? '' : 'not '}labelled incomplete`,
        text.includes('(incomplete)') === failedRun, text);
    }
    // Where the outputs are kept: files on the disk in a browser with a
    // profile there, the browser's memory in one that keeps nothing there.
    const wanted = item.keptIn || keptIn;
    for (let i = 0; wanted && i < count; i++) {
      const kept = await links.nth(i).getAttribute('data-kept');
      check(`${label}: ${await links.nth(i).getAttribute('download')} is kept in ${wanted}`, kept === wanted, kept);
    }
    for (let i = 0; i < count; i++) {
      const got = await download(page, links.nth(i));
      const nativeName = [...native.outputs.keys()].find(
        (n) => renamed(Buffer.from(n, 'latin1'), item).toString('latin1') === got.name);
      const want = nativeName === undefined ? undefined : native.outputs.get(nativeName);
      check(`${label}: ${got.name} is byte-identical to the native output`,
        want !== undefined && want.equals(got.bytes),
        want === undefined ? 'no such native output' : firstDifference(got.bytes, want));
    }
  }

  const listings = card.locator('section.listing');
  const wanted = [{which: 'input', nativeName: item.nativeName}];
  if (!item.kestrin) {
    for (const name of native.outputs.keys()) wanted.push({which: 'output', nativeName: name});
  }
  check(`${label}: one listing per file`, (await listings.count()) === wanted.length,
    `${await listings.count()} listings, ${wanted.length} files`);
  for (let i = 0; i < Math.min(wanted.length, await listings.count()); i++) {
    const section = listings.nth(i);
    const rows = Number(await section.getAttribute('data-rows'));
    const nativeListing = await listNatively(native.folder, wanted[i].nativeName, !item.jsonl);
    check(`${label}: ${wanted[i].which} listing has the native listing's ${nativeListing.lines} rows`,
      rows === nativeListing.lines, `page ${rows}`);
    if (item.jsonl) {
      // The listing's JSON Lines are made when asked for: the button, then
      // the link it leaves.
      await section.locator('button.prepare-jsonl').click();
      const link = section.locator('a[download]');
      await link.waitFor({timeout: 300000});
      const got = await download(page, link);
      const want = renamed(nativeListing.bytes, item);
      check(`${label}: ${got.name} is the native JSON listing`, want.equals(got.bytes),
        firstDifference(got.bytes, want));
    }
  }
  fs.rmSync(native.folder, {recursive: true, force: true});
}

// The table's pages, each listed by the worker from the place before it:
// a page that starts past the first place, one in the middle, the last,
// reached by the keyboard through the pager's row field and its buttons;
// each row's offset and record as the native listing's line of that row.
async function checkPaging(page, card, item) {
  const native = convertNatively(item.file, item.nativeName);
  const listings = card.locator('section.listing');
  const wanted = [{which: 'input', nativeName: item.nativeName}];
  for (const name of native.outputs.keys()) wanted.push({which: 'output', nativeName: name});
  for (let i = 0; i < wanted.length; i++) {
    const section = listings.nth(i);
    const rows = Number(await section.getAttribute('data-rows'));
    const starts = [51, Math.floor(rows / 2) + 7, rows];
    const firstOfPage = (row) => (row - 1) - ((row - 1) % PAGE_ROWS);
    const pageRows = (first) => Array.from({length: Math.min(PAGE_ROWS, rows - first)}, (_, k) => first + k);
    const pages = starts.map((row) => pageRows(firstOfPage(row)));
    // And the page before the last, by its button.
    pages.push(pageRows(firstOfPage(rows) - PAGE_ROWS));
    const wantedRows = new Set(pages.flat());
    const nativeListing = await listNatively(native.folder, wanted[i].nativeName, true, (n) => wantedRows.has(n));
    const shownRows = async (first) => {
      const position = section.locator('.pager-position');
      const label = `Rows ${(first + 1).toLocaleString('en')}–`;
      try {
        await position.filter({hasText: label}).waitFor({timeout: 30000});
      } catch (error) {
        return `not shown: ${await position.textContent()}; ` +
          `${await section.locator('.listing-errors').allTextContents()}`;
      }
      return section.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [
        Number(tr.getAttribute('aria-rowindex')), tr.cells[0].textContent, tr.cells[1].textContent]));
    };
    for (const [k, rowsOfPage] of pages.entries()) {
      if (k < starts.length) {
        const field = section.locator('.pager input[type=number]');
        await field.focus();
        await page.keyboard.type(String(starts[k]));
        await page.keyboard.press('Enter');
        await field.fill('');
      } else {
        await section.locator('.pager button', {hasText: 'Previous'}).focus();
        await page.keyboard.press('Enter');
      }
      const shown = await shownRows(rowsOfPage[0]);
      const expected = rowsOfPage.map((n) => {
        const line = JSON.parse(nativeListing.picked.get(n));
        return [n + 2, line.offset === undefined ? '' : String(line.offset), line.record];
      });
      check(`${item.name}: ${wanted[i].which} listing's rows ${rowsOfPage[0] + 1} to ` +
        `${rowsOfPage[rowsOfPage.length - 1] + 1} are the native listing's`,
        JSON.stringify(shown) === JSON.stringify(expected),
        `page ${JSON.stringify(shown).slice(0, 200)}… native ${JSON.stringify(expected.slice(0, 3))}…`);
    }
  }
  fs.rmSync(native.folder, {recursive: true, force: true});
}

// The page's accessibility, as seen from inside it. Each function below is
// run in the page (page.evaluate), so each is whole in itself.

// Text and its ground, control borders and the hover-free states at WCAG
// AA: 4.5:1 for text, 3:1 for large text and for control borders. The
// ground is the nearest backgrounds, blended, over the page's white.
function contrastInPage() {
  const parse = (css) => {
    const m = /rgba?\(([^)]*)\)/.exec(css);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return {r, g, b, a};
  };
  const over = (top, under) => ({r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1});
  const ground = (node) => {
    const layers = [];
    for (let e = node; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    return layers.reverse().reduce((under, top) => over(top, under), {r: 255, g: 255, b: 255, a: 1});
  };
  const luminance = ({r, g, b}) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible' &&
    !e.closest('.visually-hidden');
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const e = text.parentElement;
    if (text.data.trim() === '' || seen.has(e) || !shown(e)) continue;
    seen.add(e);
    const style = getComputedStyle(e);
    const back = ground(e);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66);
    found.push({what: `text of ${e.tagName.toLowerCase()}.${e.className}`, ratio: ratio(over(parse(style.color), back), back),
      need: large ? 3 : 4.5});
  }
  for (const e of document.querySelectorAll('.pager button, .pager input, .prepare-jsonl')) {
    if (!shown(e)) continue;
    const back = ground(e.parentElement);
    found.push({what: `border of ${e.tagName.toLowerCase()}${e.disabled ? ' (disabled)' : ''}`,
      ratio: ratio(over(parse(getComputedStyle(e).borderTopColor), back), back), need: 3});
  }
  const low = found.filter((f) => f.ratio < f.need);
  return {count: found.length, least: Math.min(...found.map((f) => f.ratio)),
    low: low.map((f) => `${f.what} ${f.ratio.toFixed(2)}`)};
}

// What the page shows at this size: horizontal scrolling, text cut off by
// a box that clips it or by the window, lines of text on top of others,
// and boxes that scroll without being reached by the keyboard or named.
function layoutInPage() {
  const root = document.documentElement;
  const problems = [];
  const hidden = (e) => e.closest('.visually-hidden, thead') && getComputedStyle(e.closest('.visually-hidden, thead')).position === 'absolute';
  const boxes = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const e = text.parentElement;
    if (text.data.trim() === '' || hidden(e) || e.getClientRects().length === 0) continue;
    let scroller = null;
    for (let up = e; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflowX !== 'visible') {
        scroller = up;
        break;
      }
    }
    // Text in a box that scrolls can be scrolled to (those boxes are
    // checked below).
    if (scroller !== null && /auto|scroll/.test(getComputedStyle(scroller).overflowX)) continue;
    const range = document.createRange();
    range.selectNodeContents(text);
    for (const r of range.getClientRects()) {
      if (r.width === 0 || r.height === 0) continue;
      const within = scroller === null ? {left: 0, right: root.clientWidth} : scroller.getBoundingClientRect();
      if (r.left < within.left - 0.5 || r.right > within.right + 0.5) {
        problems.push(`"${text.data.trim().slice(0, 30)}" cut off`);
      }
      boxes.push({r, text});
    }
  }
  // Lines over other lines: rectangles of different text nodes that share
  // more than a sliver.
  boxes.sort((p, q) => p.r.top - q.r.top);
  for (let i = 0; i < boxes.length && problems.length < 20; i++) {
    for (let j = i + 1; j < boxes.length && boxes[j].r.top < boxes[i].r.bottom; j++) {
      if (boxes[i].text === boxes[j].text) continue;
      const a = boxes[i].r;
      const b = boxes[j].r;
      const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (across > 2 && down > 2) {
        problems.push(`"${boxes[i].text.data.trim().slice(0, 20)}" over "${boxes[j].text.data.trim().slice(0, 20)}"`);
      }
    }
  }
  let scrolling = 0;
  for (const e of document.querySelectorAll('body *')) {
    const style = getComputedStyle(e);
    if (!/auto|scroll/.test(style.overflowX + style.overflowY) || e.getClientRects().length === 0) continue;
    if (e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight) continue;
    scrolling++;
    // A tab stop of its own: some browsers give a box that scrolls none.
    const lacks = [e.tabIndex < 0 ? 'a tab stop' : '', e.getAttribute('aria-label') ? '' : 'a name'].filter(Boolean);
    if (lacks.length > 0) problems.push(`a box that scrolls (${e.className}) without ${lacks.join(' or ')}`);
  }
  return {overflow: root.scrollWidth - root.clientWidth, scrolling, problems};
}

// Contrast of two computed colours (opaque), as WCAG reckons it.
function contrast(first, second) {
  const luminance = (css) => {
    const [r, g, b] = /rgba?\(([^)]*)\)/.exec(css)[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const [hi, lo] = [luminance(first), luminance(second)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

// The keyboard alone, from the page's start: every control that can take
// the focus is reached with the Tab key, in the page's order, each with a
// focus indicator that it does not have unfocused and that stands out 3:1
// from its ground; after the last, the focus leaves the page (no control
// holds it).
async function checkKeyboardWalk(page, label) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.scrollTo(0, 0);
    window.walked = [];
  });
  await page.mouse.click(1, 1);  // the walk starts at the page's top
  const steps = [];
  let left = false;
  for (let i = 0; i < 300; i++) {
    await page.keyboard.press('Tab');
    const step = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      if (window.walked.includes(e)) return {again: true};
      window.walked.push(e);
      const s = getComputedStyle(e);
      let ground = 'rgb(255, 255, 255)';
      for (let up = e.parentElement; up; up = up.parentElement) {
        if (!/rgba\(.*, 0\)|transparent/.test(getComputedStyle(up).backgroundColor)) {
          ground = getComputedStyle(up).backgroundColor;
          break;
        }
      }
      return {what: `${e.tagName.toLowerCase()} "${(e.textContent || e.getAttribute('aria-label') || e.id).slice(0, 40)}"`,
        ring: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} ${s.boxShadow}`, width: parseFloat(s.outlineWidth),
        style: s.outlineStyle, color: s.outlineColor, ground};
    });
    if (step === null || step.again) {
      left = step === null;
      break;
    }
    steps.push(step);
  }
  const after = await page.evaluate(() => {
    document.activeElement?.blur();
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
    const controls = [...document.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')]
      .filter((e) => !e.disabled && e.tabIndex >= 0 && shown(e));
    const walked = window.walked;
    return {
      missed: controls.filter((e) => !walked.includes(e)).map((e) => `${e.tagName.toLowerCase()} "${e.textContent.slice(0, 40)}"`),
      inOrder: walked.every((e, i) => i === 0 || (walked[i - 1].compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING)),
      rings: walked.map((e) => {
        const s = getComputedStyle(e);
        return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} ${s.boxShadow}`;
      }),
    };
  });
  check(`${label}: every control is reached with the Tab key, in the page's order, and the focus then leaves the page`,
    steps.length > 0 && after.missed.length === 0 && after.inOrder && left,
    `${steps.length} reached, missed ${JSON.stringify(after.missed)}, in order ${after.inOrder}, left ${left}`);
  const faint = steps.filter((step, i) => step.ring === after.rings[i] || step.style === 'none' || step.width < 2 ||
    contrast(step.color, step.ground) < 3);
  check(`${label}: each control shows the focus, by an outline of 3:1 or more against its ground (${steps.length} controls)`,
    faint.length === 0, faint.map((step) => `${step.what}: ${step.ring} on ${step.ground}`).join('; '));
}

// A node of Chromium's accessibility tree, for the first element that
// `selector` finds: its role, name, description, value and properties.
async function accessibleNode(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {root} = await cdp.send('DOM.getDocument', {depth: 0});
    const {nodeId} = await cdp.send('DOM.querySelector', {nodeId: root.nodeId, selector});
    if (!nodeId) return null;
    const [node] = (await cdp.send('Accessibility.getPartialAXTree', {nodeId, fetchRelatives: false})).nodes;
    return {role: node.role?.value, name: node.name?.value ?? '', description: node.description?.value ?? '',
      value: node.value?.value,
      properties: Object.fromEntries((node.properties || []).map((p) => [p.name, p.value.value]))};
  } finally {
    await cdp.detach();
  }
}

// What a screen reader is given: the page's language, headings in order,
// the picker's name, tables named with column headers, links that say
// what they download, and each card's verdict told once with its file's
// name, in a polite live region that holds no console.
async function checkSemantics(page, items) {
  const picker = await accessibleNode(page, '#file-input');
  const facts = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    headings: [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => Number(h.tagName[1])),
    tables: [...document.querySelectorAll('table')].map((t) => ({
      caption: t.caption?.textContent ?? '',
      headers: [...t.querySelectorAll('thead th')].filter((th) => th.scope === 'col').length})),
    pagers: [...document.querySelectorAll('.pager')].map((pager) => ({role: pager.getAttribute('role'),
      name: pager.getAttribute('aria-label'), of: pager.closest('section').querySelector('h4').textContent})),
    links: [...document.querySelectorAll('#cards a[download]')].map((a) => ({text: a.textContent,
      name: a.getAttribute('download'), failed: a.closest('.card').dataset.state === 'failed'})),
    liveWithConsole: [...document.querySelectorAll('[aria-live], [role=status], [role=log], [role=alert]')]
      .filter((e) => e.querySelector('pre') || e.closest('pre')).length,
    assertive: document.querySelectorAll('[aria-live=assertive]').length,
    verdicts: [...document.querySelectorAll('#cards > li')].map((card) =>
      `${card.querySelector('h3').textContent}: ${card.querySelector('.verdict').textContent}`),
  }));
  check('the page\'s language is set, and its headings go down one level at a time',
    facts.lang === 'en' && facts.headings[0] === 1 && facts.headings.every((h, i) => i === 0 || h <= facts.headings[i - 1] + 1),
    `lang ${JSON.stringify(facts.lang)}, headings ${facts.headings.join(' ')}`);
  check('the file picker has its label as its name',
    picker !== null && picker.role === 'button' && picker.name === 'Choose ABK or KESTRIN files', JSON.stringify(picker));
  check(`each listing's table is named by a caption and has its column headers (${facts.tables.length} tables)`,
    facts.tables.length > 0 && facts.tables.every((t) => t.caption.startsWith('Records of ') && t.headers === 7),
    JSON.stringify(facts.tables));
  check('each download link says the file it downloads, and "incomplete" after a failed conversion',
    facts.links.length > 0 && facts.links.every((l) => l.text.includes(l.name) && l.text.includes('(incomplete)') === l.failed),
    JSON.stringify(facts.links));
  const idle = await page.evaluate((pageRows) => [...document.querySelectorAll('section.listing')]
    .filter((section) => Number(section.dataset.rows) <= pageRows)
    .filter((section) => [...section.querySelectorAll('.pager button, .pager input')].some((e) => e.getClientRects().length > 0))
    .map((section) => section.querySelector('h4').textContent), PAGE_ROWS);
  check('a listing of one page shows no controls to turn pages', facts.pagers.length > 0 && idle.length === 0,
    JSON.stringify(idle));
  const pager = await accessibleNode(page, '.pager');
  check('each listing\'s pager is a group named for its file',
    facts.pagers.length > 0 && pager !== null && pager.role === 'group' &&
      facts.pagers.every((p) => p.role === 'group' && p.name === p.of.replace('Listing of ', 'Rows of ')),
    `${JSON.stringify(pager)} ${JSON.stringify(facts.pagers.slice(0, 2))}`);
  const log = await accessibleNode(page, '#announcements');
  const told = await page.evaluate(() => window.toldSeen);
  const untold = facts.verdicts.filter((verdict) => !told.includes(verdict));
  check(`each card's verdict is told once, with its file's name, in a polite live region (${items.length} files)`,
    facts.verdicts.length === items.length && untold.length === 0 &&
      facts.verdicts.every((verdict) => told.filter((t) => t === verdict).length === 1) &&
      log !== null && log.properties.live === 'polite' && facts.assertive === 0 && facts.liveWithConsole === 0,
    `untold ${JSON.stringify(untold)}, told ${JSON.stringify(told)}, region ${JSON.stringify(log)}, ` +
      `${facts.liveWithConsole} live regions with a console`);
  // A listing's rows are told as the user turns its pages, not as it is
  // first shown (one for each listing, as files are done).
  const rowsTold = told.filter((t) => t.startsWith('Rows '));
  check('a listing\'s first rows are not told as they are shown', rowsTold.length === 0, JSON.stringify(rowsTold));
}

// Contrast in the page as it is, and as while files are dragged over it.
async function checkContrast(page, label) {
  const seen = [];
  for (const dragging of [false, true]) {
    await page.evaluate((on) => document.body.classList.toggle('dragging', on), dragging);
    seen.push(await page.evaluate(contrastInPage));
  }
  await page.evaluate(() => document.body.classList.remove('dragging'));
  check(`${label}: text, links, marks and control borders at WCAG AA contrast ` +
    `(${seen[0].count} checked, the least ${seen[0].least.toFixed(2)}:1)`,
    seen.every((s) => s.count > 0 && s.low.length === 0), seen.flatMap((s) => s.low).join('; '));
}

// The page at the narrowest width it must serve, as a window zoomed to 200%
// (1280 px at 200% is 640 CSS px), and with the browser's text size at
// twice its default in a 1280 px window: no horizontal scrolling, no text
// cut off or over other text, every box that scrolls reached by the
// keyboard and named. Animation, were there any, would stop where the user
// asks for less motion.
async function checkReflow(page) {
  const cdp = await page.context().newCDPSession(page);
  const sizes = [[320, 'at 320 px'], [640, 'at 640 px (1280 px at 200%)'], [1280, 'at 1280 px, the text at 200%']];
  for (const [width, label] of sizes) {
    await page.setViewportSize({width, height: 800});
    if (width === 1280) await cdp.send('Page.setFontSizes', {fontSizes: {standard: 32, fixed: 26}});
    const bodySize = await page.evaluate(() => parseFloat(getComputedStyle(document.body).fontSize));
    const seen = await page.evaluate(layoutInPage);
    check(`${label}: no horizontal scrolling, no text cut off or overlapping, boxes that scroll reached and named ` +
      `(${seen.scrolling} scroll)`, seen.overflow <= 0 && seen.problems.length === 0 && bodySize === (width === 1280 ? 32 : 16),
      `${seen.overflow} px too wide, text ${bodySize} px, ${seen.problems.slice(0, 8).join('; ')}`);
  }
  await cdp.send('Page.setFontSizes', {fontSizes: {standard: 16, fixed: 13}});
  await cdp.detach();
  await page.emulateMedia({reducedMotion: 'reduce'});
  const moving = await page.evaluate(() => document.getAnimations().length +
    [...document.querySelectorAll('*')].filter((e) => {
      const s = getComputedStyle(e);
      return s.animationName !== 'none' || s.transitionDuration.split(',').some((d) => parseFloat(d) > 0);
    }).length);
  check('with less motion asked for, nothing on the page moves', moving === 0, `${moving} animations`);
  await page.emulateMedia({reducedMotion: null});
}

// The pager by the keyboard at both ends of a long listing: a button that
// becomes disabled under the focus hands it to the other button (the focus
// is not dropped to the page's start), and a disabled button looks unlike
// an enabled one.
async function checkPagerFocus(page, card) {
  const section = card.locator('section.listing').first();
  const rows = Number(await section.getAttribute('data-rows'));
  const position = section.locator('.pager-position');
  const field = section.locator('.pager input[type=number]');
  const previous = section.locator('.pager button', {hasText: 'Previous'});
  const next = section.locator('.pager button', {hasText: 'Next'});
  const goTo = async (row) => {
    await field.focus();
    await field.fill('');
    await page.keyboard.type(String(row));
    await page.keyboard.press('Enter');
    await position.filter({hasText: `Rows ${(row - 1 - ((row - 1) % PAGE_ROWS) + 1).toLocaleString('en')}–`})
      .waitFor({timeout: 30000});
  };
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  await goTo(PAGE_ROWS + 1);
  await previous.focus();
  await page.keyboard.press('Enter');
  await position.filter({hasText: 'Rows 1–'}).waitFor({timeout: 30000});
  const atStart = await focused();
  const looks = await section.locator('.pager button').evaluateAll((buttons) => buttons.map((b) => {
    const s = getComputedStyle(b);
    return `${s.color} ${s.backgroundColor} ${s.borderStyle} ${s.borderColor}`;
  }));
  const lastStart = (rows - 1) - ((rows - 1) % PAGE_ROWS);
  await goTo(lastStart);
  await next.focus();
  await page.keyboard.press('Enter');
  await position.filter({hasText: `Rows ${(lastStart + 1).toLocaleString('en')}–`}).waitFor({timeout: 30000});
  const atEnd = await focused();
  check('the pager\'s buttons keep the focus at the first and the last page', atStart === 'Next' && atEnd === 'Previous',
    `focus on ${JSON.stringify(atStart)} at the first page, ${JSON.stringify(atEnd)} at the last`);
  // Told once for the page turned back to (not also as each of the card's
  // listings first showed its rows), and for the page turned to.
  const told = await page.evaluate(() => window.toldSeen.filter((t) => t.startsWith('Rows ')));
  check('the rows are told as the pages are turned, and only then',
    told.filter((t) => t.startsWith(`Rows 1–${PAGE_ROWS} `)).length === 1 &&
      told.some((t) => t.startsWith(`Rows ${(lastStart + 1).toLocaleString('en')}–`)), JSON.stringify(told));
  check('a disabled pager button looks unlike an enabled one', looks.length === 2 && looks[0] !== looks[1],
    JSON.stringify(looks));
}

// The row field of a long listing asked for what is no row of it, by
// Enter as a person would: nothing, 0, a negative number, a fraction, one
// past the last row. Each is told beside the field, in words read with it,
// the field marked invalid and the page left as it was; a good row then
// clears both and goes to its page.
async function checkRowField(page, card) {
  const section = card.locator('section.listing').first();
  const rows = Number(await section.getAttribute('data-rows'));
  const position = section.locator('.pager-position');
  const field = section.locator('.pager input[type=number]');
  const told = `Row must be a whole number from 1 to ${rows.toLocaleString('en')}`;
  const state = () => field.evaluate((input) => {
    const message = document.getElementById(input.getAttribute('aria-describedby'));
    return {invalid: input.getAttribute('aria-invalid'), message: message?.textContent ?? null,
      beside: message !== null && input.closest('.pager').contains(message),
      position: input.closest('section').querySelector('.pager-position').textContent};
  });
  const before = await position.textContent();
  const wrong = [];
  for (const value of ['', '0', '-3', '2.5', String(rows + 1)]) {
    await field.focus();
    await field.fill('');
    if (value !== '') await page.keyboard.type(value);
    await page.keyboard.press('Enter');
    // Whatever a page asked for might bring, given the time to come.
    await page.waitForTimeout(200);
    const seen = await state();
    const node = await accessibleNode(page, '#cards > li:first-child section.listing .pager input');
    if (seen.invalid !== 'true' || seen.message !== told || !seen.beside || seen.position !== before ||
        node === null || node.properties.invalid !== 'true' || node.description !== told) {
      wrong.push(`${JSON.stringify(value)}: ${JSON.stringify(seen)} ${JSON.stringify(node)}`);
    }
  }
  check('a row field\'s empty, zero, negative, fractional or too large row is told beside it and marks it invalid',
    wrong.length === 0, wrong.join('; '));
  await field.fill('');
  await page.keyboard.type(String(PAGE_ROWS + 1));
  await page.keyboard.press('Enter');
  await position.filter({hasText: `Rows ${(PAGE_ROWS + 1).toLocaleString('en')}–`}).waitFor({timeout: 30000});
  const after = await state();
  check('a good row clears what was told and goes to its page', after.invalid === null && after.message === '',
    JSON.stringify(after));
}

// A page whose worker's script cannot be had (a folder copied without it)
// says that the converter could not start, on the page and on the cards
// of the files picked, instead of leaving them waiting.
async function checkNoStart(context, url, fixtures) {
  await context.route('**/worker.js', (route) => route.fulfill({status: 404, body: ''}));
  const page = await context.newPage();
  try {
    await page.goto(url);
    await page.setInputFiles('#file-input', path.join(fixtures, 'all_types.abk'));
    const card = page.locator('#cards > li').first();
    const done = await card.and(page.locator('[data-done]')).waitFor({timeout: 20000}).then(() => true, () => false);
    const told = await page.locator('#engine-status').textContent();
    const verdict = done ? await card.locator('.verdict').textContent() : 'still waiting';
    check('without its worker the page says the converter could not start, and so does the card of a file picked',
      told === 'The converter could not start: worker.js: 404 Not Found' && verdict === told &&
        (await card.getAttribute('data-state')) === 'failed', `page ${JSON.stringify(told)}, card ${JSON.stringify(verdict)}`);
  } finally {
    await page.close();
    await context.unroute('**/worker.js');
  }
}

// The page opened straight from the disk, as after a double click on
// index.html in the unpacked zip: it can load nothing there, and says how
// to open it instead of only that it could not start. In a context of its
// own, whose requests to file: URLs the other checks' watch never sees.
async function checkOpenedFromDisk(browser) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(pathToFileURL(path.join(webDir, 'index.html')).href);
    const status = page.locator('#engine-status');
    const told = await status.filter({hasNotText: 'Starting'}).waitFor({timeout: 20000})
      .then(() => status.textContent(), () => 'still starting');
    check('opened from the disk, the page says to serve its folder, and how', told ===
      'The converter could not start: this page was opened straight from the disk, where the browser lets it ' +
      'load nothing. Serve its folder instead: for example, run "python3 -m http.server" in the folder and ' +
      'open http://localhost:8000/ (README.txt in the folder says more).', JSON.stringify(told));
    check('the page\'s folder holds the README.txt it names', fs.existsSync(path.join(webDir, 'README.txt')));
  } finally {
    await context.close();
  }
}

// While a listing is prepared as JSON Lines the keyboard's focus stays on
// its button, and when the listing could not be made, the message takes
// the focus from it (the worker's answer made to fail).
async function checkPreparingFocus(context, url, fixtures) {
  let injected = false;
  await context.route('**/app.js', async (route) => {
    const original = await (await route.fetch()).text();
    const source = original.replace("await ask({type: 'jsonl', blob: listing.blob, name: listing.name})",
      "await new Promise((resolve, reject) => setTimeout(() => reject(new Error('the listing was refused')), 300))");
    injected = source !== original;
    await route.fulfill({body: source, contentType: 'text/javascript'});
  });
  const page = await openPage(context, url);
  try {
    await page.setInputFiles('#file-input', path.join(fixtures, 'all_types.abk'));
    const card = page.locator('#cards > li').first();
    await card.and(page.locator('[data-done]')).waitFor({timeout: 60000});
    const button = card.locator('button.prepare-jsonl').first();
    await button.focus();
    await page.keyboard.press(' ');
    // Two frames on: the browser drops the focus of a disabled control at
    // its next update.
    const during = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
      requestAnimationFrame(() => resolve(document.activeElement.className)))));
    const said = card.locator('.listing-download .listing-errors').first();
    await said.waitFor({timeout: 30000});
    const after = await said.evaluate((node) => document.activeElement === node);
    check('a listing being prepared keeps the focus on its button, and its failure takes it',
      injected && during === 'prepare-jsonl' && after &&
        (await said.textContent()) === 'The listing could not be made: the listing was refused',
      `injected ${injected}, focus on ${JSON.stringify(during)} while prepared, on the message after: ${after}`);
  } finally {
    await page.close();
    await context.unroute('**/app.js');
  }
}

// Files picked while the page is still fetching its worker's script (a slow
// connection) wait for it and are converted; the same file picked again
// later is converted again, the cards in the order picked; an empty file's
// listing says "1 row"; the button that prepares a listing works with the
// Space key and its link with Enter.
async function checkEarlyPicks(context, url, fixtures) {
  await context.route('**/worker.js', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await route.continue();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  try {
    await page.goto(url);
    const names = ['all_types.abk', 'empty.abk'];
    await page.setInputFiles('#file-input', names.map((name) => path.join(fixtures, name)));
    const early = await page.evaluate(() => document.body.dataset.ready === undefined);
    await page.waitForSelector('body[data-ready]', {timeout: 60000});
    const cards = page.locator('#cards > li');
    // Cards that wait for ever are this check's failure, not the run's end.
    const done = (n) => cards.nth(n).and(page.locator('[data-done]')).waitFor({timeout: 20000}).then(() => true, () => false);
    if (await done(1)) {
      await page.setInputFiles('#file-input', path.join(fixtures, 'all_types.abk'));
      await done(2);
    }
    const shown = await cards.evaluateAll((nodes) => nodes.map((card) =>
      `${card.querySelector('h3').textContent}: ${card.querySelector('.verdict').textContent}`));
    const want = ['all_types.abk: successfully converted to all_types.KTN',
      'empty.abk: Bad File ID record in .ABK file · Conversion failed',
      'all_types.abk: successfully converted to all_types.KTN'];
    check('files picked before the worker is made are converted, and a file picked again is converted again, ' +
      'each card under its file\'s name in the order picked',
      early && errors.length === 0 && JSON.stringify(shown) === JSON.stringify(want),
      `picked early ${early}, errors ${JSON.stringify(errors)}, cards ${JSON.stringify(shown)}`);
    if (JSON.stringify(shown) !== JSON.stringify(want)) return;
    const summary = await cards.nth(1).locator('.listing-summary').textContent();
    check('a listing of one row says "1 row"', summary.startsWith('1 row ·'), JSON.stringify(summary));
    const button = cards.nth(0).locator('button.prepare-jsonl').first();
    await button.focus();
    await page.keyboard.press(' ');
    const link = cards.nth(0).locator('.listing-download a[download]').first();
    await link.waitFor({timeout: 30000});
    const linkFocused = await link.evaluate((a) => document.activeElement === a);
    const event = linkFocused ? (await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]))[0] : null;
    check('the listing\'s button works with the Space key, and its link, focused, with Enter',
      linkFocused && event.suggestedFilename() === 'all_types.abk.jsonl', `focused ${linkFocused}`);
  } finally {
    await page.close();
    await context.unroute('**/worker.js');
  }
}

// A context that keeps nothing on the disk, its memory for Blobs used up
// (as after a few large files in a private window): the browser makes an
// output's Blobs without an error but cannot keep them. The output is not
// offered as if it were whole, nor listed; the card says why, after the
// console as the program printed it.
async function checkBlobsFull(context, url, large) {
  const page = await openPage(context, url);
  const held = await page.evaluate(async () => {
    const kept = (blob) => blob.slice(0, 1).arrayBuffer().then(() => true, () => false);
    window.heldBlobs = [];
    let bytes = 0;
    for (const size of [64 << 20, 1 << 20]) {
      const piece = new Uint8Array(size).fill(1);
      for (let blob = new Blob([piece]); await kept(blob); blob = new Blob([piece])) {
        window.heldBlobs.push(blob);
        bytes += size;
      }
    }
    return bytes;
  });
  await page.setInputFiles('#file-input', large.file);
  const card = page.locator('#cards > li').first();
  await card.and(page.locator('[data-done]')).waitFor({timeout: 300000});
  const native = convertNatively(large.file, large.nativeName);
  fs.rmSync(native.folder, {recursive: true, force: true});
  const state = await card.getAttribute('data-state');
  const verdict = await card.locator('.verdict').textContent();
  const links = await card.locator('.downloads a[download]').count();
  const told = await card.locator('.downloads').textContent();
  const listings = await card.locator('section.listing').evaluateAll((sections) => sections.map((s) => s.dataset.which));
  check(`the browser's memory for Blobs full (${(held / 1048576).toFixed(0)} MiB held): ` +
    'an output it could not keep is not offered, nor listed, and the card says why',
    state === 'failed' && links === 0 && verdict.startsWith('The browser could not keep large.KTN') &&
      told.includes('large.KTN is not offered') && JSON.stringify(listings) === '["input"]',
    `state ${state}, ${links} links, verdict ${JSON.stringify(verdict)}, listings ${JSON.stringify(listings)}`);
  check('the browser\'s memory for Blobs full: the transcript is the native console',
    (await card.locator('pre.console').textContent()) === shownConsole(native.console));
  await page.close();
}

// The SHA-256 of a file's bytes, read as a stream.
function fileDigest(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (piece) => hash.update(piece)).on('error', reject)
      .on('end', () => resolve(hash.digest('hex')));
  });
}

// The native console of `name` in `folder`, read as a stream: its digest,
// its size, its line feeds, its first `headBytes` and its last `tailBytes`
// bytes.
function nativeConsoleOf(folder, name, headBytes, tailBytes) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(nativeDir, 'zorvane'), [name], {cwd: folder});
    const hash = crypto.createHash('sha256');
    const head = [];
    let headKept = 0;
    const tail = [];  // the last pieces, holding at least the last tailBytes
    let tailKept = 0;
    let size = 0;
    let lines = 0;
    child.stdout.on('data', (piece) => {
      hash.update(piece);
      size += piece.length;
      for (let at = piece.indexOf(10); at !== -1; at = piece.indexOf(10, at + 1)) lines++;
      if (headKept < headBytes) {
        head.push(piece.subarray(0, headBytes - headKept));
        headKept += Math.min(piece.length, headBytes - headKept);
      }
      tail.push(piece);
      tailKept += piece.length;
      while (tailKept - tail[0].length >= tailBytes) tailKept -= tail.shift().length;
    });
    child.on('error', reject);
    child.on('close', () => {
      const last = Buffer.concat(tail);
      resolve({digest: hash.digest('hex'), size, lines, head: Buffer.concat(head),
        tail: last.subarray(Math.max(0, last.length - tailBytes))});
    });
  });
}

// A file of eleven million entries of an unknown type, three bytes each: a
// warning line for each, some 590 MB of console, more than the browser
// holds in one string. The card gives the console's verdict, shows the
// console's first part and its last lines with the count of the lines
// between, and offers the whole console, byte for byte, as the native
// program prints it. (In a context that keeps a profile on the disk: one
// that keeps nothing there has no room for such a console's Blob.)
async function checkLongConsole(context, url, fixtures) {
  const folder = scratchFolder('zorvane-noisy-');
  const name = 'noisy.abk';
  const file = path.join(folder, name);
  const allTypes = fs.readFileSync(path.join(fixtures, 'all_types.abk'));
  const entries = 11000000;
  const bytes = Buffer.alloc(12 + 3 * entries + 3);
  allTypes.copy(bytes, 0, 0, 12);
  bytes.fill(Buffer.from([255, 0, 0]), 12, 12 + 3 * entries);
  allTypes.copy(bytes, 12 + 3 * entries, allTypes.length - 3);
  fs.writeFileSync(file, bytes);
  try {
    const page = await openPage(context, url);
    await page.setInputFiles('#file-input', file);
    const card = page.locator('#cards > li').first();
    await card.and(page.locator('[data-done]')).waitFor({timeout: 300000});
    const native = await nativeConsoleOf(folder, name, 8 << 20, 1 << 20);
    const said = native.tail.toString('latin1');
    const summary = /\r\n( *[^\r\n]* converted to)\r\n\r\n *([^\r\n]*)\r\n$/.exec(said);
    const verdict = await card.locator('.verdict').textContent();
    check('a console too long for one string: the verdict is the console\'s',
      summary !== null && (await card.getAttribute('data-state')) === 'partial' &&
        verdict === `${summary[1].trimStart()} ${summary[2]}`, `verdict ${JSON.stringify(verdict)}`);
    const outputs = card.locator('.downloads a[download]');
    const output = (await outputs.count()) === 1 ? await download(page, outputs) : {name: 'none offered'};
    check('a console too long for one string: the output is the native output',
      output.name === 'noisy.KTN' && output.bytes.equals(fs.readFileSync(path.join(folder, 'noisy.KTN'))), output.name);
    // Shown: a start of the console that ends at a line's end, the count of
    // the lines left out, and an end of it from a line's start.
    const shown = await card.locator('pre.console').textContent();
    const gap = /\[([\d,]+) lines not shown here: the whole console is in noisy\.abk\.console\.txt\]\n/.exec(shown);
    const head = gap ? shown.slice(0, gap.index) : '';
    const end = gap ? shown.slice(gap.index + gap[0].length) : '';
    const lines = (text) => text.split('\n').length - 1;
    check('a console too long for one string: its start and its end are shown, and the lines between counted',
      gap !== null && head.length > 1000000 && head.endsWith('\n') &&
        native.head.toString('latin1').replaceAll('\r\n', '\n').startsWith(head) &&
        end.length > 10000 && native.tail.toString('latin1').replaceAll('\r\n', '\n').endsWith(end) &&
        (end.startsWith('WARNING') || end.startsWith('File')) &&
        lines(head) + Number(gap[1].replaceAll(',', '')) + lines(end) === native.lines,
      `gap ${gap && gap[0]}, ${head.length} characters before it, ${end.length} after, ${native.lines} native lines`);
    // The link comes once the browser is seen to hold the whole console.
    const link = card.locator('.console-whole a[download]');
    const offered = gap !== null && await link.waitFor({timeout: 60000}).then(() => true, () => false);
    let got = null;
    let gotName = 'none offered';
    if (offered) {
      const [event] = await Promise.all([page.waitForEvent('download'), link.click()]);
      got = await event.path();
      gotName = event.suggestedFilename();
    }
    check(`a console too long for one string: the whole console (${native.size} bytes) is offered, byte for byte`,
      gotName === 'noisy.abk.console.txt' && fs.statSync(got).size === native.size &&
        (await fileDigest(got)) === native.digest, `${gotName}, ${got && fs.statSync(got).size} bytes`);
    if (got) fs.rmSync(got, {force: true});
    await page.close();
  } finally {
    fs.rmSync(folder, {recursive: true, force: true});
  }
}

// Opens the page at `url` (with `query`, e.g. '?reads=at-once'); the way
// it reads picked files is kept in readModes.
async function openPage(context, url, query = '') {
  const page = await context.newPage();
  page.on('console', (message) => {
    if (/Content.Security.Policy|Refused to/i.test(message.text())) pageProblems.push(message.text());
  });
  page.on('pageerror', (error) => pageProblems.push(String(error)));
  await page.goto(url + query);
  await page.waitForSelector('body[data-ready]', {timeout: 60000});
  readModes.push({query, reads: await page.getAttribute('body', 'data-reads')});
  return page;
}

const pageProblems = [];
const readModes = [];
// Where the page keeps its outputs in the browser being tested (null:
// where it is not checked).
let keptIn = null;

// Checks where a page chose to keep its outputs. The page tells the two
// kinds of context apart by a ratio of two times of its probe (a call on an
// open file over the opening of one), which a machine's speed moves alike
// and whose two sides lie fifty times apart even on a busy machine: so the
// choice is checked, and the ratio only reported.
async function checkWrites(page, context, wanted) {
  const writes = await page.getAttribute('body', 'data-writes');
  const probe = await page.getAttribute('body', 'data-disk-probe');
  check(`${context}: the page keeps its outputs ${wanted === 'disk' ? 'on the disk' : `in ${wanted}`}`, writes === wanted,
    `writes ${writes}`);
  console.log(`note - ${context}: a call on an open file took ${probe} of the time of opening one`);
}

// The folders of tabs in the origin's private file system, as a page of
// that origin sees them.
function tabFolders(page) {
  return page.evaluate(async () => {
    const names = [];
    for await (const [name] of (await navigator.storage.getDirectory()).entries()) {
      if (name.startsWith('zorvane-tab-')) names.push(name);
    }
    return names;
  });
}

// The same page in a browser with a profile on the disk, as most users
// have: the outputs go into files of the origin's private file system, and
// must be the same bytes; a file the disk refuses part way is carried on
// in memory; and the files of closed tabs are removed as the page is next
// opened.
async function diskRun(chromium, url, inputs, large, watchRequests, fixtures) {
  const {context, close} = await launchWithProfile(chromium, {acceptDownloads: true, viewport: {width: 1200, height: 900}});
  context.on('request', watchRequests);
  keptIn = 'disk';
  try {
    let page = await openPage(context, url);
    await checkWrites(page, 'with a profile on the disk', 'disk');
    await page.close();
    // The disk's road is taken whatever the probe finds.
    const onDisk = '?writes=disk';
    page = await openPage(context, url, onDisk);
    check('asked to, the page writes its outputs on the disk', await page.getAttribute('body', 'data-writes') === 'disk',
      `writes ${await page.getAttribute('body', 'data-writes')}`);
    await page.setInputFiles('#file-input', inputs.map((item) => item.file));
    for (let i = 0; i < inputs.length; i++) await checkCard(page, page.locator('#cards > li').nth(i), inputs[i]);
    await page.close();
    page = await openPage(context, url, onDisk);
    await page.setInputFiles('#file-input', large.file);
    await checkCard(page, page.locator('#cards > li').first(), large);
    await page.close();

    // A disk that refuses a write part way (as when the quota is used up),
    // from the fifth write of 4 MiB on; a disk that takes each write in
    // 200 ms, far behind the converter even on a busy machine (as while the
    // system writes other files back: at 40 ms a write, a converter slowed
    // by other work kept up with it now and then, and stayed on the disk).
    // Either way the output goes on in memory from where the file ends.
    const faults = [
      ['the disk full part way',
        "if ((self.tried = (self.tried || 0) + 1) > 4) throw new DOMException('full', 'QuotaExceededError');"],
      ['the disk slow', 'for (const until = performance.now() + 200; performance.now() < until;);'],
    ];
    for (const [fault, code] of faults) {
      await context.route('**/helper.js', async (route) => {
        const source = (await (await route.fetch()).text()).replace(
          'failed = target.access.write(', `${code}\n      failed = target.access.write(`);
        await route.fulfill({body: source, contentType: 'text/javascript'});
      });
      page = await openPage(context, url, onDisk);
      await page.setInputFiles('#file-input', large.file);
      await checkCard(page, page.locator('#cards > li').first(),
        {...large, label: `${large.name}, ${fault}`, keptIn: 'disk, then memory'});
      await page.close();
      await context.unroute('**/helper.js');
    }

    // A reader that cannot go on part way, from the slice at 16 MiB on: one
    // whose read fails, one whose read brings fewer bytes than asked for.
    // The converter reads the rest itself, and the output is the same. (In
    // this context, as for the disk's faults above, the test can stand in
    // for the helpers' script.)
    const readFaults = [
      ['the reading ahead failing part way',
        "(start >= (16 << 20) ? Promise.reject(new DOMException('gone', 'NotReadableError')) : " +
        'this.file.slice(start, end).arrayBuffer())'],
      ['the reading ahead cut short part way',
        'this.file.slice(start, end).arrayBuffer().then((b) => (start >= (16 << 20) ? b.slice(0, 1000) : b))'],
    ];
    for (const [fault, code] of readFaults) {
      let injected = false;
      await context.route('**/helper.js', async (route) => {
        const original = await (await route.fetch()).text();
        const source = original.replace('this.file.slice(start, end).arrayBuffer()', code);
        injected = source !== original;
        await route.fulfill({body: source, contentType: 'text/javascript'});
      });
      page = await openPage(context, url, onDisk);
      await page.setInputFiles('#file-input', large.file);
      await checkCard(page, page.locator('#cards > li').first(), {...large, label: `${large.name}, ${fault}`});
      check(`${fault}: the fault is in the reader`, injected);
      await page.close();
      await context.unroute('**/helper.js');
    }

    await checkLongConsole(context, url, fixtures);

    // The pages before are closed: opened again, the page has removed
    // their folders, and only its own is left.
    page = await openPage(context, url);
    const left = await tabFolders(page);
    check('the folders of closed tabs are removed as the page is opened', left.length === 1, JSON.stringify(left));
    await page.close();
  } finally {
    keptIn = null;
    await close();
  }
}

async function main() {
  const chromium = findChromium();
  const missing = !chromium ? 'Chromium (Debian: chromium) on PATH or in $CHROMIUM'
    : !(await driver()) ? 'playwright-core (npm ci --prefix web)' : null;
  if (missing) {
    console.log(`SKIP: the browser test needs ${missing}`);
    console.log('0 passed, 0 failed, 1 skipped');
    return;
  }
  for (const needed of [path.join(webDir, 'index.html'), path.join(nativeDir, 'zorvane'),
    path.join(nativeDir, 'zorvane-dump'), path.join(nativeDir, 'tests', 'zorvane-web-fixtures')]) {
    if (!fs.existsSync(needed)) {
      console.log(`FAIL - missing ${needed}: build the test and web workflows first`);
      process.exit(1);
    }
  }

  const fixtures = scratchFolder('zorvane-web-fixtures-');
  const made = spawnSync(path.join(nativeDir, 'tests', 'zorvane-web-fixtures'), [fixtures, String(LARGE_MIB)]);
  if (made.status !== 0) {
    console.log(`FAIL - making the fixtures: ${made.stderr}`);
    process.exit(1);
  }
  const examples = path.join(sourceDir, 'examples');
  // The ABK files first, so that the screenshots show conversions.
  const exampleInputs = fs.readdirSync(examples).filter((n) => /\.(abk|KTN)$/.test(n))
    .sort((a, b) => Number(a.endsWith('.KTN')) - Number(b.endsWith('.KTN')) || a.localeCompare(b))
    .map((n) => input(path.join(examples, n), {kestrin: n.endsWith('.KTN'), jsonl: false}));
  const generated = fs.readdirSync(fixtures).filter((n) => n !== 'large.abk').sort()
    .map((n) => input(path.join(fixtures, n)));
  const large = input(path.join(fixtures, 'large.abk'), {jsonl: false});

  const server = await serve(webDir);
  const origin = new URL(server.url).origin;
  const browser = await launch(chromium);
  const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1200, height: 900}});
  const outside = [];
  // Every request of every page and worker in the browser: only the page's
  // own files, and blob: URLs the page made, may be asked for.
  const watchRequests = (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith(`blob:${origin}/`)) outside.push(url);
  };
  context.on('request', watchRequests);
  // The progress bars' values as they change, seen from inside the page.
  await context.addInitScript(() => {
    window.progressSeen = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        if (change.target.tagName === 'PROGRESS') window.progressSeen.push(change.target.value);
      }
    }).observe(document, {subtree: true, attributes: true, attributeFilter: ['value']});
    // What the page's polite live regions are given, as a screen reader
    // would be told it.
    window.toldSeen = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        const region = change.target.closest?.('[aria-live], [role=status], [role=log]');
        if (!region || region.getAttribute('aria-live') === 'off') continue;
        for (const node of change.addedNodes) if (node.textContent !== '') window.toldSeen.push(node.textContent);
      }
    }).observe(document, {subtree: true, childList: true});
  });

  try {
    // The examples, all on one page, then the screenshots of it.
    keptIn = 'memory';
    let page = await openPage(context, server.url);
    await checkWrites(page, 'in a browser that keeps nothing on the disk', 'memory');
    for (let tab = 0; tab < 10; tab++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement?.id === 'file-input')) break;
    }
    check('the file picker is reached with the Tab key',
      await page.evaluate(() => document.activeElement?.id === 'file-input'));
    await page.setInputFiles('#file-input', exampleInputs.map((item) => item.file));
    const exampleCards = page.locator('#cards > li');
    for (let i = 0; i < exampleInputs.length; i++) await checkCard(page, exampleCards.nth(i), exampleInputs[i]);
    await checkSemantics(page, exampleInputs);
    await checkKeyboardWalk(page, 'the examples\' page');
    await checkContrast(page, 'the examples\' page');
    fs.mkdirSync(SCREENSHOTS, {recursive: true});
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({path: path.join(SCREENSHOTS, 'examples-1200.png')});
    await page.screenshot({path: path.join(SCREENSHOTS, 'examples-1200-full.png'), fullPage: true});
    await page.setViewportSize({width: 360, height: 800});
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check('no horizontal scrolling at 360 px', overflow <= 0, `${overflow} px too wide`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({path: path.join(SCREENSHOTS, 'examples-360.png')});
    await page.screenshot({path: path.join(SCREENSHOTS, 'examples-360-full.png'), fullPage: true});
    await checkReflow(page);
    await page.close();

    // A file dropped on the page is taken as a picked one is.
    page = await openPage(context, server.url);
    const dropped = fs.readFileSync(path.join(fixtures, 'all_types.abk')).toString('base64');
    await page.evaluate((bytes) => {
      const transfer = new DataTransfer();
      const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      transfer.items.add(new File([data], 'dropped.abk'));
      document.getElementById('drop-zone').dispatchEvent(
        new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, dropped);
    const droppedCard = page.locator('#cards > li').first();
    await droppedCard.and(page.locator('[data-done]')).waitFor({timeout: 60000});
    const droppedVerdict = await droppedCard.locator('.verdict').textContent();
    check('a dropped file is converted', droppedVerdict === 'successfully converted to dropped.KTN',
      droppedVerdict);
    await page.close();

    // A folder dropped with a file, as the system drags them (by path): the
    // folder gets the native program's verdict on a folder's name, with no
    // listing, and the file beside it is converted.
    const dropFolder = scratchFolder('zorvane-drop-');
    fs.mkdirSync(path.join(dropFolder, 'agenda'));
    fs.copyFileSync(path.join(fixtures, 'all_types.abk'), path.join(dropFolder, 'agenda', 'inside.abk'));
    page = await openPage(context, server.url);
    const box = await page.locator('#drop-zone').boundingBox();
    const drag = {x: box.x + box.width / 2, y: box.y + box.height / 2,
      data: {items: [], files: [path.join(dropFolder, 'agenda'), path.join(fixtures, 'all_types.abk')],
        dragOperationsMask: 1}};
    const cdp = await context.newCDPSession(page);
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', {type, ...drag});
    const folderCard = page.locator('#cards > li').first();
    const besideCard = page.locator('#cards > li').nth(1);
    await besideCard.and(page.locator('[data-done]')).waitFor({timeout: 60000});
    await folderCard.and(page.locator('[data-done]')).waitFor({timeout: 60000});
    const nativeOnFolder = spawnSync(path.join(nativeDir, 'zorvane'), ['agenda'], {cwd: dropFolder}).stdout;
    const folderConsole = await folderCard.locator('pre.console').textContent();
    const folderLeft = await folderCard.locator('.downloads a, section.listing').count();
    check('a dropped folder: the native verdict on a folder\'s name, and nothing listed',
      (await folderCard.getAttribute('data-state')) === 'failed' && folderLeft === 0 &&
        folderConsole === shownConsole(nativeOnFolder) && nativeOnFolder.includes('\r\nFile not found\r\n'),
      `${folderLeft} links and listings, console ${JSON.stringify(folderConsole)}`);
    const besideVerdict = await besideCard.locator('.verdict').textContent();
    check('a dropped folder: the file dropped with it is converted',
      besideVerdict === 'successfully converted to all_types.KTN', besideVerdict);
    await page.close();
    fs.rmSync(dropFolder, {recursive: true, force: true});

    await checkEarlyPicks(context, server.url, fixtures);
    await checkPreparingFocus(context, server.url, fixtures);
    await checkNoStart(context, server.url, fixtures);
    await checkOpenedFromDisk(browser);

    // The generated files, a fresh page for each few.
    let group = [];
    let budget = 0;
    const groups = [];
    for (const item of generated) {
      if (group.length > 0 && budget + downloadsOf(item) > DOWNLOADS_PER_PAGE) {
        groups.push(group);
        group = [];
        budget = 0;
      }
      group.push(item);
      budget += downloadsOf(item);
    }
    // A few files again, read as browsers that cannot suspend WebAssembly
    // read them.
    const atOnce = generated.filter((item) => ['all_types.abk', 'cut_record.abk', 'empty.abk'].includes(item.name));
    groups.push(group, atOnce, [large]);
    for (const items of groups) {
      page = await openPage(context, server.url, items === atOnce ? '?reads=at-once' : '');
      await page.setInputFiles('#file-input', items.map((item) => item.file).filter((f) => !f.includes(' ')));
      // A name with spaces goes in by its bytes: the picker takes paths, and
      // the page sees the file's own name either way.
      for (const item of items.filter((i) => i.file.includes(' '))) {
        await page.setInputFiles('#file-input', {name: item.name, mimeType: 'application/octet-stream',
          buffer: fs.readFileSync(item.file)});
      }
      const ordered = [...items.filter((i) => !i.file.includes(' ')), ...items.filter((i) => i.file.includes(' '))];
      const cards = page.locator('#cards > li');
      for (let i = 0; i < ordered.length; i++) await checkCard(page, cards.nth(i), ordered[i]);
      if (items === atOnce) {
        check(`${items.length} files read at once, as where WebAssembly cannot be suspended`,
          readModes[readModes.length - 1].reads === 'at once', JSON.stringify(readModes[readModes.length - 1]));
      }
      if (items[0] === large) {
        await checkPaging(page, cards.nth(0), large);
        // Its console of a warning a record is shown closed, its lines
        // counted, and opens from the keyboard.
        const transcript = cards.nth(0).locator('details.transcript');
        const native = convertNatively(large.file, large.nativeName);
        fs.rmSync(native.folder, {recursive: true, force: true});
        const lines = native.console.toString('latin1').split('\r\n').length - 1;
        const summary = transcript.locator('summary');
        const closedBefore = await transcript.evaluate((node) => !node.open);
        const told = await summary.textContent();
        await summary.focus();
        await page.keyboard.press('Enter');
        const openedAfter = await transcript.evaluate((node) => node.open);
        check(`the ${LARGE_MIB} MiB file's long console is shown closed and opens from the keyboard`,
          lines > 1000 && closedBefore && openedAfter && told === `Console (${lines.toLocaleString('en-US')} lines)`,
          `closed ${closedBefore}, opened ${openedAfter}, summary ${JSON.stringify(told)}, ${lines} lines`);
        const memory = Number(await cards.nth(0).getAttribute('data-wasm-memory'));
        check(`WebAssembly memory after the ${LARGE_MIB} MiB file is at most 32 MiB ` +
          `(${(memory / 1048576).toFixed(1)} MiB)`, memory > 0 && memory <= MEMORY_LIMIT);
        const seen = await page.evaluate(() => window.progressSeen.filter((v) => v > 0 && v < 1));
        check(`the progress bar moves on the ${LARGE_MIB} MiB file (${new Set(seen).size} values)`,
          new Set(seen).size >= 3,
          `values seen between 0 and 1: ${JSON.stringify(seen)}`);
        // The open console scrolls, and is reached and named as such.
        const opened = await page.evaluate(layoutInPage);
        check(`the ${LARGE_MIB} MiB file's open console is a box that scrolls, reached by the keyboard and named`,
          opened.scrolling > 0 && opened.problems.length === 0, opened.problems.slice(0, 8).join('; '));
        await checkPagerFocus(page, cards.nth(0));
        await checkRowField(page, cards.nth(0));
        // The bar as a screen reader is given it, shown again part way.
        const progress = cards.nth(0).locator('progress');
        await progress.evaluate((bar) => {
          bar.hidden = false;
          bar.value = 0.25;
        });
        const bar = await accessibleNode(page, '#cards > li:first-child progress');
        check('the progress bar is a progress bar named for its file, with its value',
          bar !== null && bar.role === 'progressbar' && bar.name === `Progress for ${large.name}` && bar.value === 0.25 &&
            bar.properties.valuemin === 0 && bar.properties.valuemax === 1, JSON.stringify(bar));
      }
      await page.close();
    }
    await checkBlobsFull(context, server.url, large);

    // A file that goes away after it was picked, before it is read: the
    // converter's verdict on a file it cannot read, and no hang. It waits
    // behind a large file, so that it is gone when its turn comes.
    const gone = path.join(fixtures, 'gone.abk');
    fs.copyFileSync(path.join(fixtures, 'all_types.abk'), gone);
    page = await openPage(context, server.url);
    await page.setInputFiles('#file-input', [large.file, gone]);
    fs.rmSync(gone);
    const goneCard = page.locator('#cards > li').nth(1);
    await goneCard.and(page.locator('[data-done]')).waitFor({timeout: 300000});
    // The native program says the same of a file that does not start as an
    // ABK file does.
    const unreadable = convertNatively(path.join(fixtures, 'bad_signature.abk'), 'gone.abk');
    fs.rmSync(unreadable.folder, {recursive: true, force: true});
    const goneConsole = await goneCard.locator('pre.console').textContent();
    check('a file gone before it is read: the verdict on an unreadable file',
      (await goneCard.getAttribute('data-state')) === 'failed' && goneConsole === shownConsole(unreadable.console),
      JSON.stringify(goneConsole));
    await page.close();

    const modes = readModes.filter((mode) => mode.query === '').map((mode) => mode.reads);
    check('the page reads picked files ahead, suspending the converter', modes.every((reads) => reads === 'ahead'),
      JSON.stringify(modes));
    await diskRun(chromium, server.url,
      [...exampleInputs, ...generated.filter((item) => ['cut_frame.abk', 'cut_record.abk'].includes(item.name))], large,
      watchRequests, fixtures);

    check('no request outside the page\'s own origin', outside.length === 0, outside.join(' '));
    check('no policy violation or script error in the page', pageProblems.length === 0, pageProblems.join(' | '));
  } finally {
    await browser.close();
    await server.close();
    fs.rmSync(fixtures, {recursive: true, force: true});
  }
  finish();
}

main().catch((error) => {
  console.log(`FAIL - ${error.stack || error}`);
  failed++;
  finish();
});
