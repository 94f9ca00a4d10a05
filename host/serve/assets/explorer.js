// SPDX-License-Identifier: MIT
// The explorer page: a tile view of one render description, a panel of its
// parameters, and the whole state in the page's URL. Tiles of level z are
// rectangles of one square picture of 256 * 2^z pixels (the "base"), so
// tiles of one level join without seams; the page moves the base when the
// view leaves it or zooms far, keeping every level within the server's.
// Leaflet's coordinates are doubles, but they only ever place the screen
// within the base; the base's centre is exact decimal text, so a view may be
// narrower than any double resolves at its centre.
//
// The URL says what the screen shows, as the command line says what a
// picture shows: its centre, its width across the window, and the range
// its colours span. A centre the URL gives (or a pasted one) stays the
// base's centre, digit for digit, until the user pans. Once a move
// settles, the page asks the server for the colour range and the iteration
// limit of what the screen shows; tiles wait for the answer after a zoom.
'use strict';

// The server's tile side, from /api/plugins.
let TILE = 0;
// The parameters the panel edits, under the server's names.
const FIELDS = ['plugin', 'method', 'map', 'power', 'julia', 'maxiter', 'bailout', 'epsilon', 'seed',
  'seed-point', 'est-scale', 'channel', 'palette', 'scale', 'cycles', 'supersample'];
const VIEW_KEYS = ['center', 'view-width', 'range'];
// The inputs of plug-ins that not every plug-in reads.
const INPUTS = ['epsilon', 'seed', 'seed-point', 'est-scale'];
// The level a new base is shown at: room to zoom both ways before the next.
const BASE_LEVEL = 4;
// The page opens on this plug-in's first method, where it is offered.
const START_PLUGIN = 'trapshade';
// A new range replaces the one shown only when an end moves by more than
// this share of it: smaller changes are not worth painting the screen again.
const RANGE_TOLERANCE = 0.02;
// The settings that change only the colours a value takes, not the range.
const RECOLOURS = ['palette', 'palette-file', 'cycles'];

let info = null;     // /api/plugins
let state = {};      // every parameter as query text, and lock
let base = null;     // {center: text, width: of level 0, screen: width across the window at BASE_LEVEL}
let target = null;   // the exact centre kept until the user pans
let plan = null;     // {range: 'low,high', maxiter: N, why: text}: what the tiles are rendered with
let settledWidth = null; // the screen's width at the last settle: whether a move zoomed in or out
let tiles = null;
// Sent with every render request, so that the server serves this page's
// requests in turn with other pages' ones, not one tile each.
const CLIENT = Math.random().toString(36).slice(2) + Date.now().toString(36);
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
  // A double exactly as its shortest text says.
  ofNumber(x) { return Dec.parse(x.toExponential()); },
  add(a, b) {
    const s = Math.max(a.scale, b.scale), up = (d, n) => d.digits * 10n ** BigInt(s - n);
    return {digits: up(a, a.scale) + up(b, b.scale), scale: s};
  },
  neg(a) { return {digits: -a.digits, scale: a.scale}; },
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
  toNumber(a) { return Number(Dec.text(a)); },
  // As a width: its first 17 digits, at any exponent.
  toWide(a) {
    const all = (a.digits < 0n ? -a.digits : a.digits).toString(), kept = Math.min(17, all.length);
    return Wide.of(Number((a.digits < 0n ? '-' : '') + all.slice(0, kept)), all.length - kept - a.scale);
  },
};

// Plane widths: a number while a double holds them, as the server prints
// them; below, a mantissa and a power of ten of their own, {m, e} for
// m * 10^e, so that views go past a double's range. A double's m is the
// width itself, with e = 0.
const Wide = {
  of(m, e) {
    if (e === 0 && !(Math.abs(m) < 1e-300) && !(Math.abs(m) > 1e300)) return {m, e};
    if (m === 0) return {m: 0, e: 0};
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
  // w * a / b, rounded as doubles would while they hold it.
  scaled(w, a, b = 1) {
    const y = w.m * a / b;
    if (w.e !== 0 || !(Math.abs(y) < 1e-290)) return Wide.of(y, w.e);
    // A double's product that would lose digits in the subnormals.
    const [digits, power] = w.m.toExponential().split('e');
    return Wide.of(Number(digits) * a / b, Number(power));
  },
  // a / b as a number: of order one wherever the page divides.
  ratio(a, b) { return a.m === 0 ? 0 : a.m / b.m * 10 ** (a.e - b.e); },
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

// Coordinates and widths: the one place that converts between map units,
// the screen and the plane. A base square is 256 units across at level 0,
// its centre at (128, 128).
const Coords = {
  pair(text) {
    const parts = text.split(',');
    if (parts.length !== 2) throw new Error(`'${text}' is not a pair a,b`);
    return parts.map(part => Dec.parse(part));
  },
  // The larger of 1 and the base centre's largest coordinate.
  magnitude() { return Math.max(1, ...base.center.split(',').map(t => Math.abs(Number(t)))); },
  // Digits after the point a view `width` wide keeps: below the sample
  // spacing of any picture or level of it, with margin, and within the
  // digits a coordinate may have.
  scaleFor(width) {
    const whole = Math.ceil(Math.log10(this.magnitude() + 1));
    return Math.max(0, Math.min(info.deep.digits - whole, Math.ceil(-Wide.log10(width)) + 10));
  },
  // The base centred on `center` whose level BASE_LEVEL shows `width`
  // across `pixels`. The screen's width at other levels is this one times
  // a power of two, exactly, and a URL's width gives the same base again.
  base(center, width, pixels) {
    return {center, screen: width, width: Wide.scaled(width, TILE * 2 ** BASE_LEVEL, pixels)};
  },
  // What the screen shows across the window at level z.
  screenWidth(z) { return Wide.scaled(base.screen, 2 ** (BASE_LEVEL - z)); },
  // Width of the plane across `pixels` screen pixels at level z.
  planeWidth(pixels, z) { return Wide.scaled(base.width, pixels / 2 ** z / TILE); },
  // The offset in the plane of a map position from the base's centre, a
  // width: at most a few base widths.
  offset(latlng) {
    return [Wide.scaled(base.width, (latlng.lng - TILE / 2) / TILE),
            Wide.scaled(base.width, (latlng.lat + TILE / 2) / TILE)];
  },
  // The plane point at a map position, to `scale` digits after the point.
  at(latlng, scale) {
    const [re, im] = this.pair(base.center), [dx, dy] = this.offset(latlng);
    return `${Dec.text(Dec.round(Dec.add(re, Dec.parse(Wide.text(dx))), scale))},` +
           `${Dec.text(Dec.round(Dec.add(im, Dec.parse(Wide.text(dy))), scale))}`;
  },
  toPlane(latlng) { return this.at(latlng, 20).split(',').map(Number); },
  // Where the plane point (re, im), doubles, lies on the map: exactly, as
  // a difference of decimals, where the view is finer than doubles.
  toLatLng(re, im) {
    const [cre, cim] = this.pair(base.center);
    const coarse = Wide.number(base.width) > 1e-9 * this.magnitude();
    const dx = coarse ? Wide.of(re - Dec.toNumber(cre), 0) : Dec.toWide(Dec.add(Dec.ofNumber(re), Dec.neg(cre)));
    const dy = coarse ? Wide.of(im - Dec.toNumber(cim), 0) : Dec.toWide(Dec.add(Dec.ofNumber(im), Dec.neg(cim)));
    let y = Wide.ratio(dy, base.width) * TILE, x = Wide.ratio(dx, base.width) * TILE;
    // Far off the screen the direction is all a line needs, in finite numbers.
    const far = Math.hypot(x, y);
    if (!(far <= 1e30)) [x, y] = far === Infinity ? [x, y].map(t => (Number.isFinite(t) ? 0 : Math.sign(t) * 1e30)) : [x / far * 1e30, y / far * 1e30];
    return [y - TILE / 2, x + TILE / 2];
  },
  // The narrowest width across the window that the engine resolves on this
  // map about the base's centre, at BASE_LEVEL of a base made for it (the
  // tests of deepestLevel solved for the width), with a little margin.
  narrowestScreen() {
    const d = info.deep, pixels = map.getSize().x;
    if (d.maps.includes(state.map))
      return Wide.scaled(Wide.parse(d.min_width), Math.max(1, pixels / Math.min(TILE * 2 ** BASE_LEVEL, pixels)) * 1.001);
    return Wide.of(d.plain_spacing * this.magnitude() * pixels * (Number(state.supersample) || 1) * 1.001, 0);
  },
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
      const spacing = Wide.number(base.width) / (TILE * 2 ** z) / (Number(state.supersample) || 1);
      if (spacing >= d.plain_spacing * magnitude ||
          (perturbable && Wide.log10(this.planeWidth(pixels, z)) >= narrowest)) return z;
    }
    return 0;
  },
};

