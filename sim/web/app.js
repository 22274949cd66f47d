// SPDX-License-Identifier: GPL-2.0-only
// The simulator's page: the display, the keypad, the clock, a client console,
// the settings, the inspector of the server's protocol and the log, all
// through the HTTP API (docs/simulator.md); recordings of the display, and of
// what the person does as a scenario.
'use strict';

const $ = (id) => document.getElementById(id);

// ---- HTTP API ----

async function post(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {}),
  });
  const reply = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(reply.error || res.statusText);
  return reply;
}

// An error goes to the log, and beside the control that caused it: the
// element with id `where` gets it as its note until that control succeeds.
function report(error, where) {
  const text = String(error.message || error);
  appendLog({ source: 'page', text, error: true });
  if (where) note(where, text);
}

function note(where, text) {
  const box = $(where);
  let line = box.querySelector(':scope > .error-note');
  if (!line) {
    line = document.createElement('p');
    line.className = 'error-note error';
    line.setAttribute('role', 'alert');
    box.appendChild(line);
  }
  line.textContent = text;
  line.hidden = !text;
}

// post() from the control in `where`: its note shows the error or is cleared.
function postFrom(where, path, body) {
  return post(path, body).then(
    (reply) => {
      note(where, '');
      return reply;
    },
    (error) => {
      report(error, where);
      throw error;
    },
  );
}

// ---- Display ----

// How bright the panel is drawn at each power step; off is black.
const BRIGHTNESS = { bright: 1, dim: 0.35, off: 0 };
const canvas = $('display');
const context = canvas.getContext('2d');
const image = context.createImageData(160, 128);
let frameBytes = null;
let power = 'off';
let drawnSeq = 0;
let wantedSeq = 0;
let fetching = false;

function draw() {
  const scale = BRIGHTNESS[power] ?? 1;
  const out = image.data;
  for (let p = 0, q = 0; p < 160 * 128 * 3; p += 3, q += 4) {
    for (let c = 0; c < 3; ++c) {
      const v = frameBytes ? frameBytes[p + c] & 0x3f : 0;
      out[q + c] = Math.round(((v << 2) | (v >> 4)) * scale);
    }
    out[q + 3] = 255;
  }
  context.putImageData(image, 0, 0);
  canvas.dataset.power = power;
}

// One fetch at a time; frames that come meanwhile are fetched once after it.
async function fetchFrame() {
  if (fetching) return;
  fetching = true;
  try {
    while (wantedSeq > drawnSeq) {
      const res = await fetch('/api/frame.raw', { cache: 'no-store' });
      const seq = Number(res.headers.get('X-Frame-Seq'));
      frameBytes = new Uint8Array(await res.arrayBuffer());
      drawnSeq = seq;
      wantedSeq = Math.max(wantedSeq, seq);
      draw();
      canvas.dataset.frameSeq = String(seq);
    }
  } catch (e) {
    report(e);
  } finally {
    fetching = false;
  }
}

// ---- Keypad ----

// The keypad as uisim serves it (/api/keys, read from the server's own
// tables): each key's scan code, label, function-layer character and
// multi-tap letters, and the hold key's factory-reset rule. The page only
// draws them.
const keys = {}; // character -> {char, code, release, button}
let resetRule = null; // {key, whole_seconds_over}
const heldByPc = {}; // event.code -> character

// PC keys with a name, by event.key; any other PC key is the keypad key of
// its character, or else of its capital.
const PC_KEYS = { Enter: 'S', Backspace: 'C', Delete: 'C', Escape: 'B', ArrowLeft: 'l', ArrowRight: 'r' };

function pcKey(e) {
  return keys[PC_KEYS[e.key] ?? e.key] ?? keys[e.key.toUpperCase()];
}

// The reply says at which reading of the server's clock it took the key.
function sendKey(key, action) {
  recordKey(action, key.char);
  return postFrom('terminal', '/api/key', { code: key.code, action });
}

