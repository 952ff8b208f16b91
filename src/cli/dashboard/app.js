// The line dashboard's page: everything from the store goes into the page as text (textContent),
// never as markup; charts are SVG elements built here.
'use strict';

const FEED_ROWS = 100;
const SVG_NS = 'http://www.w3.org/2000/svg';
const REFRESH_MS = 30000;

const $ = (id) => document.getElementById(id);

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
}

async function getJson(path) {
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
  if (!res.ok) throw new Error(path + ': ' + res.status);
  return res.json();
}

function shortTime(iso) {
  return iso ? iso.replace('T', ' ').replace(/\.\d+Z$/, '').replace(/Z$/, '') : '';
}

function duration(ms) {
  return ms >= 1000 ? (ms / 1000).toFixed(1) + ' s' : ms + ' ms';
}

function recordRow(u) {
  const tr = el('tr');
  tr.dataset.id = u.id;
  tr.appendChild(el('td', shortTime(u.time), 'mono'));
  tr.appendChild(el('td', u.station));
  tr.appendChild(el('td', u.bridge_serial ? u.port + ' (' + u.bridge_serial + ')' : u.port));
  const file = el('td', u.file, 'file');
  file.title = u.sha256 ? 'SHA-256 ' + u.sha256 : '';
  tr.appendChild(file);
  tr.appendChild(el('td', u.version, 'mono'));
  tr.appendChild(el('td', u.serial || '-', 'mono serial'));
  const result = el('td', u.ok ? 'passed' : 'failed (' + u.result + ')', u.ok ? 'result-ok' : 'result-fail');
  result.title = u.last_line || '';
  tr.appendChild(result);
  tr.appendChild(el('td', duration(u.duration_ms), 'num'));
  return tr;
}

// --- live feed ---

let lastId = 0;

function showFeed(uploads) {
  const body = $('feed');
  body.replaceChildren(...uploads.map(recordRow));
  $('feed-empty').hidden = uploads.length > 0;
  for (const u of uploads) lastId = Math.max(lastId, u.id);
}

function addToFeed(u) {
  if (u.id <= lastId) return;
  lastId = u.id;
  const body = $('feed');
  const row = recordRow(u);
  row.classList.add('fresh');
  body.insertBefore(row, body.firstChild);
  while (body.children.length > FEED_ROWS) body.removeChild(body.lastChild);
  $('feed-empty').hidden = true;
}

// --- station tiles ---

function showStations(stations) {
  const box = $('stations');
  box.replaceChildren(...stations.map((s) => {
    const tile = el('div', null, 'tile ' + (s.last_ok ? 'ok' : 'fail'));
    tile.dataset.station = s.station;
    tile.appendChild(el('div', s.station, 'name'));
    tile.appendChild(el('div', 'last job ' + shortTime(s.last_time) + ' — ' + (s.last_ok ? 'passed' : 'failed'), 'last'));
    const counts = el('div', null, 'counts');
    counts.appendChild(el('span', s.passed_today + ' passed', 'passed'));
    counts.appendChild(el('span', (s.jobs_today - s.passed_today) + ' failed', 'failed'));
    counts.appendChild(el('span', s.jobs_today + (s.jobs_today === 1 ? ' job' : ' jobs')));
    tile.appendChild(counts);
    return tile;
  }));
  $('stations-empty').hidden = stations.length > 0;
}

// --- charts ---

function dayKeys(days) {
  const keys = [];
  const now = new Date();
  for (let i = days - 1; i >= 0; --i) {
    const d = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), now.getUTCDate() - i));
    keys.push(d.toISOString().slice(0, 10));
  }
  return keys;
}

function drawDayChart(groups) {
  const keys = dayKeys(14);
  const byKey = new Map(groups.map((g) => [g.key, g]));
  const rows = keys.map((k) => byKey.get(k) || { key: k, jobs: 0, passed: 0, failed: 0 });
  const W = 520, H = 200, left = 36, bottom = 34, top = 10;
  const max = Math.max(1, ...rows.map((r) => r.jobs));
  const plotH = H - bottom - top;
  const slot = (W - left) / rows.length;
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Passed and failed jobs per day' });
  chart.appendChild(svg('line', { x1: left, y1: H - bottom, x2: W, y2: H - bottom, class: 'axis' }));
  chart.appendChild(svg('text', { x: left - 4, y: top + 8, 'text-anchor': 'end' }, max));
  chart.appendChild(svg('text', { x: left - 4, y: H - bottom, 'text-anchor': 'end' }, 0));
  rows.forEach((r, i) => {
    const x = left + i * slot + slot * 0.15;
    const w = slot * 0.7;
    const hp = (r.passed / max) * plotH;
    const hf = (r.failed / max) * plotH;
    const passed = svg('rect', { x, y: H - bottom - hp, width: w, height: hp, class: 'bar-ok' });
    passed.appendChild(svg('title', {}, `${r.key}: ${r.passed} passed, ${r.failed} failed`));
    chart.appendChild(passed);
    const failed = svg('rect', { x, y: H - bottom - hp - hf, width: w, height: hf, class: 'bar-fail' });
    failed.appendChild(svg('title', {}, `${r.key}: ${r.failed} failed`));
    chart.appendChild(failed);
    if (i % 2 === rows.length % 2 || rows.length <= 7) {
      chart.appendChild(svg('text', { x: x + w / 2, y: H - bottom + 14, 'text-anchor': 'middle' }, r.key.slice(5)));
    }
  });
  $('chart-day').replaceChildren(chart);
}

