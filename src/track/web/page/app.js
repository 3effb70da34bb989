// The live map and the flights. Every text that came from the database goes
// into the page through textContent, never as markup.
/* global L */

const TRAIL_GAP_S = 20;
// Trail colours by height above ground, on a fixed scale (metres).
const AGL_SCALE = [
  [50, '#d7191c'], [150, '#f46d43'], [300, '#fdae61'], [600, '#66bd63'],
  [1000, '#3288bd'], [2000, '#5e4fa2'], [Infinity, '#2d004b'],
];
const NO_AGL = '#808080';

function aglColour(agl) {
  if (agl === null || agl === undefined) return NO_AGL;
  for (const [upto, colour] of AGL_SCALE) if (agl < upto) return colour;
  return NO_AGL;
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function fixed(v, digits = 0) { return v === null || v === undefined ? '-' : v.toFixed(digits); }
function utc(ms) { return new Date(ms).toISOString().replace('T', ' ').slice(0, 19); }
function ageText(s) {
  if (s === null || s === undefined) return '-';
  if (s < 120) return `${Math.max(0, s).toFixed(0)} s`;
  if (s < 7200) return `${(s / 60).toFixed(0)} min`;
  return `${(s / 3600).toFixed(0)} h`;
}
function showError(text) { document.getElementById('error').textContent = text; }

const map = L.map('map', { maxZoom: 14, worldCopyJump: true }).setView([47.5, 8.5], 8);
L.tileLayer('/tiles/{z}/{x}/{y}.png', {
  maxNativeZoom: 12, maxZoom: 14, attribution: 'terrain: SRTM3, drawn by tervald-track',
}).addTo(map);
L.control.scale({ imperial: false }).addTo(map);

// The legend of the trail colours.
const legend = L.control({ position: 'bottomright' });
legend.onAdd = () => {
  const box = el('div', undefined, 'legend');
  box.appendChild(el('div', 'height above ground'));
  let from = 0;
  for (const [upto, colour] of AGL_SCALE) {
    const row = el('div');
    const swatch = el('i');
    swatch.style.background = colour;
    row.appendChild(swatch);
    row.appendChild(document.createTextNode(upto === Infinity ? `${from} m and up` : `${from}–${upto} m`));
    box.appendChild(row);
    from = upto;
  }
  return box;
};
legend.addTo(map);

// A latitude/longitude grid with a step that suits the zoom.
const gridLayer = L.layerGroup().addTo(map);
function drawGrid() {
  gridLayer.clearLayers();
  const steps = [30, 30, 30, 20, 10, 5, 2, 1, 0.5, 0.25, 0.1, 0.05, 0.025, 0.01, 0.005];
  const step = steps[Math.min(map.getZoom(), steps.length - 1)];
  const b = map.getBounds();
  const south = Math.max(-85, b.getSouth()), north = Math.min(85, b.getNorth());
  const style = { color: '#556', weight: 0.6, opacity: 0.5, interactive: false };
  const digits = step < 0.1 ? 3 : step < 1 ? 2 : 0;
  for (let lon = Math.ceil(b.getWest() / step) * step; lon <= b.getEast(); lon += step) {
    gridLayer.addLayer(L.polyline([[south, lon], [north, lon]], style));
    gridLayer.addLayer(L.marker([south, lon], { interactive: false, icon: L.divIcon({
      className: 'grid-label', html: el('span', `${lon.toFixed(digits)}°`), iconSize: null, iconAnchor: [-2, 14] }) }));
  }
  for (let lat = Math.ceil(south / step) * step; lat <= north; lat += step) {
    gridLayer.addLayer(L.polyline([[lat, b.getWest()], [lat, b.getEast()]], style));
    gridLayer.addLayer(L.marker([lat, b.getWest()], { interactive: false, icon: L.divIcon({
      className: 'grid-label', html: el('span', `${lat.toFixed(digits)}°`), iconSize: null, iconAnchor: [-2, 12] }) }));
  }
}
map.on('moveend zoomend', drawGrid);
drawGrid();

// Polylines for a run of points [t_ms, lat, lon, agl]: one per colour run,
// broken where two points are more than TRAIL_GAP_S apart.
function trailLines(points, group, plane) {
  let run = [];
  let colour = null;
  const flush = () => {
    if (run.length > 1) {
      const line = L.polyline(run, { color: colour, weight: 3, opacity: 0.9, className: 'trail', interactive: false });
      group.addLayer(line);
      const path = line.getElement();
      if (path) { path.dataset.plane = plane; path.dataset.colour = colour; }
    }
  };
  for (let i = 0; i < points.length; i++) {
    const [t, lat, lon, agl] = points[i];
    const c = aglColour(agl);
    const gap = i > 0 && (t - points[i - 1][0]) / 1000 > TRAIL_GAP_S;
    if (gap || c !== colour) {
      flush();
      // A new colour joins on at the last point; a gap starts afresh.
      run = gap || run.length === 0 ? [] : [run[run.length - 1]];
      colour = c;
    }
    run.push([lat, lon]);
  }
  flush();
}

// ---- live ----
const planes = new Map();  // plane -> {marker, icon, label, trail, layer, last}
const trailGroup = L.layerGroup().addTo(map);
let lastId = 0;
let fitted = false;
let liveSeconds = 600;

function arrowIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '-14 -14 28 28');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M0,-12 L8,10 L0,5 L-8,10 Z');
  svg.appendChild(path);
  const box = el('div', undefined, 'ac');
  box.appendChild(svg);
  return box;
}