function query(values) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(values)) if (v !== undefined && v !== '' && v !== null) q.set(k, v);
  return q.toString();
}
const fields = () => Object.fromEntries(FIELDS.map(k => [k, state[k]]));
// What the tiles of the current base and plan are rendered from.
const tileQuery = () => query(Object.assign(fields(), {maxiter: String(plan.maxiter), center: base.center,
  'view-width': Wide.text(base.width), range: plan.range}));

function showError(message) {
  const box = document.getElementById('error');
  box.textContent = message;
  box.hidden = !message;
}
// What the page could not show as asked (a URL's centre that does not
// parse, a width beyond the engine's reach) and what it shows instead:
// said until the next view settles after it.
let kept = '';
function keepError(message) {
  kept = kept ? `${kept}\n${message}` : message;
  showError(kept);
}

async function fetchJson(url, signal) {
  const res = await fetchRetrying(url, signal);
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || res.statusText);
  return body;
}

// A busy server answers 503 with Retry-After: wait and ask again. One
// whose plug-ins were reloaded since the page asked answers 409: the page
// takes the new ones (checkReload) and asks again then, so the request is
// dropped as an aborted one is.
async function fetchRetrying(url, signal, priority = 'auto') {
  for (let attempt = 0; ; ++attempt) {
    const res = await fetch(url, {signal, priority});
    if (res.status === 409) {
      checkReload();
      throw new DOMException('the plug-ins were reloaded', 'AbortError');
    }
    if (res.status !== 503 || attempt > 50) return res;
    const wait = Number(res.headers.get('Retry-After') || 1) * 1000 * (0.5 + Math.random());
    await new Promise(r => setTimeout(r, wait));
  }
}

// After a zoom, tiles wait until the new view's plan is known: rendering
// them with the old one would only be thrown away.
let gate = Promise.resolve(), openGate = () => {}, gateOpen = true;
function closeGate() {
  if (!gateOpen) return;
  gateOpen = false;
  gate = new Promise(resolve => { openGate = () => { gateOpen = true; resolve(); }; });
}

// The part of tile `coords` that the screen shows, in the tile's pixels:
// [x0, y0, x1, y1], empty when none of it.
function shownPart(coords) {
  const to = goingTo(), b = map.getPixelBounds(to.center, to.zoom), k = 2 ** (coords.z - to.zoom);
  const nw = b.min.multiplyBy(k), se = b.max.multiplyBy(k);
  const x = coords.x * TILE, y = coords.y * TILE, clamp = v => Math.max(0, Math.min(TILE, v));
  return [clamp(Math.floor(nw.x) - x), clamp(Math.floor(nw.y) - y), clamp(Math.ceil(se.x) - x), clamp(Math.ceil(se.y) - y)];
}
const isEmpty = p => p[2] <= p[0] || p[3] <= p[1];
const within = (p, q) => isEmpty(p) || (p[0] >= q[0] && p[1] >= q[1] && p[2] <= q[2] && p[3] <= q[3]);

// Part `crop` of a tile into its image, placed where it lies in the tile:
// the server renders only what the screen shows of an edge tile, and the
// rest when it comes into view (completeTiles). With `pass`, a first paint
// the server may not have (then false). With `recolour`, the tile of that
// query, painted at once from its kept samples. What came, as the server
// says: 'tile', or the side of the blocks a pass's pixels stand for.
async function loadPart(layer, img, coords, crop, signal, pass = '', recolour = null) {
  if (isEmpty(crop)) {
    img.style.width = img.style.height = '0px';
    img._crop = crop;
    return true;
  }
  const whole = crop[0] === 0 && crop[1] === 0 && crop[2] === TILE && crop[3] === TILE;
  // The server renders the tiles nearest the screen's centre first.
  const order = Math.round(distanceToCentre(coords));
  const url = `/api/tile/${coords.z}/${coords.x}/${coords.y}.png?${recolour || layer.options.query}` +
    (whole ? '' : `&crop=${crop.join(',')}`) + pass + (recolour ? '&recolour=1' : '') + `&client=${CLIENT}&order=${order}&generation=${info.generation}`;
  // The browser sends six requests to a server at a time, in order of
  // priority: first paints and the centre's tiles go before the rest.
  const asked = Number((/pass=(\d+)/.exec(pass) || [])[1]);
  const urgent = recolour || (pass ? !(asked < FIRST_STEP) : atCentre(coords));
  const res = await fetchRetrying(url, signal, urgent ? 'high' : 'low');
  if (!res.ok) throw new Error((await res.json()).error || res.statusText);
  if (res.status === 204) return false;
  const got = res.headers.get('X-Tile-Pass') || 'tile';
  const source = URL.createObjectURL(await res.blob());
  // Decoded before it is shown, so that the image never shows a part in
  // another's place.
  const next = new Image();
  next.src = source;
  try { await next.decode(); } catch (e) { URL.revokeObjectURL(source); throw e; }
  if (signal.aborted) { URL.revokeObjectURL(source); return false; }
  // A pass's pixel for each block the crop meets, spread over the block.
  const step = got === 'tile' ? 1 : Number(got);
  const box = crop.map((v, i) => (i < 2 ? Math.floor(v / step) : Math.ceil(v / step)) * step);
  Object.assign(img.style, {width: `${box[2] - box[0]}px`, height: `${box[3] - box[1]}px`,
    marginLeft: `${box[0]}px`, marginTop: `${box[1]}px`});
  img.classList.toggle('pass', step > 1);
  img._crop = whole ? null : crop;
  // A load whose source another replaces before it shows gets no event of
  // its own: the one replacing it settles it, or its tile would never be done.
  if (img._settle) img._settle();
  await new Promise(resolve => {
    img._settle = resolve;
    img.onload = img.onerror = resolve;
    img.src = source;
  });
  if (img.src === source) img._settle = null;
  URL.revokeObjectURL(source); // the image keeps its pixels
  return got;
}

