// The station's page and the HTML report in a real browser: Debian's
// Chromium, driven by playwright-core, against kx40-sim station with a
// schedule of units on three slots.
//
//   node station_page.js   (settings from the environment, see below)
//
// KX40_SIM: the kx40-sim program; KX40_KXU: a flash update file;
// KX40_NODE_MODULES: where npm ci put playwright-core; KX40_SCREENSHOTS:
// the folder for the screenshots; CHROMIUM: the browser (/usr/bin/chromium).
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { chromium } = require(path.join(process.env.KX40_NODE_MODULES, 'playwright-core'));

const SIM = process.env.KX40_SIM;
const KXU = process.env.KX40_KXU;
const SHOTS = process.env.KX40_SCREENSHOTS;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kx40-web-'));
fs.mkdirSync(SHOTS, { recursive: true });
const started = Date.now();
const children = [];

function log(text) {
  console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
}

// Starts the station; resolves with its page's address (from the line it
// prints) and the process.
function simEnv(schedule) {
  const env = Object.assign({}, process.env, { KX40_SIM_SCHEDULE: JSON.stringify(schedule) });
  delete env.KX40_SIM_UNITS;
  return env;
}

function startStation(schedule, args) {
  const child = spawn(SIM, ['station', '--update', KXU, '--yes', ...args], {
    env: simEnv(schedule),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the station printed no page address:\n' + err)), 10000);
    child.stderr.on('data', () => {
      const m = /Station page: (http:\/\/[^ \n]+\/)/.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], stderr: () => err });
      }
    });
    child.on('exit', (code) => reject(new Error(`the station ended (${code}):\n${err}`)));
  });
}

function stopStation(station) {
  return new Promise((resolve) => {
    if (station.child.exitCode !== null) return resolve(station.child.exitCode);
    station.child.once('exit', (code) => resolve(code));
    station.child.kill('SIGINT');
  });
}

// Every request the page makes: one for another address is refused and
// remembered, as is every console error.
async function watch(context, page, origin) {
  const outside = [], errors = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (new URL(url).origin !== origin) {
      outside.push(url);
      return route.abort();
    }
    return route.continue();
  });
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  return { outside, errors };
}

const tileOf = (page, slot) => page.locator(`.tile[data-slot="${slot}"]`);

async function shot(page, name, options = {}) {
  const file = path.join(SHOTS, name);
  await page.screenshot(Object.assign({ path: file }, options));
  log(`screenshot ${file}`);
}

