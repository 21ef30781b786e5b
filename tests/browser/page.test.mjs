// The page's own logic in a real browser, with a scripted stand-in for the service: languages, texts,
// the progress line, the result card, the detail notes, the start request, download and diagnostics.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { FakeService, openFake, chooseFile, status, waitFor, sleep, pageSource, screenshotPath,
         closeBrowser } from './lib.mjs';

after(closeBrowser);

const zipFile = (name = 'export.zip', size = 40000) =>
  ({ name, mimeType: 'application/zip', buffer: Buffer.alloc(size, 1) });

const text = (page, selector) => page.locator(selector).innerText();

describe('language', () => {
  const cases = [
    { name: 'zh-HK comes up in zh-TW', locale: 'zh-HK', lang: 'zh-TW', brand: 'TALVO 影像處理' },
    { name: 'zh-TW comes up in zh-TW', locale: 'zh-TW', lang: 'zh-TW', brand: 'TALVO 影像處理' },
    { name: 'zh-CN comes up in zh', locale: 'zh-CN', lang: 'zh', brand: 'TALVO 影像处理' },
    { name: 'pt-BR comes up in pt', locale: 'pt-BR', lang: 'pt', brand: 'Utilitário de imagens TALVO' },
    { name: 'de-AT comes up in de', locale: 'de-AT', lang: 'de', brand: 'TALVO Bildwerkzeug' },
    { name: 'nl falls back to en', locale: 'nl-NL', lang: 'en', brand: 'TALVO Image Utility' },
    { name: 'a stored ja wins', locale: 'de-DE', stored: 'ja', lang: 'ja', brand: 'TALVO 画像ユーティリティ' },
    { name: 'a stored value outside the list is ignored', locale: 'fr-FR', stored: 'xx', lang: 'fr',
      brand: "Utilitaire d'images TALVO" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { context, page, errors } = await openFake(new FakeService(), { locale: c.locale, stored: c.stored });
      assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang);
      assert.equal(await page.title(), c.brand);
      assert.equal(await text(page, 'h1'), c.brand);
      assert.equal(await page.locator('#lang').inputValue(), c.lang);
      assert.equal(await page.evaluate(() => localStorage.getItem('talvo-lang')), c.lang);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('the picker lists the ten languages and applies and stores a choice', async () => {
    const { context, page } = await openFake(new FakeService(), { locale: 'en-US' });
    const options = await page.locator('#lang option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['zh', '简体中文'], ['zh-TW', '繁體中文'], ['en', 'English'], ['ja', '日本語'],
      ['ko', '한국어'], ['de', 'Deutsch'], ['fr', 'Français'], ['es', 'Español'], ['it', 'Italiano'],
      ['pt', 'Português']]);
    assert.equal(await page.locator('#lang').getAttribute('aria-label'), 'Language');
    await page.selectOption('#lang', 'ko');
    assert.equal(await text(page, '#go'), '처리 시작');
    assert.equal(await page.locator('#lang').getAttribute('aria-label'), '언어');
    assert.equal(await text(page, '#status'), '파일을 기다리는 중');
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
    await context.close();
  });

  test('storage that throws is ignored', async () => {
    const init = () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });
    };
    const { context, page, errors } = await openFake(new FakeService(), { locale: 'it-IT', init });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'it');
    await page.selectOption('#lang', 'es');
    assert.equal(await text(page, '#go'), 'Empezar');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('text table', () => {
  test('every language has the same 147 keys, none empty, placeholders kept', async () => {
    const { context, page } = await openFake(new FakeService());
    const report = await page.evaluate(() => {
      const keys = Object.keys(I18N.en);
      return {
        supported: SUPPORTED,
        names: SUPPORTED.map((c) => LANG_NAMES[c]),
        count: keys.length,
        tables: Object.keys(I18N),
        problems: SUPPORTED.flatMap((c) => {
          const own = Object.keys(I18N[c]);
          const missing = keys.filter((k) => typeof I18N[c][k] !== 'string' || I18N[c][k].trim() === '');
          const extra = own.filter((k) => !keys.includes(k));
          const split = I18N[c].noteMultiFrameSplit.split('{n}').length === 2 ? [] : ['noteMultiFrameSplit'];
          return [...missing, ...extra, ...split].map((k) => c + ':' + k);
        }),
      };
    });
    assert.deepEqual(report.supported, ['zh', 'zh-TW', 'en', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt']);
    assert.deepEqual(report.tables, report.supported);
    assert.equal(report.count, 147);
    assert.deepEqual(report.problems, []);
    await context.close();
  });

  test('no other language repeats the English text of a sentence-length key', async () => {
    const { context, page } = await openFake(new FakeService());
    const repeats = await page.evaluate(() => {
      const sentence = (s) => s.trim().split(/\s+/).length >= 3;
      return SUPPORTED.filter((c) => c !== 'en').flatMap((c) =>
        Object.keys(I18N.en).filter((k) => sentence(I18N.en[k]) && I18N[c][k] === I18N.en[k]).map((k) => c + ':' + k));
    });
    assert.deepEqual(repeats, []);
    await context.close();
  });

  test('every element that names a key shows a text in every language', async () => {
    const { context, page } = await openFake(new FakeService());
    for (const code of ['zh', 'zh-TW', 'en', 'ja', 'ko', 'de', 'fr', 'es', 'it', 'pt']) {
      await page.selectOption('#lang', code);
      const empty = await page.evaluate(() => [...document.querySelectorAll('[data-i18n]')]
        .filter((el) => el.textContent.trim() === '').map((el) => el.dataset.i18n));
      assert.deepEqual(empty, [], code);
    }
    await context.close();
  });

  test('a key missing in a language shows English; missing everywhere shows its name', async () => {
    // The page as served, with rOutput gone from every table and badge and sizeLabel gone from German.
    let html = pageSource().replace(/^ {2}rOutput: .*\n/gm, '');
    const de = html.indexOf('"de": {');
    const fr = html.indexOf('"fr": {');
    html = html.slice(0, de) + html.slice(de, fr).replace(/^ {2}(badge|sizeLabel): .*\n/gm, '') + html.slice(fr);
    const service = new FakeService({ html });
    service.statuses = [status({ state: 'done', mode: 'repair', input_mb: 1, output_mb: 2, written: 3 })];
    const { context, page } = await openFake(service, { locale: 'de-DE' });
    assert.equal(await text(page, '.badge'), 'Runs on this computer');
    assert.equal(await page.locator('label[for=sizeNum]').textContent(), 'Target size');
    assert.equal(await text(page, '#go'), 'Starten');
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    const labels = await page.locator('#stats .stat span').allTextContents();
    assert.deepEqual(labels, ['Eingabe', 'rOutput', 'Geschriebene Dateien']);
    await context.close();
  });
});

describe('forum links', () => {
  test('hidden while no forum address is set', async () => {
    const { context, page } = await openFake(new FakeService());
    assert.equal(await page.locator('#forumBar').isVisible(), false);
    assert.equal(await page.locator('#forumBtn').isVisible(), false);
    assert.equal(await page.locator('#forumLink').isVisible(), false);
    await context.close();
  });

  test('shown in a new tab without opener once the address is set', async () => {
    const html = pageSource().replace('const FORUM_URL = "";', 'const FORUM_URL = "https://forum.example/talvo";');
    const { context, page } = await openFake(new FakeService({ html }));
    for (const id of ['#forumBtn', '#forumLink']) {
      assert.equal(await page.locator(id).isVisible(), true);
      assert.equal(await page.locator(id).getAttribute('href'), 'https://forum.example/talvo');
      assert.equal(await page.locator(id).getAttribute('target'), '_blank');
      assert.match(await page.locator(id).getAttribute('rel'), /noopener/);
    }
    assert.equal(await page.locator('#forumBar').isVisible(), true);
    await context.close();
  });
});

describe('choosing a file and the mode', () => {
  test('the dialog and a drop both select the file; Start is enabled', async () => {
    const { context, page } = await openFake(new FakeService(), { locale: 'en-US' });
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await text(page, '#status'), 'Waiting for a file');
    await chooseFile(page, zipFile('病例 张三.zip', 3 * 1048576 + 200000));
    assert.equal(await text(page, '#fileName'), '病例 张三.zip');
    assert.equal(await text(page, '#fileMeta'), '3.2 MB · ready');
    assert.equal(await page.locator('#go').isDisabled(), false);
    assert.equal(await text(page, '#status'), 'Ready to start');

    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(524288)], 'dropped.7z'));
      transfer.items.add(new File([new Uint8Array(10)], 'second.zip'));
      const drop = document.getElementById('drop');
      drop.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      window.__over = drop.classList.contains('over');
      drop.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    assert.equal(await page.evaluate(() => window.__over), true);
    assert.equal(await page.locator('#drop').getAttribute('class'), 'drop');
    assert.equal(await text(page, '#fileName'), 'dropped.7z');
    assert.equal(await text(page, '#fileMeta'), '0.5 MB · ready');
    assert.equal(await page.locator('#file').getAttribute('accept'), '.zip,.rar,.7z,.tar,.gz,.xz');
    await context.close();
  });

  test('mode cards, presets and the manual switch', async () => {
    const { context, page } = await openFake(new FakeService());
    assert.equal(await page.locator('#shareOpts').isVisible(), false);
    await page.click('#modeShare');
    assert.equal(await page.locator('#modeShare').getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#shareOpts').isVisible(), true);
    assert.equal(await page.locator('#sizeNum').inputValue(), '30');
    await page.click('.preset[data-size="50"]');
    assert.equal(await page.locator('#sizeNum').inputValue(), '50');
    assert.equal(await page.locator('#manualBox').isVisible(), false);
    await page.check('#manual');
    assert.equal(await page.locator('#manualBox').isVisible(), true);
    assert.equal(await page.locator('#sizeNum').isDisabled(), true);
    const choices = await page.locator('#factor option').allTextContents();
    assert.deepEqual(choices, ['1', '2', '3', '4', '5', '6', '8']);
    assert.deepEqual(await page.locator('#stride option').allTextContents(), choices);
    await page.uncheck('#manual');
    assert.equal(await page.locator('#manualBox').isVisible(), false);
    assert.equal(await page.locator('#sizeNum').isDisabled(), false);
    await page.click('#modeRepair');
    assert.equal(await page.locator('#shareOpts').isVisible(), false);
    await context.close();
  });
});