// Where the map is, or where the zoom it is animating ends: tiles made for
// that level at the animation's start go before it ends.
function goingTo() {
  return map._animatingZoom ? {center: map._animateToCenter, zoom: map._animateToZoom}
    : {center: map.getCenter(), zoom: map.getZoom()};
}

// Where a tile lies from the centre of the screen the map is going to, in
// that level's pixels.
function distanceToCentre(coords) {
  const c = map.project(goingTo().center, coords.z);
  return Math.hypot((coords.x + 0.5) * TILE - c.x, (coords.y + 0.5) * TILE - c.y);
}
// The tiles at the screen's centre (up to four, where it lies on a
// corner) come whole once the screen shows at a quarter of its resolution
// (FIRST_STEP): the first full tiles are where the user looks, and soon.
const FIRST_STEP = 4;
const atCentre = coords => distanceToCentre(coords) < 0.75 * TILE;

// The passes a new tile is painted in before it is whole, coarse to fine,
// by the side of the block one of their samples stands for; one sample a
// pixel only where a pixel has more. One level in, the tiles of the level
// before, scaled, show the screen at half the resolution: only passes finer
// than that are worth painting over them. Zoomed out, where the part shown
// (`crop`) lies within what the finer tiles last showed, none is.
function passSteps(coords, crop) {
  const steps = (Number(state.supersample) > 1 ? [8, 4, 2, 1] : [8, 4, 2])
    .filter(step => step >= FIRST_STEP || !atCentre(coords));
  const shown = Math.min(coords.z === shownZoom + 1 ? 2 : Infinity, previewed);
  if (coords.z < shownZoom && shownBounds && !isEmpty(crop)) {
    const at = (x, y) => map.unproject([coords.x * TILE + x, coords.y * TILE + y], coords.z);
    if (shownBounds.contains(L.latLngBounds(at(crop[0], crop[1]), at(crop[2], crop[3])))) return [];
  }
  return steps.filter(step => step < shown);
}

// The side of the blocks the range's preview of the screen at level z,
// centred at `latlng`, paints: the server previews the screen at the
// deepest level at which it fits the preview's size. Passes no finer than
// it would paint nothing new.
let previewed = Infinity; // while a preview is coming or shown
function previewStep(latlng, z) {
  const w = screenWindow(latlng, z), side = TILE * 2 ** z;
  const longer = Math.max(Math.min(w[2], side) - Math.max(w[0], 0), Math.min(w[3], side) - Math.max(w[1], 0));
  const size = Number(info.defaults.preview) || 256;
  let shift = 0;
  while (shift < z && longer > size * 2 ** shift) ++shift;
  return 2 ** shift;
}

// The passes of a tile, each painted as it comes, given up by the next
// gesture (dropPasses; the server stops computing them): true when the
// server had the whole tile already.
const outstandingPasses = new Set();
async function loadPasses(layer, img, coords, crop, signal) {
  const passes = new AbortController(), stop = () => passes.abort();
  signal.addEventListener('abort', stop);
  outstandingPasses.add(passes);
  try {
    let finest = Infinity;
    for (const step of passSteps(coords, crop)) {
      if (step >= finest) continue;
      let got;
      try {
        got = await loadPart(layer, img, coords, crop, passes.signal, `&pass=${step}`);
      } catch (e) {
        if (e.name === 'AbortError' && !signal.aborted) break;
        throw e;
      }
      if (passes.signal.aborted) break;
      if (got === 'tile') return true;
      if (got) {
        firstPaint(layer, img);
        finest = Number(got);
      }
    }
  } finally {
    outstandingPasses.delete(passes);
    signal.removeEventListener('abort', stop);
  }
  return false;
}
function dropPasses() {
  for (const passes of outstandingPasses) passes.abort();
}

// The level whose full tiles last all loaded, whatever layers came since,
// and what they showed.
let shownZoom = -Infinity, shownBounds = null;

const Tiles = L.GridLayer.extend({
  createTile(coords, done) {
    const img = document.createElement('img');
    img.alt = '';
    const abort = new AbortController();
    img._abort = abort;
    const layer = this;
    gate.then(() => {
      // A layer replaced meanwhile asks for nothing.
      if (!layer._map || abort.signal.aborted) return;
      // What the screen shows once the gate opens, or will once the zoom ends.
      const crop = shownPart(coords);
      // One level in from supersampled tiles, their samples are this
      // level's at half the supersampling: painted at once, then the rest.
      const first = layer === tiles && coords.z === shownZoom + 1 && Number(state.supersample) % 2 === 0
        ? loadPart(layer, img, coords, crop, abort.signal, '&pass=kept') : Promise.resolve(false);
      // Until the tile is done, its own requests alone load it: a move
      // meanwhile widens what it asks whole, and completeTiles leaves it be.
      // Two loads of one image at once could end with the smaller part shown.
      img._own = true;
      return first.then(painted => {
        if (painted) firstPaint(layer, img);
        // Painted at one sample a pixel already, passes would be coarser.
        return painted || layer !== tiles ? false : loadPasses(layer, img, coords, crop, abort.signal);
      }).then(whole => whole || loadPart(layer, img, coords, widened(crop, shownPart(coords)), abort.signal))
        .then(() => {
          img._own = false;
          if (!layer._map || abort.signal.aborted) return;
          done(null, img);
          if (layer === tiles) completeTile(coords, img);
        });
    }).catch(e => {
      img._own = false;
      if (e.name !== 'AbortError') { showError(e.message); if (layer._map) done(e, img); }
    });
    return img;
  },
  // Leaflet compares the tiles' level with map.getZoom(), which during a
  // zoom's animation is still the level it leaves, and hands _setView a
  // level it has clamped already. A zoom of two levels or more would put
  // the layer back at the old level until the animation ends (and a layer
  // whose levels are offset, clamped twice, into a recursion without end).
  // Here the level is the one the zoom ends at, clamped once, and the
  // tiles are made for the screen it ends at (Leaflet's own take the
  // smaller of the two screens).
  _update(center) {
    const map = this._map;
    if (!map) return;
    const to = goingTo().zoom;
    if (this._tileZoom !== undefined && Math.abs(this._clampZoom(to) - this._tileZoom) > 1) {
      this._setView(center === undefined ? map.getCenter() : center, to);
      return;
    }
    if (!map._animatingZoom) {
      L.GridLayer.prototype._update.call(this, center);
      return;
    }
    map.getZoom = () => map._animateToZoom;
    try { L.GridLayer.prototype._update.call(this, center); } finally { delete map.getZoom; }
  },
  // A tile that finishes after its layer has left the map is no one's. One
  // painted by passes is on screen already: it does not fade in again.
  _tileReady(coords, err, tile) {
    if (!this._map) return;
    L.GridLayer.prototype._tileReady.call(this, coords, err, tile);
    const t = this._tiles[this._tileCoordsToKey(coords)];
    if (t && tile && tile._painted) t.loaded -= 1000;
  },
});

