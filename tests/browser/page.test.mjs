// SPDX-License-Identifier: GPL-2.0-only
// The simulator's page in Chromium: uisim with the demo application on a free
// port; the canvas against the frame of the HTTP API and the scenario
// golden frames, keys clicked and typed, the page's client console, the
// paused clock advanced until the display dims, and fast-forward until it goes
// dark; and the filter of a scenario's HTML report. Waits on what the page
// writes into the DOM (data-frame-seq, data-power, the packet list), never on
// sleeps.
//
// Environment (set by ctest): UISIM, CHROMIUM, PLAYWRIGHT_CORE,
// UISIM_GOLDEN_DIR, ESCAPE_CASES, HOLD_RESET_CASES, UISIM_MENU_CLIENT,
// UISIM_SCREENSHOT and UISIM_INSPECTOR_SCREENSHOT, and
// UISIM_DOCS_SCREENSHOT and UISIM_DOCS_INSPECTOR_SCREENSHOT (written when
// UISVR_UPDATE_SCREENSHOT=1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  existsSync,
  readFileSync,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  writeFileSync,
  rmSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

const { chromium } = await import(process.env.PLAYWRIGHT_CORE ?? 'playwright-core');

const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} is not set (run through run.sh from ctest)`);
  return value;
};

// Lines of a child's output, and a wait for the first one matching a pattern.
function lines(child, name) {
  const seen = [];
  const waiters = [];
  for (const stream of [child.stdout, child.stderr]) {
    createInterface({ input: stream }).on('line', (line) => {
      seen.push(line);
      if (process.env.VERBOSE) console.log(`${name}| ${line}`);
      for (const w of waiters.splice(0)) if (!w(line)) waiters.push(w);
    });
  }
  return {
    seen,
    wait(pattern, ms = 20000) {
      return new Promise((resolve, reject) => {
        for (const line of seen) {
          const m = line.match(pattern);
          if (m) return resolve(m);
        }
        const timer = setTimeout(
          () => reject(new Error(`${name}: no line like ${pattern} in:\n${seen.join('\n')}`)),
          ms,
        );
        waiters.push((line) => {
          const m = line.match(pattern);
          if (!m) return false;
          clearTimeout(timer);
          resolve(m);
          return true;
        });
      });
    },
  };
}

let uisim, uisimOut, browser, page, base;

before(async () => {
  uisim = spawn(env('UISIM'), ['--http-port', '0'], { stdio: ['pipe', 'pipe', 'pipe'] });
  uisimOut = lines(uisim, 'uisim');
  base = (await uisimOut.wait(/^page (http:\/\/127\.0\.0\.1:\d+)\/$/))[1];
  await uisimOut.wait(/^root (.+)$/);
  await uisimOut.wait(/^backlight on$/);
  // uisim runs the demo client beside the server and passes its output on.
  await uisimOut.wait(/uidemo: connected/);

  browser = await chromium.launch({ executablePath: env('CHROMIUM') });
  page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(base + '/');
  await page.waitForSelector('body[data-ready="true"]');
});

after(async () => {
  await browser?.close();
  for (const child of [uisim]) {
    if (child && child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
  }
});

// Waits until the canvas of a page (the demo's by default) holds the given
// 8-bit RGB pixels (160 x 128 x 3).
async function waitForCanvas(rgb, what, on = page) {
  try {
    await on.waitForFunction(
      (expected) => {
        const data = document.getElementById('display').getContext('2d').getImageData(0, 0, 160, 128).data;
        for (let p = 0, q = 0; p < expected.length; p += 3, q += 4) {
          if (data[q] !== expected[p] || data[q + 1] !== expected[p + 1] || data[q + 2] !== expected[p + 2])
            return false;
        }
        return true;
      },
      rgb,
      { timeout: 15000 },
    );
  } catch (e) {
    throw new Error(`the canvas never showed ${what}: ${e.message}`);
  }
}

// A golden frame of the scenario tests, decoded by the browser.
async function goldenPixels(name) {
  const png = readFileSync(`${env('UISIM_GOLDEN_DIR')}/${name}`).toString('base64');
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(160, 128);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, 160, 128).data;
    const rgb = [];
    for (let q = 0; q < data.length; q += 4) rgb.push(data[q], data[q + 1], data[q + 2]);
    return rgb;
  }, png);
}

async function click(key) {
  await page.click(`#keypad button[data-key="${key}"]`);
}