function planeEntry(name) {
  let p = planes.get(name);
  if (p) return p;
  const icon = arrowIcon();
  icon.dataset.plane = name;
  const label = el('div', undefined, 'ac-label');
  label.dataset.plane = name;
  label.appendChild(el('b', name));
  const detail = el('div');
  label.appendChild(detail);
  const marker = L.marker([0, 0], { icon: L.divIcon({ html: icon, className: '', iconSize: [28, 28], iconAnchor: [14, 14] }) });
  marker.bindTooltip(label, { permanent: true, direction: 'right', offset: [14, 0] });
  p = { marker, icon, label, detail, trail: [], layer: L.layerGroup().addTo(trailGroup), last: null };
  planes.set(name, p);
  return p;
}

function updateLive(doc) {
  liveSeconds = doc.live_s;
  document.getElementById('server-time').textContent = `server ${utc(doc.now)} UTC`;
  const seen = new Set();
  for (const a of doc.aircraft) {
    const p = planeEntry(a.plane);
    seen.add(a.plane);
    p.last = a;
    p.marker.setLatLng([a.lat, a.lon]);
    if (!map.hasLayer(p.marker)) p.marker.addTo(map);
    p.icon.firstChild.style.transform = `rotate(${a.heading ?? 0}deg)`;
    p.icon.classList.toggle('stale', a.stale);
    p.label.classList.toggle('stale', a.stale);
    p.detail.textContent = `${fixed(a.alt)} m · AGL ${fixed(a.agl)} m · ${fixed(a.speed === null ? null : a.speed * 3.6)} km/h · ${ageText(a.age_s)}`;
  }
  for (const t of doc.trails) {
    const p = planeEntry(t.plane);
    p.trail.push(...t.points);
  }
  for (const [name, p] of planes) {
    if (!seen.has(name)) {
      p.marker.remove();
      p.layer.remove();
      planes.delete(name);
      continue;
    }
    const start = doc.now - liveSeconds * 1000;
    while (p.trail.length && p.trail[0][0] < start) p.trail.shift();
    p.layer.clearLayers();
    trailLines(p.trail, p.layer, name);
  }
  const body = document.querySelector('#live-table tbody');
  body.replaceChildren();
  for (const a of doc.aircraft) {
    const tr = el('tr', undefined, a.stale ? 'stale' : '');
    tr.dataset.plane = a.plane;
    tr.appendChild(el('td', a.plane));
    tr.appendChild(el('td', ageText(a.age_s), 'num'));
    tr.appendChild(el('td', fixed(a.alt), 'num'));
    tr.appendChild(el('td', fixed(a.agl), 'num'));
    tr.appendChild(el('td', fixed(a.speed === null ? null : a.speed * 3.6), 'num'));
    tr.addEventListener('click', () => map.setView([a.lat, a.lon], Math.max(map.getZoom(), 11)));
    body.appendChild(tr);
  }
  const status = document.querySelector('#status-table tbody');
  status.replaceChildren();
  for (const s of doc.status) {
    const tr = el('tr');
    tr.appendChild(el('td', s.plane));
    tr.appendChild(el('td', s.text ?? ''));
    tr.appendChild(el('td', ageText(s.age_s), 'num'));
    status.appendChild(tr);
  }
  if (!fitted && doc.aircraft.length) {
    fitted = true;
    const bounds = L.latLngBounds(doc.aircraft.map((a) => [a.lat, a.lon]));
    map.fitBounds(bounds.pad(0.5), { maxZoom: 11 });
  }
  lastId = doc.last_id;
}