function press(key) {
  key.button.classList.add('down');
  const sent = sendKey(key, 'press');
  sent.catch(() => {});
  if (key.char === resetRule.key) startHoldMeter(key.button, sent);
}

// The release is sent only for the keys whose release means something.
function release(key) {
  key.button.classList.remove('down');
  if (key.char === resetRule.key) stopHoldMeter(key.button);
  if (key.release) sendKey(key, 'release').catch(() => {});
}

// ---- Hold-time indicator ----

// The server compares the whole seconds of its clock at the press and at the
// release: the first reading at which letting go of a key pressed at pressMs
// starts the factory reset.
function resetMoment(pressMs) {
  return (Math.floor(pressMs / 1000) + resetRule.whole_seconds_over + 1) * 1000;
}

let holdStart = null;
let holdTimer = null;

function startHoldMeter(button, sent) {
  holdStart = clockNow();
  sent.then(
    (reply) => {
      if (holdTimer !== null) holdStart = reply.ms;
    },
    () => {},
  );
  button.insertAdjacentHTML('beforeend', '<span class="hold-meter"><span></span></span>');
  showHoldMeter(button);
  holdTimer = setInterval(() => showHoldMeter(button), 100);
}

function showHoldMeter(button) {
  const now = clockNow();
  const held = Math.max(0, now - holdStart);
  const needed = resetMoment(holdStart) - holdStart;
  const resets = held >= needed;
  const meter = button.querySelector('.hold-meter');
  meter.firstChild.style.width = `${Math.min(100, Math.floor((held / needed) * 100))}%`;
  meter.dataset.heldMs = String(Math.round(held));
  meter.dataset.neededMs = String(Math.round(needed));
  meter.dataset.reset = String(resets);
  meter.title = resets
    ? 'let go: factory reset'
    : `${(held / 1000).toFixed(1)} s held; let go from ${(needed / 1000).toFixed(1)} s on: factory reset`;
  button.querySelector('small').textContent = resets ? 'reset!' : `${(held / 1000).toFixed(1)} s`;
}

function stopHoldMeter(button) {
  clearInterval(holdTimer);
  holdTimer = null;
  button.querySelector('.hold-meter')?.remove();
  button.querySelector('small').textContent = button.dataset.sub;
}

function buildKeypad(map) {
  resetRule = map.factory_reset;
  const pad = $('keypad');
  for (const entry of map.keys) {
    const key = { char: entry.key, code: entry.code, release: entry.release };
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.key = entry.key;
    button.dataset.code = '0x' + entry.code.toString(16).padStart(2, '0');
    button.dataset.letters = entry.letters;
    button.dataset.sub = entry.layer ? 'fcn ' + entry.layer : entry.name || button.dataset.code;
    button.innerHTML = '<span class="label"></span><span class="letters"></span><small></small>';
    button.querySelector('.label').textContent = entry.label;
    button.querySelector('.letters').textContent = entry.letters.replaceAll(' ', '␣');
    button.querySelector('small').textContent = button.dataset.sub;
    button.title =
      `scan code ${button.dataset.code}` +
      (entry.release ? `, release 0x${(entry.code | 0x80).toString(16)}` : '');
    button.addEventListener('pointerdown', (e) => {
      button.setPointerCapture(e.pointerId);
      press(key);
    });
    const up = () => {
      if (button.classList.contains('down')) release(key);
    };
    button.addEventListener('pointerup', up);
    button.addEventListener('pointercancel', up);
    key.button = button;
    keys[entry.key] = key;
    pad.appendChild(button);
  }
}

function typing(e) {
  const t = e.target;
  return t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement;
}

document.addEventListener('keydown', (e) => {
  if (typing(e) || e.ctrlKey || e.altKey || e.metaKey) return;
  const key = pcKey(e);
  if (!key) return;
  e.preventDefault();
  if (e.repeat || heldByPc[e.code]) return;
  heldByPc[e.code] = key.char;
  press(key);
});