describe('start request', () => {
  const cases = [
    { name: 'repair sends token, mode and name (last) and nothing else', setup: async () => {},
      query: 't=tok123&mode=repair&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'share sends only the size', setup: async (page) => {
      await page.click('#modeShare');
      await page.click('.preset[data-size="10"]');
    }, query: 't=tok123&mode=share&size=10&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'share with manual sends factor and stride and no size', setup: async (page) => {
      await page.click('#modeShare');
      await page.check('#manual');
      await page.selectOption('#factor', '3');
      await page.selectOption('#stride', '8');
    }, query: 't=tok123&mode=share&factor=3&stride=8&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'an empty size box sends the default', setup: async (page) => {
      await page.click('#modeShare');
      await page.fill('#sizeNum', '');
    }, query: 't=tok123&mode=share&size=30&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'a size beyond 200 is held to 200', setup: async (page) => {
      await page.click('#modeShare');
      await page.fill('#sizeNum', '750');
    }, query: 't=tok123&mode=share&size=200&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'a token with reserved characters is sent encoded', setup: async () => {}, pageQuery: '?t=a%26b%3Dc',
      query: 't=a%26b%3Dc&mode=repair&name=%E7%97%85%E4%BE%8B.zip' },
    { name: 'a page opened without a token sends an empty one', setup: async () => {}, pageQuery: '',
      query: 't=&mode=repair&name=%E7%97%85%E4%BE%8B.zip' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const service = new FakeService();
      let body = null;
      const { context, page } = await openFake(service, { query: c.pageQuery });
      page.on('request', (r) => { if (r.url().includes('/api/start')) body = r.postDataBuffer(); });
      await chooseFile(page, zipFile('病例.zip', 1000));
      await c.setup(page);
      await page.click('#go');
      await waitFor(() => service.paths('POST').length === 1, 'the start request');
      const start = service.requests.find((r) => r.method === 'POST');
      assert.equal(new URL(start.url).search, '?' + c.query);
      assert.equal(new URL(start.url).pathname, '/api/start');
      assert.equal(body.length, 1000);
      await context.close();
    });
  }
});

