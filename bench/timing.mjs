// What the speed scripts share: medians, and one timed run of the native
// converter on one processor, its output removed first (outside the
// timing) so that no run pays for the one before.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Seconds that `nativeDir`/zorvane takes to convert `name` (an .abk file in
// `folder`) under `taskset -c core`.
export function nativeSeconds(nativeDir, folder, name, core) {
  fs.rmSync(path.join(folder, name.replace(/\.abk$/, '.KTN')), {force: true});
  const started = process.hrtime.bigint();
  const run = spawnSync('taskset', ['-c', core, path.join(nativeDir, 'zorvane'), name], {cwd: folder});
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (run.status !== 0) throw new Error(`native run failed: ${run.stderr}`);
  return seconds;
}