document.addEventListener('keyup', (e) => {
  const ch = heldByPc[e.code];
  if (!ch) return;
  delete heldByPc[e.code];
  e.preventDefault();
  release(keys[ch]);
});

$('raw-key').addEventListener('click', (e) => {
  const action = e.target.dataset && e.target.dataset.action;
  if (!action) return;
  const code = Number($('raw-code').value);
  if (!Number.isInteger(code) || code < 0 || code > 255) {
    report('a scan code is 0..255 (hex with 0x)', 'raw-key');
    return;
  }
  recordStep(`${action} 0x${code.toString(16).padStart(2, '0')}`);
  postFrom('raw-key', '/api/key', { code, action }).catch(() => {});
});

// ---- State ----

let shownReboots = null;
let bannerTimer = null;

function showState(s) {
  $('st-server').textContent = s.server.alive ? `pid ${s.server.pid}` : 'not running';
  $('st-server').className = s.server.alive ? 'good' : 'bad';
  $('st-reboots').textContent = s.reboots;
  $('st-frames').textContent = s.frames;
  $('st-power').textContent = s.panel.power;
  $('st-lock').textContent = s.lock ? 'locked' : 'unlocked';
  $('st-backlight').textContent = s.backlight.mode;
  $('keypad').dataset.backlight = s.backlight.mode;
  setClock(s.clock);
  demoRuns = Boolean(s.demo);
  appSteps = s.apps ?? [];
  clientConnected = s.client.connected;
  const seconds = (s.clock.ms / 1000).toFixed(1);
  $('st-clock').textContent = `${seconds} s`;
  $('clock-mode').textContent = s.clock.running ? `running ${s.clock.speed}×` : 'paused';
  $('clock-run').classList.toggle('active', s.clock.running && s.clock.speed === 1);
  $('clock-pause').classList.toggle('active', !s.clock.running);
  document.querySelectorAll('button.speed').forEach((b) => {
    b.classList.toggle('active', s.clock.running && Number(b.dataset.speed) === s.clock.speed);
  });
  $('client-state').textContent = s.client.connected ? 'connected' : 'not connected';
  document.body.dataset.clientConnected = String(s.client.connected);
  if (shownReboots !== null && s.reboots > shownReboots)
    showBanner(`Reboot ${s.reboots}: the server restarts`);
  shownReboots = s.reboots;
  if (s.panel.power !== power) {
    power = s.panel.power;
    draw();
  }
  wantedSeq = Math.max(wantedSeq, s.frames);
  fetchFrame();
}

function showBanner(text) {
  const banner = $('banner');
  banner.textContent = text;
  banner.hidden = false;
  clearTimeout(bannerTimer);
  bannerTimer = setTimeout(() => {
    banner.hidden = true;
  }, 6000);
}

// ---- Time ----

// The server's clock as last told, and where it is now by the real time
// since then while it runs.
let shownClock = { ms: 0, running: false, speed: 1, at: performance.now() };

function setClock(c) {
  shownClock = { ms: c.ms, running: c.running, speed: c.speed, at: performance.now() };
}

function clockNow() {
  const c = shownClock;
  return c.ms + (c.running ? (performance.now() - c.at) * c.speed : 0);
}

function clock(body) {
  if (body.action === 'advance' && Number.isInteger(body.ms) && body.ms >= 0) recordAdvance(body.ms);
  postFrom('time', '/api/clock', body).then(setClock, () => {});
}

$('clock-run').onclick = () => {
  clock({ action: 'speed', speed: 1 });
  clock({ action: 'run' });
};
$('clock-pause').onclick = () => clock({ action: 'pause' });
document.querySelectorAll('button.speed').forEach((b) => {
  b.onclick = () => {
    clock({ action: 'speed', speed: Number(b.dataset.speed) });
    clock({ action: 'run' });
  };
});
document.querySelectorAll('button.step').forEach((b) => {
  b.onclick = () => clock({ action: 'advance', ms: Number(b.dataset.ms) });
});
$('advance').onclick = () => clock({ action: 'advance', ms: Number($('advance-ms').value) });

