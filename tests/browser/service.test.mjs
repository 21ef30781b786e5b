// The page against the real service, as a user drives it: choose the archive, start, watch the progress,
// read the card, download, and compare the package with the one the command line makes from the same input.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { browser, closeBrowser, chooseFile, waitFor, screenshotPath, outDir, repoRoot } from './lib.mjs';
import { ctSlice, writeSeries, zipFolder, haveZip, readZip, runCli, startService } from './fixtures.mjs';

const program = process.env.TALVO_PROGRAM || '';
const corpus = path.resolve(repoRoot, '..', 'shared', 'corpus');
const skip = !program || !fs.existsSync(program) ? 'no program given (run.mjs --talvo path/to/talvo)'
  : !haveZip() ? 'the zip command is missing (bash scripts/setup installs it)' : false;

let work;
let service;
let requests = [];

// A context on the real service; every request the page makes is logged.
async function open(url, { locale = 'zh-CN' } = {}) {
  const context = await (await browser()).newContext({ locale, acceptDownloads: true,
                                                       viewport: { width: 1280, height: 900 } });
  // Ordinary downloads here; the save-file picker has its own tests against the stand-in.
  await context.addInitScript(() => { delete window.showSaveFilePicker; });
  // Every change of the status line, recorded inside the page so that no short state is missed.
  await context.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    window.__seen = [];
    const line = document.getElementById('status');
    new MutationObserver(() => window.__seen.push(line.innerText))
      .observe(line, { childList: true, characterData: true, subtree: true });
  }));
  context.on('request', (r) => requests.push(r.method() + ' ' + r.url()));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { context, page, errors };
}

const statusLine = (page) => page.locator('#status').innerText();
const tiles = (page) => page.locator('#stats .stat').evaluateAll((ts) =>
  Object.fromEntries(ts.map((t) => [t.querySelector('span').textContent, t.querySelector('b').textContent])));

async function download(page, name) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#dl')]);
  assert.equal(dl.suggestedFilename(), 'talvo-result.zip');
  const file = path.join(work, name);
  await dl.saveAs(file);
  return file;
}