async function livePage(browser) {
  // Slot 1: one unit, ok.  Slot 2: two units pulled out mid-job, failed,
  // which raises its alarm (--slot-alarm 2).  Slot 3: a unit that arrives
  // while the page is open, ok.  The erase alone takes 1.2 s, a whole job 4.2.
  const schedule = [
    { at: 0.5, plug: 'KX4A0001', port: '1-1.1' },
    { at: 0.5, plug: 'KX4A0002', port: '1-1.2' },
    { at: 2.6, unplug: 'KX4A0002' },
    { at: 5.5, plug: 'KX4A0003', port: '1-1.2' },
    { at: 6.0, plug: 'KX4A0004', port: '1-1.3' },
    { at: 7.3, unplug: 'KX4A0003' },
  ];
  fs.writeFileSync(path.join(work, 'slots.toml'), '[slots]\n1 = "1-1.1"\n2 = "1-1.2"\n3 = "1-1.3"\n');
  const journal = path.join(work, 'station.log');
  const station = await startStation(schedule, ['--slots', path.join(work, 'slots.toml'), '--slot-alarm', '2',
    '--log', journal, '--station', 'line-3', '--http', '127.0.0.1:0']);
  const origin = new URL(station.url).origin;
  log(`station on ${station.url}`);

  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  const seen = await watch(context, page, origin);
  let loads = 0;
  page.on('load', () => { loads++; });
  await page.goto(station.url);
  await page.locator('#link', { hasText: 'live' }).waitFor();

  // The three slots' tiles, then the units arriving in them and running.
  assert.equal(await page.locator('.tile').count(), 3, 'a tile per slot');
  await tileOf(page, 1).and(page.locator('[data-serial="KX4A0001"][data-result="running"]')).waitFor();
  await page.waitForFunction(() => {
    const bar = document.querySelector('.tile[data-slot="1"] .bar > div');
    const p = parseFloat(bar.style.width);
    return p > 0 && p < 100;
  });
  await shot(page, 'station-running.png');

  // Slot 2's unit fails, slot 1's comes through: all without a reload.
  await tileOf(page, 2).and(page.locator('[data-serial="KX4A0002"][data-result="failed"]')).waitFor();
  assert.match(await tileOf(page, 2).locator('.message').textContent(), /left the bus/);
  await shot(page, 'station-failed-slot.png');
  await tileOf(page, 1).and(page.locator('[data-result="ok"]')).waitFor();
  assert.equal(await tileOf(page, 1).locator('.result').textContent(), 'ok');

  // The second failure in a row on slot 2 raises its alarm.
  await page.locator('#alarms .alarm-banner', { hasText: 'slot 2: 2 failures in a row: check its cable and fixture' }).waitFor();
  await tileOf(page, 2).and(page.locator('.alarmed')).waitFor();
  await tileOf(page, 3).and(page.locator('[data-serial="KX4A0004"][data-result="ok"]')).waitFor({ timeout: 15000 });
  await page.locator('#failures li').nth(1).waitFor();
  await shot(page, 'station-slot-alarm.png', { fullPage: true });

  // /api/state says what the page shows.
  const state = await page.evaluate(async () => (await fetch('/api/state')).json());
  assert.deepEqual(Object.keys(state).slice(0, 3), ['units', 'totals', 'slots']);
  for (const u of state.units)
    assert.deepEqual(Object.keys(u).slice(0, 8),
      ['serial', 'slot', 'location', 'step', 'progress', 'result', 'message', 'duration_s']);
  assert.equal(state.totals.done, 2);
  assert.equal(state.totals.failed, 2);
  const shown = await page.evaluate(() => [...document.querySelectorAll('.tile')].map((t) => ({
    slot: Number(t.dataset.slot), serial: t.dataset.serial, result: t.dataset.result,
    step: t.querySelector('.step').textContent,
  })));
  for (const t of shown) {
    const u = state.units.filter((x) => x.slot === t.slot).pop();
    assert.ok(u, `slot ${t.slot} has a unit in /api/state`);
    assert.equal(t.serial, u.serial, `slot ${t.slot}`);
    assert.equal(t.result, u.result, `slot ${t.slot}`);
    assert.equal(t.step, u.step, `slot ${t.slot}`);
  }
  const yieldRows = await page.locator('#slots tbody tr').allTextContents();
  assert.equal(yieldRows.length, 3);
  assert.match(yieldRows[1], /^21-1\.202.*0\.0%2$/);
  assert.equal(await page.locator('#failures li').count(), state.failures.length);
  assert.match(await page.locator('#totals').textContent(), /2 ok2 failed0 in progress4 units/);
  // The charts were drawn from the same figures.
  const charts = await page.evaluate(() => {
    const c = (id) => Chart.getChart(document.getElementById(id)).data.datasets.map((d) => d.data);
    return { hours: c('chart-hours'), steps: c('chart-steps') };
  });
  assert.deepEqual(charts.hours, [state.per_hour.map((h) => h.ok), state.per_hour.map((h) => h.failed)]);
  assert.deepEqual(charts.steps, [state.failed_steps.map((s) => s.failures)]);

  // Only the page's own files.
  for (const p of ['/etc/passwd', '/api/nothing', '/station.js.map', '/../../etc/passwd', '/index.html/x'])
    assert.equal((await page.request.get(origin + p)).status(), 404, p);
  const head = (await page.request.get(station.url)).headers();
  assert.match(head['content-security-policy'], /default-src 'self'/);
  assert.doesNotMatch(head['content-security-policy'], /unsafe-inline|unsafe-eval/);
  assert.equal(head['x-content-type-options'], 'nosniff');

  assert.equal(loads, 1, 'the page was never reloaded');
  assert.deepEqual(seen.outside, [], 'requests that left the station');
  assert.deepEqual(seen.errors, [], 'console errors');
  await context.close();
  const stopping = Date.now();
  const code = await stopStation(station);
  log(`the station stopped in ${Date.now() - stopping} ms`);
  assert.equal(code, 130, 'the station ends as interrupted:\n' + station.stderr());
  return journal;
}

