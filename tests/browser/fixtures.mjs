// Test inputs and outputs for the end-to-end tests: a generated DICOM series, ZIP archives made with the
// zip command, a ZIP reader for comparing packages, and the program started as the local service.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawn, spawnSync } from 'node:child_process';

// One Explicit VR Little Endian element; OB/OW/UN carry a 32-bit length after two reserved bytes.
function element(group, elem, vr, value) {
  let bytes = typeof value === 'string' ? Buffer.from(value, 'latin1') : value;
  if (bytes.length % 2) bytes = Buffer.concat([bytes, Buffer.from(vr === 'UI' || vr === 'OB' ? [0] : [0x20])]);
  const long = ['OB', 'OW', 'UN', 'SQ', 'UT'].includes(vr);
  const head = Buffer.alloc(long ? 12 : 8);
  head.writeUInt16LE(group, 0);
  head.writeUInt16LE(elem, 2);
  head.write(vr, 4, 'latin1');
  if (long) head.writeUInt32LE(bytes.length, 8); else head.writeUInt16LE(bytes.length, 6);
  return Buffer.concat([head, bytes]);
}

const us = (v) => { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; };

// A CT slice of rows x columns 16-bit pixels filled from a seeded generator, so that it barely compresses.
export function ctSlice({ series, study, index, rows, columns, seed, burned }) {
  const sop = `${series}.${index + 1}`;
  const pixels = Buffer.alloc(rows * columns * 2);
  let x = (seed * 2654435761 + index * 40503) >>> 0;
  for (let i = 0; i < pixels.length; i += 4) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    pixels.writeUInt32LE(x & 0x0fff0fff, i);
  }
  const meta = Buffer.concat([
    element(0x0002, 0x0001, 'OB', Buffer.from([0, 1])),
    element(0x0002, 0x0002, 'UI', '1.2.840.10008.5.1.4.1.1.2'),
    element(0x0002, 0x0003, 'UI', sop),
    element(0x0002, 0x0010, 'UI', '1.2.840.10008.1.2.1'),
    element(0x0002, 0x0012, 'UI', '1.2.826.0.1.3680043.9.7433.1'),
  ]);
  const groupLength = Buffer.alloc(4);
  groupLength.writeUInt32LE(meta.length);
  return Buffer.concat([
    Buffer.alloc(128), Buffer.from('DICM', 'latin1'),
    element(0x0002, 0x0000, 'UL', groupLength), meta,
    element(0x0008, 0x0016, 'UI', '1.2.840.10008.5.1.4.1.1.2'),
    element(0x0008, 0x0018, 'UI', sop),
    element(0x0008, 0x0060, 'CS', 'CT'),
    element(0x0010, 0x0010, 'PN', 'TEST^PATIENT'),
    element(0x0010, 0x0020, 'LO', 'ID0001'),
    element(0x0018, 0x0050, 'DS', '0.5'),
    element(0x0020, 0x000d, 'UI', study),
    element(0x0020, 0x000e, 'UI', series),
    element(0x0020, 0x0013, 'IS', String(index + 1)),
    element(0x0020, 0x0032, 'DS', `0\\0\\${(index * 0.5).toFixed(1)}`),
    element(0x0020, 0x0037, 'DS', '1\\0\\0\\0\\1\\0'),
    element(0x0028, 0x0002, 'US', us(1)),
    element(0x0028, 0x0004, 'CS', 'MONOCHROME2'),
    element(0x0028, 0x0010, 'US', us(rows)),
    element(0x0028, 0x0011, 'US', us(columns)),
    element(0x0028, 0x0030, 'DS', '0.25\\0.25'),
    element(0x0028, 0x0100, 'US', us(16)),
    element(0x0028, 0x0101, 'US', us(12)),
    element(0x0028, 0x0102, 'US', us(11)),
    element(0x0028, 0x0103, 'US', us(0)),
    // BurnedInAnnotation, when the slice says whether text is burned into its pixels.
    ...(burned ? [element(0x0028, 0x0301, 'CS', burned)] : []),
    element(0x7fe0, 0x0010, 'OW', pixels),
  ]);
}