test('the page shows the live display, takes keys, runs a client console and the clock', async (t) => {
  await t.test('the canvas shows the frame of /api/frame.raw with crisp pixels', async () => {
    // The idle page shows the time of day: a new minute brings a new frame,
    // and then the comparison is made again with that one.
    for (let attempt = 0; ; ++attempt) {
      const res = await fetch(base + '/api/frame.raw');
      const seq = Number(res.headers.get('x-frame-seq'));
      const raw = new Uint8Array(await res.arrayBuffer());
      assert.equal(raw.length, 61440);
      await page.waitForFunction(
        (n) => Number(document.getElementById('display').dataset.frameSeq) >= n,
        seq,
      );
      const seen = await page.evaluate((expected) => {
        const canvas = document.getElementById('display');
        const data = canvas.getContext('2d').getImageData(0, 0, 160, 128).data;
        let differ = 0;
        for (let pixel = 0; pixel < 160 * 128; ++pixel) {
          for (let c = 0; c < 3; ++c) {
            const v = expected[pixel * 3 + c];
            if (data[pixel * 4 + c] !== ((v << 2) | (v >> 4))) ++differ;
          }
        }
        return { seq: Number(canvas.dataset.frameSeq), differ };
      }, Array.from(raw));
      if (seen.seq !== seq && attempt < 3) continue;
      assert.deepEqual(seen, { seq, differ: 0 });
      break;
    }
    const rendering = await page.$eval('#display', (c) => getComputedStyle(c).imageRendering);
    assert.equal(rendering, 'pixelated');
    assert.equal(await page.$eval('#display', (c) => c.dataset.power), 'bright');
  });

  await t.test('the keypad draws the keys uisim serves, with the letters of the dial keys', async () => {
    const { keys } = await (await fetch(base + '/api/keys')).json();
    const drawn = await page.$$eval('#keypad button', (buttons) => buttons.map((b) => b.dataset.key));
    assert.deepEqual(
      drawn,
      keys.map((k) => k.key),
    );
    const text = (key) =>
      page.$eval(`#keypad button[data-key="${key}"]`, (b) => b.innerText.replace(/\s+/g, ' '));
    for (const [key, shown] of [
      ['2', '2abcABC fcn g'],
      ['7', '7pqrsPQRS fcn q'],
      ['*', '*.,!?:␣ fcn *'],
      ['1', '1 fcn G'],
      ['S', 'OK select'],
      ['z', 'FCN fcn'],
    ]) {
      assert.equal(await text(key), shown, key);
    }
  });

  await t.test('clicked keys dial a number, and # calls it', async () => {
    await click('5');
    await waitForCanvas(await goldenPixels('demo_dial_5.png'), 'the dial screen with 5');
    await click('1');
    await click('2');
    await waitForCanvas(await goldenPixels('demo_dial_512.png'), 'the dial screen with 512');
    await click('#');
    await waitForCanvas(await goldenPixels('demo_calling.png'), 'the demo calling 512');
    await click('B');
  });

  await t.test(
    'the console connects, puts up an input screen, and shows the I packet of typed keys',
    async () => {
      await page.click('#client-connect');
      await page.waitForSelector('body[data-client-connected="true"]');
      await page.click('#templates button[data-command="i"]');
      await page.click('#send');
      // The page's keyboard map: digits and # as they are.
      for (const key of ['4', '2', '#']) await page.keyboard.press(key);
      const packet = await page.waitForSelector('#packets li[data-type="I"]');
      assert.equal(await packet.getAttribute('data-payload'), '42');
      const keys = await page.$$eval('#packets li[data-type="K"]', (items) =>
        items.map((li) => li.dataset.payload),
      );
      assert.deepEqual(keys.slice(0, 2), ['4', '2']);
      assert.match(await page.textContent('#log'), /key event 0x21/);

      // The picture for the README.
      const shot = env('UISIM_SCREENSHOT');
      mkdirSync(dirname(shot), { recursive: true });
      await page.screenshot({ path: shot, fullPage: true });
      if (process.env.UISVR_UPDATE_SCREENSHOT === '1') copyFileSync(shot, env('UISIM_DOCS_SCREENSHOT'));
      assert.ok(existsSync(shot));
    },
  );

  await t.test(
    'a key and 30 s of the paused clock dim the display, fast-forward switches it off',
    async () => {
      const brightest = () =>
        page.$eval('#display', (c) =>
          Math.max(
            ...c
              .getContext('2d')
              .getImageData(0, 0, 160, 128)
              .data.filter((_, i) => i % 4 !== 3),
          ),
        );
      // On the stopped clock the dimming comes exactly 30 s after the key and
      // stays: nothing depends on how fast the page sees it.
      await page.click('#clock-pause');
      await page.waitForFunction(() => document.getElementById('clock-mode').textContent === 'paused');
      const res = await fetch(base + '/api/key', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: 0x73 }),
      });
      assert.equal(res.status, 200);
      await page.waitForSelector('#display[data-power="bright"]');
      const lit = await brightest();
      await page.fill('#advance-ms', '30000');
      await page.click('#advance');
      await page.waitForSelector('#display[data-power="dim"]', { timeout: 30000 });
      const dim = await brightest();
      assert.ok(dim > 0 && dim < lit, `dimmed: brightest channel ${dim}, was ${lit}`);
      assert.equal(await page.textContent('#st-power'), 'dim');
      // Fast-forward: only the states it ends in are waited for.
      await page.click('button.speed[data-speed="60"]');
      await page.waitForSelector('#display[data-power="off"]', { timeout: 30000 });
      assert.equal(await brightest(), 0);
      await page.waitForSelector('#keypad[data-backlight="dark"]', { timeout: 30000 });
      await page.click('#clock-pause');
    },
  );
});