// ---- Client console ----

// Payload text with the escapes \n \t \r \0 \\ \" \xHH undone, as uictl does;
// characters stand for the bytes 0..255. A backslash that starts none stays.
function unescape(text) {
  return text.replace(/\\(x[0-9a-fA-F]{2}|.)/g, (m, e) => {
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16));
    return { n: '\n', t: '\t', r: '\r', 0: '\0', '\\': '\\', '"': '"' }[e] ?? m;
  });
}

// The escapes unescape() undoes, for the bytes that need one.
function escapeText(text) {
  return Array.from(text, (c) => {
    const n = c.charCodeAt(0);
    const named = { '\n': '\\n', '\t': '\\t', '\r': '\\r', '\0': '\\0', '\\': '\\\\', '"': '\\"' }[c];
    if (named) return named;
    return n < 0x20 || n >= 0x7f ? '\\x' + n.toString(16).padStart(2, '0') : c;
  }).join('');
}

const TEMPLATES = [
  ['T', 'page', 'disp\\n<MHello\\n<SSecond line\\nnotify\\n<SNotice\\n'],
  ['M', 'menu', 'Settings\\n<ZVolume\\n<ZRingtone\\n<ZBack'],
  ['i', 'input', 'disp\\n<MNumber\\n<i1\\n<L\\nnotify\\n<S# or OK: submit\\n'],
  ['p', 'masked', 'disp\\n<MPIN\\n<i1\\n<L\\nnotify\\n<SOK: submit\\n'],
  ['S', 'method', 'ALPHABET'],
  ['B', 'icon', ''],
  ['W', 'wallpaper', ''],
  ['o', 'display', 'lock'],
  ['G', 'submit', ''],
];

function chooseCommand(command, payload) {
  $('command').value = command;
  $('payload').value = payload;
  $('icon-bytes').hidden = command !== 'B';
}

for (const [command, name, payload] of TEMPLATES) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = `${command} ${name}`;
  b.dataset.command = command;
  b.onclick = () => chooseCommand(command, payload);
  $('templates').appendChild(b);
}
$('command').addEventListener('input', () => {
  $('icon-bytes').hidden = $('command').value !== 'B';
});

$('client-connect').onclick = () => {
  if (clientConnected) recordStep('disconnect');
  recordStep('connect');
  postFrom('console', '/api/client/connect').catch(() => {});
};
$('client-close').onclick = () => {
  if (clientConnected) recordStep('disconnect');
  postFrom('console', '/api/client/close').catch(() => {});
};
$('send-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const command = $('command').value;
  const body =
    command === 'B'
      ? { command, bytes: [Number($('icon-sub').value), Number($('icon-value').value)] }
      : { command, payload: unescape($('payload').value) };
  const bytes = body.bytes ? String.fromCharCode(...body.bytes) : body.payload;
  recordStep(bytes ? `send ${command} ${scenarioWord(bytes)}` : `send ${command}`);
  postFrom('console', '/api/client/send', body).catch(() => {});
});

function showPacket(p) {
  recordStep(`expect packet ${p.type} ${scenarioWord(p.payload)}`);
  const li = document.createElement('li');
  li.dataset.type = p.type;
  li.dataset.payload = p.payload;
  li.textContent = `${p.type} "${escapeText(p.payload)}"`;
  const list = $('packets');
  list.appendChild(li);
  list.scrollTop = list.scrollHeight;
}

// ---- Settings ----

function settingField(name, value) {
  const label = document.createElement('label');
  label.innerHTML = '<span></span><input>';
  label.firstChild.textContent = name;
  label.lastChild.value = value;
  label.lastChild.name = name;
  label.lastChild.size = 24;
  return label;
}

async function loadSettings() {
  const res = await fetch('/api/settings');
  const { settings, error } = await res.json();
  if (!res.ok) throw new Error(error || res.statusText);
  const fields = $('settings-fields');
  fields.textContent = '';
  // The extension number is in the title bar: always offered.
  if (!('SIP_LOCAL_PHONE_NUM' in settings)) settings.SIP_LOCAL_PHONE_NUM = '';
  for (const [name, value] of Object.entries(settings)) fields.appendChild(settingField(name, value));
}

