// Shared by the browser tests: the browser, the page source, a scripted stand-in for the service, waiting.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const pagePath = path.join(repoRoot, 'ui', 'index.html');
export const chromiumPath = process.env.TALVO_CHROMIUM || '/usr/bin/chromium';

// Where screenshots and downloads go; run.mjs passes its --out folder on to the test files.
export const outDir = { path: process.env.TALVO_BROWSER_OUT || path.join(os.tmpdir(), 'talvo-browser') };

export function pageSource() {
  return fs.readFileSync(pagePath, 'utf8');
}

let browserPromise = null;
export function browser() {
  if (!browserPromise) {
    browserPromise = import('playwright-core').then(({ chromium }) => chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: false,
      // Playwright gives every launch a fresh profile folder of its own (--user-data-dir).
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    }));
  }
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Polls fn until it returns a truthy value; fails with what it last saw.
export async function waitFor(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last value: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A status body as the service writes it, with overrides.
export function status(fields = {}) {
  return {
    state: 'idle', done: 0, total: 0, message: '', mode: 'repair', input_mb: 0, output_mb: 0, written: 0,
    series_slices: 0, factor: 0, stride: 0, skipped_color: 0, failed: 0, dicom: 0, expanded_frames: 0,
    format: '', elapsed: 0, notes: '', ...fields,
  };
}

// Answers the page's requests in place of the service: the page itself, then scripted API answers.
// Every request is logged with the time it was made.
export class FakeService {
  constructor({ html = pageSource(), origin = 'http://127.0.0.1:18765' } = {}) {
    this.html = html;
    this.origin = origin;
    this.requests = [];
    this.statuses = [status()];   // answered in turn; the last one repeats
    this.start = { status: 200, body: '{"ok":true}' };
    this.result = { status: 200, body: Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'latin1') };
    this.failStatus = 0;          // the next n status requests fail at the network level
    this.started = false;         // before a start, status reads idle (as after a reload with no job)
    this.hold = false;            // while set, the first scripted status repeats
    this.previews = [];           // PNG bytes answered for /api/preview?i=N
  }

  url(query = '?t=tok123') {
    return this.origin + '/' + query;
  }

  async attach(context) {
    await context.route('**/*', (route) => this.handle(route));
  }

  async handle(route) {
    const request = route.request();
    const url = new URL(request.url());
    this.requests.push({ method: request.method(), url: request.url(), path: url.pathname, at: Date.now() });
    if (url.origin !== this.origin) return route.abort();
    if (request.method() === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: this.html });
    }
    if (url.pathname.startsWith('/api/start') && request.method() === 'POST') {
      if (this.start.status === 0) return route.abort('connectionrefused');
      if (this.start.status === 200) this.started = true;
      return route.fulfill({ status: this.start.status, contentType: 'application/json', body: this.start.body });
    }
    if (url.pathname === '/api/status') {
      if (this.failStatus > 0) {
        this.failStatus -= 1;
        return route.abort('connectionrefused');
      }
      let body = status();
      if (this.started) body = this.statuses.length > 1 && !this.hold ? this.statuses.shift() : this.statuses[0];
      return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8',
                             body: typeof body === 'string' ? body : JSON.stringify(body) });
    }
    if (url.pathname === '/api/result') {
      // One answer, or a list answered in turn whose last one repeats.
      let result = this.result;
      if (Array.isArray(result)) result = result.length > 1 ? result.shift() : result[0];
      return route.fulfill({ status: result.status, contentType: 'application/zip', body: result.body,
                             headers: { 'Content-Disposition': 'attachment; filename="talvo-result.zip"' } });
    }
    if (url.pathname === '/api/preview' && request.method() === 'GET') {
      const png = this.previews[Number(url.searchParams.get('i'))];
      if (url.searchParams.get('t') !== 'tok123' || !png) {
        return route.fulfill({ status: png ? 403 : 404, contentType: 'text/plain', body: 'no preview' });
      }
      return route.fulfill({ status: 200, contentType: 'image/png', body: png });
    }
    return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
  }

  paths(method) {
    return this.requests.filter((r) => !method || r.method === method).map((r) => r.path);
  }
}

// A new context and page on the fake service, with the given browser language and stored choice.
export async function openFake(service, { locale = 'en-US', stored, viewport, query, init, permissions } = {}) {
  const b = await browser();
  const context = await b.newContext({ locale, viewport: viewport || { width: 1280, height: 900 },
                                       acceptDownloads: true });
  if (permissions) await context.grantPermissions(permissions, { origin: service.origin });
  await service.attach(context);
  if (stored !== undefined) {
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('seeded')) { localStorage.setItem('talvo-lang', value); sessionStorage.setItem('seeded', '1'); }
    }, stored);
  }
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(service.url(query));
  return { context, page, errors };
}

// Chooses a file through the file dialog that a click on the drop zone opens, as a user does.
export async function chooseFile(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
  await chooser.setFiles(file);
}

export function screenshotPath(name) {
  fs.mkdirSync(outDir.path, { recursive: true });
  return path.join(outDir.path, name);
}