// The console's decoder against the case file of uictl's and the scenarios'.
test('the console decodes the text escapes as uictl and the scenarios do', async () => {
  const cases = JSON.parse(readFileSync(env('ESCAPE_CASES'), 'utf8'));
  const texts = [...cases.decoded.map(([text]) => text), ...cases.kept];
  const decoded = await page.evaluate(
    (all) => all.map((t) => Array.from(unescape(t), (c) => c.charCodeAt(0))),
    texts,
  );
  const expected = [
    ...cases.decoded.map(([, bytes]) => bytes),
    ...cases.kept.map((t) => Array.from(t, (c) => c.charCodeAt(0))),
  ];
  for (const [i, text] of texts.entries()) assert.deepEqual(decoded[i], expected[i], text);
});

// The display at each zoom and fitted to the window, the page in both colour
// schemes, the frame saved as PNG and the display recorded.
test('the page zooms, fits the window, follows the colour scheme and saves the display', async (t) => {
  // The size of the picture behind a link of the page, as the browser decodes it.
  const pictureOf = (selector) =>
    page.$eval(selector, async (a) => {
      const bitmap = await createImageBitmap(await (await fetch(a.href)).blob());
      return { width: bitmap.width, height: bitmap.height };
    });

  await t.test(
    'fit takes the largest zoom with the scan-code row above the fold, at 1280 x 1000 and other windows',
    async () => {
      const seen = () =>
        page.evaluate(() => ({
          zoom: Number(document.getElementById('display').dataset.zoom),
          canvas: document.getElementById('display').getBoundingClientRect().width,
          row: document.getElementById('raw-key').getBoundingClientRect().bottom + window.scrollY,
          window: window.innerHeight,
        }));
      for (const [width, height, least] of [
        [1280, 1000, 2],
        [1600, 1400, 4],
        [1024, 800, 1],
      ]) {
        const size = `${width}x${height}`;
        await page.setViewportSize({ width, height });
        await page.selectOption('#zoom', 'fit');
        const fitted = await seen();
        assert.ok(fitted.row <= fitted.window, `${size}: the scan-code row ends at ${fitted.row}`);
        assert.equal(fitted.canvas, 160 * fitted.zoom, size);
        assert.ok(fitted.zoom >= least, `${size}: zoom ${fitted.zoom}`);
        if (fitted.zoom < 6) {
          await page.selectOption('#zoom', String(fitted.zoom + 1));
          const larger = await seen();
          assert.ok(larger.row > larger.window, `${size}: zoom ${larger.zoom} fits too`);
        }
        // A resize fits again.
        await page.selectOption('#zoom', 'fit');
      }
      await page.setViewportSize({ width: 1280, height: 1000 });
      assert.equal((await seen()).row <= 1000, true);
    },
  );

  await t.test(
    'each zoom from 1x to 6x draws square pixels, and the PNG links give 1x and the zoom shown',
    async () => {
      for (const zoom of [1, 2, 3, 4, 5, 6]) {
        await page.selectOption('#zoom', String(zoom));
        const box = await page.$eval('#display', (c) => c.getBoundingClientRect().toJSON());
        assert.deepEqual([box.width, box.height], [160 * zoom, 128 * zoom], `zoom ${zoom}`);
        assert.deepEqual(await pictureOf('#save-png-zoom'), { width: 160 * zoom, height: 128 * zoom });
        assert.equal(await page.textContent('#save-png-zoom'), `PNG ${zoom}×`);
      }
      assert.deepEqual(await pictureOf('#save-png'), { width: 160, height: 128 });
      // The choice is kept for the next visit.
      await page.reload();
      await page.waitForSelector('body[data-ready="true"]');
      assert.equal(await page.$eval('#display', (c) => c.dataset.zoom), '6');
      await page.selectOption('#zoom', 'fit');
    },
  );

  await t.test('the page is dark or light as the system prefers, with readable text in both', async () => {
    const luminance = (rgb) => {
      const [r, g, b] = rgb.match(/\d+/g).map(Number);
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const colours = () =>
      page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        panel: getComputedStyle(document.querySelector('fieldset')).backgroundColor,
        error: getComputedStyle(document.querySelector('.error') ?? document.body).color,
      }));
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await colours();
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await colours();
    assert.ok(luminance(dark.body) < 64 && luminance(dark.text) > 192, JSON.stringify(dark));
    assert.ok(luminance(light.body) > 192 && luminance(light.text) < 64, JSON.stringify(light));
    assert.ok(luminance(light.panel) > 192, JSON.stringify(light));
    const shot = env('UISIM_SCREENSHOT').replace(/\.png$/, '-light.png');
    await page.screenshot({ path: shot });
    await page.emulateMedia({ colorScheme: 'dark' });
  });

  await t.test(
    'a recording of the display has the frames it took, each for its time on the virtual clock',
    async () => {
      await page.click('#clock-pause');
      await page.waitForFunction(() => document.getElementById('clock-mode').textContent === 'paused');
      await page.click('#client-connect');
      await page.waitForSelector('body[data-client-connected="true"]');
      const clockMs = async () => (await (await fetch(base + '/api/state')).json()).clock.ms;
      let ms = await clockMs();
      await page.click('#record');
      await page.waitForSelector('#record.active');
      for (const template of ['T', 'M']) {
        const seq = Number(await page.$eval('#display', (c) => c.dataset.frameSeq));
        await page.click(`#templates button[data-command="${template}"]`);
        await page.click('#send');
        await page.waitForFunction(
          (n) => Number(document.getElementById('display').dataset.frameSeq) > n,
          seq,
        );
        await page.click('button.step[data-ms="1000"]');
        ms += 1000;
        for (let tries = 0; (await clockMs()) < ms && tries < 100; ++tries)
          await new Promise((r) => setTimeout(r, 50));
      }
      await page.click('#record');
      const link = await page.waitForSelector('#recording-link:not([hidden])');
      const frames = Number(await link.getAttribute('data-frames'));
      const decoded = await link.evaluate(async (a) => {
        const decoder = new ImageDecoder({
          data: await (await fetch(a.href)).arrayBuffer(),
          type: 'image/webp',
        });
        await decoder.tracks.ready;
        const count = decoder.tracks.selectedTrack.frameCount;
        let ms = 0;
        for (let i = 0; i < count; ++i) {
          const { image } = await decoder.decode({ frameIndex: i });
          ms += image.duration / 1000;
          image.close();
        }
        return { count, ms };
      });
      assert.ok(frames >= 2, `${frames} frames`);
      assert.deepEqual(decoded, { count: frames, ms: 2000 });
      assert.match(await link.textContent(), new RegExp(`\\(${frames} frames, 2\\.0 s\\)`));
    },
  );

  await t.test(
    'a recording that reached its bound is offered all the same, with the reason beside it',
    async () => {
      await page.click('#record');
      await page.waitForSelector('#record.active');
      const advance = { action: 'advance', ms: 2 ** 31 };
      await fetch(base + '/api/clock', { method: 'POST', body: JSON.stringify(advance) });
      await page.click('#record');
      await page.waitForFunction(() =>
        /2147483\.6 s/.test(document.getElementById('recording-link').textContent),
      );
      const reason = await page.textContent('#view > .error-note');
      assert.match(reason, /reached its bound of 2147483647 ms/);
    },
  );
});