async function poll() {
  try {
    const r = await fetch(`/api/live?after=${lastId}`);
    if (!r.ok) throw new Error(await r.text());
    updateLive(await r.json());
    showError('');
  } catch (e) {
    showError(`live: ${e.message}`);
  }
  setTimeout(poll, 1000);
}
poll();

// ---- flights ----
const flightLayer = L.layerGroup().addTo(map);
const replayMarker = L.marker([0, 0], { icon: L.divIcon({ className: 'replay-dot', iconSize: [12, 12] }), interactive: false });
let flightPoints = [];

function setTab(live) {
  document.getElementById('tab-live').classList.toggle('active', live);
  document.getElementById('tab-flights').classList.toggle('active', !live);
  document.getElementById('live-panel').hidden = !live;
  document.getElementById('flights-panel').hidden = live;
  if (!live) loadFlights();
}
document.getElementById('tab-live').addEventListener('click', () => setTab(true));
document.getElementById('tab-flights').addEventListener('click', () => setTab(false));

async function loadFlights() {
  const plane = document.getElementById('plane-filter').value;
  const day = document.getElementById('day-filter').value;
  const q = new URLSearchParams();
  if (plane) q.set('plane', plane);
  if (day) q.set('day', day);
  try {
    const r = await fetch(`/api/flights?${q}`);
    if (!r.ok) throw new Error(await r.text());
    const doc = await r.json();
    const select = document.getElementById('plane-filter');
    const chosen = select.value;
    select.replaceChildren(el('option', 'all planes'));
    select.firstChild.value = '';
    for (const name of doc.planes) {
      const o = el('option', name);
      o.value = name;
      select.appendChild(o);
    }
    select.value = chosen;
    const body = document.querySelector('#flights-table tbody');
    body.replaceChildren();
    for (const f of doc.flights) {
      const tr = el('tr');
      tr.dataset.flight = String(f.number);
      tr.appendChild(el('td', String(f.number), 'num'));
      tr.appendChild(el('td', f.plane));
      tr.appendChild(el('td', utc(f.start)));
      const s = Math.floor((f.end - f.start) / 1000);
      const two = (v) => String(v).padStart(2, '0');
      tr.appendChild(el('td', `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`, 'num'));
      tr.appendChild(el('td', fixed(f.max_alt), 'num'));
      tr.appendChild(el('td', f.distance_km.toFixed(1), 'num'));
      tr.addEventListener('click', () => loadFlight(f.number));
      body.appendChild(tr);
    }
    showError('');
  } catch (e) {
    showError(`flights: ${e.message}`);
  }
}
document.getElementById('plane-filter').addEventListener('change', loadFlights);
document.getElementById('day-filter').addEventListener('change', loadFlights);

