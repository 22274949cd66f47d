// SPDX-License-Identifier: GPL-2.0-only
// The simulator's page in Chromium: uisim with the demo application on a free
// port; the canvas against the frame of the HTTP API and the scenario
// golden frames, keys clicked and typed, the page's client console, the
// paused clock advanced until the display dims, and fast-forward until it goes
// dark. Waits on what the page writes into the DOM (data-frame-seq,
// data-power, the packet list), never on sleeps.
//
// Environment (set by ctest): UISIM, CHROMIUM, PLAYWRIGHT_CORE,
// UISIM_GOLDEN_DIR, ESCAPE_CASES, UISIM_SCREENSHOT, and UISIM_DOCS_SCREENSHOT (written when
// UISVR_UPDATE_SCREENSHOT=1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, copyFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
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
        const timer = setTimeout(() => reject(new Error(`${name}: no line like ${pattern} in:\n${seen.join('\n')}`)), ms);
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

// Waits until the canvas holds the given 8-bit RGB pixels (160 x 128 x 3).
async function waitForCanvas(rgb, what) {
  try {
    await page.waitForFunction((expected) => {
      const data = document.getElementById('display').getContext('2d').getImageData(0, 0, 160, 128).data;
      for (let p = 0, q = 0; p < expected.length; p += 3, q += 4) {
        if (data[q] !== expected[p] || data[q + 1] !== expected[p + 1] || data[q + 2] !== expected[p + 2]) return false;
      }
      return true;
    }, rgb, { timeout: 15000 });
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
      await page.waitForFunction((n) => Number(document.getElementById('display').dataset.frameSeq) >= n, seq);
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

  await t.test('the console connects, puts up an input screen, and shows the I packet of typed keys', async () => {
    await page.click('#client-connect');
    await page.waitForSelector('body[data-client-connected="true"]');
    await page.click('#templates button[data-command="i"]');
    await page.click('#send');
    // The page's keyboard map: digits and # as they are.
    for (const key of ['4', '2', '#']) await page.keyboard.press(key);
    const packet = await page.waitForSelector('#packets li[data-type="I"]');
    assert.equal(await packet.getAttribute('data-payload'), '42');
    const keys = await page.$$eval('#packets li[data-type="K"]', (items) => items.map((li) => li.dataset.payload));
    assert.deepEqual(keys.slice(0, 2), ['4', '2']);
    assert.match(await page.textContent('#log'), /key event 0x21/);

    // The picture for the README.
    const shot = env('UISIM_SCREENSHOT');
    mkdirSync(dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    if (process.env.UISVR_UPDATE_SCREENSHOT === '1') copyFileSync(shot, env('UISIM_DOCS_SCREENSHOT'));
    assert.ok(existsSync(shot));
  });

  await t.test('a key and 30 s of the paused clock dim the display, fast-forward switches it off', async () => {
    const brightest = () => page.$eval('#display', (c) => Math.max(...c.getContext('2d').getImageData(0, 0, 160, 128).data.filter((_, i) => i % 4 !== 3)));
    // On the stopped clock the dimming comes exactly 30 s after the key and
    // stays: nothing depends on how fast the page sees it.
    await page.click('#clock-pause');
    await page.waitForFunction(() => document.getElementById('clock-mode').textContent === 'paused');
    const res = await fetch(base + '/api/key', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: 0x73 }) });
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
  });
});

// The console's decoder against the case file of uictl's and the scenarios'.
test('the console decodes the text escapes as uictl and the scenarios do', async () => {
  const cases = JSON.parse(readFileSync(env('ESCAPE_CASES'), 'utf8'));
  const texts = [...cases.decoded.map(([text]) => text), ...cases.kept];
  const decoded = await page.evaluate((all) => all.map((t) => Array.from(unescape(t), (c) => c.charCodeAt(0))), texts);
  const expected = [...cases.decoded.map(([, bytes]) => bytes), ...cases.kept.map((t) => Array.from(t, (c) => c.charCodeAt(0)))];
  for (const [i, text] of texts.entries()) assert.deepEqual(decoded[i], expected[i], text);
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
    assert.notEqual(await logged.evaluate((e) => getComputedStyle(e).color),
      await page.evaluate(() => getComputedStyle(document.querySelector('#log')).color));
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
    await page.waitForFunction(() => document.querySelector('#settings-fields input[name="SIP_LOCAL_PHONE_NUM"]').value === '4711');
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