async function withToken(browser) {
  // Off the loopback without a token: refused before anything starts.
  const refused = spawnSync(SIM, ['station', '--update', KXU, '--yes', '--http', '0.0.0.0:8040'], {
    env: simEnv([]), encoding: 'utf8', timeout: 10000,
  });
  assert.equal(refused.status, 2, refused.stderr);
  assert.match(refused.stderr, /without a token: give --http-token FILE/);

  const token = require('node:crypto').randomBytes(32).toString('hex');
  const tokenFile = path.join(work, 'token');
  fs.writeFileSync(tokenFile, token + '\n', { mode: 0o600 });
  const station = await startStation([], ['--http', '0.0.0.0:0', '--http-token', tokenFile]);
  assert.doesNotMatch(station.stderr(), new RegExp(token), 'the token is never shown');
  const port = new URL(station.url).port;
  const base = `http://127.0.0.1:${port}`;
  log(`station with a token on ${station.url}`);

  const context = await browser.newContext();
  const api = context.request;
  const status = async (p, headers = {}) => (await api.get(base + p, { headers, maxRedirects: 0 })).status();
  const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
  for (const [p, headers] of [
    ['/', {}], ['/api/state', {}], ['/api/events', {}], ['/station.js', {}], ['/etc/passwd', {}],
    ['/api/state', { Authorization: 'Bearer ' + wrong }], ['/api/state', { Authorization: 'Bearer ' }],
    ['/api/state', { Authorization: token }], ['/api/state', { Cookie: 'kx40_station=' + wrong }],
    [`/?token=${wrong}`, {}], [`/api/state?token=${token}`, {}],
  ])
    assert.equal(await status(p, headers), 401, `${p} ${JSON.stringify(headers)}`);
  assert.equal(await status('/api/state', { Authorization: 'Bearer ' + token }), 200);
  assert.equal(await status('/etc/passwd', { Authorization: 'Bearer ' + token }), 404);

  // Opening /?token=TOKEN once: a cookie the page's scripts can't read, and
  // the address bar without the token.
  const page = await context.newPage();
  const seen = await watch(context, page, base);
  await page.goto(`${base}/?token=${token}`);
  assert.equal(page.url(), base + '/');
  await page.locator('#link', { hasText: 'live' }).waitFor();
  const [cookie] = await context.cookies();
  assert.equal(cookie.name, 'kx40_station');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');
  assert.equal((await page.evaluate(async () => (await fetch('/api/state')).status)), 200);
  assert.deepEqual(seen.outside, []);
  assert.deepEqual(seen.errors, []);
  await context.close();
  await stopStation(station);
}

async function report(browser, journal) {
  const file = path.join(work, 'report.html');
  const r = spawnSync(SIM, ['report', journal, '--format', 'html', '-o', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  // The network cut off, and every request refused and counted besides.
  const context = await browser.newContext({ offline: true, viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const seen = await watch(context, page, 'null'); // a file's origin: only the file itself
  await page.goto('file://' + file);
  await page.locator('body[data-charts="drawn"]').waitFor();
  // Each chart has bars on it: pixels of its colours.
  for (const id of ['chart-hours', 'chart-slots', 'chart-steps']) {
    const painted = await page.evaluate((id) => {
      const c = document.getElementById(id);
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && (d[i] > 150 || d[i + 1] > 120) && d[i + 2] < 110) n++;
      return n;
    }, id);
    assert.ok(painted > 200, `${id} shows bars (${painted} coloured pixels)`);
  }
  assert.equal(await page.locator('#failures tbody tr').count(), 2);
  assert.match((await page.locator('.cards').textContent()).replace(/\s+/g, ' '), /4units done 2ok 2failed/);
  await shot(page, 'report.png', { fullPage: true });
  assert.deepEqual(seen.outside, [], 'requests from the report');
  assert.deepEqual(seen.errors, [], 'console errors');
  await context.close();
}

(async () => {
  // As root Chromium's sandbox can't start; the pages here are the test's own.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  try {
    const journal = await livePage(browser);
    log('live page: ok');
    await withToken(browser);
    log('token: ok');
    await report(browser, journal);
    log('report: ok');
  } finally {
    await browser.close();
    for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
  log('all checks passed');
})().catch((e) => {
  console.error(e);
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  process.exitCode = 1;
});