describe('the page on the real service', { skip }, () => {
  let bigArchive;
  let smallArchive;
  let seriesArchive;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'talvo-e2e-'));
    // Long enough to reload the page and start from a second tab while it runs: 160 slices of 512 x 512.
    const big = path.join(work, 'big');
    writeSeries(path.join(big, 'CBCT'), { slices: 160, rows: 512, columns: 512, seed: 7 });
    const jpegLossless = path.join(corpus, 'series', 'mr_siemens_jpegll_frag_20');
    if (fs.existsSync(jpegLossless)) {
      fs.cpSync(jpegLossless, path.join(big, 'MR'), { recursive: true });
    } else {
      console.log(`note: ${jpegLossless} is absent; the repair test runs on generated native slices only`);
    }
    bigArchive = zipFolder(big, path.join(work, '张三 CBCT 导出.zip'));
    const series = path.join(work, 'series');
    writeSeries(path.join(series, 'CT'), { slices: 60, rows: 256, columns: 256, seed: 3 });
    seriesArchive = zipFolder(series, path.join(work, 'series.zip'));
    smallArchive = path.join(work, 'small.zip');
    fs.copyFileSync(seriesArchive, smallArchive);
    fs.mkdirSync(path.join(work, 'tmp'));
    service = await startService(program, path.join(work, 'tmp'));
  });

  after(async () => {
    if (service) service.stop();
    await closeBrowser();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('repair: progress, a reload and a second tab while it runs, the card, the download equals the command line',
       async () => {
    requests = [];
    const a = await open(service.url);
    const b = await open(service.url);
    assert.equal(await a.page.title(), 'TALVO 影像处理');

    await chooseFile(a.page, bigArchive);
    assert.match(await a.page.locator('#fileMeta').innerText(), / MB · 已就绪$/);
    await a.page.click('#go');
    await waitFor(async () => (await statusLine(a.page)).startsWith('处理中…'), 'the processing line', 60000);
    const seen = await a.page.evaluate(() => window.__seen);
    assert.ok(seen.includes('正在上传到本地服务…'), JSON.stringify(seen));
    assert.match(await statusLine(a.page), /^处理中… (\d+% · )?\d+ s/);

    // A second tab's start is refused while the job runs.
    await chooseFile(b.page, smallArchive);
    await b.page.click('#go');
    await b.page.locator('#status.bad').waitFor();
    assert.equal((await statusLine(b.page)).split('\n')[0], '失败: HTTP 409');
    await b.context.close();

    // A reload comes back to the running job and follows it.
    await a.page.reload();
    await waitFor(async () => (await statusLine(a.page)).startsWith('处理中…'), 'the resumed processing line', 60000);
    assert.equal(await a.page.locator('#go').isDisabled(), true);
    await a.page.locator('#result').waitFor({ timeout: 180000 });
    assert.equal(await statusLine(a.page), '完成');
    await a.page.waitForTimeout(300);
    await a.page.locator('#result').screenshot({ path: screenshotPath('e2e-repair-result-zh.png') });

    const card = await tiles(a.page);
    const downloaded = readZip(await download(a.page, 'page-repair.zip'));

    const cliOut = path.join(work, 'cli-repair.zip');
    const cli = runCli(program, ['repair', bigArchive, cliOut], path.join(work, 'tmp'));
    assert.equal(cli.status, 0, cli.out);
    const expected = readZip(cliOut);
    const written = Number(/写入 (\d+) 个文件/.exec(cli.out)[1]);
    assert.equal(card['写入文件'], String(written));
    assert.match(card['识别格式'], /^ZIP/);
    assert.equal(downloaded.length, written);
    assert.deepEqual(downloaded.map((e) => e.name), expected.map((e) => e.name));
    for (let i = 0; i < expected.length; i++) {
      assert.ok(downloaded[i].data.equals(expected[i].data), `${expected[i].name} differs`);
    }
    assert.match(downloaded[0].name, /^case\/000001\.dcm$/);

    // The status carries the package's series table, largest first, and the card shows it without warnings:
    // the generated CBCT, then the corpus MR when it is there.
    const job = await a.page.evaluate(() => lastJob);
    const withMr = fs.existsSync(path.join(corpus, 'series', 'mr_siemens_jpegll_frag_20'));
    assert.equal(job.series_total, withMr ? 2 : 1);
    assert.equal(job.series_table.length, job.series_total);
    const cbct = job.series_table[0];
    assert.equal(cbct.modality, 'CT');
    assert.equal(cbct.images, 160);
    assert.deepEqual(cbct.pixel_spacing, [0.25, 0.25]);
    assert.equal(cbct.spacing_median, 0.5);
    if (withMr) {
      assert.equal(job.series_table[1].modality, 'MR');
      assert.equal(job.series_table[1].images, 20);
      assert.equal(job.series_table[1].spacing_median, 2);
    }
    for (const row of job.series_table) assert.equal(row.gaps + row.duplicates + row.uneven + row.no_position, 0);
    const cells = await a.page.locator('#series tr').evaluateAll((trs) => trs.map((tr) => tr.innerText));
    assert.equal(cells.length, 1 + job.series_total, cells.join(' | '));
    assert.match(cells[1], /^1\s+CT\s+160\s+512 × 512\s+0\.25 × 0\.25\s+0\.5 \(0\.5–0\.5\)\s+✓ 是\s*$/);
    assert.equal(cbct.volume, true);
    assert.equal(await a.page.locator('#series tr.warn').count(), 0);

    // The page loaded nothing but itself and spoke only to the service.
    for (const r of requests) {
      const [method, url] = r.split(' ');
      const u = new URL(url);
      assert.equal(u.origin, service.origin, r);
      assert.ok(['GET /', 'GET /api/status', 'POST /api/start', 'GET /api/result', 'GET /api/preview']
        .includes(method + ' ' + u.pathname), r);
    }
    assert.deepEqual(a.errors, []);
    await a.context.close();
  });

  test('a corrupt file\'s line reads in German and in Japanese, translated by its code', async () => {
    const folder = path.join(work, 'corrupt');
    writeSeries(path.join(folder, 'CT'), { slices: 4, rows: 64, columns: 64, seed: 21 });
    const study = '1.2.826.0.1.3680043.9.7433.3';
    const slice = ctSlice({ series: `${study}.1`, study, index: 0, rows: 64, columns: 64, seed: 22 });
    // Cut inside its Pixel Data: the element claims more bytes than the file holds.
    fs.writeFileSync(path.join(folder, 'MR_truncated.dcm'), slice.subarray(0, slice.length - 1000));
    const archive = zipFolder(folder, path.join(work, 'corrupt.zip'));

    const { context, page, errors } = await open(service.url, { locale: 'de-DE' });
    await chooseFile(page, archive);
    await page.click('#go');
    await page.locator('#result').waitFor({ timeout: 180000 });
    // The service's line is today's Chinese, with its code beside it.
    const job = await page.evaluate(() => lastJob);
    const at = job.notes.split('\n').findIndex((line) => /MR_truncated\.dcm：元素长度越界$/.test(line));
    assert.ok(at >= 0, job.notes);
    assert.equal(job.lines.length, job.notes.split('\n').length - 1);
    assert.equal(job.lines[at].code, 'element_out_of_bounds');
    assert.deepEqual(job.lines[at].args, []);
    assert.match(job.lines[at].name, /MR_truncated\.dcm$/);

    const notes = () => page.locator('#notes').innerText();
    assert.match(await notes(), /MR_truncated\.dcm：Elementlänge außerhalb der Grenzen\n?/);
    assert.doesNotMatch(await notes(), /[\u3400-\u9fff]/, 'no Chinese left on the German page');
    await page.waitForTimeout(300);
    await page.locator('#notes').screenshot({ path: screenshotPath('e2e-corrupt-line-de.png') });
    await page.selectOption('#lang', 'ja');
    assert.match(await notes(), /MR_truncated\.dcm：要素の長さが範囲外です/);
    assert.doesNotMatch(await notes(), /元素长度越界/);
    await page.locator('#notes').screenshot({ path: screenshotPath('e2e-corrupt-line-ja.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a cut archive\'s lines keep their codes beside the library\'s text, and read in German', async () => {
    const folder = path.join(work, 'cut');
    writeSeries(path.join(folder, 'PATIENT'), { slices: 12, rows: 128, columns: 128, seed: 31 });
    // A stream OpenJPEG refuses with a long text of its own, where the shared fixtures are at hand.
    const hostile = path.resolve(repoRoot, '..', 'shared', 'fixtures', 'hostile', 'htj2k_mel_abort.dcm');
    if (fs.existsSync(hostile)) fs.copyFileSync(hostile, path.join(folder, 'A_HTJ2K.dcm'));
    // Deflated, so that the cut lands inside a compressed entry and libarchive gives its own text.
    const whole = path.join(work, 'whole.zip');
    assert.equal(spawnSync('zip', ['-q', '-r', whole, ...fs.readdirSync(folder).sort()], { cwd: folder }).status, 0);
    const data = fs.readFileSync(whole);
    const archive = path.join(work, 'cut.zip');
    fs.writeFileSync(archive, data.subarray(0, Math.floor(data.length * 0.6)));

    const { context, page, errors } = await open(service.url, { locale: 'de-DE' });
    await chooseFile(page, archive);
    await page.click('#go');
    await page.locator('#result').waitFor({ timeout: 180000 });
    const job = await page.evaluate(() => lastJob);
    const lines = job.notes.split('\n').filter((line) => line);
    assert.ok(lines.some((line) => /其余内容未处理：[A-Za-z]/.test(line)), job.notes);
    lines.forEach((line, i) => assert.ok(job.lines[i] && job.lines[i].code, `a line without its code: ${line}`));
    const notes = await page.locator('#notes').innerText();
    assert.doesNotMatch(notes, /[\u3400-\u9fff]/, 'no Chinese left on the German page');
    await page.waitForTimeout(300);
    await page.locator('#notes').screenshot({ path: screenshotPath('e2e-cut-archive-de.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('share: the card and the package match the command line', async (t) => {
    const cliOut = path.join(work, 'cli-share.zip');
    const cli = runCli(program, ['share', seriesArchive, cliOut, '--size', '5'], path.join(work, 'tmp'));
    if (cli.status !== 0 && /尚未实现/.test(cli.out)) {
      t.skip('the share job is not built into this program yet');
      return;
    }
    assert.equal(cli.status, 0, cli.out);
    const { context, page, errors } = await open(service.url, { locale: 'en-US' });
    // A name whose escaped form alone passes the service's 511-character cut: the token and the target
    // size still arrive, since the name goes last.
    const longNamed = path.join(work, '影'.repeat(60) + '.zip');
    fs.copyFileSync(seriesArchive, longNamed);
    await chooseFile(page, longNamed);
    await page.click('#modeShare');
    await page.click('.preset[data-size="5"]');
    await page.click('#go');
    await page.locator('#result').waitFor({ timeout: 180000 });
    await page.waitForTimeout(300);
    await page.locator('#result').screenshot({ path: screenshotPath('e2e-share-result-en.png') });
    const card = await tiles(page);
    const downloaded = readZip(await download(page, 'page-share.zip'));
    const expected = readZip(cliOut);
    const [, seriesCount, slices, factor, stride] = /序列：(\d+) 个，原始 (\d+) 层；降采样 (\d+)×，每 (\d+) 层取 1 层/.exec(cli.out);
    assert.equal(seriesCount, '1');
    assert.equal(card['Source slices'], slices);
    assert.equal(card['Downsampling'], factor + '×');
    assert.equal(card['Slice stride'], stride);
    assert.equal(card['Files written'], String(expected.length));
    assert.deepEqual(downloaded.map((e) => e.name), expected.map((e) => e.name));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('previews: the share contact sheet in order, a click enlarges, each repair row its image, marks',
       async () => {
    // Two series: the larger says that text is burned into the pixels of its first half and its middle slice.
    const folder = path.join(work, 'marked');
    writeSeries(path.join(folder, 'CBCT'), { slices: 40, rows: 128, columns: 128, seed: 11,
                                             burned: (i) => (i <= 20 ? 'YES' : 'NO') });
    writeSeries(path.join(folder, 'CT'), { slices: 6, rows: 64, columns: 64, seed: 12 });
    const marked = zipFolder(folder, path.join(work, 'marked.zip'));
    const loaded = (page, selector) => page.locator(selector).evaluateAll((imgs) =>
      imgs.map((img) => img.complete && img.naturalWidth > 0));

    const { context, page, errors } = await open(service.url, { locale: 'en-US' });
    await chooseFile(page, marked);
    await page.click('#modeShare');
    await page.click('#go');
    await page.locator('#result').waitFor({ timeout: 180000 });
    await page.locator('#sheet').waitFor();
    const job = await page.evaluate(() => lastJob);
    assert.equal(job.previews.length, Math.min(12, job.written));
    await waitFor(async () => (await loaded(page, '#sheet img')).every(Boolean), 'the contact sheet images');
    const captions = await page.locator('#sheet figcaption').allInnerTexts();
    const numbers = captions.map((c) => Number(/(\d+) \/ (\d+)/.exec(c)[1]));
    assert.equal(numbers.length, job.previews.length);
    assert.equal(numbers[0], 1);
    assert.equal(numbers[numbers.length - 1], job.written);
    for (let i = 1; i < numbers.length; i++) assert.ok(numbers[i] > numbers[i - 1], captions.join(' | '));
    // The slices of the first half carry the mark, the others not; the report's line points to them.
    const marks = await page.locator('#sheet .thumb').evaluateAll((bs) => bs.map((b) => !!b.querySelector('.mark')));
    assert.deepEqual(marks, job.previews.map((p) => p.burned === 1));
    assert.ok(marks.includes(true) && marks.includes(false), JSON.stringify(marks));
    assert.match(await page.locator('#notes').innerText(), /marked ⚠ above/);
    await page.waitForTimeout(300);
    await page.locator('#result').screenshot({ path: screenshotPath('e2e-share-sheet-en.png') });
    await page.locator('#sheet .thumb').nth(2).click();
    await page.locator('#lightbox').waitFor();
    assert.match(await page.locator('#lightImg').getAttribute('src'), /[?&]i=2$/);
    await waitFor(() => page.locator('#lightImg').evaluate((img) => img.complete && img.naturalWidth > 0),
                  'the enlarged image');
    const box = await page.locator('#lightImg').boundingBox();
    assert.ok(box.height > 600, `enlarged to ${box.height} px`);
    await page.locator('#lightbox').screenshot({ path: screenshotPath('e2e-share-enlarged-en.png') });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#lightbox').isHidden(), true);

    // A repair job of the same archive: the previous images go, each series row gets its own.
    await page.click('#again');
    await chooseFile(page, marked);
    await page.click('#modeRepair');
    await page.click('#go');
    await waitFor(async () => (await statusLine(page)) === 'Done', 'the repair job', 180000);
    const repair = await page.evaluate(() => lastJob);
    assert.equal(repair.series_table.length, 2);
    assert.deepEqual(repair.previews.map((p) => p.row), [0, 1]);
    assert.equal(await page.locator('#sheet').isHidden(), true);
    const rows = page.locator('#series tr:not(.warn)');
    assert.equal(await rows.count(), 3);
    await waitFor(async () => (await loaded(page, '#series td.thumbcell img')).join() === 'true,true',
                  'a thumbnail in each series row');
    // The middle slice of the CBCT (the 21st of 40) says YES: its row is marked, the CT's is not.
    assert.deepEqual(repair.previews.map((p) => p.burned), [1, 0]);
    const rowMarks = await page.locator('#series td.thumbcell').evaluateAll((cells) =>
      cells.map((c) => !!c.querySelector('.thumb.burned .mark')));
    assert.deepEqual(rowMarks, [true, false]);
    await page.waitForTimeout(300);
    await page.locator('#result').screenshot({ path: screenshotPath('e2e-repair-thumbs-en.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  const refusals = [
    { name: 'a page opened without its token is refused with HTTP 403', url: () => service.origin + '/',
      file: () => smallArchive },
  ];
  for (const r of refusals) {
    test(r.name, async () => {
      const { context, page } = await open(r.url());
      await chooseFile(page, r.file());
      await page.click('#go');
      await page.locator('#status.bad').waitFor();
      assert.equal((await statusLine(page)).split('\n')[0], '失败: HTTP 403');
      assert.equal(await page.locator('#go').isDisabled(), false);
      await context.close();
    });
  }
});

// Where the test left its screenshots, for whoever looks at them.
after(() => { if (!skip) console.log(`e2e screenshots: ${outDir.path}`); });