// Once every tile of the level has a first paint, the layer says so
// ('painted'): a picture held over it may go.
function firstPaint(layer, img) {
  img._painted = true;
  img.style.visibility = 'inherit'; // before Leaflet counts it loaded
  const shown = Object.values(layer._tiles).filter(t => t.current);
  if (shown.every(t => t.el._painted || t.el.classList.contains('leaflet-tile-loaded'))) layer.fire('painted');
}

// After a move, the cropped tiles of the shown level grow to what the
// screen now shows of them.
function completeTiles() {
  if (!tiles || !gateOpen) return;
  for (const t of Object.values(tiles._tiles))
    if (t.current) completeTile(t.coords, t.el);
}
function completeTile(coords, img) {
  const kept = img._crop;
  if (img._own || !kept || img._abort.signal.aborted) return;
  const shown = shownPart(coords);
  if (within(shown, kept)) return;
  loadPart(tiles, img, coords, widened(kept, shown), img._abort.signal)
    .catch(e => { if (e.name !== 'AbortError') showError(e.message); });
}
// The smallest part holding both; a tile's whole part is held as null.
function widened(kept, shown) {
  if (kept === null || isEmpty(shown)) return kept || [0, 0, TILE, TILE];
  if (isEmpty(kept)) return shown;
  return [Math.min(kept[0], shown[0]), Math.min(kept[1], shown[1]), Math.max(kept[2], shown[2]),
    Math.max(kept[3], shown[3])];
}

function makeLayers() {
  if (tiles) map.removeLayer(tiles);
  const options = {tileSize: TILE, noWrap: true, keepBuffer: 1, updateWhenZooming: false,
    bounds: L.latLngBounds([-TILE, 0], [0, TILE]), query: tileQuery()};
  tiles = new Tiles(Object.assign({zIndex: 2}, options));
  tiles.on('tileunload', e => e.tile._abort && e.tile._abort.abort());
  tiles.addTo(map);
  // Which description and level the tiles on screen show, once all have loaded.
  delete document.body.dataset.loaded;
  tiles.on('loading', () => { delete document.body.dataset.loaded; });
  // By the tiles' level: they may load before their zoom's animation ends.
  const layer = tiles;
  tiles.on('load', () => {
    dropPreview();
    shownZoom = layer._tileZoom;
    // What they show where the zoom they may have loaded during ends.
    const at = goingTo(), px = map.getPixelBounds(at.center, at.zoom);
    shownBounds = L.latLngBounds(map.unproject(px.getBottomLeft(), at.zoom), map.unproject(px.getTopRight(), at.zoom));
    document.body.dataset.loaded = `${layer.options.query}&z=${layer._tileZoom}`;
  });
}

// The tiles on screen as one still picture over the map, until the tiles of
// new layers have loaded or the user moves: the same view in new colours
// or on a new base appears at once, with nothing blank between.
let releaseHeld = () => {};
function holdPicture() {
  releaseHeld();
  const box = map.getContainer().getBoundingClientRect(), ratio = window.devicePixelRatio || 1;
  const canvas = document.createElement('canvas');
  canvas.className = 'held';
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  if (tiles) for (const img of tiles.getContainer().querySelectorAll('img.leaflet-tile-loaded')) {
    if (!img.naturalWidth) continue; // nothing of it on screen
    const r = img.getBoundingClientRect();
    g.drawImage(img, r.left - box.left, r.top - box.top, r.width, r.height);
  }
  map.getContainer().appendChild(canvas);
  const release = () => {
    canvas.remove();
    map.off('movestart', release);
    if (releaseHeld === release) releaseHeld = () => {};
  };
  releaseHeld = release;
  return release;
}

// Moves made by the page itself are not the user's.
let moving = false;
function moveTo(latlng, z) {
  moving = true;
  try { map.setView(latlng, z, {animate: false}); } finally { moving = false; }
  map.fire('pagemove');
}

// The screen: its centre as exact text, its width across the window, its level.
function screenView() {
  const z = map.getZoom(), width = Coords.screenWidth(z);
  const center = targetOnScreen() ? target : Coords.at(map.getCenter(), Coords.scaleFor(width));
  return {center, width, z};
}

// Whether the screen's centre is still the kept centre: the base's, to
// within a hundredth of a pixel.
function targetOnScreen() {
  if (target === null || base.center !== target) return false;
  const p = map.latLngToContainerPoint(map.getCenter()), q = map.latLngToContainerPoint([-TILE / 2, TILE / 2]);
  return Math.abs(p.x - q.x) < 0.01 && Math.abs(p.y - q.y) < 0.01;
}

// A new base for the screen, with the screen at BASE_LEVEL, and where the
// screen's centre lies on it: around the kept centre while the screen
// stays on the new base around it (a zoom about the pointer moves the
// screen off it), else centred on the screen, giving the kept centre up.
function newBase() {
  const v = screenView(), size = map.getSize();
  if (target !== null) {
    const b = Coords.base(target, v.width, size.x), [dx, dy] = Coords.offset(map.getCenter());
    const lng = TILE / 2 + Wide.ratio(dx, b.width) * TILE, lat = -TILE / 2 + Wide.ratio(dy, b.width) * TILE;
    const hx = size.x / 2 / 2 ** BASE_LEVEL, hy = size.y / 2 / 2 ** BASE_LEVEL;
    if (lng - hx >= 0 && lng + hx <= TILE && -lat - hy >= 0 && -lat + hy <= TILE)
      return {base: b, latlng: L.latLng(lat, lng), target};
  }
  return {base: Coords.base(v.center, v.width, size.x), latlng: L.latLng(-TILE / 2, TILE / 2), target: null};
}

// Whether the screen, or the one a zoom goes to (centred at `latlng` at
// level z), needs a new base.
function needsRebase(latlng, z = map.getZoom()) {
  if (z >= info.max_level - 1 || z <= 1) return true;
  const p = latlng ? map.getPixelBounds(latlng, z) : map.getPixelBounds();
  const nw = map.unproject(p.min, z), se = map.unproject(p.max, z);
  return nw.lng < 0 || se.lng > TILE || nw.lat > 0 || se.lat < -TILE;
}

// The part of level z the screen shows, in that level's pixels, the
// screen's centre at `latlng`.
function screenWindow(latlng, z) {
  const size = map.getSize(), scale = 2 ** z;
  const x = latlng.lng * scale, y = -latlng.lat * scale;
  return [Math.floor(x - size.x / 2), Math.floor(y - size.y / 2), Math.ceil(x + size.x / 2), Math.ceil(y + size.y / 2)];
}