describe('progress and errors', () => {
  test('processing line: total 0 shows no percent, done = total stops at 99 %, then done fills the bar',
       async () => {
    const service = new FakeService();
    const running = (fields) => status({ state: 'running', ...fields });
    service.statuses = [
      running({ done: 0, total: 0, elapsed: 2, format: '' }),
      running({ done: 0, total: 0, elapsed: 3, format: 'ZIP' }),
      running({ done: 1, total: 200, elapsed: 3, format: 'ZIP' }),   // 0.5 % rounds up to 1
      running({ done: 800, total: 800, elapsed: 4, format: 'ZIP' }),
      status({ state: 'done', written: 2, input_mb: 0.04, output_mb: 0.1, elapsed: 5, format: 'ZIP' }),
    ];
    // Every change of the status line, with the bar's width at that moment, recorded inside the page.
    const init = () => document.addEventListener('DOMContentLoaded', () => {
      window.__seen = [];
      const line = document.getElementById('status');
      new MutationObserver(() => window.__seen.push([line.innerText, document.getElementById('bar').style.width]))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
    const { context, page } = await openFake(service, { locale: 'en-US', init });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await waitFor(async () => (await text(page, '#status')) === 'Done', 'the done state');
    const seen = (await page.evaluate(() => window.__seen)).filter(([l], i, all) => i === 0 || l !== all[i - 1][0]);
    const lines = seen.filter(([l]) => l.startsWith('Processing'));
    assert.deepEqual(lines, [
      ['Processing… 2 s', '0%'],
      ['Processing… 3 s · ZIP', '0%'],
      ['Processing… 1% · 3 s · ZIP', '1%'],
      ['Processing… 99% · 4 s · ZIP', '99%'],
    ]);
    assert.equal(await page.locator('#bar').evaluate((el) => el.style.width), '100%');
    assert.equal(await page.locator('#status').getAttribute('class'), 'status ok');
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await page.locator('#again').isVisible(), true);
    // Polls keep to one request every 500 ms.
    const polls = service.requests.filter((r) => r.path === '/api/status').map((r) => r.at);
    for (let i = 2; i < polls.length; i++) assert.ok(polls[i] - polls[i - 1] >= 450, `poll gap ${polls[i] - polls[i - 1]}`);
    await context.close();
  });

  test('a failed status request is retried after a second and does not end the job', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'running', done: 5, total: 10, elapsed: 1 }),
                        status({ state: 'done', written: 1 })];
    const { context, page } = await openFake(service);
    await chooseFile(page, zipFile());
    service.failStatus = 2;
    await page.click('#go');
    await waitFor(async () => (await text(page, '#status')) === 'Done', 'the done state');
    const started = service.requests.find((r) => r.method === 'POST').at;
    const polls = service.requests.filter((r) => r.path === '/api/status' && r.at >= started).map((r) => r.at);
    assert.equal(polls.length, 4);
    assert.ok(polls[1] - polls[0] >= 950, `retry after ${polls[1] - polls[0]} ms`);
    assert.ok(polls[2] - polls[1] >= 950, `retry after ${polls[2] - polls[1]} ms`);
    await context.close();
  });

  test('an unreadable status is retried too', async () => {
    const service = new FakeService();
    service.statuses = ['{"state":"runn', status({ state: 'done', written: 1 })];
    const { context, page } = await openFake(service);
    await chooseFile(page, zipFile());
    await page.click('#go');
    await waitFor(async () => (await text(page, '#status')) === 'Done', 'the done state');
    await context.close();
  });

  const failures = [
    { name: 'a refused start shows HTTP and the status code', start: { status: 409, body: 'busy' },
      line: 'Failed: HTTP 409' },
    { name: 'a refused token shows HTTP 403', start: { status: 403, body: 'forbidden: bad token' },
      line: 'Failed: HTTP 403' },
    { name: 'a full disk says so', start: { status: 507, body: '{"ok":false,"error":"not enough disk space for the upload"}' },
      line: 'Failed: Not enough disk space to receive this file. Free some space and try again.' },
    { name: 'a job error shows its message', statuses: [status({ state: 'error', message: '打不开压缩包：bad' })],
      line: 'Failed: 打不开压缩包：bad' },
    { name: 'a job error without a message shows ?', statuses: [status({ state: 'error' })], line: 'Failed: ?' },
    { name: 'a network failure shows the browser message', start: { status: 0 }, line: /^Failed: \S/ },
  ];
  for (const f of failures) {
    test(f.name, async () => {
      const service = new FakeService();
      if (f.start) service.start = f.start;
      if (f.statuses) service.statuses = f.statuses;
      const { context, page } = await openFake(service);
      await chooseFile(page, zipFile());
      await page.click('#go');
      await page.locator('#status.bad').waitFor();
      const [line, hint] = (await text(page, '#status')).split('\n');
      if (f.line instanceof RegExp) assert.match(line, f.line); else assert.equal(line, f.line);
      assert.match(hint, /^If a file won't open/);
      // The file stays chosen, so Start works again.
      assert.equal(await page.locator('#go').isDisabled(), false);
      assert.equal(await page.locator('#result').isVisible(), false);
      await page.selectOption('#lang', 'zh');
      assert.match(await text(page, '#status'), /^失败: /);
      await context.close();
    });
  }

  test('a reload while a job runs follows it to the end', async () => {
    const service = new FakeService();
    service.started = true;
    service.hold = true;
    service.statuses = [status({ state: 'running', done: 10, total: 40, elapsed: 7, format: 'RAR5' }),
                        status({ state: 'running', done: 20, total: 40, elapsed: 8, format: 'RAR5' }),
                        status({ state: 'done', written: 4, input_mb: 1, output_mb: 3, format: 'RAR5' })];
    const { context, page } = await openFake(service);
    await waitFor(async () => (await text(page, '#status')).startsWith('Processing… 25% · 7 s · RAR5'), 'progress');
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await page.locator('#drop').getAttribute('class'), 'drop locked');
    service.hold = false;
    await page.locator('#result').waitFor();
    assert.equal(await text(page, '#status'), 'Done');
    await context.close();
  });
});