$('settings-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const settings = {};
  for (const input of $('settings-fields').querySelectorAll('input')) {
    settings[input.name] = input.value;
    if (input.value !== input.defaultValue) recordStep(`setting ${input.name} ${scenarioWord(input.value)}`);
  }
  postFrom('settings', '/api/settings', { settings }).catch(() => {});
});

// ---- Zoom ----

const ZOOM_KEY = 'uisim.zoom';

// The largest whole zoom (1 to 6) at which the terminal, down to its
// scan-code row, fits the window.
function fitZoom() {
  const terminal = $('terminal');
  const shown = canvas.getBoundingClientRect().height;
  const below = $('raw-key').getBoundingClientRect().bottom + window.scrollY;
  const rest = below - shown;
  const byHeight = Math.floor((window.innerHeight - rest - 8) / 128);
  const byWidth = Math.floor((window.innerWidth - 2 * terminal.offsetLeft - 40) / 160);
  return Math.max(1, Math.min(6, byHeight, byWidth));
}

function applyZoom() {
  const choice = $('zoom').value;
  const zoom = choice === 'fit' ? fitZoom() : Number(choice);
  document.documentElement.style.setProperty('--zoom', String(zoom));
  canvas.dataset.zoom = String(zoom);
  const link = $('save-png-zoom');
  link.href = `/api/frame.png?zoom=${zoom}`;
  link.download = `uisim-frame-${zoom}x.png`;
  link.textContent = `PNG ${zoom}×`;
}

$('zoom').value = localStorage.getItem(ZOOM_KEY) || 'fit';
$('zoom').onchange = () => {
  localStorage.setItem(ZOOM_KEY, $('zoom').value);
  applyZoom();
};
window.addEventListener('resize', () => {
  if ($('zoom').value === 'fit') applyZoom();
});

// ---- Recording the display ----

$('record').onclick = async () => {
  const button = $('record');
  try {
    if (!button.classList.contains('active')) {
      await postFrom('view', '/api/recording/start');
      button.classList.add('active');
      button.textContent = '■ stop';
      return;
    }
    const res = await fetch('/api/recording/stop', { method: 'POST' });
    button.classList.remove('active');
    button.textContent = '● record';
    // 507: the recording reached its bound; the file holds what came before.
    if (!res.ok && res.status !== 507)
      throw new Error((await res.json().catch(() => ({}))).error || res.statusText);
    const link = $('recording-link');
    URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(await res.blob());
    const frames = res.headers.get('X-Recording-Frames');
    const seconds = (Number(res.headers.get('X-Recording-Ms')) / 1000).toFixed(1);
    link.dataset.frames = frames;
    link.textContent = `recording.webp (${frames} frames, ${seconds} s)`;
    link.hidden = false;
    if (res.ok) note('view', '');
    else report(res.headers.get('X-Recording-Error'), 'view');
  } catch (e) {
    report(e, 'view');
  }
};

// ---- Recording a scenario ----

// While recording: the steps so far, the server's clock at the last one, and
// the frames checked (their PNGs as they come from /api/frame.png).
let scenario = null;
let demoRuns = false;
let appSteps = []; // the steps that start uisim's --app programs
let clientConnected = false;

// A press let go within this much of the server's clock is written down as
// a tap (`key`), one held longer as `hold KEY MS`.
const TAP_MS = 500;

// A scenario word: quoted, with the escapes the scenarios read.
function scenarioWord(bytes) {
  return `"${escapeText(bytes)}"`;
}

// The time the clock moved since the last step (while it runs), as an
// advance step.
function recordClock() {
  const now = Math.round(clockNow());
  if (now > scenario.clock) {
    scenario.steps.push(`advance ${now - scenario.clock}`);
    scenario.clock = now;
  }
}

