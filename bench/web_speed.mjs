// Speed of the web edition: conversion in the page (from the file handed to
// the worker to the verdict shown) against the native converter of the same
// build on one core (taskset, core 0 unless told), on the same generated
// file, runs alternating so that the machine's other load treats both
// alike; the listing of that file into the page's data model against the
// conversion (each page in a browser context of its own);
// and what bounds the page: the time the browser takes only to read the
// file, through the page's own reader (helper.js) as a conversion reads it,
// nothing converted. Prints medians and their ratios, and the worker's own
// account of where the conversion's time went. Not a test: nothing here
// passes or fails.
//
// The page's time runs from the file handed to the worker (the picker's
// change event) to the verdict, the transcript and the download links put
// into the page. The page is loaded, its module compiled and warmed up and
// its helper workers started before that (the page says it is ready); the
// listings made after the verdict are timed on their own.
//
//   node bench/web_speed.mjs      after the `test` and `web` workflows and
//                                 `npm ci` in web/
//
// Environment: PROFILE (`disk`: the browser keeps a profile on the disk, in
// a new folder of /tmp, as most users' browsers do, and the page then
// writes its outputs there; default: contexts that keep nothing on the
// disk, as a private window), RUNS (default 7), SIZE_MIB (default 64), CORE (the one
// processor the native run may use, default 0: pick one that other work
// on the machine is not pinned to), ZORVANE_BUILD, ZORVANE_WEB and CHROMIUM
// as for the browser test; ZORVANE_WEB_VS, another build's page folder
// (e.g. main's), converted too in every round, after this one: its median
// and the per-round ratio of the two pages' times are printed.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {findChromium, launch, launchWithProfile, nativeDir, scratchFolder, serve, webDir} from '../web/test/harness.mjs';
import {median, nativeSeconds} from './timing.mjs';

const RUNS = Number(process.env.RUNS || 7);
const SIZE_MIB = Number(process.env.SIZE_MIB || 64);
const CORE = String(process.env.CORE || 0);
const PROFILE = process.env.PROFILE || '';

// A page in a browser context of its own, as a page opened afresh: nothing
// stored by the rounds before (the listings' Blobs) weighs on it; with a
// profile on the disk, a new page in its one context, as a tab opened
// again: what the pages before wrote to the disk is there (and removed as
// the page starts). Resolves to {page, close}.
async function newPage(browser) {
  if (browser.context) {
    const page = await browser.context.newPage();
    return {page, close: () => page.close()};
  }
  const context = await browser.newContext();
  return {page: await context.newPage(), close: () => context.close()};
}

async function pageSeconds(browser, url, file) {
  const {page, close} = await newPage(browser);
  const opened = performance.now();
  await page.goto(url);
  await page.waitForSelector('body[data-ready]');
  const ready = (performance.now() - opened) / 1000;
  await page.setInputFiles('#file-input', file);
  const card = page.locator('#cards > li').first();
  await card.and(page.locator('[data-done]')).waitFor({timeout: 600000});
  const convert = Number(await card.getAttribute('data-convert-ms')) / 1000;
  const phases = JSON.parse(await card.getAttribute('data-convert-phases'));
  const listing = Number(await card.locator('section.listing[data-which=input]').getAttribute('data-listing-ms')) / 1000;
  const writes = await page.getAttribute('body', 'data-writes');
  await close();
  return {convert, listing, phases, writes, ready};
}

// Reads `file` in the page through the page's reader worker, as a conversion
// does (as worker.js asks: a first slice of 256 KiB, then doubling up to 8
// MiB, `reads` reads at a time, 64 MiB ahead), each slice used up as it
// arrives; seconds from the file handed over to the last byte.
async function readSeconds(browser, url, file, reads) {
  const {page, close} = await newPage(browser);
  await page.goto(url);
  await page.waitForSelector('body[data-ready]');
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'read-only-input';
    document.body.append(input);
  });
  await page.setInputFiles('#read-only-input', file);
  const ms = await page.evaluate(async (reads) => {
    const picked = document.getElementById('read-only-input').files[0];
    const source = await (await fetch('helper.js')).text();
    const reader = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
    const started = performance.now();
    await new Promise((resolve, reject) => {
      let got = 0;
      reader.onmessage = ({data}) => {
        if (data.type !== 'slice') {
          reject(new Error(`the read failed: ${data.reason}`));
          return;
        }
        got += data.buffer.byteLength;
        if (got >= picked.size) resolve();
        else reader.postMessage({type: 'release', token: 1, offset: got});
      };
      reader.postMessage({type: 'open', token: 1, file: picked, start: 0, firstBytes: 256 << 10,
        sliceBytes: 8 << 20, aheadBytes: 64 << 20, reads});
    });
    const elapsed = performance.now() - started;
    reader.terminate();
    return elapsed;
  }, reads);
  await close();
  return ms / 1000;
}