describe('result card', () => {
  const notes = [
    'a.dcm：不支持的传输语法：1.2.840.10008.1.2.4.90',
    'b.dcm：缺少 Rows/Columns',
    'c.dcm：多帧文件已跳过',
    'd.dcm：Big Endian 暂不支持（极少见）',
    'Big Endian 暂不支持（极少见）',
    '多帧文件已拆成 120 层（几何取自功能组）',
    'DICOM/S1/I30：多帧文件已拆成 8 层（文件没有位置，从原点 0\\0\\0 起沿层法向排列）',
    'e.dcm：第 3 帧：jpeg: bad marker',
    '多帧文件已跳过：5 帧（隐式 VR 的多帧文件暂不支持）',
    'DICOMDIR 是索引文件，已跳过',
    '',
  ].join('\n');

  test('repair statistics in order, notes localized in English and untouched in zh', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', mode: 'repair', input_mb: 12.345, output_mb: 40, written: 118,
                                 dicom: 121, expanded_frames: 120, format: 'ZIP', elapsed: 9, failed: 2, notes })];
    const { context, page } = await openFake(service, { locale: 'en-US' });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    const tiles = await page.locator('#stats .stat').evaluateAll((ts) => ts.map((t) =>
      [t.querySelector('span').textContent, t.querySelector('b').textContent]));
    assert.deepEqual(tiles, [['Input', '12.3 MB'], ['Output', '40.0 MB'], ['Files written', '118'],
      ['DICOM found', '121'], ['Slices split from multi-frame', '120'], ['Detected format', 'ZIP'],
      ['Elapsed', '9 s'], ['Failed files', '2']]);
    assert.equal(await page.locator('#notes').innerText(), [
      'Details',
      'a.dcm：unsupported transfer syntax',
      'b.dcm：missing Rows / Columns',
      'c.dcm：multi-frame file skipped',
      'd.dcm：Big Endian not supported yet',
      'Big Endian 暂不支持（极少见）',
      'multi-frame file split into 120 slices',
      'DICOM/S1/I30：multi-frame file split into 8 slices',
      'e.dcm：第 3 帧：jpeg: bad marker',
      '多帧文件已跳过：5 帧（隐式 VR 的多帧文件暂不支持）',
      'DICOMDIR 是索引文件，已跳过',
      '',
    ].join('\n'));
    await page.selectOption('#lang', 'zh');
    assert.equal(await page.locator('#notes').innerText(), '明细\n' + notes);
    await page.selectOption('#lang', 'de');
    assert.match(await page.locator('#notes').innerText(), /^Einzelheiten\na\.dcm：nicht unterstützte Transfer-Syntax\n/);
    assert.match(await page.locator('#notes').innerText(), /\nMultiframe-Datei in 120 Schichten zerlegt\n/);
    await context.close();
  });

  test('coded lines and messages are translated by code in every language, uncoded ones as before', async () => {
    const codedNotes = [
      'MR_truncated.dcm：元素长度越界',
      '第 4 层：多帧拆分失败：多帧拆分失败（第 2 帧）：内存不足',
      'b.dcm：缺少 Rows/Columns',
      '……另有 3 条明细未列出',
      '',
    ].join('\n');
    const lines = [
      { name: 'MR_truncated.dcm', code: 'element_out_of_bounds', args: [] },
      { name: '第 4 层', code: 'split_failed',
        args: [{ code: 'split_frame_failed', args: ['2', { code: 'out_of_memory', args: [] }] }] },
      null,
      { code: 'lines_omitted', args: ['3'] },
    ];
    const expected = {
      de: ['MR_truncated.dcm：Elementlänge außerhalb der Grenzen',
           'Schicht 4：Aufteilen der Mehrbilddatei fehlgeschlagen: Aufteilen der Mehrbilddatei fehlgeschlagen (Bild 2): ' +
           'Nicht genügend Arbeitsspeicher',
           'b.dcm：Rows / Columns fehlen', '… 3 weitere Zeilen nicht aufgeführt'],
      ja: ['MR_truncated.dcm：要素の長さが範囲外です', 'スライス 4：マルチフレームの分割に失敗：マルチフレームの分割に失敗（フレーム 2）：メモリ不足',
           'b.dcm：Rows / Columns がありません', '…ほかに 3 行は表示していません'],
    };
    const service = new FakeService();
    service.statuses = [status({ state: 'done', written: 1, notes: codedNotes, lines })];
    const { context, page } = await openFake(service, { locale: 'de-DE' });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    const shown = async () => (await page.locator('#notes').innerText()).split('\n').slice(1, 5);
    assert.deepEqual(await shown(), expected.de);
    await page.selectOption('#lang', 'ja');
    assert.deepEqual(await shown(), expected.ja);
    await page.selectOption('#lang', 'zh');
    assert.deepEqual(await shown(), codedNotes.split('\n').slice(0, 4));
    // No line of a code stays Chinese in any language but Chinese.
    for (const code of ['en', 'ko', 'de', 'fr', 'es', 'it', 'pt']) {
      await page.selectOption('#lang', code);
      assert.doesNotMatch((await shown()).join('\n'), /[\u3400-\u9fff]/, code);
    }
    await context.close();

    // A failed job's message, by its code.
    const failed = new FakeService();
    failed.statuses = [status({ state: 'error', message: '输出文件不能覆盖输入：/tmp/x.zip',
                                message_code: { code: 'overwrites_input', args: ['/tmp/x.zip'] } })];
    const f = await openFake(failed, { locale: 'fr-FR' });
    await chooseFile(f.page, zipFile());
    await f.page.click('#go');
    await f.page.locator('#status.bad').waitFor();
    assert.match(await f.page.locator('#status').innerText(),
                 /Le fichier de sortie ne peut pas écraser l’entrée : \/tmp\/x\.zip/);
    await f.context.close();
  });

  test('every code of the service has its sentence on the page, in all nine translated languages', async () => {
    const table = fs.readFileSync(new URL('../../src/base/outcome.cpp', import.meta.url), 'utf8');
    const keys = [...table.matchAll(/\{Outcome::\w+, "(\w+)",\s*"/g)].map((m) => m[1]).filter((k) => k !== 'ok');
    assert.ok(keys.length > 100, String(keys.length));
    const { context, page } = await openFake(new FakeService(), { locale: 'en-US' });
    const missing = await page.evaluate((all) => all.filter((k) => !(k in OUTCOME_KEYS) &&
      !(Array.isArray(OUTCOMES[k]) && OUTCOMES[k].length === OUTCOME_LANGS.length && OUTCOMES[k].every((s) => s))),
    keys);
    assert.deepEqual(missing, []);
    await context.close();
  });

  test('every line a job writes is spoken: walk lines, share places, the left-out count', async () => {
    const walkNotes = [
      'x.dcm：无法读取：条目过大：超过 1073741824 字节',
      'sub：无法打开文件夹',
      'rgb.dcm：彩色图像已跳过（需要时加 --keep-color）',
      'odd.bin：不是可读的 DICOM 文件，已略过',
      'viewer.iso：内嵌压缩包未展开（外层已有 DICOM 文件）',
      'b.zip：内嵌压缩包打不开：打不开内嵌压缩包：bad',
      '外层没有 DICOM，已尝试展开内嵌压缩包',
      '压缩包读到第 7 个条目时出错，其余内容未处理：Truncated input',
      '第 12 层：PixelData 长度不足',
      '第 3 个条目：彩色图像已跳过',
      '……另有 23 条明细未列出',
      '',
    ].join('\n');
    const service = new FakeService();
    service.statuses = [status({ state: 'done', mode: 'repair', written: 1, dicom: 5, notes: walkNotes })];
    const { context, page } = await openFake(service, { locale: 'en-US' });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    assert.equal(await page.locator('#notes').innerText(), [
      'Details',
      'x.dcm：cannot be read',
      'sub：folder cannot be opened',
      'rgb.dcm：colour image skipped (add --keep-color if needed)',
      'odd.bin：not a readable DICOM file, skipped',
      'viewer.iso：inner archive not opened (DICOM files found outside it)',
      'b.zip：inner archive cannot be opened',
      'No DICOM at the outer level; the archives inside were tried',
      'Archive read error at entry 7; the rest was not processed：Truncated input',
      'slice 12：PixelData 长度不足',
      'entry 3：colour image skipped (add --keep-color if needed)',
      '… 23 more detail lines not listed',
      '',
    ].join('\n'));
    await context.close();
  });

  test('a job that wrote nothing fails with its message spoken and the lines that say why', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'error', mode: 'repair', message: '没有写出任何图像', input_mb: 0.5,
                                 notes: '外层没有 DICOM，已尝试展开内嵌压缩包\n' })];
    const { context, page } = await openFake(service, { locale: 'en-US' });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('status').textContent.includes('No image was written'));
    await page.locator('#notes').waitFor();
    assert.match(await text(page, '#notes'), /No DICOM at the outer level/);
    assert.equal(await page.locator('#dl').isVisible(), false);
    await page.screenshot({ path: screenshotPath('failed-repair-en.png'), fullPage: true });
    // A later job that succeeds offers its package again.
    service.statuses = [status({ state: 'done', written: 3 })];
    await page.click('#go');
    await page.locator('#status.ok').waitFor();
    assert.equal(await page.locator('#dl').isVisible(), true);
    await context.close();
  });

  test('share statistics; equal counts and zeros are left out; no notes, no box', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', mode: 'share', input_mb: 200, output_mb: 29.96, written: 150,
                                 dicom: 150, series_slices: 450, factor: 2, stride: 3, format: 'RAR5' })];
    const { context, page } = await openFake(service, { locale: 'en-US' });
    await chooseFile(page, zipFile());
    await page.click('#modeShare');
    await page.click('#go');
    await page.locator('#result').waitFor();
    const tiles = await page.locator('#stats .stat').evaluateAll((ts) => ts.map((t) =>
      [t.querySelector('span').textContent, t.querySelector('b').textContent]));
    assert.deepEqual(tiles, [['Input', '200.0 MB'], ['Output', '30.0 MB'], ['Files written', '150'],
      ['Detected format', 'RAR5'], ['Source slices', '450'], ['Downsampling', '2×'], ['Slice stride', '3']]);
    assert.equal(await page.locator('#notes').isVisible(), false);
    await context.close();
  });

  test('notes and file names are shown as text, never as markup', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', written: 1, notes: '<img src=x onerror="window.__hit=1">：缺少 Rows/Columns\n',
                                 format: '<b>ZIP</b>' })];
    const { context, page } = await openFake(service);
    await chooseFile(page, zipFile('<i>x</i>.zip'));
    await page.click('#go');
    await page.locator('#result').waitFor();
    assert.equal(await page.locator('#notes img').count(), 0);
    assert.equal(await page.locator('#stats b b').count(), 0);
    assert.equal(await page.locator('#fileName i').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await context.close();
  });

  test('Process another resets the page', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', written: 1 })];
    const { context, page } = await openFake(service);
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#again').waitFor();
    await page.click('#again');
    assert.equal(await page.locator('#result').isVisible(), false);
    assert.equal(await page.locator('#again').isVisible(), false);
    assert.equal(await page.locator('#go').isVisible(), true);
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await text(page, '#status'), 'Waiting for a file');
    assert.equal(await page.locator('#bar').evaluate((el) => el.style.width), '0%');
    assert.equal(await page.locator('#dropEmpty').isVisible(), true);
    assert.equal(await page.locator('#file').evaluate((el) => el.value), '');
    await context.close();
  });
});