// What the person does, recorded on the page, replays as a scenario.
test('the page records a session as a scenario that replays and passes', async () => {
  await page.click('#scenario-record');
  assert.equal(await page.textContent('#scenario-state'), 'recording');
  await page.click('#client-connect');
  await page.click('#templates button[data-command="i"]');
  await page.click('#send');
  // A person waits to see each key arrive.
  const packets = () => page.$$eval('#packets li', (items) => items.length);
  for (const key of ['4', '2']) {
    const before = await packets();
    await page.keyboard.press(key);
    await page.waitForFunction((n) => document.querySelectorAll('#packets li').length > n, before);
  }
  await page.click('button.step[data-ms="10000"]');
  await page.keyboard.press('#');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#packets li[data-type="I"]')].some((li) => li.dataset.payload === '42'),
  );
  await page.click('#scenario-record');
  const link = await page.waitForSelector('#scenario-link:not([hidden])');
  const text = await link.evaluate(async (a) => (await fetch(a.href)).text());
  const steps = text.split('\n').filter((line) => line && !line.startsWith('#'));
  // The demo ran beside the server, and the console was open already.
  assert.deepEqual(steps, [
    'run {uidemo} --root {root}',
    'expect log "uidemo: connected"',
    'connect',
    'disconnect',
    'connect',
    'send i "disp\\n<MNumber\\n<i1\\n<L\\nnotify\\n<S# or OK: submit\\n"',
    'key 4',
    'expect packet K "4"',
    'key 2',
    'expect packet K "2"',
    'advance 10000',
    'key #',
    'expect packet I "42"',
  ]);
  const dir = mkdtempSync(join(tmpdir(), 'uisim-recorded-'));
  try {
    writeFileSync(join(dir, 'recorded.scenario'), text);
    const run = spawnSync(env('UISIM'), ['--scenario', join(dir, 'recorded.scenario')], {
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// A scenario's HTML report: a step's protocol records and lines, and the
// checkboxes that hide each kind of line, the server's log apart from its trace.
test("the scenario report filters a step's records and lines by kind", async () => {
  const dir = mkdtempSync(join(tmpdir(), 'uisim-report-'));
  const report = await browser.newPage();
  try {
    writeFileSync(join(dir, 'keys.scenario'), 'connect\nkey 1\nexpect packet K "1"\n');
    const run = spawnSync(
      env('UISIM'),
      ['--scenario', join(dir, 'keys.scenario'), '--report', join(dir, 'report')],
      { encoding: 'utf8', timeout: 60000 },
    );
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
    await report.goto(`file://${join(dir, 'report', 'index.html')}`);
    await report.click('#step-2 summary');
    const shown = () =>
      report.$$eval('#step-2 pre.output span', (spans) =>
        spans
          .filter((s) => getComputedStyle(s).display !== 'none')
          .map((s) => `${s.className}: ${s.textContent.trim()}`),
      );
    const all = await shown();
    for (const line of [
      /^tap: tap +0\.000 #1 FP packet +K "1"$/,
      /^log: log +server: uisvr: L4 back_light/,
      /^trace: trace server: key event 0x53$/,
    ])
      assert.ok(
        all.some((s) => line.test(s)),
        `${line} in ${all.join('\n')}`,
      );
    await report.uncheck('#show-trace');
    await report.uncheck('#show-tap');
    assert.deepEqual(
      await shown(),
      all.filter((s) => s.startsWith('log: ')),
    );
    await report.check('#show-tap');
    assert.deepEqual(
      await shown(),
      all.filter((s) => !s.startsWith('trace: ')),
    );
  } finally {
    await report.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

// The hold key's indicator follows the server's clock while it is down. The
// server resets when the whole seconds of its clock at the press and at the
// release differ by more than 10: the page's rule against the case file the
// server's keypad test runs, then on the live page a hold of 10.9 s from a
// second boundary that says so and does not reset, and one of 11 s that
// says "reset!" and resets.
test('the hold key shows how long it is held, and from when letting go resets', async () => {
  const cases = JSON.parse(readFileSync(env('HOLD_RESET_CASES'), 'utf8')).cases;
  const seen = await page.evaluate((all) => all.map((c) => c.release_ms >= resetMoment(c.press_ms)), cases);
  assert.deepEqual(
    seen,
    cases.map((c) => c.resets),
  );

  await page.click('#clock-pause');
  await page.waitForFunction(() => document.getElementById('clock-mode').textContent === 'paused');
  const hold = '#keypad button[data-key="h"]';
  const meter = () =>
    page.$eval(`${hold} .hold-meter`, (m) => ({
      ms: m.dataset.heldMs,
      reset: m.dataset.reset,
      width: m.firstChild.style.width,
      label: m.parentElement.querySelector('small').textContent,
    }));
  // The clock is moved through the API: a click elsewhere would let go of the key.
  const post = (path, body) => fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
  const advance = (ms) => post('/api/clock', { action: 'advance', ms });
  const heldFor = (ms) =>
    page.waitForFunction(
      ([h, n]) => document.querySelector(`${h} .hold-meter`)?.dataset.heldMs === n,
      [hold, String(ms)],
    );
  // Each hold starts on a second boundary of the server's clock: its second.
  const toBoundary = async () => {
    const { clock } = await (await fetch(base + '/api/state')).json();
    await advance((1000 - (clock.ms % 1000)) % 1000);
    return Math.ceil(clock.ms / 1000);
  };

  const second = await toBoundary();
  await page.hover(hold);
  await page.mouse.down();
  await page.waitForSelector(`${hold} .hold-meter`, { state: 'attached' });
  await advance(10900);
  await heldFor(10900);
  assert.deepEqual(await meter(), { ms: '10900', reset: 'false', width: '99%', label: '10.9 s' });
  await page.mouse.up();
  // The server's own verdict, in its trace lines.
  const measured = `tv2.tv_sec ${second + 10}, tv1.tv_sec ${second}`;
  const verdict = await page.waitForFunction(
    (line) =>
      [...document.querySelectorAll('#log div')].find((div) => div.textContent === line)?.nextElementSibling
        ?.textContent,
    measured,
  );
  assert.equal(await verdict.jsonValue(), 'time is not enough');

  await toBoundary();
  await page.mouse.down();
  await page.waitForSelector(`${hold} .hold-meter`, { state: 'attached' });
  await advance(4000);
  await heldFor(4000);
  assert.deepEqual(await meter(), { ms: '4000', reset: 'false', width: '36%', label: '4.0 s' });
  await advance(7000);
  await heldFor(11000);
  assert.deepEqual(await meter(), { ms: '11000', reset: 'true', width: '100%', label: 'reset!' });
  const reboots = Number(await page.textContent('#st-reboots'));
  await page.mouse.up();
  assert.equal(await page.$(`${hold} .hold-meter`), null);
  assert.equal(
    await page.$eval(`${hold} small`, (s) => s.textContent),
    await page.$eval(hold, (b) => b.dataset.sub),
  );
  await page.waitForFunction((n) => Number(document.getElementById('st-reboots').textContent) > n, reboots, {
    timeout: 30000,
  });
});

// The inspector on the demo client's traffic (the console was closed by the
// reset before): its connection with its program, the requests it sends and
// the packets it gets on the virtual clock, a filter, an entry's raw bytes;
// and a PIN typed on its masked screen, which the inspector shows as stars.
test("the inspector shows the demo client's connection, requests and packets, and a masked PIN as stars", async (t) => {
  const row = await page.waitForSelector('#connections tr[data-program="uidemo"][data-focus="true"]', {
    timeout: 30000,
  });
  const conn = await row.getAttribute('data-conn');
  const entry = (what) => `#timeline li[data-conn="${conn}"][data-what="${what}"]`;

  await t.test("the menu key brings the demo's menu: its key packet and its requests", async () => {
    await click('W');
    await page.waitForSelector(entry('M'));
    await page.waitForSelector(`${entry('K')}`);
    assert.match(await page.textContent(`${entry('M')} .text`), /^M .*Settings.*PIN entry/);
    assert.match(await row.textContent(), /uidemo \(\d+\)/);
    await page.waitForFunction(
      () =>
        document.querySelector('#connections tr[data-program="uidemo"] td:nth-child(5)').textContent ===
        'menu',
    );
  });

  await t.test('the filter keeps the chosen connection and kinds', async () => {
    const kinds = ['open', 'close', 'request'];
    await page.selectOption('#tap-conn', conn);
    for (const kind of kinds) await page.uncheck(`#tap-filter input[data-kind="${kind}"]`);
    const shown = await page.$$eval('#timeline li:not([hidden])', (items) =>
      items.map((li) => [li.dataset.conn, li.dataset.kind]),
    );
    assert.ok(shown.length > 0);
    assert.deepEqual([...new Set(shown.map(([c, k]) => `${c} ${k}`))], [`${conn} packet`]);
    assert.equal(await page.isVisible(entry('M')), false);
    for (const kind of kinds) await page.check(`#tap-filter input[data-kind="${kind}"]`);
    assert.equal(await page.isVisible(`${entry('M')} >> nth=-1`), true);
    await page.selectOption('#tap-conn', '');
  });

  await t.test('the write filter shows when each packet went, and how much was still queued', async () => {
    await page.check('#tap-filter input[data-kind="write"]');
    const written = page.locator(`#timeline li[data-conn="${conn}"][data-what="write"]`).last();
    assert.match(await written.locator('.text').textContent(), /^[KIC] written, \d+ bytes still queued$/);
    await page.uncheck('#tap-filter input[data-kind="write"]');
    assert.equal(await written.isVisible(), false);
  });

  await t.test('an entry expands to its raw bytes in hexadecimal', async () => {
    const menu = page.locator(entry('M')).last();
    const seq = Number(await menu.getAttribute('data-seq'));
    const [record] = await (await fetch(`${base}/api/tap?since=${seq - 1}`)).json();
    await menu.click();
    assert.equal(await menu.locator('.raw').textContent(), record.raw.match(/../g).join(' '));
    assert.match(record.raw, /^[0-9a-f]+$/);
    await menu.click();
    assert.equal(await menu.locator('.raw').count(), 0);
  });

  await t.test("a PIN typed on the demo's masked screen shows only stars", async () => {
    await click('6');
    await page.waitForSelector(`${entry('p')}[data-masked="true"]`);
    for (const key of ['7', '3', '9']) await click(key);
    await click('S');
    const submitted = page.locator(entry('I')).last();
    await submitted.waitFor();
    assert.equal(await submitted.locator('.text').textContent(), 'I "***"');
    await submitted.click();
    assert.equal(await submitted.locator('.raw').textContent(), '***');
    const masked = await page.$$eval('#timeline li[data-masked="true"]', (items) =>
      items.map((li) => li.querySelector('.text').textContent),
    );
    assert.ok(masked.length >= 5, masked.join('\n')); // the screen, three keys, the submission
    for (const text of masked) assert.match(text, /^\S+ "\**"$/);
    const texts = await page.$$eval('#timeline li .text', (items) =>
      items.map((e) => e.textContent).join('\n'),
    );
    assert.doesNotMatch(texts, /739/);

    // The picture for docs/simulator.md.
    const shot = env('UISIM_INSPECTOR_SCREENSHOT');
    await page.locator('#inspector').screenshot({ path: shot });
    if (process.env.UISVR_UPDATE_SCREENSHOT === '1')
      copyFileSync(shot, env('UISIM_DOCS_INSPECTOR_SCREENSHOT'));
  });

  await t.test('the timeline follows new entries, also after a filter change', async () => {
    const geometry = () =>
      page.$eval('#timeline', (l) => ({ top: l.scrollTop, shown: l.clientHeight, all: l.scrollHeight }));
    await page.$eval('#timeline', (l) => {
      l.scrollTop = l.scrollHeight;
    });
    assert.ok((await geometry()).all > (await geometry()).shown, 'the timeline overflows');
    for (const kind of ['request', 'packet']) await page.uncheck(`#tap-filter input[data-kind="${kind}"]`);
    for (const kind of ['request', 'packet']) await page.check(`#tap-filter input[data-kind="${kind}"]`);
    const last = Number(await page.$eval('#timeline li:last-child', (li) => li.dataset.seq));
    await click('B');
    await page.waitForFunction(
      (n) =>
        [...document.querySelectorAll('#timeline li:not([hidden])')].some((li) => Number(li.dataset.seq) > n),
      last,
    );
    const end = await geometry();
    assert.ok(end.top + end.shown >= end.all - 4, JSON.stringify(end));
  });
});

// The app under test beside the server (uisim --app), recorded on the page:
// the scenario starts it, the frames checked become expectations with their
// pictures, a click of OK on the running clock is one key, a press of a
// second a hold; the files replay and pass.
test('the page records a session with the app under test, its frames checked, as a scenario that replays', async () => {
  const sim = spawn(
    env('UISIM'),
    ['--http-port', '0', '--no-demo', '--app', `${env('UISIM_MENU_CLIENT')} {root}`],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  const out = lines(sim, 'uisim --app');
  const url = (await out.wait(/^page (http:\/\/127\.0\.0\.1:\d+)\/$/))[1];
  const tab = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  const dir = mkdtempSync(join(tmpdir(), 'uisim-app-recorded-'));
  try {
    await tab.goto(url + '/');
    await tab.waitForSelector('body[data-ready="true"]');
    // Its output is in the page's log, as the app's.
    await tab.waitForFunction(() =>
      [...document.querySelectorAll('#log .app')].some((l) => l.textContent.endsWith('menu: ready')),
    );
    // Its first page is drawn once the server, which has read its request,
    // has answered the clock.
    const api = (path, body) =>
      fetch(url + path, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
    await tab.waitForSelector('#timeline li[data-what="T"]', { state: 'attached' });
    await api('/api/clock', { action: 'advance', ms: 0 });
    const { frames } = await (await fetch(url + '/api/state')).json();
    await tab.waitForFunction(
      (n) => Number(document.getElementById('display').dataset.frameSeq) >= n,
      frames,
    );

    await tab.click('#scenario-record');
    await tab.click('#scenario-check');
    await tab.click('#keypad button[data-key="1"]');
    await waitForCanvas(await goldenPixels('menu_race_menu.png'), 'the menu', tab);
    await tab.click('#scenario-check');
    await tab.click('#keypad button[data-key="S"]');
    await waitForCanvas(await goldenPixels('menu_race_chose_2.png'), 'the choice', tab);
    await tab.click('#scenario-check');
    await tab.hover('#keypad button[data-key="C"]');
    await tab.mouse.down();
    const before = await tab.evaluate(() => clockNow());
    await api('/api/clock', { action: 'advance', ms: 1000 });
    await tab.waitForFunction((t) => clockNow() >= t + 1000, before);
    await tab.mouse.up();
    await tab.click('#scenario-record');

    const link = await tab.waitForSelector('#scenario-link:not([hidden])');
    const text = await link.evaluate(async (a) => (await fetch(a.href)).text());
    const steps = text
      .split('\n')
      .filter((line) => line && !line.startsWith('#') && !/^advance \d+$/.test(line));
    assert.match(steps.pop(), /^hold C (\d{4,})$/);
    assert.deepEqual(steps, [
      `run ${env('UISIM_MENU_CLIENT')} {root}`,
      'expect frame recorded-1.png',
      'key 1',
      'expect frame recorded-2.png',
      'key S',
      'expect frame recorded-3.png',
    ]);
    writeFileSync(join(dir, 'recorded.scenario'), text);
    const pictures = await tab.$$eval('#scenario-frames a', (links) =>
      Promise.all(
        links.map(async (a) => ({
          name: a.download,
          bytes: Array.from(new Uint8Array(await (await fetch(a.href)).arrayBuffer())),
        })),
      ),
    );
    assert.deepEqual(
      pictures.map((p) => p.name),
      ['recorded-1.png', 'recorded-2.png', 'recorded-3.png'],
    );
    for (const { name, bytes } of pictures) writeFileSync(join(dir, name), Buffer.from(bytes));
    const run = spawnSync(env('UISIM'), ['--scenario', join(dir, 'recorded.scenario')], {
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(run.status, 0, `${text}\n${run.stdout}\n${run.stderr}`);
  } finally {
    await tab.close();
    const ended = new Promise((resolve) => sim.once('exit', resolve));
    sim.kill('SIGTERM');
    await ended;
    rmSync(dir, { recursive: true, force: true });
  }
});

// Errors beside the control that sent them and in the log in their own
// colour, the settings read again when they change under the page, and a
// page that says so when uisim has gone (last: it stops uisim).
test('the page shows errors, follows the settings and says when the simulator has stopped', async (t) => {
  await t.test('a bad request is shown beside its control and in the log whatever the filter', async () => {
    await page.uncheck('#show-uisim');
    await page.fill('#advance-ms', 'abc');
    await page.click('#advance');
    const shown = await page.waitForSelector('#time > .error-note:not([hidden])');
    assert.match(await shown.textContent(), /"ms" must be a number/);
    const logged = await page.waitForSelector('#log .error');
    assert.ok(await logged.isVisible(), 'the error line is hidden by the log filter');
    assert.notEqual(
      await logged.evaluate((e) => getComputedStyle(e).color),
      await page.evaluate(() => getComputedStyle(document.querySelector('#log')).color),
    );
    await page.fill('#advance-ms', '0');
    await page.click('#advance');
    await page.waitForSelector('#time > .error-note[hidden]', { state: 'attached' });
    await page.check('#show-uisim');
  });

  await t.test('settings written elsewhere appear in the form', async () => {
    const res = await fetch(base + '/api/settings', {
      method: 'POST',
      body: JSON.stringify({ settings: { SIP_LOCAL_PHONE_NUM: '4711' } }),
    });
    assert.equal(res.status, 200);
    await page.waitForFunction(
      () => document.querySelector('#settings-fields input[name="SIP_LOCAL_PHONE_NUM"]').value === '4711',
    );
  });

  await t.test('when uisim goes away the display is greyed and the server is not shown as live', async () => {
    const ended = new Promise((resolve) => uisim.once('exit', resolve));
    uisim.kill('SIGTERM');
    await ended;
    await page.waitForSelector('body[data-stopped="true"]');
    assert.equal(await page.textContent('#connection'), 'simulator stopped');
    assert.equal(await page.textContent('#st-server'), '–');
    assert.match(await page.$eval('#display', (e) => getComputedStyle(e).filter), /grayscale/);
  });
});
