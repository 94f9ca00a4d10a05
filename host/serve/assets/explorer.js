// SPDX-License-Identifier: MIT
// The explorer page: a tile view of one render description, a panel of its
// parameters, and the whole state in the page's URL. Tiles of level z are
// rectangles of one square picture of 256 * 2^z pixels (the "base"), so
// tiles of one level join without seams; the page moves the base when the
// view leaves it or zooms far, keeping every level within the server's.
'use strict';

const TILE = 256;
// The parameters the panel edits, under the server's names.
const FIELDS = ['plugin', 'method', 'map', 'power', 'julia', 'maxiter', 'bailout', 'epsilon', 'seed',
  'seed-point', 'est-scale', 'channel', 'palette', 'scale', 'cycles', 'supersample'];
const VIEW_KEYS = ['center', 'view-width', 'range'];
// The level a new base is shown at: room to zoom both ways before the next.
const BASE_LEVEL = 4;
const START_WIDTH = 4;

let info = null;     // /api/plugins
let state = {};      // every parameter as query text, plus z and at
let tiles = null, coarse = null;
const map = L.map('map', {crs: L.CRS.Simple, minZoom: 0, maxZoom: 9, zoomSnap: 1,
  attributionControl: false, boxZoom: true});
const panel = document.getElementById('panel');

// Coordinates: one place converts between map units and the plane. A base
// square is 256 units across at level 0, its centre at (128, 128).
const Coords = {
  pair(text) { return text.split(',').map(Number); },
  text(re, im) { return `${re},${im}`; },
  toPlane(latlng) {
    const [re, im] = this.pair(state.center), w = Number(state['view-width']);
    return [re + (latlng.lng - TILE / 2) * w / TILE, im + (latlng.lat + TILE / 2) * w / TILE];
  },
  // Width of the plane across `pixels` screen pixels at level z.
  planeWidth(pixels, z) { return pixels / 2 ** z * Number(state['view-width']) / TILE; },
  // Whether neighbouring pixels still have distinct doubles, with margin.
  precise(center, pixelWidth) {
    const [re, im] = this.pair(center);
    return pixelWidth > Math.max(Math.abs(re), Math.abs(im), 1e-300) * 2 ** -44;
  },
};

function query(keys) {
  const q = new URLSearchParams();
  for (const k of keys) if (state[k] !== undefined && state[k] !== '') q.set(k, state[k]);
  return q.toString();
}
const renderKeys = () => FIELDS.concat(VIEW_KEYS);

function showError(message) {
  const box = document.getElementById('error');
  box.textContent = message;
  box.hidden = !message;
}