async function loadFlight(n) {
  try {
    const r = await fetch(`/api/flight?n=${n}`);
    if (!r.ok) throw new Error(await r.text());
    const f = await r.json();
    flightPoints = f.points;
    flightLayer.clearLayers();
    trailLines(f.points.map((p) => [p[0], p[1], p[2], p[4]]), flightLayer, f.plane);
    if (f.points.length) map.fitBounds(L.latLngBounds(f.points.map((p) => [p[1], p[2]])).pad(0.1));
    document.getElementById('flight-view').hidden = false;
    document.getElementById('flight-title').textContent =
      `Flight ${f.number}: ${f.plane}, ${utc(f.start)} to ${utc(f.end)} UTC`;
    const links = document.getElementById('downloads');
    links.replaceChildren();
    for (const format of ['gpx', 'kml', 'igc', 'geojson', 'csv']) {
      const a = el('a', format.toUpperCase());
      a.href = `/api/download?n=${f.number}&format=${format}`;
      a.download = `flight-${f.number}.${format}`;
      links.appendChild(a);
      links.appendChild(document.createTextNode(' '));
    }
    const slider = document.getElementById('replay');
    slider.max = String(Math.max(0, f.points.length - 1));
    slider.value = '0';
    replayMarker.addTo(map);
    map.invalidateSize();
    replayTo(0);
  } catch (e) {
    showError(`flight: ${e.message}`);
  }
}

// Altitude, ground and height above ground against time.
function drawProfile(cursor) {
  const canvas = document.getElementById('profile');
  const w = canvas.width, h = canvas.height, pad = 34;
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, w, h);
  canvas.dataset.points = String(flightPoints.length);
  if (flightPoints.length < 2) return;
  const t0 = flightPoints[0][0], t1 = flightPoints[flightPoints.length - 1][0];
  let lo = Infinity, hi = -Infinity;
  for (const p of flightPoints) {
    for (const v of [p[3], p[4], p[3] !== null && p[4] !== null ? p[3] - p[4] : null]) {
      if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    }
  }
  if (!(hi > lo)) { hi = lo + 1; }
  const x = (t) => pad + (w - pad - 4) * (t - t0) / Math.max(1, t1 - t0);
  const y = (v) => h - 14 - (h - 24) * (v - lo) / (hi - lo);
  const series = [
    ['ground', '#a1887f', (p) => (p[3] !== null && p[4] !== null ? p[3] - p[4] : null)],
    ['altitude', '#1565c0', (p) => p[3]],
    ['AGL', '#2e7d32', (p) => p[4]],
  ];
  ctx.font = '11px sans-serif';
  series.forEach(([name, colour, value], k) => {
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let pen = false;
    for (const p of flightPoints) {
      const v = value(p);
      if (v === null) { pen = false; continue; }
      if (pen) ctx.lineTo(x(p[0]), y(v)); else ctx.moveTo(x(p[0]), y(v));
      pen = true;
    }
    ctx.stroke();
    ctx.fillStyle = colour;
    ctx.fillText(name, pad + 6 + k * 70, 11);
  });
  ctx.fillStyle = '#444';
  ctx.fillText(`${hi.toFixed(0)} m`, 0, 12);
  ctx.fillText(`${lo.toFixed(0)} m`, 0, h - 14);
  ctx.fillText(utc(t0).slice(11), pad, h - 2);
  ctx.fillText(utc(t1).slice(11), w - 60, h - 2);
  if (cursor !== undefined) {
    ctx.strokeStyle = '#d81b60';
    ctx.beginPath();
    ctx.moveTo(x(flightPoints[cursor][0]), 0);
    ctx.lineTo(x(flightPoints[cursor][0]), h - 12);
    ctx.stroke();
  }
}

function replayTo(i) {
  if (!flightPoints.length) return;
  const p = flightPoints[i];
  replayMarker.setLatLng([p[1], p[2]]);
  document.getElementById('replay-time').textContent =
    `${utc(p[0])} UTC · ${fixed(p[3])} m · AGL ${fixed(p[4])} m`;
  drawProfile(i);
}
document.getElementById('replay').addEventListener('input', (e) => replayTo(Number(e.target.value)));