// Writes a series of slices into folder/name/IMG%04d.dcm; burned(i) gives slice i's BurnedInAnnotation.
export function writeSeries(folder, { slices, rows, columns, seed = 1, burned = () => undefined }) {
  fs.mkdirSync(folder, { recursive: true });
  const study = `1.2.826.0.1.3680043.9.7433.2.${seed}`;
  const series = `${study}.1`;
  for (let i = 0; i < slices; i++) {
    const name = path.join(folder, `IMG${String(i + 1).padStart(4, '0')}.dcm`);
    fs.writeFileSync(name, ctSlice({ series, study, index: i, rows, columns, seed, burned: burned(i) }));
  }
}

export function haveZip() {
  return spawnSync('zip', ['-v'], { stdio: 'ignore' }).status === 0;
}

// Zips the contents of folder (stored, not compressed, so that the archive is made quickly).
export function zipFolder(folder, archive) {
  const r = spawnSync('zip', ['-q', '-0', '-r', archive, '.'], { cwd: folder });
  if (r.status !== 0) throw new Error(`zip failed: ${r.stderr}`);
  return archive;
}

// Entry names and contents of a ZIP file, read through its central directory.
export function readZip(file) {
  const data = fs.readFileSync(file);
  let eocd = data.length - 22;
  while (eocd >= 0 && data.readUInt32LE(eocd) !== 0x06054b50) eocd--;
  if (eocd < 0) throw new Error(`${file}: no end of central directory`);
  const count = data.readUInt16LE(eocd + 10);
  let p = data.readUInt32LE(eocd + 16);
  const entries = [];
  for (let i = 0; i < count; i++) {
    if (data.readUInt32LE(p) !== 0x02014b50) throw new Error(`${file}: bad central directory entry ${i}`);
    const method = data.readUInt16LE(p + 10);
    const compressed = data.readUInt32LE(p + 20);
    const nameLength = data.readUInt16LE(p + 28);
    const extraLength = data.readUInt16LE(p + 30);
    const commentLength = data.readUInt16LE(p + 32);
    const local = data.readUInt32LE(p + 42);
    const name = data.toString('utf8', p + 46, p + 46 + nameLength);
    const start = local + 30 + data.readUInt16LE(local + 26) + data.readUInt16LE(local + 28);
    const raw = data.subarray(start, start + compressed);
    entries.push({ name, data: method === 8 ? zlib.inflateRawSync(raw) : Buffer.from(raw) });
    p += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

// Runs the command line on one input; returns its exit status and printed report.
export function runCli(program, args, tmp) {
  const r = spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, TMPDIR: tmp } });
  return { status: r.status, out: (r.stdout || '') + (r.stderr || '') };
}

// Starts `talvo --serve 0` with its temporary files in dir; resolves with the page address from its banner.
// A stand-in xdg-open keeps the program from opening a real browser window during the tests.
export function startService(program, dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const child = spawn(program, ['--serve', '0'], {
    env: { ...process.env, TMPDIR: dir, PATH: `${bin}:${process.env.PATH}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // The service runs until it is stopped: never leave it behind, even when the test process is ended.
  const stop = () => { if (child.exitCode === null) child.kill('SIGTERM'); };
  process.once('exit', stop);
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => { stop(); process.exit(1); });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no banner from the service: ${out}`)), 30000);
    child.on('exit', (code) => reject(new Error(`the service ended with ${code}: ${out}`)));
    const onData = (chunk) => {
      out += chunk;
      const m = /本地网页版已启动：(http:\/\/127\.0\.0\.1:\d+\/\?t=([A-Za-z0-9]+))/.exec(out);
      if (m) {
        clearTimeout(timer);
        const url = new URL(m[1]);
        resolve({ child, url: m[1], origin: url.origin, token: m[2], stop });
      }
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { out += chunk; });
  });
}
