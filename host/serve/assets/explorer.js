// SPDX-License-Identifier: MIT
// The explorer page: a tile view of one render description, a panel of its
// parameters, and the whole state in the page's URL. Tiles of level z are
// rectangles of one square picture of 256 * 2^z pixels (the "base"), so
// tiles of one level join without seams; the page moves the base when the
// view leaves it or zooms far, keeping every level within the server's.
// Leaflet's coordinates are doubles, but they only ever place the screen
// within the base; the base's centre is exact decimal text, so a view may be
// narrower than any double resolves at its centre.
'use strict';

// The server's tile side, from /api/plugins.
let TILE = 0;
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
const map = L.map('map', {crs: L.CRS.Simple, minZoom: 0, maxZoom: 0, zoomSnap: 1,
  attributionControl: false, boxZoom: true});
const panel = document.getElementById('panel');

// Exact decimals: `digits` (a BigInt) times ten to the power -`scale`.
const Dec = {
  parse(text) {
    const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d{1,5}))?$/.exec(text.trim());
    if (!m || !(m[2] || m[3])) throw new Error(`'${text}' is not a decimal number`);
    const fraction = m[3] || '', power = Number(m[4] || 0);
    // A coordinate has at most the server's digits; an exponent past that
    // would only stall the page.
    if (Math.abs(power) > info.deep.digits) throw new Error(`'${text}' is out of range`);
    const digits = BigInt(m[1] + (m[2] || '0') + fraction), scale = fraction.length - power;
    return scale >= 0 ? {digits, scale} : {digits: digits * 10n ** BigInt(-scale), scale: 0};
  },
  add(a, b) {
    const s = Math.max(a.scale, b.scale), up = (d, n) => d.digits * 10n ** BigInt(s - n);
    return {digits: up(a, a.scale) + up(b, b.scale), scale: s};
  },
  // To `scale` digits after the point, halves away from zero.
  round(a, scale) {
    if (a.scale <= scale) return a;
    const f = 10n ** BigInt(a.scale - scale), q = a.digits / f, r = a.digits % f;
    const away = 2n * (r < 0n ? -r : r) >= f ? (a.digits < 0n ? -1n : 1n) : 0n;
    return {digits: q + away, scale};
  },
  // Plain notation, without trailing zeros.
  text(a) {
    const negative = a.digits < 0n;
    const all = (negative ? -a.digits : a.digits).toString().padStart(a.scale + 1, '0');
    const whole = all.slice(0, all.length - a.scale), fraction = all.slice(all.length - a.scale).replace(/0+$/, '');
    return (negative ? '-' : '') + whole + (fraction ? '.' + fraction : '');
  },
};

// Plane widths: a number while a double holds them, as the server prints
// them; below, a mantissa and a power of ten of their own, {m, e} for
// m * 10^e, so that views go past a double's range. A double's m is the
// width itself, with e = 0.
const Wide = {
  of(m, e) {
    if (e === 0 && !(Math.abs(m) < 1e-300) && !(Math.abs(m) > 1e300)) return {m, e};
    const [digits, power] = m.toExponential().split('e');
    const exponent = Number(power) + e;
    if (exponent > -300 && exponent < 300) return {m: Number(`${digits}e${exponent}`), e: 0};
    return {m: Number(digits), e: exponent};
  },
  parse(text) {
    const x = Number(text);
    if (x !== 0 && !(Math.abs(x) < 1e-300)) return {m: x, e: 0};
    const parts = /^([^eE]*)(?:[eE]([+-]?\d+))?$/.exec(text.trim());
    return parts ? Wide.of(Number(parts[1]), Number(parts[2] || 0)) : {m: x, e: 0};
  },
  text(w) {
    if (w.e === 0) return String(w.m);
    const [digits, power] = w.m.toExponential().split('e');
    return `${digits}e${Number(power) + w.e}`;
  },
  times(w, x) {
    const y = w.m * x;
    if (w.e !== 0 || !(Math.abs(y) < 1e-290)) return Wide.of(y, w.e);
    // A double's product that would lose digits in the subnormals.
    const [digits, power] = w.m.toExponential().split('e');
    return Wide.of(Number(digits) * x, Number(power));
  },
  log10(w) { return Math.log10(Math.abs(w.m)) + w.e; },
  // As a number: 0 below the doubles.
  number(w) { return w.e === 0 ? w.m : w.e < 0 ? 0 : Infinity; },
  // `digits` significant digits, in exponent form beyond the doubles.
  shown(w, digits) {
    if (w.e === 0) return w.m.toPrecision(digits);
    const [mantissa, power] = w.m.toExponential(digits - 1).split('e');
    return `${mantissa}e${Number(power) + w.e}`;
  },
};
const width = () => Wide.parse(state['view-width']);