async function main() {
  const chromium = findChromium();
  if (!chromium) throw new Error('needs Chromium on PATH or in $CHROMIUM');
  if (spawnSync('taskset', ['-c', '0', 'true']).status !== 0) throw new Error('needs taskset (Debian: util-linux)');
  const folder = scratchFolder('zorvane-web-speed-');
  const made = spawnSync(path.join(nativeDir, 'tests', 'zorvane-web-fixtures'), [folder, String(SIZE_MIB)]);
  if (made.status !== 0) throw new Error(`making the file failed: ${made.stderr}`);
  const file = path.join(folder, 'large.abk');

  const server = await serve(webDir);
  const other = process.env.ZORVANE_WEB_VS ? await serve(path.resolve(process.env.ZORVANE_WEB_VS)) : null;
  const browser = PROFILE === 'disk' ? await launchWithProfile(chromium) : await launch(chromium);
  const native = [];
  const writes = [];
  const converted = [];
  const listed = [];
  const read = [];
  const phases = [];
  const others = [];
  const readied = [];
  try {
    nativeSeconds(nativeDir, folder, 'large.abk', CORE);  // warms the page cache for both
    for (let run = 0; run < RUNS; run++) {
      native.push(nativeSeconds(nativeDir, folder, 'large.abk', CORE));
      const timing = await pageSeconds(browser, server.url, file);
      converted.push(timing.convert);
      phases.push(timing.phases);
      writes.push(timing.writes);
      listed.push(timing.listing);
      readied.push(timing.ready);
      // Four reads at a time where the page writes its outputs to the disk,
      // eight where it keeps them in Blobs.
      read.push(await readSeconds(browser, server.url, file, timing.writes === 'disk' ? 4 : 8));
      if (other) others.push(await pageSeconds(browser, other.url, file));
    }
  } finally {
    await browser.close();
    await server.close();
    if (other) await other.close();
    fs.rmSync(folder, {recursive: true, force: true});
  }
  const n = median(native);
  const c = median(converted);
  const l = median(listed);
  const r = median(read);
  console.log(`file: ${SIZE_MIB} MiB generated ABK, ${RUNS} alternating runs each, medians; ` +
    `browser ${PROFILE === 'disk' ? 'with a profile on the disk' : 'contexts that keep nothing on the disk'}, ` +
    `outputs kept in ${[...new Set(writes)].join(', ')}`);
  console.log(`page opened to ready, warmed up: ${median(readied).toFixed(3)} s`);
  console.log(`native converter, taskset -c ${CORE}:  ${n.toFixed(3)} s`);
  console.log(`page conversion:                 ${c.toFixed(3)} s  (${(n / c).toFixed(2)} of native speed)`);
  console.log(`page listing into the data model: ${l.toFixed(3)} s  (${(l / c).toFixed(2)} times the page conversion)`);
  console.log(`page reading the file, nothing converted: ${r.toFixed(3)} s  (${(r / c).toFixed(2)} of the page conversion's time)`);
  // Each round's own ratio, so that a change of the machine's load between
  // rounds weighs less.
  const speed = median(native.map((seconds, i) => seconds / converted[i]));
  const listing = median(listed.map((seconds, i) => seconds / converted[i]));
  const reading = median(read.map((seconds, i) => seconds / converted[i]));
  const phase = (key) => median(phases.map((each) => each[key] || 0)) / 1000;
  console.log(`in the worker (medians): format told after ${phase('told').toFixed(3)} s, conversion ` +
    `${phase('conversion').toFixed(3)} s (of it ${phase('readWaits').toFixed(3)} s waiting for bytes, ` +
    `${phase('keepWaits').toFixed(3)} s for keepers), finishing ${phase('finish').toFixed(3)} s; ` +
    `the rest is messages and the page`);
  const count = (key) => median(phases.map((each) => each[key] || 0));
  console.log(`the first slice in after ${phase('firstSlice').toFixed(3)} s; the program's reads: ` +
    `${count('reads')}, ${phase('readMs').toFixed(3)} s in them, writes: ${count('writes')}, ` +
    `${phase('writeMs').toFixed(3)} s in them; suspended ${count('suspensions')} times; ` +
    `${count('messages')} messages to and from the helpers`);
  const tail = median(phases.map((each) => (each.programEnd ? each.told + each.conversion - each.programEnd : 0) / 1000));
  console.log(`after the program was done, the last writes on their way: ${tail.toFixed(3)} s; ` +
    `the program waited ${phase('diskWaits').toFixed(3)} s for the disk's writer`);
  // What the worker's account leaves out, round by round: the messages and
  // the page's own work, before and after the worker's.
  const outside = median(converted.map((seconds, i) =>
    seconds - ((phases[i].told || 0) + (phases[i].conversion || 0) + (phases[i].finish || 0)) / 1000));
  console.log(`outside the worker's account (median): ${outside.toFixed(3)} s`);
  console.log(`in the page (medians): ${phase('handing').toFixed(3)} s until the worker took the file, ` +
    `${phase('delivery').toFixed(3)} s for the verdict's message on its way, ` +
    `${phase('page').toFixed(3)} s putting in the verdict and links and showing the transcript; after the ` +
    `verdict shown, not in the page's time: ${phase('painted').toFixed(3)} s to the frame that paints it`);
  console.log(`per-round medians: page at ${speed.toFixed(2)} of native speed, listing ${listing.toFixed(2)} times ` +
    `the conversion, reading alone ${reading.toFixed(2)} of the conversion's time`);
  if (other) {
    const ratio = (mine, key) => median(mine.map((seconds, i) => seconds / others[i][key])).toFixed(3);
    console.log(`the other page (${process.env.ZORVANE_WEB_VS}): conversion ` +
      `${median(others.map((each) => each.convert)).toFixed(3)} s, listing ` +
      `${median(others.map((each) => each.listing)).toFixed(3)} s; this page's time over the other's, ` +
      `per-round medians: conversion ${ratio(converted, 'convert')}, listing ${ratio(listed, 'listing')}, ` +
      `page ready ${ratio(readied, 'ready')}`);
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