describe('download', () => {
  // A save-file picker that records what it is asked and what is written to the chosen file.
  const picker = (behaviour) => `
    window.__picker = { calls: [], written: 0, aborted: false, closed: false };
    window.showSaveFilePicker = async (options) => {
      window.__picker.calls.push(JSON.parse(JSON.stringify(options)));
      if (${JSON.stringify(behaviour)} === 'cancel') throw new DOMException('The user aborted a request.', 'AbortError');
      return { createWritable: async () => new WritableStream({
        write(chunk) { window.__picker.written += chunk.byteLength; },
        close() { window.__picker.closed = true; },
        abort() { window.__picker.aborted = true; },
      }) };
    };`;

  async function finished(init, result) {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', written: 1 })];
    if (result) service.result = result;
    const { context, page } = await openFake(service, { init });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#dl').waitFor();
    return { service, context, page };
  }

  test('the picker suggests talvo-result.zip and the body streams into the chosen file', async () => {
    const { service, context, page } = await finished(picker('save'));
    await page.click('#dl');
    await waitFor(() => page.evaluate(() => window.__picker.closed), 'the file to be closed');
    const state = await page.evaluate(() => window.__picker);
    assert.deepEqual(state.calls, [{ suggestedName: 'talvo-result.zip',
      types: [{ description: 'ZIP', accept: { 'application/zip': ['.zip'] } }] }]);
    assert.equal(state.written, service.result.body.length);
    assert.equal(new URL(service.requests.find((r) => r.path === '/api/result').url).search, '?t=tok123');
    await context.close();
  });

  test('cancelling the picker leaves the page as it was', async () => {
    const { service, context, page } = await finished(picker('cancel'));
    let downloads = 0;
    page.on('download', () => downloads++);
    await page.click('#dl');
    await sleep(500);
    assert.equal(downloads, 0);
    assert.equal(service.paths().filter((p) => p === '/api/result').length, 0);
    assert.equal(await page.locator('#result').isVisible(), true);
    assert.equal(await text(page, '#status'), 'Done');
    await context.close();
  });

  test('a failed streamed download falls back to an ordinary one of the same address', async () => {
    const { service, context, page } = await finished(picker('save'),
      [{ status: 500, body: 'no' }, { status: 200, body: Buffer.from('PK-package') }]);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl')]);
    assert.equal(download.suggestedFilename(), 'talvo-result.zip');
    assert.equal(new URL(download.url()).pathname + new URL(download.url()).search, '/api/result?t=tok123');
    assert.equal(service.paths().filter((p) => p === '/api/result').length, 2);
    assert.equal(await page.evaluate(() => window.__picker.aborted), true);
    assert.equal(await page.locator('#result').isVisible(), true);
    await context.close();
  });

  test('without a picker the link is an ordinary download', async () => {
    const { context, page } = await finished('delete window.showSaveFilePicker;');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dl')]);
    assert.equal(download.suggestedFilename(), 'talvo-result.zip');
    assert.equal(new URL(download.url()).search, '?t=tok123');
    await context.close();
  });
});