// The range and the limit of the screen on base `b` at level z, its centre
// at `latlng`: from the server where the range follows the view or the
// limit is auto, else what is kept. `mode` is why: the user moved
// ('move'), the description changed ('change'), only the palette or its
// cycles did, which leave both as they are ('recolour'), Re-range
// ('rerange'), or the URL gives the range ('given').
// With `maxiter`, that limit in place of auto's.
async function planFor(b, latlng, z, mode, maxiter) {
  if (mode === 'recolour' && plan) return plan;
  const kept = mode === 'given' ? state.range : mode !== 'rerange' && state.lock && plan ? plan.range : '';
  if (kept && state.maxiter !== 'auto') return {range: kept, maxiter: Number(state.maxiter)};
  const url = rangeUrl(b, latlng, z, kept, maxiter);
  // Which range it was: its preview is the first paint.
  return Object.assign(planOf(await askRange(url)), {asked: url});
}

// With the step budget's limit (`budget`), and auto's own where the budget
// lowered it (`unbudgeted`).
const planOf = body => ({range: `${body.range[0]},${body.range[1]}`, maxiter: body.maxiter,
  budget: body.maxiter_budget, unbudgeted: body.maxiter_unbudgeted});

function rangeUrl(b, latlng, z, kept, maxiter) {
  return `/api/range?${query(Object.assign(fields(), {center: b.center, 'view-width': Wide.text(b.width),
    range: kept, level: String(z), window: screenWindow(latlng, z).join(','), client: CLIENT,
    generation: String(info.generation)},
    maxiter ? {maxiter: String(maxiter)} : {}))}`;
}

// The ranges asked since the last gesture, by URL, so that none is asked
// twice; the next gesture gives them up, and the server stops computing
// them.
let gesture = {abort: new AbortController(), answers: new Map()};
function askRange(url) {
  if (!gesture.answers.has(url)) gesture.answers.set(url, fetchJson(url, gesture.abort.signal));
  return gesture.answers.get(url);
}
function dropEarly() {
  gesture.abort.abort();
  gesture = {abort: new AbortController(), answers: new Map()};
}

// A zoom's plan, asked for as its animation starts, for where it ends: by
// then the answer is often in, and the new level's tiles, which Leaflet
// makes as the animation starts, go at once.
function askEarly(latlng, z) {
  dropEarly();
  const kept = state.lock && plan ? plan.range : '';
  if (!plan || needsRebase(latlng, z) || (kept && state.maxiter !== 'auto')) return;
  const asked = gesture;
  const url = rangeUrl(base, latlng, z, kept);
  askRange(url).then(body => takeEarly(asked, Object.assign(planOf(body), {asked: url}), latlng, z))
    .catch(e => { if (e.name !== 'AbortError') showError(e.message); });
}

// The early plan, taken before the zoom ends: the tiles of the level it
// ends at are rendered with it. Tiles of that level already shown (a zoom
// back out) were rendered with the old plan; those wait for settle's new
// layers.
async function takeEarly(asked, next, latlng, z) {
  if (planDiffers(next, plan)) {
    next = await autoPlan(next, base, latlng, z, 'move', Coords.screenWidth(z));
    const shown = layer => Object.values(layer._tiles).some(t => t.coords.z === z && t.loaded);
    if (gesture !== asked || gateOpen || shown(tiles)) return;
    if (planDiffers(next, plan)) {
      const left = plan;
      plan = asked.taken = next;
      tiles.options.query = tileQuery();
      // Zoomed out, the new level's passes soon paint over the old one.
      if (z > shownZoom) recolourLeft(left, z);
    }
  }
  if (gesture !== asked) return;
  // The range's preview paints the new view at once, while the zoom
  // animates, and no pass as coarse as it is asked.
  previewed = previewStep(latlng, z);
  openGate();
  asked.previewed = next.asked;
  delete next.asked;
  showPreview(asked.previewed, () => gesture === asked, false);
}

// The tiles of the level a zoom in leaves stay on screen until the new
// level's are in: after a change of plan they are painted again in the new
// colours, from their kept samples at their own limit, so that the screen
// shows one colouring, not two. A recolour runs no orbit and waits for no
// worker: where the samples are gone, the tile keeps its old colours.
function recolourLeft(left, z) {
  const q = query(Object.assign(fields(), {maxiter: String(left.maxiter), center: base.center,
    'view-width': Wide.text(base.width), range: plan.range}));
  for (const t of Object.values(tiles._tiles)) {
    const img = t.el;
    if (t.coords.z === z || !t.loaded || !img._abort || img._abort.signal.aborted) continue;
    loadPart(tiles, img, t.coords, img._crop || [0, 0, TILE, TILE], img._abort.signal, '', q)
      .catch(e => { if (e.name !== 'AbortError') showError(e.message); });
  }
}

// A gesture that goes on to another level drops what the last one asked
// for: its unfinished tiles of other levels would only come in late.
function dropStale(z) {
  if (!tiles) return;
  for (const [key, t] of Object.entries(tiles._tiles))
    if (t.coords.z !== tiles._clampZoom(z) && !t.loaded) tiles._removeTile(key);
}

// Auto's limit for a move: while the user zooms in (or pans) it is not
// lowered, since a lower one would repaint the screen with less detail for
// nothing, unless it is more than twice auto's own: a limit kept from a
// spike would slow every level after it. A zoom out, Re-range or any change
// takes auto's own. The server's step budget bounds what the screen may
// cost: no limit is kept above it. Says why the limit is what it is.
const KEPT_OVER_AUTO = 2;
async function autoPlan(next, b, latlng, z, mode, width) {
  if (state.maxiter !== 'auto') return next;
  const byBudget = from => `lowered from ${from} to ${next.maxiter} by the step budget`;
  if (next.unbudgeted) next.why = byBudget(next.unbudgeted);
  if (!plan) return next;
  const zoomedOut = settledWidth !== null && Wide.ratio(width, settledWidth) > 1.0001;
  if (mode === 'move' && !zoomedOut && next.maxiter < plan.maxiter) {
    const held = Math.min(plan.maxiter, KEPT_OVER_AUTO * next.maxiter, next.budget || Infinity);
    if (held === next.maxiter) return Object.assign(next, {why: byBudget(plan.maxiter)});
    const kept = await planFor(b, latlng, z, mode, held);
    return Object.assign(kept, {why: held === plan.maxiter ? `kept while zooming in; auto chose ${next.maxiter}`
      : held === next.budget ? `lowered from ${plan.maxiter} to ${held} by the step budget`
      : `lowered from ${plan.maxiter} to twice auto's ${next.maxiter}`});
  }
  if (next.maxiter > plan.maxiter && !next.unbudgeted) next.why = `auto raised it from ${plan.maxiter}`;
  return next;
}

function planDiffers(a, b) {
  if (!b || a.maxiter !== b.maxiter) return true;
  const [a0, a1] = a.range.split(',').map(Number), [b0, b1] = b.range.split(',').map(Number);
  const span = Math.abs(b1 - b0);
  return Math.abs(a0 - b0) > RANGE_TOLERANCE * span || Math.abs(a1 - b1) > RANGE_TOLERANCE * span;
}