function drawFirmwareChart(groups) {
  const rows = groups.slice(0, 8);
  const W = 520, rowH = 26, left = 190, right = 70;
  const H = Math.max(40, rows.length * rowH + 10);
  const max = Math.max(1, ...rows.map((r) => r.jobs));
  const chart = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Passed and failed jobs per firmware' });
  if (rows.length === 0) chart.appendChild(svg('text', { x: 10, y: 24 }, 'No jobs yet.'));
  rows.forEach((r, i) => {
    const y = 5 + i * rowH;
    const name = (r.file.split('/').pop() || r.key.slice(0, 12)) + ' ' + r.version;
    chart.appendChild(svg('text', { x: left - 6, y: y + 15, 'text-anchor': 'end' }, name.length > 30 ? name.slice(0, 29) + '…' : name));
    const wp = (r.passed / max) * (W - left - right);
    const wf = (r.failed / max) * (W - left - right);
    const passed = svg('rect', { x: left, y: y + 3, width: wp, height: rowH - 8, class: 'bar-ok' });
    passed.appendChild(svg('title', {}, `${r.file} (${r.key}): ${r.passed} passed, ${r.failed} failed`));
    chart.appendChild(passed);
    chart.appendChild(svg('rect', { x: left + wp, y: y + 3, width: wf, height: rowH - 8, class: 'bar-fail' }));
    chart.appendChild(svg('text', { x: left + wp + wf + 6, y: y + 15 }, `${r.passed}/${r.jobs}`));
  });
  $('chart-firmware').replaceChildren(chart);
}

// --- claims ---

function showClaims(claims) {
  $('claims').replaceChildren(...claims.map((c) => {
    const tr = el('tr');
    tr.appendChild(el('td', c.serial, 'mono'));
    tr.appendChild(el('td', c.state));
    tr.appendChild(el('td', shortTime(c.time), 'mono'));
    tr.appendChild(el('td', c.station));
    return tr;
  }));
  $('claims-empty').hidden = claims.length > 0;
}

// --- search ---

async function search(serial) {
  const text = serial.trim();
  if (!/^[0-9A-Fa-f]{1,8}$/.test(text)) {
    $('serial').setCustomValidity('1 to 8 hexadecimal digits');
    $('serial').reportValidity();
    return;
  }
  $('serial').setCustomValidity('');
  const data = await getJson('/api/uploads?limit=1000&serial=' + encodeURIComponent(text));
  $('search-serial').textContent = text.toUpperCase().padStart(8, '0');
  $('search-rows').replaceChildren(...data.uploads.map(recordRow));
  $('search-empty').hidden = data.uploads.length > 0;
  $('search-panel').hidden = false;
}

// --- loading and live updates ---

let refreshTimer = null;

async function refreshSummaries() {
  const since = dayKeys(14)[0];
  const [stations, days, firmware, claims] = await Promise.all([
    getJson('/api/stations'),
    getJson('/api/yield?by=day&since=' + since),
    getJson('/api/yield?by=firmware&since=' + dayKeys(30)[0]),
    getJson('/api/claims'),
  ]);
  showStations(stations.stations);
  drawDayChart(days.groups);
  drawFirmwareChart(firmware.groups);
  showClaims(claims.claims);
}

// Summaries follow the feed, at most every second.
function scheduleRefresh(delay) {
  if (refreshTimer !== null) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refreshSummaries().catch(() => {});
  }, delay);
}

function connect() {
  const events = new EventSource('/events?last_id=' + lastId);
  const live = $('live');
  events.onopen = () => { live.textContent = 'live'; live.className = 'live on'; };
  events.onerror = () => { live.textContent = 'reconnecting'; live.className = 'live off'; };
  events.addEventListener('upload', (e) => {
    addToFeed(JSON.parse(e.data));
    scheduleRefresh(1000);
  });
}

async function start() {
  $('search').addEventListener('submit', (e) => {
    e.preventDefault();
    search($('serial').value).catch(() => {});
  });
  $('serial').addEventListener('input', () => $('serial').setCustomValidity(''));
  $('search-close').addEventListener('click', () => { $('search-panel').hidden = true; });
  const feed = await getJson('/api/uploads?limit=' + FEED_ROWS);
  showFeed(feed.uploads);
  await refreshSummaries();
  connect();
  setInterval(() => scheduleRefresh(0), REFRESH_MS);
  document.body.dataset.ready = '1';
}

start().catch((err) => {
  const live = $('live');
  live.textContent = 'store unavailable';
  live.className = 'live off';
  console.error(err);
});