describe('diagnostics', () => {
  const share = status({ state: 'done', mode: 'share', input_mb: 80.04, output_mb: 9.5, written: 60,
                         series_slices: 240, factor: 3, stride: 4, format: 'ZIP', failed: 1,
                         notes: 'x.dcm：不支持的传输语法：1.2.840.10008.1.2.4.91\n' });
  const repair = status({ state: 'done', mode: 'repair', input_mb: 1, output_mb: 3, written: 5 });

  async function copied(job, { locale = 'en-US', init, permissions } = {}) {
    const service = new FakeService();
    service.statuses = [job];
    const { context, page } = await openFake(service, { locale, init, permissions });
    const alerts = [];
    page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#copyDiag').waitFor();
    await page.click('#copyDiag');
    return { context, page, alerts };
  }

  test('share job: every line, localized, copied to the clipboard', async () => {
    const { context, page } = await copied(share, { permissions: ['clipboard-read', 'clipboard-write'] });
    await waitFor(async () => (await text(page, '#status')) === 'Diagnostics copied — paste them into your forum post',
                  'the copied notice');
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(clip, ['TALVO', 'Detected format: ZIP', 'Input: 80.0 MB', 'Output: 9.5 MB', 'Files written: 60',
      'Source slices: 240', 'Downsampling: 3×', 'Slice stride: 4', 'Failed files: 1', 'Details:',
      'x.dcm：unsupported transfer syntax', ''].join('\n'));
    // The notice is a ready state: a language change keeps it.
    await page.selectOption('#lang', 'zh');
    assert.equal(await text(page, '#status'), '诊断信息已复制，可粘贴到论坛帖子');
    await context.close();
  });

  test('repair job without a clipboard interface: no slice lines, copied through the fallback', async () => {
    const init = () => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
      window.__copied = null;
      const exec = document.execCommand.bind(document);
      document.execCommand = (cmd) => {
        if (cmd === 'copy') { window.__copied = document.querySelector('textarea').value; return true; }
        return exec(cmd);
      };
    };
    const { context, page, alerts } = await copied(repair, { locale: 'de-DE', init });
    await waitFor(async () => (await text(page, '#status')).startsWith('Diagnose kopiert'), 'the copied notice');
    assert.equal(await page.evaluate(() => window.__copied),
                 'TALVO\nErkanntes Format: -\nEingabe: 1.0 MB\nAusgabe: 3.0 MB\nGeschriebene Dateien: 5');
    assert.equal(await page.locator('textarea').count(), 0);
    assert.deepEqual(alerts, []);
    await context.close();
  });

  test('a refused clipboard shows the copy-failed alert', async () => {
    const init = () => {
      Object.defineProperty(Navigator.prototype, 'clipboard',
                            { get: () => ({ writeText: () => Promise.reject(new Error('denied')) }) });
    };
    const { context, page, alerts } = await copied(repair, { locale: 'fr-FR', init });
    await waitFor(() => alerts.length === 1, 'the alert');
    assert.equal(alerts[0], "La copie a échoué\u00a0; faites une capture d'écran de la carte de résultat");
    assert.equal(await text(page, '#status'), 'Terminé');
    await context.close();
  });
});

describe('the page itself', () => {
  test('loads nothing but itself, and the document is one file without outside references', async () => {
    const service = new FakeService();
    const { context, page } = await openFake(service);
    await page.waitForLoadState('networkidle');
    assert.deepEqual(service.requests.map((r) => r.method + ' ' + r.path), ['GET /', 'GET /api/status']);
    const html = pageSource();
    assert.ok(!/<(script|link|img|iframe|object|embed)[^>]+(src|href|data)=["'](?!data:)/i.test(html),
              'an element that loads something else');
    const style = /<style>([\s\S]*?)<\/style>/.exec(html)[1];
    assert.ok(!/@import|url\(/i.test(style), 'a style that loads something else');
    assert.equal((html.match(/<script>/g) || []).length, 2);
    assert.equal((html.match(/<script/g) || []).length, 2);
    await context.close();
  });

  test('the card lists the series, its verdict and one warning row per problem, in every language', async () => {
    const clean = { modality: 'CT', images: 450, rows: 640, columns: 640, pixel_spacing: [0.25, 0.25],
                    spacing_median: 0.25, spacing_min: 0.25, spacing_max: 0.25, gaps: 0, gap_missing: 0, gap_after: 0,
                    gap_at: 0, uneven: 0, duplicates: 0, mixed_orientation: 0, mixed_size: 0, mixed_pixel_spacing: 0,
                    no_position: 0, tilt: 0, gantry_tilt: 0, gantry_tilt_angle: 0, volume: true };
    const broken = { ...clean, modality: 'MR', images: 57, rows: 256, columns: 256, pixel_spacing: [0.9, 0.9],
                     spacing_median: 2, spacing_min: 2, spacing_max: 8, gaps: 1, gap_missing: 3, gap_after: 20,
                     gap_at: 40, duplicates: 1, mixed_size: 1, no_position: 2, tilt: 27, gantry_tilt: 28,
                     gantry_tilt_angle: 18.5, volume: false };
    const locales = [['zh-CN', 'zh'], ['zh-TW', 'zh-TW'], ['en-US', 'en'], ['ja-JP', 'ja'], ['ko-KR', 'ko'],
                     ['de-DE', 'de'], ['fr-FR', 'fr'], ['es-ES', 'es'], ['it-IT', 'it'], ['pt-BR', 'pt']];
    for (const [locale, code] of locales) {
      const service = new FakeService();
      service.statuses = [status({ state: 'done', input_mb: 212.4, output_mb: 180.2, written: 507, dicom: 507,
                                   format: 'ZIP', elapsed: 12, series_total: 9, series_table: [clean, broken] })];
      const { context, page } = await openFake(service, { locale, viewport: { width: 1280, height: 900 } });
      await chooseFile(page, zipFile());
      await page.click('#go');
      await page.locator('#result').waitFor();
      const rows = await page.locator('#series tr').evaluateAll((trs) =>
        trs.map((tr) => ({ warn: tr.classList.contains('warn'), text: tr.innerText })));
      // Heading, the clean series, the broken one with its six problems, and the series not listed.
      assert.equal(rows.length, 10, code + ': ' + JSON.stringify(rows));
      assert.deepEqual(rows.map((r) => r.warn), [false, false, false, true, true, true, true, true, true, false],
                       code);
      const verdict = await page.evaluate(() => {
        const texts = I18N[document.documentElement.lang];
        return [texts.sVolume, texts.vYes, texts.vNo];
      });
      assert.ok(verdict.every((v) => typeof v === 'string' && v.length > 0), code);
      assert.ok(rows[0].text.includes(verdict[0]), code + ': ' + rows[0].text);
      assert.match(rows[1].text, /^1\s+CT\s+450\s+640 × 640\s+0\.25 × 0\.25\s+0\.25 \(0\.25–0\.25\)\s+✓ /, code);
      assert.ok(rows[1].text.endsWith('✓ ' + verdict[1]), code + ': ' + rows[1].text);
      assert.ok(rows[2].text.endsWith('✗ ' + verdict[2]), code + ': ' + rows[2].text);
      assert.ok(rows[8].text.includes('18.5') && rows[8].text.includes('28'), code + ': ' + rows[8].text);
      assert.ok(rows[7].text.includes('27'), code + ': ' + rows[7].text);
      // Only the size differs: the other kinds of geometry are not named with a count of 0.
      const sizeOnly = await page.evaluate(() => I18N[document.documentElement.lang]?.pMixedS);
      assert.ok(rows.some((r) => r.warn && sizeOnly && r.text.includes(sizeOnly.replace('{n}', '1'))), code);
      for (const r of rows.filter((w) => w.warn)) assert.doesNotMatch(r.text, /\b0\b/, code + ': ' + r.text);
      assert.match(rows[3].text, /3/, code);
      assert.match(rows[3].text, /20/, code);
      assert.match(rows[9].text, /7/, code);
      for (const r of rows) assert.doesNotMatch(r.text, /[{}]|undefined|NaN/, code + ': ' + r.text);
      const colour = await page.locator('#series tr.warn td').first().evaluate((el) => getComputedStyle(el).color);
      const plain = await page.locator('#series tr td').first().evaluate((el) => getComputedStyle(el).color);
      assert.notEqual(colour, plain, 'problems stand out');
      if (['zh', 'en', 'de'].includes(code)) {
        await sleep(300);
        await page.locator('#result').screenshot({ path: screenshotPath(`result-series-${code}.png`) });
      }
      await context.close();
    }
  });

  test('a job without a series table shows no table', async () => {
    const service = new FakeService();
    service.statuses = [status({ state: 'done', written: 0 })];
    const { context, page } = await openFake(service);
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    assert.equal(await page.locator('#series').isHidden(), true);
    await context.close();
  });

  test('screenshots in zh, en and de at desktop and phone width, and a finished card', async () => {
    const notes = 'IMG0001.dcm：不支持的传输语法：1.2.840.10008.1.2.4.90\n多帧文件已拆成 120 层（几何取自功能组）\n';
    for (const [locale, code] of [['zh-CN', 'zh'], ['en-US', 'en'], ['de-DE', 'de']]) {
      for (const [width, tag] of [[1280, 'desktop'], [390, 'phone']]) {
        const service = new FakeService();
        service.statuses = [status({ state: 'done', mode: 'share', input_mb: 412.6, output_mb: 29.8, written: 150,
                                     dicom: 451, series_slices: 450, factor: 2, stride: 3, format: 'ZIP',
                                     expanded_frames: 120, elapsed: 38, failed: 1, notes })];
        const { context, page } = await openFake(service, { locale, viewport: { width, height: 900 } });
        await page.click('#modeShare');
        await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
        await page.screenshot({ path: screenshotPath(`page-${code}-${tag}.png`), fullPage: true });
        if (width < 680) {
          const columns = await page.locator('.modes').evaluate((el) => getComputedStyle(el).gridTemplateColumns);
          assert.equal(columns.split(' ').length, 1, 'mode cards stack below 680 px');
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `page wider than the phone by ${overflow} px`);
        }
        await chooseFile(page, zipFile('CBCT 导出 2024-05-01.zip', 700000));
        await page.click('#go');
        await page.locator('#result').waitFor();
        await sleep(400);
        await page.locator('main').screenshot({ path: screenshotPath(`result-${code}-${tag}-main.png`) });
        await page.locator('#result').screenshot({ path: screenshotPath(`result-${code}-${tag}.png`) });
        await context.close();
      }
    }
    assert.ok(fs.existsSync(screenshotPath('result-de-phone.png')));
  });
});

// Slices drawn in the browser as a CBCT export shows them: a grey jaw section on black, with a patient's name
// and date burned into the top left corner in small type, as some machines do.
async function slicePngs(count, side) {
  const { browser } = await import('./lib.mjs');
  const context = await (await browser()).newContext();
  const page = await context.newPage();
  const urls = await page.evaluate(([n, size]) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const g = canvas.getContext('2d');
      g.fillStyle = '#000';
      g.fillRect(0, 0, size, size);
      const grad = g.createRadialGradient(size / 2, size / 2, size * 0.05, size / 2, size / 2, size * 0.42);
      grad.addColorStop(0, '#555');
      grad.addColorStop(0.7, '#aaa');
      grad.addColorStop(1, '#222');
      g.fillStyle = grad;
      g.beginPath();
      g.ellipse(size / 2, size / 2 + i, size * 0.4, size * (0.25 + i / (n * 10)), 0, 0, 2 * Math.PI);
      g.fill();
      g.fillStyle = '#fff';
      g.font = `${Math.max(8, Math.round(size / 28))}px sans-serif`;
      g.fillText('ZHANG SAN  1965-03-02', 4, Math.round(size / 22));
      g.fillText(`#${i + 1}`, size - 28, size - 6);
      out.push(canvas.toDataURL('image/png'));
    }
    return out;
  }, [count, side]);
  await context.close();
  return urls.map((u) => Buffer.from(u.split(',')[1], 'base64'));
}