// Once a move settles, or the description changes: the base moves if it
// must, the plan follows the screen, and the screen is painted again where
// either changed, the old picture held until the new tiles are in.
let settling = 0;
async function settle(push, mode = 'move') {
  const run = ++settling;
  const moved = needsRebase() ? newBase() : null;
  const b = moved ? moved.base : base, latlng = moved ? moved.latlng : map.getCenter();
  const z = moved ? BASE_LEVEL : map.getZoom();
  const width = screenView().width;
  // The plan taken early for this zoom is the one it settles with.
  const taken = mode === 'move' && !moved && gesture.taken === plan;
  let next;
  try {
    next = taken ? plan : await planFor(b, latlng, z, mode);
    if (run === settling && !taken) next = await autoPlan(next, b, latlng, z, mode, width);
  } catch (e) {
    if (run === settling && e.name !== 'AbortError') { showError(e.message); openGate(); updateStatus(); }
    return;
  }
  if (run !== settling) return; // a later move asks again
  const asked = next.asked;
  delete next.asked;
  const rebuild = moved || mode !== 'move' || planDiffers(next, plan);
  // A zoom's preview, shown as its plan came early, stays.
  const early = !rebuild && gesture.previewed !== undefined;
  if (!early) previewed = asked ? previewStep(latlng, z) : Infinity;
  showError(kept);
  kept = '';
  settledWidth = width;
  if (plan && !next.why && next.maxiter === plan.maxiter) next.why = plan.why;
  if (rebuild) {
    const release = tiles ? holdPicture() : () => {};
    plan = next;
    dropPreview();
    if (moved) {
      shownBounds = null; // of the base left
      base = moved.base;
      target = moved.target;
      moveTo(moved.latlng, BASE_LEVEL);
    }
    makeLayers();
    tiles.once('load', release);
    tiles.once('painted', release);
    map.once('movestart', release);
  } else {
    plan.why = next.why;
  }
  state.range = plan.range;
  openGate();
  // A new description's preview is better than the old picture held; a
  // move's old pixels are better than it where they are.
  if (asked && !early) showPreview(asked, () => run === settling, mode !== 'move');
  writeUrl(push);
  updateStatus();
}

// The preview the range computed, at once, beneath every tile: where no
// tile or pass has painted yet, it shows the new view, each of its pixels
// spread over the block it stands for. Gone once the tiles have loaded.
let preview = null;
async function showPreview(rangeAsked, wanted, overHeld) {
  let res, source;
  try {
    res = await fetch(rangeAsked.replace('/api/range?', '/api/preview.png?'));
    if (res.status !== 200) return;
    source = URL.createObjectURL(await res.blob());
  } catch (e) {
    return; // only a first paint
  }
  if (!wanted() || document.body.dataset.loaded) { URL.revokeObjectURL(source); return; }
  const level = Number(res.headers.get('X-Preview-Level'));
  const [x, y, w, h] = res.headers.get('X-Preview-Rect').split(',').map(Number);
  dropPreview();
  const bounds = L.latLngBounds(map.unproject([x, y], level), map.unproject([x + w, y + h], level));
  preview = {source, layer: L.imageOverlay(source, bounds, {pane: 'tilePane', className: 'preview', interactive: false})};
  preview.layer.addTo(map);
  // Added while a zoom animates: where the zoom ends, as the tiles are.
  if (map._animatingZoom) preview.layer._animateZoom({zoom: map._animateToZoom, center: map._animateToCenter});
  if (overHeld) releaseHeld();
}
function dropPreview() {
  if (!preview) return;
  map.removeLayer(preview.layer);
  URL.revokeObjectURL(preview.source);
  preview = null;
}

function updateStatus() {
  const v = screenView();
  // Zoom against the width the method's preset shows.
  const zoom = Wide.of(presetWidth().m / v.width.m, -v.width.e);
  document.getElementById('where').textContent =
    `centre ${v.center}  width ${Wide.shown(v.width, 6)}  ` +
    `zoom ${zoom.e === 0 && zoom.m < 1e6 ? zoom.m.toPrecision(4) : Wide.shown(zoom, 4)}x` +
    `  maxiter ${plan ? plan.maxiter : '?'}${state.maxiter === 'auto' ? ' (auto)' : ''}`;
  const resolved = document.getElementById('resolved');
  resolved.textContent = state.maxiter === 'auto' && plan ? `= ${plan.maxiter}${plan.why ? ` (${plan.why})` : ''}` : '';
  resolved.title = state.maxiter === 'auto' && plan && plan.why ? plan.why : '';
  // Past the deepest level the tiles would be refused: zooming stops there.
  const deepest = Coords.deepestLevel();
  document.getElementById('warning').hidden = map.getZoom() < deepest || deepest === info.max_level;
  map.setMaxZoom(Math.max(deepest, map.getZoom()));
  if (plan) updateSave();
}

// The current view at the chosen size, as saved pictures and the command
// have it: the limit and the range the screen shows.
function saveQuery() {
  const v = screenView();
  return query(Object.assign(fields(), {maxiter: String(plan.maxiter), center: v.center,
    'view-width': Wide.text(v.width), range: plan.range,
    width: panel.elements['save-width'].value, height: panel.elements['save-height'].value}));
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
  const v = screenView();
  const url = `?${query(Object.assign(fields(), {center: v.center, 'view-width': Wide.text(v.width),
    range: plan.range, lock: state.lock ? '1' : ''}))}`;
  if (url === location.search) return;
  if (push) history.pushState(null, '', url); else history.replaceState(null, '', url);
}

function fillSelect(name, items) {
  const select = panel.elements[name];
  select.innerHTML = '';
  for (const [value, text] of items) select.add(new Option(text, value));
}

const pluginInfo = () => info.plugins.find(p => p.name === state.plugin) || info.plugins[0];
const methodInfo = () => pluginInfo().methods.find(m => String(m.index) === state.method);
const firstMethod = () => (pluginInfo().methods.length > 1 ? '1' : '0');
// What the method's preset sets over the plain defaults.
const presetSettings = () => (methodInfo() && methodInfo().preset && methodInfo().preset.settings) || {};
// Whether the method reads input `key`: as the method says, else as its
// plug-in says; one that says nothing (reads null) may read any.
const pluginReads = key => {
  const m = methodInfo();
  const reads = m && Array.isArray(m.reads) ? m.reads : pluginInfo().reads;
  return reads === null || reads.includes(key);
};

// The method's whole title and its note, which the list cuts short, and
// the inputs under the names the method gives them.
function describeMethod() {
  const m = methodInfo();
  const about = document.getElementById('method-about');
  const note = m ? m.note.trim() : '';
  about.textContent = m ? m.title.trim() + (note ? ' \u2014 ' + note : '') : '';
  about.hidden = !m;
  panel.elements.method.title = m ? m.title : '';
  for (const k of INPUTS) {
    const label = panel.querySelector(`[data-for="${k}"]`);
    const text = label.firstChild;
    if (label.dataset.name === undefined) label.dataset.name = text.textContent;
    text.textContent = (m && m.inputs && m.inputs[k] ? m.inputs[k] + ' ' : label.dataset.name);
  }
}

// Only the settings that the plug-in and the map read.
function toPanel() {
  fillSelect('method', pluginInfo().methods.map(m => [String(m.index), `${m.index}: ${m.title}`]));
  const palettes = info.choices.palette.map(n => [n, n]);
  if (state.palette && state.palette.startsWith('inline:')) palettes.push([state.palette, 'from file']);
  fillSelect('palette', palettes);
  for (const k of FIELDS) if (panel.elements[k]) panel.elements[k].value = state[k] ?? '';
  panel.elements.lock.checked = !!state.lock;
  const show = (key, shown) => { panel.querySelector(`[data-for="${key}"]`).hidden = !shown; };
  show('power', state.map.startsWith('multibrot'));
  show('julia', isJulia(state.map));
  for (const k of INPUTS) show(k, pluginReads(k));
  describeMethod();
  show('seed-point', pluginReads('seed-point') && state.seed === 'fixed');
}