async function fetchJson(url) {
  const res = await fetchRetrying(url);
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

// A busy server answers 503 with Retry-After: wait and ask again.
async function fetchRetrying(url, signal) {
  for (let attempt = 0; ; ++attempt) {
    const res = await fetch(url, {signal});
    if (res.status !== 503 || attempt > 50) return res;
    const wait = Number(res.headers.get('Retry-After') || 1) * 1000 * (0.5 + Math.random());
    await new Promise(r => setTimeout(r, wait));
  }
}

const Tiles = L.GridLayer.extend({
  createTile(coords, done) {
    const img = document.createElement('img');
    img.alt = '';
    const abort = new AbortController();
    img._abort = abort;
    const url = `/api/tile/${coords.z}/${coords.x}/${coords.y}.png?${query(renderKeys())}`;
    fetchRetrying(url, abort.signal).then(async res => {
      if (!res.ok) throw new Error((await res.json()).error || res.statusText);
      const blob = await res.blob();
      img.onload = () => { URL.revokeObjectURL(img.src); done(null, img); };
      img.src = URL.createObjectURL(blob);
    }).catch(e => { if (e.name !== 'AbortError') { showError(e.message); done(e, img); } });
    return img;
  },
});
// Coarse tiles of a lower level show the view at once; full ones cover them.
const CoarseTiles = Tiles.extend({ _clampZoom(z) { return Math.max(0, Math.round(z) - 2); } });

function makeLayers() {
  for (const layer of [tiles, coarse]) if (layer) map.removeLayer(layer);
  const options = {tileSize: TILE, noWrap: true, keepBuffer: 1, updateWhenZooming: false,
    bounds: L.latLngBounds([-TILE, 0], [0, TILE])};
  coarse = new CoarseTiles(Object.assign({zIndex: 1}, options));
  tiles = new Tiles(Object.assign({zIndex: 2}, options));
  for (const layer of [coarse, tiles]) {
    layer.on('tileunload', e => e.tile._abort && e.tile._abort.abort());
    layer.addTo(map);
  }
  // Which description the tiles on screen show, once all have loaded.
  const shown = query(renderKeys());
  delete document.body.dataset.loaded;
  tiles.on('load', () => { document.body.dataset.loaded = shown; });
}

// The base moves to the screen's centre, keeping the pixel size.
function rebase() {
  const z = map.getZoom(), size = map.getSize();
  const pixelWidth = Coords.planeWidth(1, z);
  const [re, im] = Coords.toPlane(map.getCenter());
  state.center = Coords.text(re, im);
  state['view-width'] = String(pixelWidth * TILE * 2 ** BASE_LEVEL);
  state.z = String(BASE_LEVEL);
  state.at = `${TILE / 2},${TILE / 2}`;
  void size;
}

function needsRebase() {
  const z = map.getZoom();
  if (z >= 8 || z <= 1) return true;
  const b = map.getBounds();
  return b.getWest() < 0 || b.getEast() > TILE || b.getNorth() > 0 || b.getSouth() < -TILE;
}

function screenView() {
  const size = map.getSize(), z = map.getZoom();
  const [re, im] = Coords.toPlane(map.getCenter());
  return {center: Coords.text(re, im), width: Coords.planeWidth(size.x, z), z};
}

function updateStatus() {
  const v = screenView();
  // Zoom against the width of the view the page starts with.
  const zoom = START_WIDTH / v.width;
  document.getElementById('where').textContent =
    `centre ${v.center}  width ${v.width.toPrecision(6)}  zoom ${zoom < 1e6 ? zoom.toPrecision(4) : zoom.toExponential(3)}x`;
  const precise = Coords.precise(v.center, v.width / map.getSize().x);
  document.getElementById('warning').hidden = precise;
  map.setMaxZoom(precise ? 9 : map.getZoom());
  updateSave();
}

// The current view at the chosen size, as saved pictures and the command have it.
function saveQuery() {
  const v = screenView();
  const saved = Object.assign({}, state, {center: v.center, 'view-width': String(v.width),
    width: panel.elements['save-width'].value, height: panel.elements['save-height'].value});
  const q = new URLSearchParams();
  for (const k of renderKeys().concat(['width', 'height'])) if (saved[k]) q.set(k, saved[k]);
  return q.toString();
}

let commandTimer = 0;
function updateSave() {
  const q = saveQuery();
  const link = document.getElementById('save');
  link.href = `/api/picture.png?${q}`;
  link.download = `${state.plugin}-${state.method}.png`;
  clearTimeout(commandTimer);
  commandTimer = setTimeout(async () => {
    try { document.getElementById('command').value = (await fetchJson(`/api/command?${q}`)).command; }
    catch (e) { showError(e.message); }
  }, 150);
}

function writeUrl(push) {
  const at = map.getCenter();
  state.z = String(map.getZoom());
  state.at = `${at.lng},${-at.lat}`;
  const url = `?${query(renderKeys().concat(['z', 'at']))}`;
  if (url === location.search) return;
  if (push) history.pushState(null, '', url); else history.replaceState(null, '', url);
}

// The colour range from a preview of what the screen shows; it then stays
// fixed while panning so that tiles join without seams.
async function rerange() {
  const v = screenView(), size = map.getSize();
  const s = Object.assign({}, state, {center: v.center, 'view-width': String(v.width)});
  delete s.range;
  const q = new URLSearchParams();
  for (const k of FIELDS.concat(['center', 'view-width'])) if (s[k]) q.set(k, s[k]);
  q.set('width', String(Math.max(16, size.x)));
  q.set('height', String(Math.max(16, size.y)));
  q.set('supersample', '1');
  const body = await fetchJson(`/api/range?${q}`);
  state.range = Coords.text(body.range[0], body.range[1]);
}

async function refresh(push) {
  showError('');
  try { await rerange(); } catch (e) { showError(e.message); return; }
  makeLayers();
  writeUrl(push);
  updateStatus();
}

function fillSelect(name, items) {
  const select = panel.elements[name];
  select.innerHTML = '';
  for (const [value, text] of items) select.add(new Option(text, value));
}

function methodsOf(plugin) {
  const p = info.plugins.find(p => p.name === plugin) || info.plugins[0];
  return p.methods.map(m => [String(m.index), `${m.index}: ${m.title}`]);
}

function toPanel() {
  fillSelect('method', methodsOf(state.plugin));
  const palettes = info.choices.palette.map(n => [n, n]);
  if (state.palette && state.palette.startsWith('inline:')) palettes.push([state.palette, 'from file']);
  fillSelect('palette', palettes);
  for (const k of FIELDS) if (panel.elements[k]) panel.elements[k].value = state[k] ?? '';
  panel.querySelector('[data-for="power"]').hidden = !state.map.startsWith('multibrot');
  panel.querySelector('[data-for="julia"]').hidden = !isJulia(state.map);
  panel.querySelector('[data-for="seed-point"]').hidden = state.seed !== 'fixed';
}

// A method starts from its preset, where it has one: the view and the
// settings the gallery shows it with, over the plain defaults. What the
// URL says (`keep`) stays.
function applyPreset(keep = new Set()) {
  const plugin = info.plugins.find(p => p.name === state.plugin);
  const method = plugin && plugin.methods.find(m => String(m.index) === state.method);
  for (const k of FIELDS) if (k !== 'plugin' && k !== 'method' && !keep.has(k)) state[k] = info.defaults[k] ?? '';
  defaultView();
  const settings = (method && method.preset && method.preset.settings) || {};
  for (const [k, v] of Object.entries(settings)) if (renderKeys().includes(k) && !keep.has(k)) state[k] = v;
}

function fromUrl() {
  const q = new URLSearchParams(location.search);
  state = {};
  for (const k of FIELDS.concat(VIEW_KEYS)) state[k] = q.get(k) ?? info.defaults[k] ?? '';
  if (!info.plugins.some(p => p.name === state.plugin)) state.plugin = info.plugins[0].name;
  if (!q.has('method')) state.method = info.plugins.find(p => p.name === state.plugin).methods.length > 1 ? '1' : '0';
  if (!q.get('range')) state.range = '';
  state.z = q.get('z') ?? '2';
  state.at = q.get('at') ?? `${TILE / 2},${TILE / 2}`;
  const [u, v] = Coords.pair(state.at);
  moveTo([-v, u], Number(state.z));
  toPanel();
}

const isJulia = name => name === 'julia' || name.endsWith('-julia');
// The Julia form of each Mandelbrot-type map.
const juliaOf = name => name === 'mandelbrot' ? 'julia' : `${name}-julia`;

// Moves made by the page itself are not the user's: no history entry.
let moving = false;
function moveTo(latlng, z) {
  moving = true;
  try { map.setView(latlng, z, {animate: false}); } finally { moving = false; }
}

function defaultView() {
  state.center = isJulia(state.map) ? '0,0' : info.defaults.center;
  state['view-width'] = String(START_WIDTH);
  moveTo([-TILE / 2, TILE / 2], 2);
}

async function start() {
  info = await fetchJson('/api/plugins');
  fillSelect('plugin', info.plugins.map(p => [p.name, p.name]));
  for (const k of ['map', 'seed', 'channel', 'scale']) fillSelect(k, info.choices[k].map(n => [n, n]));
  fromUrl();
  const asked = new URLSearchParams(location.search);
  if (!asked.has('center')) { applyPreset(new Set(asked.keys())); toPanel(); }
  const size = map.getSize();
  panel.elements['save-width'].value = size.x;
  panel.elements['save-height'].value = size.y;
  if (state.range) { makeLayers(); writeUrl(false); updateStatus(); } else await refresh(false);

  map.on('moveend', () => {
    if (moving) return;
    if (needsRebase()) {
      rebase();
      moveTo([-TILE / 2, TILE / 2], BASE_LEVEL);
      makeLayers();
    }
    writeUrl(true);
    updateStatus();
  });
  map.on('mousemove', e => {
    const [re, im] = Coords.toPlane(e.latlng);
    document.getElementById('pointer').textContent = `pointer ${re.toPrecision(10)},${im.toPrecision(10)}`;
  });
  // Alt-click on a Mandelbrot-type view picks the Julia constant there.
  map.on('click', e => {
    if (!e.originalEvent.altKey || isJulia(state.map)) return;
    const [re, im] = Coords.toPlane(e.latlng);
    state.julia = Coords.text(re, im);
    state.map = juliaOf(state.map);
    defaultView();
    toPanel();
    refresh(true);
  });
  panel.addEventListener('change', async e => {
    const name = e.target.name;
    if (!name || name.startsWith('save-')) { updateSave(); return; }
    if (name === 'palette-file') {
      const file = e.target.files[0];
      if (file) state.palette = inlinePalette(await file.text());
    } else {
      state[name] = e.target.value;
    }
    if (name === 'plugin') state.method = methodsOf(state.plugin).length > 1 ? '1' : '0';
    if (name === 'plugin' || name === 'method') applyPreset();
    if (name === 'map') defaultView();
    toPanel();
    refresh(true);
  });
  document.getElementById('rerange').onclick = () => refresh(true);
  document.getElementById('reset').onclick = () => { defaultView(); refresh(true); };
  document.getElementById('copy').onclick = () => {
    const field = document.getElementById('command');
    field.select();
    if (navigator.clipboard) navigator.clipboard.writeText(field.value).catch(() => {});
  };
  window.addEventListener('popstate', () => { fromUrl(); makeLayers(); updateStatus(); });
}

// A .map file ("R G B" a line) as the inline palette a query can carry.
function inlinePalette(text) {
  const hex = v => Math.max(0, Math.min(255, Math.round(v))).toString(16).padStart(2, '0');
  const colours = [];
  for (const line of text.split(/\r?\n/)) {
    const parts = line.trim().split(/\s+/).map(Number);
    if (parts.length >= 3 && parts.slice(0, 3).every(Number.isFinite))
      colours.push(hex(parts[0]) + hex(parts[1]) + hex(parts[2]));
  }
  return 'inline:' + colours.join(',');
}

start().catch(e => showError(e.message));
