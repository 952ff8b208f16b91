// The line dashboard in a real browser (the system's Chromium through playwright-core): the feed,
// the station tiles, a search by serial number, text from the store shown as text, and an upload
// made while the page is open appearing without a reload.
//
// Environment: DASHBOARD_URL (the served page), UPLOAD_COMMAND (a shell command that runs one
// factory upload against the store), SEARCH_SERIAL (a number with a record), SCREENSHOT (where the
// picture goes, optional), CHROMIUM (default /usr/bin/chromium).
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';

const url = process.env.DASHBOARD_URL;
const uploadCommand = process.env.UPLOAD_COMMAND;
const searchSerial = process.env.SEARCH_SERIAL;
const screenshot = process.env.SCREENSHOT;
if (!url || !uploadCommand || !searchSerial) {
  console.error('DASHBOARD_URL, UPLOAD_COMMAND and SEARCH_SERIAL must be set');
  process.exit(2);
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`FAIL ${name}: ${err.message}`);
  }
}
function expect(condition, text) {
  if (!condition) throw new Error(text);
}

function run(command) {
  return new Promise((resolve) => {
    const child = spawn('bash', ['-c', command], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (code) => resolve({ code, out }));
  });
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
});
const errors = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 15000 });

  await check('the feed lists the store\'s uploads, newest first', async () => {
    const ids = await page.$$eval('#feed tr', (rows) => rows.map((r) => Number(r.dataset.id)));
    expect(ids.length > 0, 'no rows in the feed');
    expect(ids.every((id, i) => i === 0 || ids[i - 1] > id), `not newest first: ${ids.slice(0, 5)}`);
  });

  await check('a file name with markup is shown as text', async () => {
    const texts = await page.$$eval('#feed td.file', (cells) => cells.map((c) => c.textContent));
    expect(texts.some((t) => t.includes('<b>')), 'the markup text is not in the feed');
    expect((await page.$$('#feed td.file b')).length === 0, 'the markup became an element');
  });

  await check('one tile per station with its counts of today', async () => {
    const api = await page.evaluate(async () => (await (await fetch('/api/stations')).json()).stations);
    const tiles = await page.$$eval('#stations .tile', (els) => els.map((e) => ({
      station: e.dataset.station, text: e.textContent,
    })));
    expect(tiles.length === api.length && tiles.length > 0, `${tiles.length} tiles for ${api.length} stations`);
    for (const s of api) {
      const tile = tiles.find((t) => t.station === s.station);
      expect(tile, `no tile for ${s.station}`);
      expect(tile.text.includes(`${s.passed_today} passed`), `${s.station}: ${tile.text}`);
    }
  });

  await check('the charts are drawn', async () => {
    expect((await page.$$('#chart-day svg rect')).length > 0, 'no bars per day');
    expect((await page.$$('#chart-firmware svg rect')).length > 0, 'no bars per firmware');
  });

  await check('a search by serial number shows that logger\'s history', async () => {
    await page.fill('#serial', searchSerial.toLowerCase());
    await page.click('#search button[type=submit]');
    await page.waitForSelector('#search-panel:not([hidden])', { timeout: 5000 });
    const serials = await page.$$eval('#search-rows td.serial', (cells) => cells.map((c) => c.textContent));
    expect(serials.length > 0, 'no rows found');
    expect(serials.every((s) => s === searchSerial.toUpperCase()), `other numbers: ${serials}`);
    await page.click('#search-close');
  });

  await check('an upload made now appears in the feed without a reload', async () => {
    await page.waitForSelector('#live.on', { timeout: 5000 });
    await page.evaluate(() => { window.stillTheSamePage = true; });
    const before = await page.$eval('#feed tr', (r) => Number(r.dataset.id));
    const upload = await run(uploadCommand);
    expect(upload.code === 0, `the upload failed (${upload.code}): ${upload.out.slice(-400)}`);
    // Polled from here: the page's Content-Security-Policy allows no script the test would inject.
    const deadline = Date.now() + 5000;
    while (await page.$eval('#feed tr', (r) => Number(r.dataset.id)) <= before) {
      expect(Date.now() < deadline, 'no new row within 5 s');
      await page.waitForTimeout(100);
    }
    expect(await page.evaluate(() => window.stillTheSamePage === true), 'the page was reloaded');
    const top = await page.$eval('#feed tr', (r) => r.textContent);
    expect(top.includes('passed'), `the new row: ${top}`);
  });

  await check('no script errors', async () => {
    expect(errors.length === 0, errors.join('; '));
  });

  if (screenshot) {
    await page.waitForTimeout(1500);  // the new row's highlight fades
    await page.screenshot({ path: screenshot, fullPage: true });
  }
} finally {
  await browser.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