// What the service lists after a share job: twelve slices spread through 150, the second and third marked.
function sharePreviews(side) {
  const entries = [1, 15, 28, 42, 55, 69, 82, 96, 109, 123, 136, 150];
  return entries.map((entry, i) => ({ i, entry, row: -1, w: side, h: side, color: 0, burned: i === 1 || i === 2 ? 1 : 0 }));
}

const burnedLine = '部分图像标记为含有烧录文字（BurnedInAnnotation = YES）：像素中可能显示患者姓名等信息，本程序不清除像素中的文字，分享前请逐层检查\n';
const locales = [['zh-CN', 'zh'], ['zh-TW', 'zh-TW'], ['en-US', 'en'], ['ja-JP', 'ja'], ['ko-KR', 'ko'],
                 ['de-DE', 'de'], ['fr-FR', 'fr'], ['es-ES', 'es'], ['it-IT', 'it'], ['pt-BR', 'pt']];

describe('previews', () => {
  let pngs;
  const side = 200;
  const shareStatus = () => status({ state: 'done', mode: 'share', input_mb: 412.6, output_mb: 29.8, written: 150,
                                     dicom: 450, series_slices: 450, factor: 2, stride: 3, format: 'ZIP',
                                     elapsed: 38, notes: burnedLine, previews: sharePreviews(side) });

  test('a share card shows the contact sheet in order, marks, enlarges on a click, in every language', async () => {
    pngs = await slicePngs(12, side);
    for (const [locale, code] of locales) {
      const service = new FakeService();
      service.previews = pngs;
      service.statuses = [shareStatus()];
      const { context, page, errors } = await openFake(service, { locale });
      await page.click('#modeShare');
      await chooseFile(page, zipFile());
      await page.click('#go');
      await page.locator('#sheet').waitFor();
      const figures = page.locator('#sheet figure');
      assert.equal(await figures.count(), 12, code);
      const sources = await page.locator('#sheet img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
      assert.deepEqual(sources, pngs.map((_, i) => `/api/preview?t=tok123&i=${i}`), code);
      const captions = await page.locator('#sheet figcaption').allInnerTexts();
      const numbers = captions.map((c) => Number(/(\d+)\D+150/.exec(c)[1]));
      assert.deepEqual(numbers, sharePreviews(side).map((p) => p.entry), code + ': ' + captions.join(' | '));
      await waitFor(() => page.locator('#sheet img').evaluateAll((imgs) => imgs.every((i) => i.naturalWidth === 200)),
                    'the thumbnails');
      const marked = await page.locator('#sheet .thumb').evaluateAll((bs) => bs.map((b) => b.classList.contains('burned')
        && !!b.querySelector('.mark')));
      assert.deepEqual(marked, sharePreviews(side).map((p) => p.burned === 1), code);
      // Every text of the sheet is in the page's language, filled in; the burned-in line points to the marks.
      const texts = [await text(page, '#sheetTitle'), await text(page, '#sheetHint'), ...captions,
                     await page.locator('#sheet .mark').first().innerText(), await text(page, '#notes')];
      const table = await page.evaluate((c) => I18N[c], code);
      for (const key of ['sheetTitle', 'sheetHint', 'sheetSlice', 'burnedMark', 'noteBurned', 'sPreview',
                         'previewEnlarge', 'previewClose'])
        assert.ok(table[key], `${code} has ${key}`);
      for (const s of texts) assert.doesNotMatch(s, /[{}]|undefined|NaN/, code + ': ' + s);
      assert.match(await text(page, '#sheetHint'), /12/);
      assert.ok((await text(page, '#notes')).includes(table.noteBurned), code);
      assert.ok(table.noteBurned.includes('⚠'), code);
      if (code !== 'zh') assert.ok(!(await text(page, '#notes')).includes('烧录'), code);

      await page.locator('#sheet .thumb').nth(4).click();
      await page.locator('#lightbox').waitFor();
      assert.equal(await page.locator('#lightImg').getAttribute('src'), '/api/preview?t=tok123&i=4');
      const box = await page.locator('#lightImg').boundingBox();
      assert.ok(box.height >= 0.8 * 900 - 1 && box.height > 3 * side, `${code}: enlarged to ${box.height}`);
      assert.ok((await text(page, '#lightCap')).includes(captions[4]), code);
      assert.equal(await page.locator('#lightClose').innerText(), table.previewClose);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#lightbox').isHidden(), true, code);
      await page.locator('#sheet .thumb').nth(1).click();
      assert.match(await text(page, '#lightCap'), /⚠/);
      await page.locator('#lightbox').click();
      assert.equal(await page.locator('#lightbox').isHidden(), true, code);
      assert.deepEqual(errors, [], code);
      await context.close();
    }
  });

  test('a repair card gives each series row its thumbnail, marked where the slice says so', async () => {
    const row = { modality: 'CT', images: 450, rows: 640, columns: 640, pixel_spacing: [0.25, 0.25],
                  spacing_median: 0.25, spacing_min: 0.25, spacing_max: 0.25, gaps: 0, gap_missing: 0, gap_after: 0,
                  gap_at: 0, uneven: 0, duplicates: 0, mixed_orientation: 0, mixed_size: 0, mixed_pixel_spacing: 0,
                  no_position: 0 };
    const pano = { ...row, modality: 'PX', images: 1, rows: 1400, columns: 2900, spacing_median: 0, gaps: 0,
                   no_position: 1 };
    const service = new FakeService();
    service.previews = (await slicePngs(2, 320));
    service.statuses = [status({ state: 'done', input_mb: 212.4, output_mb: 180.2, written: 451, dicom: 451,
                                 format: 'ZIP', elapsed: 12, series_total: 3, series_table: [row, pano],
                                 previews: [{ i: 0, entry: 226, row: 0, w: 320, h: 320, color: 0, burned: 0 },
                                            { i: 1, entry: 451, row: 1, w: 320, h: 320, color: 0, burned: 1 }] })];
    const { context, page, errors } = await openFake(service, { locale: 'en-US' });
    await chooseFile(page, zipFile());
    await page.click('#go');
    await page.locator('#result').waitFor();
    assert.equal(await page.locator('#sheet').isHidden(), true);
    const heads = await page.locator('#series th').allInnerTexts();
    assert.equal(heads[heads.length - 1], 'Middle image');
    const cells = await page.locator('#series tr').evaluateAll((trs) => trs.map((tr) => {
      const img = tr.querySelector('td.thumbcell img');
      return { warn: tr.classList.contains('warn'), src: img && img.getAttribute('src'),
               mark: !!tr.querySelector('.thumb.burned .mark'), span: tr.cells[0].colSpan };
    }));
    const data = cells.filter((c, i) => i > 0 && !c.warn && c.span === 1);
    assert.deepEqual(data.map((c) => c.src), ['/api/preview?t=tok123&i=0', '/api/preview?t=tok123&i=1']);
    assert.deepEqual(data.map((c) => c.mark), [false, true]);
    for (const c of cells.filter((w) => w.warn)) assert.equal(c.span, 8);  // six columns, the verdict and the image
    await waitFor(() => page.locator('#series td.thumbcell img').evaluateAll((imgs) =>
      imgs.every((i) => i.naturalWidth === 320)), 'the row thumbnails');
    await page.locator('#series td.thumbcell .thumb').nth(1).click();
    await page.locator('#lightbox').waitFor();
    assert.equal(await page.locator('#lightImg').getAttribute('src'), '/api/preview?t=tok123&i=1');
    assert.match(await text(page, '#lightCap'), /Series 2/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('screenshots of the contact sheet, an enlarged slice and the repair rows: zh, en, de, desktop and phone',
       async () => {
    pngs = pngs || await slicePngs(12, side);
    const repairPngs = await slicePngs(1, 640);
    for (const [locale, code] of [['zh-CN', 'zh'], ['en-US', 'en'], ['de-DE', 'de']]) {
      for (const [width, tag] of [[1280, 'desktop'], [390, 'phone']]) {
        const service = new FakeService();
        service.previews = pngs;
        service.statuses = [shareStatus()];
        const { context, page } = await openFake(service, { locale, viewport: { width, height: 900 } });
        await page.click('#modeShare');
        await chooseFile(page, zipFile());
        await page.click('#go');
        await page.locator('#sheet').waitFor();
        await waitFor(() => page.locator('#sheet img').evaluateAll((imgs) => imgs.every((i) => i.naturalWidth > 0)),
                      'the thumbnails');
        const thumb = await page.locator('#sheet .thumb img').first().boundingBox();
        // Drawn at least at the slice's own size on a desktop, and at three quarters of it on a phone.
        assert.ok(thumb.width >= (width < 680 ? 0.75 : 1) * side, `${code} ${tag}: thumbnails ${thumb.width} px wide`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${code} ${tag}: page wider than the window by ${overflow} px`);
        await sleep(300);
        await page.locator('#result').screenshot({ path: screenshotPath(`preview-share-${code}-${tag}.png`) });
        await page.locator('#sheet .thumb').nth(1).click();
        await page.locator('#lightbox').waitFor();
        await sleep(200);
        await page.screenshot({ path: screenshotPath(`preview-enlarged-${code}-${tag}.png`) });
        await context.close();

        const repair = new FakeService();
        repair.previews = repairPngs;
        repair.statuses = [status({ state: 'done', input_mb: 212.4, output_mb: 180.2, written: 450, dicom: 450,
          format: 'ZIP', elapsed: 12, series_total: 1,
          series_table: [{ modality: 'CT', images: 450, rows: 640, columns: 640, pixel_spacing: [0.25, 0.25],
                           spacing_median: 0.25, spacing_min: 0.25, spacing_max: 0.25 }],
          previews: [{ i: 0, entry: 226, row: 0, w: 640, h: 640, color: 0, burned: 1 }] })];
        const r = await openFake(repair, { locale, viewport: { width, height: 900 } });
        await chooseFile(r.page, zipFile());
        await r.page.click('#go');
        await r.page.locator('#series td.thumbcell img').waitFor();
        await sleep(400);
        await r.page.locator('#result').screenshot({ path: screenshotPath(`preview-repair-${code}-${tag}.png`) });
        await r.context.close();
      }
    }
  });
});