// A step of the clock, written down when it is asked for.
function recordAdvance(ms) {
  if (!scenario) return;
  recordClock();
  scenario.steps.push(`advance ${ms}`);
  scenario.clock += ms;
}

function recordStep(step) {
  if (!scenario) return;
  recordClock();
  scenario.steps.push(step);
}

// A key whose release means nothing is tapped with its press; the others
// are pressed and released, or tapped or held (recordRelease).
function recordKey(action, char) {
  if (!scenario) return;
  if (action === 'press' && !keys[char].release) recordStep(`key ${char}`);
  else if (action === 'press' || !recordRelease(char)) recordStep(`${action} ${char}`);
}

// A release whose press has nothing after it but the clock: the two become
// a tap, and the time it was down is written with the next step, or a hold
// of that time. False when there is no such press.
function recordRelease(char) {
  const steps = scenario.steps;
  const now = Math.round(clockNow());
  let held = now - scenario.clock;
  let at = steps.length - 1;
  for (; at >= 0 && steps[at].startsWith('advance '); --at) held += Number(steps[at].slice(8));
  if (at < 0 || steps[at] !== `press ${char}`) return false;
  held = Math.max(0, held);
  steps.length = at;
  if (held < TAP_MS) {
    steps.push(`key ${char}`);
    scenario.clock = now - held;
  } else {
    steps.push(`hold ${char} ${held}`);
    scenario.clock = now;
  }
  return true;
}

// The frame shown now, as an expectation with its picture beside the file.
function checkFrame() {
  const name = `recorded-${scenario.frames.length + 1}.png`;
  recordStep(`expect frame ${name}`);
  const png = fetch('/api/frame.png', { cache: 'no-store' }).then((res) => {
    if (!res.ok) throw new Error(`the frame for ${name}: ${res.statusText}`);
    return res.blob();
  });
  png.catch(() => {});
  scenario.frames.push({ name, png });
}

function startScenario() {
  const head = ["# Recorded on the simulator's page."];
  if (demoRuns) head.push('run {uidemo} --root {root}', 'expect log "uidemo: connected"');
  head.push(...appSteps);
  if (clientConnected) head.push('connect');
  scenario = { steps: head, clock: Math.round(clockNow()), frames: [] };
}

// The scenario and the pictures of its frame checks, offered for saving
// into one folder.
async function stopScenario(recorded) {
  const link = $('scenario-link');
  URL.revokeObjectURL(link.href);
  const text = recorded.steps.join('\n') + '\n';
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  link.dataset.steps = String(recorded.steps.length);
  link.hidden = false;
  const frames = $('scenario-frames');
  for (const old of frames.querySelectorAll('a')) URL.revokeObjectURL(old.href);
  frames.textContent = '';
  for (const frame of recorded.frames) {
    const a = document.createElement('a');
    a.download = frame.name;
    a.textContent = frame.name;
    a.href = URL.createObjectURL(await frame.png);
    frames.append(' ', a);
  }
}

$('scenario-record').onclick = () => {
  const button = $('scenario-record');
  if (scenario) {
    const recorded = scenario;
    scenario = null;
    stopScenario(recorded).then(
      () => note('scenario', ''),
      (e) => report(e, 'scenario'),
    );
  } else {
    startScenario();
  }
  button.classList.toggle('active', Boolean(scenario));
  button.textContent = scenario ? '■ stop and save' : '● record a scenario';
  $('scenario-check').disabled = !scenario;
  $('scenario-state').textContent = scenario ? 'recording' : 'not recording';
};

$('scenario-check').onclick = () => {
  if (scenario) checkFrame();
};

// ---- Inspector ----

// The tap's records, as GET /api/tap?since= serves them; a tap event only
// says there are more. The timeline shows the running server's records: a
// record of a newer server starts it again.
const MAX_TIMELINE = 2000;
let tapSeq = 0;
let tapServer = 0;
let tapWanted = false;
let tapFetching = false;

