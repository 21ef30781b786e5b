// Runs the browser tests: the page against a scripted stand-in for the service, then against the real
// service when the program is given. Exits 77 (skip) when no browser or no test driver is installed.
//   node tests/browser/run.mjs [--talvo path/to/talvo] [--out folder] [--only page|service] [--grep pattern]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { chromiumPath, here, outDir } from './lib.mjs';

const SKIP = 77;
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : '';
};

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: no Chromium at ${chromiumPath} (bash scripts/setup installs Debian's chromium)`);
  process.exit(SKIP);
}
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.log('SKIP: the browser test driver is not installed (bash scripts/setup runs npm ci in tests/browser)');
  process.exit(SKIP);
}

outDir.path = path.resolve(option('--out') || fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-browser-')));
fs.mkdirSync(outDir.path, { recursive: true });
process.env.TALVO_BROWSER_OUT = outDir.path;
if (option('--talvo')) process.env.TALVO_PROGRAM = path.resolve(option('--talvo'));

const only = option('--only');
const files = [];
if (only !== 'service') files.push(path.join(here, 'page.test.mjs'));
if (only !== 'page') files.push(path.join(here, 'service.test.mjs'));

console.log(`screenshots and downloads: ${outDir.path}`);
let failed = false;
const grep = option('--grep');
const stream = run({ files, concurrency: 1, timeout: 1200000, ...(grep ? { testNamePatterns: [grep] } : {}) });
stream.on('test:fail', () => { failed = true; });
stream.compose(spec).pipe(process.stdout);
stream.on('end', () => { process.exitCode = failed ? 1 : 0; });