// The width the method's preset shows across the window: its view's width,
// widened where the window is taller than its picture, so that the whole of
// the preset's view is on screen and the tiles fill the window.
function presetWidth() {
  const settings = presetSettings();
  const value = k => settings[k] ?? info.defaults[k];
  const width = Number(value('view-width')), size = map.getSize();
  return Wide.of(Math.max(width, width * Number(value('height')) / Number(value('width')) * size.x / size.y), 0);
}

// A method starts from its preset, where it has one: the view and the
// settings the gallery shows it with, over the plain defaults, iterations
// chosen by auto. What the URL says (`keep`) stays.
function applyPreset(keep = new Set()) {
  for (const k of FIELDS) if (k !== 'plugin' && k !== 'method' && !keep.has(k)) state[k] = info.defaults[k] ?? '';
  const settings = presetSettings();
  for (const [k, v] of Object.entries(settings)) if (FIELDS.includes(k) && !keep.has(k)) state[k] = v;
  if (!keep.has('maxiter')) state.maxiter = 'auto';
  if (!keep.has('center')) state.center = isJulia(state.map) && !settings.center ? '0,0' : (settings.center ?? info.defaults.center);
  if (!keep.has('view-width')) state['view-width'] = Wide.text(presetWidth());
  if (!keep.has('range')) state.range = '';
}

// The view of `state`: its centre kept, its width across the window.
function showState() {
  target = state.center;
  base = Coords.base(state.center, Wide.parse(state['view-width']), map.getSize().x);
  // Narrower than the engine resolves here: the narrowest view it does,
  // rather than tiles it would refuse.
  const reach = Coords.narrowestScreen();
  if (Wide.ratio(base.screen, reach) < 1) {
    const perturbable = info.deep.maps.includes(state.map);
    keepError(`view-width: '${state['view-width']}' is narrower than ` +
      (perturbable ? `the deepest view (${info.deep.min_width})`
        : `doubles resolve on the ${state.map} map at this centre (it has no perturbation; ` +
          `${info.deep.maps.join(', ')} have)`) +
      `: shown ${Wide.shown(reach, 3)} wide, the narrowest it renders`);
    state['view-width'] = Wide.text(reach);
    base = Coords.base(state.center, reach, map.getSize().x);
  }
  moveTo([-TILE / 2, TILE / 2], BASE_LEVEL);
}

function fromUrl() {
  const q = new URLSearchParams(location.search);
  state = {};
  const offered = name => info.plugins.some(p => p.name === name);
  state.plugin = offered(q.get('plugin')) ? q.get('plugin')
    : offered(START_PLUGIN) ? START_PLUGIN : info.plugins[0].name;
  state.method = q.get('method') ?? firstMethod();
  state.map = q.get('map') ?? info.defaults.map;
  applyPreset(new Set(q.keys()));
  for (const k of FIELDS.concat(VIEW_KEYS)) if (q.has(k)) state[k] = q.get(k);
  state.lock = q.get('lock') === '1';
  kept = '';
  try { Coords.pair(state.center); } catch (e) {
    keepError(`center: ${e.message}: shown at ${info.defaults.center}`);
    state.center = info.defaults.center;
  }
  if (!(Wide.parse(state['view-width']).m > 0)) {
    if (q.has('view-width')) keepError(`view-width: '${q.get('view-width')}' is not a positive number: shown at the method's width`);
    state['view-width'] = Wide.text(presetWidth());
  }
  plan = null;
  showState();
  toPanel();
}

const isJulia = name => name === 'julia' || name.endsWith('-julia');
// The Julia form of each Mandelbrot-type map.
const juliaOf = name => name === 'mandelbrot' ? 'julia' : `${name}-julia`;

// A new description or view: tiles come once its plan is known.
function refresh(push, mode = 'change') {
  closeGate();
  return settle(push, mode);
}

// The orbit inspector: a point's orbit drawn over the map, with what the
// engine computes for the one-pixel picture at that point.
let orbitLayer = null;
async function inspect(latlng) {
  if (!plan) return; // nothing shown yet
  const z = map.getZoom();
  const point = Coords.at(latlng, Coords.scaleFor(Coords.planeWidth(1, z)));
  const q = `${tileQuery()}&level=${z}&point=${encodeURIComponent(point)}`;
  const box = document.getElementById('inspector');
  let body;
  try { body = await fetchJson(`/api/orbit?${q}&client=${CLIENT}&generation=${info.generation}`); } catch (e) { showError(e.message); return; }
  if (orbitLayer) map.removeLayer(orbitLayer);
  orbitLayer = L.layerGroup().addTo(map);
  // Enough of the orbit to follow it; the rest repeats its shape.
  const shown = body.points.slice(0, 4000).map(([re, im]) => Coords.toLatLng(re, im));
  L.polyline([latlng].concat(shown), {color: '#ffd24a', weight: 1, interactive: false}).addTo(orbitLayer);
  for (const p of shown.slice(0, 200))
    L.circleMarker(p, {radius: 2, color: '#ffd24a', weight: 1, interactive: false}).addTo(orbitLayer);
  L.circleMarker(latlng, {radius: 5, color: '#fff', weight: 2, interactive: false}).addTo(orbitLayer);
  drawTrap(body.seed);
  const number = v => (v === null ? 'NaN or infinite' : String(v));
  box.hidden = false;
  box.dataset.point = point;
  box.dataset.query = q;
  box.dataset.values = JSON.stringify({iterations: body.iterations, escaped: body.escaped,
    out_x: body.out_x, out_y: body.out_y, total: body.total});
  box.textContent = `point ${point}\n` +
    `${body.iterations} of ${body.maxiter} iterations, ${body.escaped ? 'escaped' : 'did not escape'}\n` +
    `out_x ${number(body.out_x)}\nout_y ${number(body.out_y)}\ntotal ${number(body.total)}`;
}