// Coordinates: one place converts between map units and the plane. A base
// square is 256 units across at level 0, its centre at (128, 128).
const Coords = {
  pair(text) {
    const parts = text.split(',');
    if (parts.length !== 2) throw new Error(`'${text}' is not a pair a,b`);
    return parts.map(part => Dec.parse(part));
  },
  // The larger of 1 and the centre's largest coordinate.
  magnitude() { return Math.max(1, ...state.center.split(',').map(t => Math.abs(Number(t)))); },
  // Digits after the point a view `width` wide keeps: below the sample
  // spacing of any picture or level of it, with margin, and within the
  // digits a coordinate may have.
  scaleFor(w) {
    const whole = Math.ceil(Math.log10(this.magnitude() + 1));
    return Math.max(0, Math.min(info.deep.digits - whole, Math.ceil(-Wide.log10(w)) + 10));
  },
  // The plane point at a map position, to `scale` digits after the point:
  // the base's centre plus an offset that doubles hold well, as it is at most
  // a few base widths.
  at(latlng, scale) {
    const [re, im] = this.pair(state.center), w = width();
    const dx = Wide.times(w, (latlng.lng - TILE / 2) / TILE), dy = Wide.times(w, (latlng.lat + TILE / 2) / TILE);
    return `${Dec.text(Dec.round(Dec.add(re, Dec.parse(Wide.text(dx))), scale))},` +
           `${Dec.text(Dec.round(Dec.add(im, Dec.parse(Wide.text(dy))), scale))}`;
  },
  toPlane(latlng) { return this.at(latlng, 20).split(',').map(Number); },
  // Width of the plane across `pixels` screen pixels at level z.
  planeWidth(pixels, z) { return Wide.times(width(), pixels / 2 ** z / TILE); },
  // The deepest level of the base the engine resolves: plain doubles while
  // the sample spacing is well above their rounding step at the centre, then
  // perturbation, on the maps that have it, while the screen and a base
  // moved to it are no narrower than the narrowest width; as the server
  // checks a tile.
  deepestLevel() {
    const d = info.deep, perturbable = d.maps.includes(state.map), magnitude = this.magnitude();
    const narrowest = Wide.log10(Wide.parse(d.min_width));
    const pixels = Math.min(TILE * 2 ** BASE_LEVEL, map.getSize().x);
    for (let z = info.max_level; z > 0; --z) {
      const spacing = Wide.number(width()) / (TILE * 2 ** z) / (Number(state.supersample) || 1);
      if (spacing >= d.plain_spacing * magnitude ||
          (perturbable && Wide.log10(this.planeWidth(pixels, z)) >= narrowest)) return z;
    }
    return 0;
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
  // Which description and level the tiles on screen show, once all have loaded.
  const shown = query(renderKeys());
  delete document.body.dataset.loaded;
  tiles.on('loading', () => { delete document.body.dataset.loaded; });
  tiles.on('load', () => { document.body.dataset.loaded = `${shown}&z=${map.getZoom()}`; });
}

// The tiles on screen as one still picture over the map, until the tiles of
// a new base have loaded or the view moves: a new base shows the same view,
// so nothing seems to change.
function holdPicture() {
  const box = map.getContainer().getBoundingClientRect(), ratio = window.devicePixelRatio || 1;
  const canvas = document.createElement('canvas');
  canvas.className = 'held';
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  for (const layer of [coarse, tiles])
    for (const img of layer.getContainer().querySelectorAll('img.leaflet-tile-loaded')) {
      const r = img.getBoundingClientRect();
      g.drawImage(img, r.left - box.left, r.top - box.top, r.width, r.height);
    }
  map.getContainer().appendChild(canvas);
  return () => canvas.remove();
}

// The base moves to the screen's centre, keeping the pixel size.
function rebase() {
  const w = Coords.planeWidth(TILE * 2 ** BASE_LEVEL, map.getZoom());
  state.center = Coords.at(map.getCenter(), Coords.scaleFor(w));
  state['view-width'] = Wide.text(w);
  state.z = String(BASE_LEVEL);
  state.at = `${TILE / 2},${TILE / 2}`;
}

// The base moves once the tiles on screen have loaded, so that the held
// picture shows them; moving on first calls it off.
let callOffRebase = () => {};
function rebaseSoon() {
  callOffRebase();
  const layer = tiles;
  const go = () => {
    callOffRebase();
    const release = holdPicture();
    rebase();
    moveTo([-TILE / 2, TILE / 2], BASE_LEVEL);
    makeLayers();
    tiles.once('load', release);
    map.once('movestart', release);
    writeUrl(false);
    updateStatus();
  };
  // The layer queues its tiles on the same event: ask once it has.
  const timer = setTimeout(() => { if (layer.isLoading()) layer.once('load', go); else go(); }, 0);
  callOffRebase = () => {
    clearTimeout(timer);
    layer.off('load', go);
    map.off('movestart', callOffRebase);
    callOffRebase = () => {};
  };
  map.on('movestart', callOffRebase);
}

function needsRebase() {
  const z = map.getZoom();
  if (z >= info.max_level - 1 || z <= 1) return true;
  const b = map.getBounds();
  return b.getWest() < 0 || b.getEast() > TILE || b.getNorth() > 0 || b.getSouth() < -TILE;
}

function screenView() {
  const size = map.getSize(), z = map.getZoom(), w = Coords.planeWidth(size.x, z);
  return {center: Coords.at(map.getCenter(), Coords.scaleFor(w)), width: w, z};
}

function updateStatus() {
  const v = screenView();
  // Zoom against the width of the view the page starts with.
  const zoom = Wide.of(START_WIDTH / v.width.m, -v.width.e);
  document.getElementById('where').textContent =
    `centre ${v.center}  width ${Wide.shown(v.width, 6)}  ` +
    `zoom ${zoom.e === 0 && zoom.m < 1e6 ? zoom.m.toPrecision(4) : Wide.shown(zoom, 4)}x`;
  // Past the deepest level the tiles would be refused: zooming stops there.
  const deepest = Coords.deepestLevel();
  document.getElementById('warning').hidden = map.getZoom() < deepest || deepest === info.max_level;
  map.setMaxZoom(Math.max(deepest, map.getZoom()));
  updateSave();
}

// The current view at the chosen size, as saved pictures and the command have it.
function saveQuery() {
  const v = screenView();
  const saved = Object.assign({}, state, {center: v.center, 'view-width': Wide.text(v.width),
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
  const s = Object.assign({}, state, {center: v.center, 'view-width': Wide.text(v.width)});
  delete s.range;
  const q = new URLSearchParams();
  for (const k of FIELDS.concat(['center', 'view-width'])) if (s[k]) q.set(k, s[k]);
  q.set('width', String(Math.max(16, size.x)));
  q.set('height', String(Math.max(16, size.y)));
  q.set('supersample', '1');
  const body = await fetchJson(`/api/range?${q}`);
  state.range = `${body.range[0]},${body.range[1]}`;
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
  try { Coords.pair(state.center); } catch (e) { showError(`center: ${e.message}`); state.center = info.defaults.center; }
  state.z = q.get('z') ?? '2';
  state.at = q.get('at') ?? `${TILE / 2},${TILE / 2}`;
  const [u, v] = state.at.split(',').map(Number);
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
  TILE = info.tile_size;
  map.setMaxZoom(info.max_level);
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
    if (needsRebase()) rebaseSoon();
    writeUrl(true);
    updateStatus();
  });
  map.on('mousemove', e => {
    // To the pixel's size, and a digit.
    const scale = Math.max(0, Math.ceil(-Wide.log10(Coords.planeWidth(1, map.getZoom()))) + 1);
    document.getElementById('pointer').textContent = `pointer ${Coords.at(e.latlng, scale)}`;
  });
  // Alt-click on a Mandelbrot-type view picks the Julia constant there.
  map.on('click', e => {
    if (!e.originalEvent.altKey || isJulia(state.map)) return;
    // The constant of a Julia form is a pair of doubles.
    const [re, im] = Coords.toPlane(e.latlng);
    state.julia = `${re},${im}`;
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
