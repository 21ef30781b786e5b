// Runs the browser tests: the page against a scripted stand-in for the service, then against the real
// service when the program is given. Exits 77 (skip) when no browser or no test driver is installed, and
// fails when the driver is installed but refuses this Node.js.
//   node tests/browser/run.mjs [--talvo path/to/talvo] [--out folder] [--only page|service] [--grep pattern]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { run } from 'node:test';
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
const driver = path.join(here, 'node_modules', 'playwright-core');
if (!fs.existsSync(driver)) {
  console.log('SKIP: the browser test driver is not installed (bash scripts/setup runs npm ci in tests/browser)');
  process.exit(SKIP);
}
// A Node.js the installed driver refuses is a set-up fault, not a reason to skip: fail and say so.
const wanted = JSON.parse(fs.readFileSync(path.join(driver, 'package.json'), 'utf8')).engines?.node || '';
const least = /^>=\s*(\d+)/.exec(wanted);
if (least && Number(process.versions.node.split('.')[0]) < Number(least[1])) {
  console.log(`FAIL: Node.js ${process.versions.node} is older than the browser test driver needs (${wanted}); ` +
              'bash scripts/setup installs a driver that runs on Debian\'s Node.js');
  process.exit(1);
}

outDir.path = path.resolve(option('--out') || fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-browser-')));
fs.mkdirSync(outDir.path, { recursive: true });
process.env.TALVO_BROWSER_OUT = outDir.path;
if (option('--talvo')) process.env.TALVO_PROGRAM = path.resolve(option('--talvo'));

const only = option('--only');
const files = [];
if (only !== 'service') files.push(path.join(here, 'page.test.mjs'));
if (only !== 'page') files.push(path.join(here, 'service.test.mjs'));

console.log(`screenshots: ${outDir.path}`);
const grep = option('--grep');
const stream = run({ files, concurrency: 1, timeout: 1200000, ...(grep ? { testNamePatterns: [grep] } : {}) });

// A plain report: one line per test, the failures in full, and a closing count.
const counts = { passed: 0, failed: 0, skipped: 0 };
const isSuite = (data) => data.details && data.details.type === 'suite';
const indent = (data) => '  '.repeat(data.nesting || 0);
stream.on('test:pass', (data) => {
  if (isSuite(data)) return;
  if (data.skip !== undefined && data.skip !== false) {
    if (grep && data.skip === 'test name does not match pattern') return;
    counts.skipped += 1;
    console.log(`${indent(data)}skip ${data.name}${typeof data.skip === 'string' ? ' # ' + data.skip : ''}`);
  } else {
    counts.passed += 1;
    console.log(`${indent(data)}ok   ${data.name} (${Math.round(data.details.duration_ms)} ms)`);
  }
});
stream.on('test:fail', (data) => {
  if (isSuite(data)) return;
  counts.failed += 1;
  const error = data.details && data.details.error;
  const cause = error && error.cause ? error.cause : error;
  console.log(`${indent(data)}FAIL ${data.name}\n${String((cause && cause.stack) || cause).replace(/^/gm, '       ')}`);
});
stream.on('test:diagnostic', (data) => { if (data.nesting > 0) console.log(`${indent(data)}# ${data.message}`); });
stream.on('test:stdout', (data) => process.stdout.write(data.message));
stream.on('test:stderr', (data) => process.stderr.write(data.message));
stream.on('end', () => {
  console.log(`${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped`);
  process.exitCode = counts.failed ? 1 : 0;
});
stream.resume();