// The trap band of a trap method around its seed: the curves where the
// method's test quantity of the folded point, |x| and |y|, equals the
// band's edges (the seed's radius plus and minus epsilon), or epsilon for
// a test against epsilon alone. The method's title states its test.
function drawTrap(seed) {
  const title = (methodInfo() && methodInfo().title) || '';
  const m = /^\s*(1\/\(x\*x\+y\*y\)|x\*x\+y\*y|x\+y|x\*y|x\/y) < epsilon( Hi\/Lo)?/.exec(title);
  if (!m || !pluginReads('epsilon')) return;
  const epsilon = Number(state.epsilon), radius = Math.hypot(seed[0], seed[1]);
  const levels = m[2] ? [radius - epsilon, radius + epsilon] : [epsilon];
  const curves = [];
  const steps = 256, turn = k => 2 * Math.PI * k / steps;
  for (const c of levels.filter(c => c > 0)) {
    const ring = r => Array.from({length: steps + 1}, (_, k) => [r * Math.cos(turn(k)), r * Math.sin(turn(k))]);
    if (m[1] === 'x*x+y*y') curves.push(ring(Math.sqrt(c)));
    else if (m[1] === '1/(x*x+y*y)') curves.push(ring(1 / Math.sqrt(c)));
    else if (m[1] === 'x+y') curves.push([[c, 0], [0, c], [-c, 0], [0, -c], [c, 0]]);
    else if (m[1] === 'x*y') {
      const far = 4;
      for (const [sx, sy] of [[1, 1], [1, -1], [-1, 1], [-1, -1]])
        curves.push(Array.from({length: steps}, (_, k) => {
          const x = c / far + (far - c / far) * k / (steps - 1);
          return [sx * x, sy * c / x];
        }));
    } else { // x/y and y/x: lines through the origin
      const far = 4;
      for (const slope of [c, 1 / c]) for (const s of [1, -1])
        curves.push([[-far, -s * slope * far], [far, s * slope * far]]);
    }
  }
  const style = {color: '#7fd6ff', weight: 1, dashArray: '4 3', interactive: false};
  for (const curve of curves) L.polyline(curve.map(([x, y]) => Coords.toLatLng(x, y)), style).addTo(orbitLayer);
  L.circleMarker(Coords.toLatLng(seed[0], seed[1]), {radius: 4, color: '#7fd6ff', weight: 2, interactive: false})
    .addTo(orbitLayer);
}

// A plug-in rebuilt while the page is open: the server serves the new
// version under a new generation, and the page takes its methods, presets
// and tiles. Why a changed plug-in was not taken is shown until it is.
let reloading = null;
function checkReload() {
  if (!reloading) reloading = (async () => {
    const body = await fetchJson('/api/generation');
    const box = document.getElementById('reload');
    box.textContent = body.problems.join('\n');
    box.hidden = !body.problems.length;
    if (body.generation === info.generation) return;
    info = await fetchJson('/api/plugins');
    if (!methodInfo()) {
      state.method = firstMethod();
      applyPreset();
      showState();
    }
    toPanel();
    delete document.body.dataset.loaded;
    document.body.dataset.generation = info.generation;
    await refresh(false);
  })().catch(() => {}).finally(() => { reloading = null; });
  return reloading;
}
const RELOAD_POLL = 1000; // ms

async function start() {
  info = await fetchJson('/api/plugins');
  document.body.dataset.generation = info.generation;
  setInterval(() => { if (!document.hidden) checkReload(); }, RELOAD_POLL);
  TILE = info.tile_size;
  map.setMaxZoom(info.max_level);
  fillSelect('plugin', info.plugins.map(p => [p.name, p.name]));
  for (const k of ['map', 'seed', 'channel', 'scale']) fillSelect(k, info.choices[k].map(n => [n, n]));
  fromUrl();
  const size = map.getSize();
  panel.elements['save-width'].value = size.x;
  panel.elements['save-height'].value = size.y;
  await settle(false, state.range ? 'given' : 'change');

  map.on('zoomstart', () => { if (!moving) closeGate(); });
  map.on('movestart', () => { if (!moving) { dropEarly(); dropPasses(); } });
  map.on('zoomanim', e => { if (!moving) { dropStale(e.zoom); askEarly(e.center, e.zoom); } });
  // A pan gives up the kept centre; a zoom keeps it, about the pointer too.
  let zoomed = map.getZoom();
  map.on('moveend', () => {
    if (moving) return;
    if (map.getZoom() === zoomed && !targetOnScreen()) target = null;
    zoomed = map.getZoom();
    settle(true);
  });
  map.on('pagemove', () => { zoomed = map.getZoom(); });
  map.on('moveend', completeTiles);
  map.on('resize', () => {
    if (!base) return;
    const v = screenView();
    base = Coords.base(v.center, Coords.planeWidth(map.getSize().x, map.getZoom()), map.getSize().x);
    target = v.center;
    moveTo([-TILE / 2, TILE / 2], BASE_LEVEL);
    refresh(false);
  });
  map.on('mousemove', e => {
    // To the pixel's size, and a digit.
    const scale = Math.max(0, Math.ceil(-Wide.log10(Coords.planeWidth(1, map.getZoom()))) + 1);
    document.getElementById('pointer').textContent = `pointer ${Coords.at(e.latlng, scale)}`;
  });
  map.on('click', e => {
    const o = e.originalEvent;
    // Ctrl- or Cmd-click, or a click while inspecting, shows that point's orbit.
    if (o.ctrlKey || o.metaKey || panel.elements.inspect.checked) { inspect(e.latlng); return; }
    // Alt-click on a Mandelbrot-type view picks the Julia constant there.
    if (!o.altKey || isJulia(state.map)) return;
    // The constant of a Julia form is a pair of doubles.
    const [re, im] = Coords.toPlane(e.latlng);
    state.julia = `${re},${im}`;
    state.map = juliaOf(state.map);
    state.center = '0,0';
    state['view-width'] = Wide.text(presetWidth());
    showState();
    toPanel();
    refresh(true);
  });
  panel.addEventListener('change', async e => {
    const name = e.target.name;
    if (!name || name.startsWith('save-')) { updateSave(); return; }
    if (name === 'inspect') return;
    if (name === 'lock') {
      state.lock = e.target.checked;
      writeUrl(true);
      if (!state.lock) refresh(true, 'rerange');
      return;
    }
    if (name === 'palette-file') {
      const file = e.target.files[0];
      if (file) state.palette = inlinePalette(await file.text());
    } else {
      state[name] = e.target.value.trim();
    }
    if (name === 'plugin') state.method = firstMethod();
    if (name === 'plugin' || name === 'method') {
      applyPreset();
      showState();
    }
    if (name === 'map') {
      state.center = isJulia(state.map) ? '0,0' : info.defaults.center;
      state['view-width'] = Wide.text(presetWidth());
      showState();
    }
    if (orbitLayer) { map.removeLayer(orbitLayer); orbitLayer = null; document.getElementById('inspector').hidden = true; }
    toPanel();
    refresh(true, RECOLOURS.includes(name) ? 'recolour' : 'change');
  });
  // A centre pasted into the status line's field is kept as the URL's is.
  document.getElementById('goto').addEventListener('submit', e => {
    e.preventDefault();
    const text = e.target.elements.to.value.trim().split(/[\s,]+/).join(',');
    try { Coords.pair(text); } catch (err) { showError(`center: ${err.message}`); return; }
    state.center = text;
    state['view-width'] = Wide.text(screenView().width);
    showState();
    refresh(true);
  });
  document.getElementById('rerange').onclick = () => refresh(true, 'rerange');
  document.getElementById('reset').onclick = () => {
    applyPreset(new Set(FIELDS));
    showState();
    refresh(true, 'rerange');
  };
  document.getElementById('copy').onclick = () => {
    const field = document.getElementById('command');
    field.select();
    if (navigator.clipboard) navigator.clipboard.writeText(field.value).catch(() => {});
  };
  window.addEventListener('popstate', () => { fromUrl(); refresh(false, state.range ? 'given' : 'change'); });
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