// What a record says, decoded for people.
function tapSummary(r) {
  if (r.kind === 'open' || r.kind === 'close') return `${r.program || '?'} (pid ${r.pid})`;
  if (r.kind === 'write') return `${r.type} written, ${r.queued} bytes still queued`;
  if (r.kind === 'packet') return `${r.type} "${escapeText(r.text)}"`;
  let what = r.text !== undefined ? `"${escapeText(r.text)}"` : '';
  if (r.lines) what = r.lines.map(escapeText).join(' ⏎ ');
  else if (r.icon !== undefined)
    what = `icon ${r.icon}${r.state ? ' ' + r.state : ''}${r.level !== undefined ? ' level ' + r.level : ''}`;
  else if (r.power !== undefined) what = `power ${r.power}`;
  return `${r.cmd} ${what}`;
}

// The bytes in hexadecimal, or the stars of a masked entry (it has no raw).
function tapRaw(r) {
  if (r.raw === undefined) return r.text ?? '';
  return r.raw.match(/../g)?.join(' ') || '(no bytes)';
}

function tapVisible(li) {
  const conn = $('tap-conn').value;
  const kind = document.querySelector(`#tap-filter input[data-kind="${li.dataset.kind}"]`);
  return (!conn || li.dataset.conn === conn) && (!kind || kind.checked);
}

// The timeline follows new entries until the person scrolls up, and again
// once they scroll back to the end; a filter that changes what is shown
// keeps it so.
let timelineFollows = true;

function atEnd(list) {
  return list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
}

function followTimeline() {
  const list = $('timeline');
  if (timelineFollows) list.scrollTop = list.scrollHeight;
}

function filterTimeline() {
  for (const li of $('timeline').children) li.hidden = !tapVisible(li);
  followTimeline();
}

function clearTimeline() {
  $('timeline').textContent = '';
  const select = $('tap-conn');
  while (select.options.length > 1) select.remove(1);
  select.value = '';
}

function addConnOption(conn) {
  const select = $('tap-conn');
  if ([...select.options].some((o) => o.value === String(conn))) return;
  select.add(new Option(`#${conn}`, String(conn)));
}

function showTapRecord(r) {
  if (r.server !== tapServer) {
    tapServer = r.server;
    clearTimeline();
  }
  addConnOption(r.conn);
  const li = document.createElement('li');
  li.dataset.seq = r.seq;
  li.dataset.conn = r.conn;
  li.dataset.kind = r.kind;
  li.dataset.what = r.cmd ?? (r.kind === 'packet' ? r.type : r.kind);
  if (r.raw === undefined && (r.kind === 'request' || r.kind === 'packet')) li.dataset.masked = 'true';
  const marks = (r.focus ? 'F' : '-') + (r.primary ? 'P' : '-');
  li.innerHTML =
    '<span class="time"></span> <span class="conn"></span> <span class="marks"></span> <span class="what"></span> <span class="text"></span>';
  li.querySelector('.time').textContent = (r.t / 1000).toFixed(3).padStart(9);
  li.querySelector('.conn').textContent = `#${r.conn}`;
  li.querySelector('.marks').textContent = marks;
  li.querySelector('.what').textContent = r.kind;
  li.querySelector('.text').textContent = tapSummary(r) + (r.dropped ? ` (${r.dropped} lost before)` : '');
  li.addEventListener('click', () => {
    const shown = li.querySelector('.raw');
    if (shown) return shown.remove();
    const raw = document.createElement('code');
    raw.className = 'raw';
    raw.textContent = tapRaw(r);
    li.appendChild(raw);
  });
  li.hidden = !tapVisible(li);
  const list = $('timeline');
  list.appendChild(li);
  while (list.childElementCount > MAX_TIMELINE) list.firstChild.remove();
  followTimeline();
}

function showConnections(conns) {
  const body = $('connections').tBodies[0];
  body.textContent = '';
  for (const c of conns) {
    const tr = body.insertRow();
    tr.dataset.conn = c.conn;
    tr.dataset.focus = c.focus;
    tr.dataset.program = c.program;
    for (const text of [
      `#${c.conn}`,
      `${c.program || '?'} (${c.pid})`,
      c.focus ? 'focus' : '',
      c.primary ? 'primary' : '',
      c.mode,
      String(c.queued),
    ])
      tr.insertCell().textContent = text;
  }
}

// Fetches what came since the last record shown, until nothing more is wanted.
async function pullTap() {
  tapWanted = true;
  if (tapFetching) return;
  tapFetching = true;
  try {
    while (tapWanted) {
      tapWanted = false;
      const records = await (await fetch(`/api/tap?since=${tapSeq}`)).json();
      for (const r of records) showTapRecord(r);
      if (records.length) tapSeq = records[records.length - 1].seq;
      showConnections(await (await fetch('/api/connections')).json());
    }
  } catch (e) {
    report(e, 'inspector');
  } finally {
    tapFetching = false;
  }
}

$('tap-filter').addEventListener('change', filterTimeline);
$('timeline').addEventListener('scroll', (e) => {
  timelineFollows = atEnd(e.target);
});

// ---- Log ----

const MAX_LOG_LINES = 2000;

function appendLog(line) {
  const log = $('log');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  const div = document.createElement('div');
  // Errors have their own colour and no filter hides them.
  div.className = line.error ? 'error' : ['server', 'app'].includes(line.source) ? line.source : 'uisim';
  div.textContent = line.source === 'server' ? line.text : `[${line.source}] ${line.text}`;
  log.appendChild(div);
  while (log.childElementCount > MAX_LOG_LINES) log.firstChild.remove();
  if (atEnd) log.scrollTop = log.scrollHeight;
}

$('show-server').onchange = (e) => $('log').classList.toggle('hide-server', !e.target.checked);
$('show-uisim').onchange = (e) => $('log').classList.toggle('hide-uisim', !e.target.checked);
$('show-app').onchange = (e) => $('log').classList.toggle('hide-app', !e.target.checked);
$('log-clear').onclick = () => {
  $('log').textContent = '';
};

// ---- Events ----

function listen() {
  const events = new EventSource('/api/events');
  events.onopen = () => {
    $('connection').textContent = 'live';
    $('connection').className = 'good';
    delete document.body.dataset.stopped;
  };
  // The stream ends when uisim goes away: nothing shown is live any more
  // (the browser keeps trying, and a new uisim on the port takes over).
  events.onerror = () => {
    document.body.dataset.stopped = 'true';
    $('connection').textContent = 'simulator stopped';
    $('connection').className = 'bad';
    $('st-server').textContent = '–';
    $('st-server').className = '';
  };
  events.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  // The settings change under the page on a reboot (a factory reset erases
  // them) and when another page or tool writes them.
  events.addEventListener('settings', () => loadSettings().catch((e) => report(e, 'settings')));
  events.addEventListener('frame', (e) => {
    wantedSeq = Math.max(wantedSeq, JSON.parse(e.data).seq);
    fetchFrame();
  });
  events.addEventListener('log', (e) => appendLog(JSON.parse(e.data)));
  events.addEventListener('packet', (e) => showPacket(JSON.parse(e.data)));
  events.addEventListener('tap', pullTap);
  events.addEventListener('reboot', (e) => {
    const r = JSON.parse(e.data);
    shownReboots = r.count;
    // The new server's clock starts again at 0.
    if (scenario) scenario.clock = 0;
    showBanner(`Reboot ${r.count}: the server restarts`);
    $('st-reboots').textContent = r.count;
    loadSettings().catch((e) => report(e, 'settings'));
  });
}

async function start() {
  draw();
  applyZoom();
  try {
    buildKeypad(await (await fetch('/api/keys')).json());
    for (const line of await (await fetch('/api/log')).json()) appendLog(line);
    await loadSettings();
  } catch (e) {
    report(e);
  }
  applyZoom();
  listen();
  pullTap();
  document.body.dataset.ready = 'true';
}

start();
