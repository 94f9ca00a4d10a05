#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer page in real headless Chromium: the first screen opens on
trapshade's preset, fills the window and shows only the settings that are
read; tiles change with the method, back and forward and the URL reproduce
the views, a saved picture decodes with its parameters; a new palette
repaints without running an orbit and no zoom asks for a stray coarse
tile; edge tiles are cropped to the screen and completed by a pan; a
30-level zoom
into seahorse valley ends on a picture, its iterations and colours
following the view; an animated zoom asks for its range as it starts, and a later
gesture gives up the range and tiles it asked; a deep URL keeps its centre digit for digit through 25
levels; a panned deep view moves its base exactly, above a double's range
and below it; the orbit inspector's values are a one-pixel render's;
zooming stops where the renderer's reach ends; a URL the page cannot show
as given is said so, quoted, beside what it shows instead; a server for
other machines lets the browser in with the address it prints; a plug-in
rebuilt while its page is open is taken, and a broken one is said; one that
crashes the server is refused by the one started after it; the README's
picture of the page is taken; and the console stays free of errors.
  Usage: browser_test.py ORBITSHADE SCRATCH ONE_PIXEL_RENDER
         browser_test.py ORBITSHADE SCRATCH --picture PNG
The second form only takes the README's picture of the explorer
(docs/images/explorer.png: `make readme-images` runs it)."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import zlib
from decimal import Decimal

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

TIMEOUT = 60
# The README's deep centre, to 60 digits.
README_CENTRE = ("-0.10109636384562216102578544573862256546380544282625348387693",
                 "0.95628651080914150077109605772997743580983333651052917003431")

# The loaded full-resolution tiles drawn into a canvas: their count, the
# number of distinct colours and a digest of their pixels.
TILE_DIGEST = """
const imgs = [...document.querySelectorAll('.leaflet-tile-container img.leaflet-tile-loaded')]
  .filter(i => i.closest('.leaflet-layer').style.zIndex === '2');
const c = document.createElement('canvas'); c.width = 256; c.height = 256;
const g = c.getContext('2d');
const colours = new Set(); let digest = 0;
for (const img of imgs.sort((a, b) => a.style.transform < b.style.transform ? -1 : 1)) {
  if (!img.naturalWidth) continue; // nothing of it on screen
  g.clearRect(0, 0, 256, 256);
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, 256, 256).data;
  for (let i = 0; i < d.length; i += 4 * 7) {
    colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    digest = (digest * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0;
  }
}
return [imgs.length, colours.size, digest];
"""

# Whether loaded full tiles cover every corner of the map and its centre.
TILES_COVER_MAP = """
const r = document.getElementById('map').getBoundingClientRect();
const points = [[r.left + 2, r.top + 2], [r.right - 3, r.top + 2], [r.left + 2, r.bottom - 3],
                [r.right - 3, r.bottom - 3], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]];
return points.every(([x, y]) => [...document.querySelectorAll('.leaflet-layer img.leaflet-tile-loaded')]
  .filter(i => i.closest('.leaflet-layer').style.zIndex === '2').some(i => {
    const b = i.getBoundingClientRect();
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  }));
"""


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return chunks


def parse_itxt(chunk):
    keyword, rest = chunk.split(b"\0", 1)
    compressed, rest = rest[0], rest[2:]
    _language, _translated, text = rest.split(b"\0", 2)
    return (zlib.decompress(text) if compressed else text).decode()


def loaded(driver):
    return driver.execute_script("return document.body.dataset.loaded || ''")


def wait_tiles(driver, showing, minimum=1):
    """Waits until the tiles of a description with `showing` in its query
    have loaded and returns their digest."""
    def ready(d):
        if showing not in loaded(d):
            return False
        count, colours, digest = d.execute_script(TILE_DIGEST)
        return (count, colours, digest) if count >= minimum else False
    return WebDriverWait(driver, TIMEOUT, 0.1).until(ready)


def url_query(driver):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(driver.current_url).query))


def no_console_errors(driver, what):
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, f"{what}: console errors: {errors[:5]}"


def zoom_to(driver, levels, step):
    """Zooms in by `levels` around the screen's centre, `step` levels at a
    time, each step settled (its width in the URL) before the next."""
    width = Decimal(url_query(driver)["view-width"])
    done = 0
    while done < levels:
        k = min(step, levels - done)
        driver.execute_script("map.setZoom(map.getZoom() + arguments[0], {animate: false})", k)
        done += k
        wanted = width / 2 ** done
        WebDriverWait(driver, TIMEOUT, 0.05).until(
            lambda d: abs(Decimal(url_query(d)["view-width"]) / wanted - 1) < Decimal("1e-12"))


def resolved_limit(driver):
    """The limit auto gave the screen, as the panel shows it, and why."""
    text = driver.find_element("id", "resolved").text
    m = re.fullmatch(r"= (\d+)(?: \((.*)\))?", text)
    assert m, f"the panel's limit: {text!r}"
    return int(m.group(1)), m.group(2) or ""


def first_screen(driver, url):
    """No query: trapshade's first method with its preset and iterations
    by auto, tiles over the whole window, only the inputs it reads."""
    driver.get(url)
    count, colours, _ = wait_tiles(driver, "plugin=trapshade&method=1&")
    assert colours > 20, f"a flat first screen: {colours} colours in {count} tiles"
    query = url_query(driver)
    assert query["maxiter"] == "auto" and query["palette"] == "ice", query
    limit, _ = resolved_limit(driver)
    assert f"maxiter={limit}&" in loaded(driver), (limit, loaded(driver))
    assert driver.execute_script(TILES_COVER_MAP), "the tiles do not fill the window"
    shown = lambda key: driver.find_element("css selector", f'[data-for="{key}"]').is_displayed()
    assert shown("epsilon") and shown("seed") and not shown("est-scale"), "trapshade's inputs"
    Select(driver.find_element("name", "plugin")).select_by_value("dimshade-early")
    wait_tiles(driver, "plugin=dimshade-early&")
    assert shown("est-scale") and not shown("epsilon") and not shown("seed"), "dimshade-early's inputs"
    # A URL's keys lie over the method's preset, which fills in the rest.
    driver.get(url + "?center=-0.75,0.1")
    wait_tiles(driver, "plugin=trapshade&method=1&")
    query = url_query(driver)
    assert (query["center"], query["palette"], query["supersample"]) == ("-0.75,0.1", "ice", "2"), query


def network_log(driver):
    """The browser's network events since the last look."""
    return [json.loads(entry["message"])["message"] for entry in driver.get_log("performance")]


def tile_responses(driver, passes=None, coarse=None):
    """The tiles asked for since the last call: (level, iterations header,
    pixels asked) of each, from the browser's own network log; first paints
    from kept samples (pass=kept) apart, as (level, status), into `passes`;
    coarser passes (pass=8, 4, 2, 1) apart, as (tile path and crop, pass,
    iterations header, the pass it answered, the time it arrived), into
    `coarse`, unless the server answered with the whole tile; and the time
    each tile arrived and its address into its own last items."""
    tiles = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.responseReceived":
            continue
        response = message["params"]["response"]
        path = urllib.parse.urlsplit(response["url"]).path
        if not path.startswith("/api/tile/"):
            continue
        headers = {k.lower(): v for k, v in response["headers"].items()}
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(response["url"]).query))
        if query.get("pass") == "kept":
            if passes is not None:
                passes.append((int(path.split("/")[3]), response["status"]))
            continue
        arrived = message["params"]["timestamp"]
        # A pass the server answered with the whole tile, which it had.
        if "pass" in query and headers.get("x-tile-pass") != "tile":
            if coarse is not None:
                coarse.append((path + "?crop=" + query.get("crop", ""), query["pass"],
                               headers.get("x-tile-iterations"), headers.get("x-tile-pass"), arrived))
            continue
        x0, y0, x1, y1 = (int(v) for v in query.get("crop", "0,0,256,256").split(","))
        tiles.append((int(path.split("/")[3]), headers.get("x-tile-iterations"), (x1 - x0) * (y1 - y0),
                      path + "?crop=" + query.get("crop", ""), arrived, response["url"]))
    return tiles


def colours_and_zoom(driver, url):
    """A new palette repaints from the kept samples: no tile runs an orbit.
    Neither it nor a zoom in, animated, asks for a tile of another level;
    the zoom in paints every new tile first from the samples of the level
    before."""
    driver.get(url + "?plugin=trapshade&method=1&maxiter=200&center=-0.75,0.1&view-width=0.5")
    _, _, before = wait_tiles(driver, "maxiter=200&", 4)
    z = driver.execute_script("return map.getZoom()")
    tile_responses(driver)
    Select(driver.find_element("name", "palette")).select_by_value("ocean")
    _, _, after = wait_tiles(driver, "palette=ocean&", 4)
    assert after != before, "the palette did not change the tiles"
    tiles = tile_responses(driver)
    assert tiles and all(t[0] == z for t in tiles), f"tiles of other levels: {tiles}"
    assert all(t[1] == "0" for t in tiles), f"tiles that ran orbits: {tiles}"
    driver.execute_script("map.setZoom(map.getZoom() + 1)")
    wait_tiles(driver, f"&z={z + 1}", 4)
    passes = []
    tiles = tile_responses(driver, passes)
    assert tiles and all(t[0] == z + 1 for t in tiles), f"stray tiles on a zoom in: {tiles}"
    # Supersampled 2 x 2: the new level painted first from the samples kept.
    assert len(passes) == len(tiles) and all(p == (z + 1, 200) for p in passes), passes


def screen_only(driver, url):
    """Edge tiles are cropped to the screen: the pixels asked for are the
    screen's own; after a pan every tile holds what the screen shows of it,
    each asked for once more at most."""
    # The range locked: the pan keeps the tiles' description.
    driver.get(url + "?plugin=trapshade&method=1&maxiter=180&center=-0.75,0.1&view-width=0.5&range=0.5,2&lock=1")
    wait_tiles(driver, "maxiter=180&", 4)
    width, height = driver.execute_script("const s = map.getSize(); return [s.x, s.y]")
    asked = sum(t[2] for t in tile_responses(driver))
    assert width * height <= asked <= (width + 1) * (height + 1), (asked, width, height)
    driver.execute_script("map.panBy([90, 50], {animate: false})")
    WebDriverWait(driver, TIMEOUT, 0.05).until(lambda d: d.execute_script(
        "return Object.values(tiles._tiles).filter(t => t.current).every(t => t.el.complete &&"
        " within(shownPart(t.coords), t.el._crop || [0, 0, 256, 256]))"))
    # One request at most for each tile: a new one, or an edge tile's part grown.
    more = tile_responses(driver)
    shown = driver.execute_script("return Object.values(tiles._tiles).filter(t => t.current).length")
    assert 0 < len(more) <= shown, (more, shown)


def passes_first(driver, url, program):
    """After a zoom out, each new tile is painted in passes, coarse to fine,
    before it is whole (the tiles at the screen's centre only down to a
    quarter of the resolution, then whole): every tile's first pass arrives
    before the first whole tile does, and a tile's passes and the tile
    itself together run the orbits that a fresh server runs for the tile
    alone: no sample runs twice."""
    driver.get(url + "?plugin=trapshade&method=1&maxiter=300&center=-0.75,0.1&view-width=0.5&range=0.5,2"
               "&lock=1&supersample=2")
    wait_tiles(driver, "maxiter=300&", 4)
    z = driver.execute_script("return map.getZoom()")
    # Off the tiles' corner, so that the screen's centre is not every tile's.
    driver.execute_script("map.panBy([100, 60], {animate: false})")
    WebDriverWait(driver, TIMEOUT, 0.05).until(lambda d: d.execute_script(
        "return Object.values(tiles._tiles).filter(t => t.current).every(t => t.el.complete &&"
        " within(shownPart(t.coords), t.el._crop || [0, 0, 256, 256]))"))
    tile_responses(driver)
    driver.execute_script("map.setZoom(map.getZoom() - 1, {animate: false})")
    wait_tiles(driver, f"&z={z - 1}", 4)
    coarse = []
    tiles = [t for t in tile_responses(driver, coarse=coarse) if t[0] == z - 1]
    assert tiles and coarse, (tiles, coarse)
    by_tile = {}
    for key, asked, _, answered, arrived in coarse:
        by_tile.setdefault(key, []).append((arrived, int(asked), answered))
    centre = {key for key in by_tile if driver.execute_script(
        "const [z, x, y] = arguments[0]; return atCentre({x, y, z})",
        [int(v) for v in re.match(r"/api/tile/(\d+)/(\d+)/(\d+)\.png", key).groups()])}
    assert 0 < len(centre) < len(by_tile), (centre, by_tile.keys())
    for key, passes in by_tile.items():
        steps = [step for _, step, _ in sorted(passes)]
        assert steps == ([8, 4] if key in centre else [8, 4, 2, 1]), f"{key}: passes {steps}"
        assert all(str(step) == answered for _, step, answered in passes), f"{key}: {passes}"
    first_whole = min(t[4] for t in tiles)
    assert all(min(passes)[0] < first_whole for passes in by_tile.values()), "a whole tile before a first pass"
    assert set(by_tile) == {t[3] for t in tiles}, "tiles without passes, or passes without a tile"
    # The same tiles, each whole (passes paint whole blocks of 8), from a
    # server that has computed nothing.
    fresh = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "-j", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        origin = fresh.stdout.readline().strip()
        for _, iterations, _, key, _, asked_url in tiles:
            parts = urllib.parse.urlsplit(asked_url)
            query = dict(urllib.parse.parse_qsl(parts.query))
            if "crop" in query:
                c = [int(v) for v in query["crop"].split(",")]
                query["crop"] = ",".join(str(min(256, (v // 8 if i < 2 else -(-v // 8)) * 8))
                                         for i, v in enumerate(c))
            with urllib.request.urlopen(f"{origin.rstrip('/')}{parts.path}?{urllib.parse.urlencode(query)}",
                                        timeout=TIMEOUT) as res:
                alone = int(res.headers["X-Tile-Iterations"])
            ran = int(iterations) + sum(int(c[2]) for c in coarse if c[0] == key)
            assert ran == alone, f"{key}: passes and tile ran {ran} iterations, the tile alone {alone}"
    finally:
        fresh.terminate()
        fresh.wait(timeout=10)


def methods_history_and_save(driver, url, downloads):
    driver.get(url + "?plugin=trapshade&method=1&maxiter=150")
    count, colours, first = wait_tiles(driver, "method=1&", 4)
    assert colours > 20, f"a flat view: {colours} colours in {count} tiles"
    assert "range=" in driver.current_url, driver.current_url

    Select(driver.find_element("name", "method")).select_by_value("6")
    _, _, changed = wait_tiles(driver, "method=6&", 4)
    assert changed != first, "the tiles did not change with the method"

    driver.back()
    assert wait_tiles(driver, "method=1&", 4)[2] == first, "back did not return to the first view"
    driver.forward()
    assert wait_tiles(driver, "method=6&", 4)[2] == changed, "forward did not return to the new method"

    state = driver.current_url
    driver.get(state)
    _, _, again = wait_tiles(driver, "method=6&", 4)
    assert again == changed, "the same URL gave another view"
    assert driver.current_url == state

    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    driver.find_element("name", "save-width").clear()
    driver.find_element("name", "save-width").send_keys("120\t")
    driver.find_element("name", "save-height").clear()
    driver.find_element("name", "save-height").send_keys("80\t")
    driver.find_element("id", "save").click()
    deadline = time.time() + TIMEOUT
    saved = os.path.join(downloads, "trapshade-6.png")
    while not os.path.exists(saved) and time.time() < deadline:
        time.sleep(0.1)
    with open(saved, "rb") as f:
        data = f.read()
    chunks = png_chunks(data)
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (width, height, depth, colour) == (120, 80, 8, 2), (width, height, depth, colour)
    pixels = zlib.decompress(b"".join(c for k, c in chunks if k == b"IDAT"))
    assert len(pixels) == height * (1 + 3 * width)
    params = [parse_itxt(c) for k, c in chunks if k == b"iTXt" and c.startswith(b"orbitshade-params\0")]
    # The method's preset asks auto for the iterations: the picture has the number.
    assert params and "method=6" in params[0] and re.search(r"^maxiter=\d+$", params[0], re.M), params


def seahorse_zoom(driver, url):
    """30 levels into seahorse valley with the page's own settings: the
    iterations and the colour range follow the view, so it ends on a
    picture, not one colour."""
    driver.get(url + "?plugin=dimshade&method=2&center=-0.743643887037151,0.131825904205330&view-width=0.01")
    wait_tiles(driver, "plugin=dimshade&method=2&")
    start = url_query(driver)
    # While it zooms in, the limit is lowered only to twice auto's own or
    # by the server's step budget, a kept one is no more than twice auto's,
    # and the panel says why.
    limits = [resolved_limit(driver)]
    for _ in range(6):
        zoom_to(driver, 5, 5)
        limits.append(resolved_limit(driver))
        (before, _), (now, why) = limits[-2:]
        lowered = re.fullmatch(rf"lowered from {before} to twice auto's (\d+)", why)
        kept = re.fullmatch(r"kept while zooming in; auto chose (\d+)", why)
        budget = re.fullmatch(rf"lowered from (\d+) to {now} by the step budget", why)
        assert not budget or int(budget.group(1)) > now, limits
        if now < before:
            assert (lowered and now == 2 * int(lowered.group(1))) or budget, f"the limit fell while zooming in: {limits}"
        else:
            assert now == before or why.startswith(f"auto raised it from {before}") or budget, limits
            assert not kept or now <= 2 * int(kept.group(1)), f"kept over twice auto's: {limits}"

    count, colours, _ = wait_tiles(driver, "plugin=dimshade&method=2&")
    assert colours > 20, f"30 levels in: {colours} colours in {count} tiles"
    end = url_query(driver)
    assert end["center"] == start["center"], (start["center"], end["center"])
    assert end["range"] != start["range"], "the colour range stayed the first view's"
    assert limits[-1][0] > 1000, f"the iterations stayed at {limits}"
    assert end["maxiter"] == "auto" and f"maxiter={limits[-1][0]}&" in loaded(driver), (end, loaded(driver))
    # Re-range takes auto's own limit for the screen, whatever was kept.
    own = driver.execute_async_script(
        "const done = arguments[0]; const v = screenView(), z = map.getZoom();"
        "fetchJson(`/api/range?${query(Object.assign(fields(), {center: base.center, 'view-width': Wide.text(base.width),"
        " range: '', level: String(z), window: screenWindow(map.getCenter(), z).join(',')}))}`)"
        ".then(b => done(b.maxiter), e => done(String(e)))")
    driver.find_element("id", "rerange").click()
    WebDriverWait(driver, TIMEOUT, 0.05).until(lambda d: resolved_limit(d)[0] == own)
    assert "kept" not in resolved_limit(driver)[1], resolved_limit(driver)


def step_budget(driver, program):
    """On a server whose step budget a screen would exceed, auto's limit
    comes down to what the budget allows and the panel says from what; the
    tiles and the saved picture use it, a zoom in keeps no limit above the
    budget's, and a limit given is the user's."""
    budgeted = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "-j", "2", "--step-budget", "0.05"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = budgeted.stdout.readline().strip()
        view = "?plugin=trapshade&method=1&center=-0.743643887037151,0.131825904205330&view-width=3e-6"
        driver.get(url + view)
        wait_tiles(driver, "plugin=trapshade&method=1&")
        limit, why = resolved_limit(driver)
        lowered = re.fullmatch(rf"lowered from (\d+) to {limit} by the step budget", why)
        assert lowered and int(lowered.group(1)) > limit, (limit, why)
        assert f"maxiter={limit}&" in loaded(driver), loaded(driver)
        saved = driver.find_element("id", "save").get_attribute("href")
        assert f"maxiter={limit}&" in saved, saved
        zoom_to(driver, 1, 1)
        now, why = resolved_limit(driver)
        allowed = driver.execute_async_script(
            "const done = arguments[0]; const z = map.getZoom();"
            "fetchJson(`/api/range?${query(Object.assign(fields(), {center: base.center, 'view-width': Wide.text(base.width),"
            " range: '', level: String(z), window: screenWindow(map.getCenter(), z).join(',')}))}`)"
            ".then(b => done(b.maxiter_budget), e => done(String(e)))")
        assert now <= allowed, (now, why, allowed)
        driver.get(url + view + "&maxiter=3000")
        wait_tiles(driver, "maxiter=3000&")
        no_console_errors(driver, "the step budget")
    finally:
        driver.get("about:blank")
        budgeted.terminate()
        budgeted.wait(timeout=10)


def animated_zoom(driver, url):
    """An animated zoom asks for the range of where it goes as its animation
    starts, not once it has ended, and asks once; the range's preview is
    asked before the zoom ends, shown, and gone once the tiles are in."""
    driver.get(url + "?plugin=trapshade&method=1&center=-0.6,0&view-width=4")
    wait_tiles(driver, "plugin=trapshade&method=1&")
    z = driver.execute_script("""
        window.zoomEnded = null;
        map.once('moveend', () => { zoomEnded = performance.now(); });
        performance.clearResourceTimings();
        map.setZoom(map.getZoom() + 1);
        return map.getZoom() + 1;""")
    # The new level's tiles may all be in before the animation ends.
    WebDriverWait(driver, TIMEOUT, 0.05).until(
        lambda d: loaded(d).endswith(f"&z={z}") and d.execute_script("return zoomEnded !== null"))
    ended, ranges, previewed = driver.execute_script("""
        const asked = part => performance.getEntriesByType('resource')
            .filter(e => e.name.includes(part)).map(e => [e.name, e.startTime]);
        return [zoomEnded, asked('/api/range'), asked('/api/preview.png')];""")
    assert any(f"level={z}&" in name and started < ended for name, started in previewed), \
        f"no preview of level {z} asked before the zoom ended at {ended} ms: {previewed}"
    assert len(ranges) == 1, f"{len(ranges)} ranges asked for one zoom: {ranges}"
    name, started = ranges[0]
    assert f"level={z}&" in name, f"not the range of level {z}: {name}"
    assert ended is not None and started < ended, f"asked at {started} ms, the zoom ended at {ended} ms"
    # The range's preview was the first paint, and went once the tiles were in.
    previews = [message["params"]["response"]["status"] for message in network_log(driver)
                if message["method"] == "Network.responseReceived"
                and "/api/preview.png?" in message["params"]["response"]["url"]]
    assert previews and all(status == 200 for status in previews), f"previews: {previews}"
    assert not driver.execute_script("return document.querySelector('img.preview')"), "a preview left over the tiles"


# The page's requests whose URL matches window.holding wait until the test
# lets them go; every request is noted with whether it was aborted and
# whether its answer came.
HOLD_REQUESTS = """
window.asked = []; window.held = []; window.holding = arguments[0];
const real = window.fetch.bind(window);
window.fetch = (url, options = {}) => {
  const entry = {url: String(url), aborted: false, answered: false};
  asked.push(entry);
  if (options.signal) options.signal.addEventListener('abort', () => { entry.aborted = true; });
  const go = () => real(url, options).then(r => { entry.answered = true; return r; });
  if (!new RegExp(holding).test(entry.url)) return go();
  return new Promise((resolve, reject) => held.push(() => go().then(resolve, reject)));
};
window.letGo = () => { holding = '^$'; for (const go of held.splice(0)) go(); };
"""


def zoom_animated(driver):
    """Starts an animated zoom in by one level; its end sets zoomEnded."""
    return driver.execute_script("""
        window.zoomEnded = false;
        map.once('moveend', () => { zoomEnded = true; });
        map.setZoom(map.getZoom() + 1);
        return map.getZoom() + 1;""")


def asked(driver, part):
    return driver.execute_script("return asked.filter(e => e.url.includes(arguments[0]))", part)


def later_gesture(driver, url):
    """A gesture gives up what the one before it asked: the range of where
    that one went, and its tiles not yet in, none of which then comes into
    the view; and it asks no tile of another level than its own."""
    wait = WebDriverWait(driver, TIMEOUT, 0.02)
    for hold, kind in (("/api/range", "range"), ("/api/tile/", "tiles")):
        driver.get(url + "?plugin=trapshade&method=1&center=-0.6,0&view-width=4")
        wait_tiles(driver, "plugin=trapshade&method=1&")
        z = driver.execute_script("return map.getZoom()") + 1
        driver.execute_script(HOLD_REQUESTS, f"{hold}{'' if kind == 'range' else f'{z}/'}")
        assert zoom_animated(driver) == z
        # The range held: the tiles wait for it. The tiles held: the plan came
        # and let them go, with the zoom or as soon as it ended.
        first = "/api/range" if kind == "range" else f"/api/tile/{z}/"
        wait.until(lambda d: asked(d, first) and d.execute_script("return zoomEnded && held.length > 0"))
        gone = asked(driver, first)
        assert zoom_animated(driver) == z + 1
        wait.until(lambda d: all(e["aborted"] for e in asked(d, first)[:len(gone)]))
        driver.execute_script("letGo()")
        wait_tiles(driver, f"&z={z + 1}")
        stale = [e for e in asked(driver, first)[:len(gone)] if e["answered"] or not e["aborted"]]
        assert not stale, f"{kind} of level {z} not given up by the next zoom: {stale}"
        # The level on screen before is only painted again in new colours.
        levels = {int(e["url"].split("/")[3]) for e in asked(driver, "/api/tile/")
                  if not (e["url"].startswith(f"/api/tile/{z - 1}/") and "&pass=" not in e["url"])}
        assert levels <= {z, z + 1}, f"tiles of other levels than the zooms': {levels}"
        if kind == "range":
            assert levels == {z + 1}, f"tiles asked before the range came: {levels}"
            assert len(gone) == 1 and f"level={z}&" in gone[0]["url"], gone


def passes_given_up(driver, url):
    """A gesture gives up the passes still coming: each is aborted and none
    answered, and each of their tiles is then asked whole."""
    # A limit of its own: no tile of it is kept from the tests before.
    driver.get(url + "?plugin=trapshade&method=1&maxiter=310&center=-0.75,0.1&view-width=0.5&range=0.5,2"
               "&lock=1&supersample=2")
    wait_tiles(driver, "maxiter=310&", 4)
    z = driver.execute_script("return map.getZoom()") - 1
    # Every new tile asks a pass of blocks of 4, the centre's too.
    driver.execute_script(HOLD_REQUESTS, "&pass=4&")
    driver.execute_script("map.setZoom(map.getZoom() - 1, {animate: false})")
    wait = WebDriverWait(driver, TIMEOUT, 0.02)
    wait.until(lambda d: d.execute_script("return held.length > 0"))
    gone = asked(driver, "&pass=4&")
    driver.execute_script("map.panBy([40, 30], {animate: false})")
    wait.until(lambda d: all(e["aborted"] for e in asked(d, "&pass=4&")[:len(gone)]))
    driver.execute_script("letGo()")
    wait_tiles(driver, f"&z={z}")
    stale = [e["url"] for e in asked(driver, "&pass=4&")[:len(gone)] if e["answered"]]
    assert not stale, f"passes answered after the gesture gave them up: {stale}"
    whole = {e["url"].split("?")[0] for e in asked(driver, f"/api/tile/{z}/") if "&pass=" not in e["url"]}
    unfinished = {e["url"].split("?")[0] for e in gone} - whole
    assert not unfinished, f"tiles not asked whole after their passes were given up: {unfinished}"
    # The tile's own whole request and the pan's both ask for it: the one
    # answered last must not leave less than the screen shows.
    short = driver.execute_script("return Object.values(tiles._tiles).filter(t => t.current && t.el._crop"
                                  " && !within(shownPart(t.coords), t.el._crop)).map(t => [t.coords, t.el._crop])")
    assert not short, f"tiles showing less than the screen does: {short}"


def one_colouring(driver, url):
    """After a zoom in whose plan changed, the tiles of the level it leaves
    are painted again in the new plan's colours from their kept samples
    (no orbit runs), before any tile of the new level comes: the screen
    never shows two colourings."""
    driver.get(url + "?plugin=trapshade&method=1&center=-0.6,0&view-width=4")
    wait_tiles(driver, "plugin=trapshade&method=1&")
    before = driver.execute_script("return plan.range")
    shown = driver.execute_script("return Object.values(tiles._tiles).filter(t => t.loaded).length")
    tile_responses(driver)
    z = driver.execute_script("return map.getZoom()")
    # The new level's tiles held: what comes meanwhile is the old level's.
    driver.execute_script(HOLD_REQUESTS, f"/api/tile/{z + 1}/")
    zoom_animated(driver)
    wait = WebDriverWait(driver, TIMEOUT, 0.05)
    wait.until(lambda d: len([e for e in asked(d, f"/api/tile/{z}/") if e["answered"]]) >= shown)
    after = driver.execute_script("return plan.range")
    assert after != before, f"the zoom kept the range {before}: this view no longer shows a new plan"
    recoloured = [t for t in tile_responses(driver) if t[0] == z]
    assert len(recoloured) == shown, (recoloured, shown)
    for _, iterations, _, key, _, asked_url in recoloured:
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(asked_url).query))
        assert query["range"] == after and iterations == "0", f"{key}: range {query['range']}, {iterations} iterations"
    driver.execute_script("letGo()")
    wait_tiles(driver, f"&z={z + 1}")


def deep_target(driver, url):
    """A deep URL's centre is kept to its every digit through 25 levels in
    and some out, in the URL and in the command."""
    centre = ",".join(README_CENTRE)
    driver.get(url + f"?plugin=trapshade&method=1&supersample=1&center={centre}&view-width=1e-20")
    wait_tiles(driver, "plugin=trapshade&method=1&")
    zoom_to(driver, 25, 5)
    count, colours, _ = wait_tiles(driver, f"center={urllib.parse.quote(centre, safe='')}")
    assert colours > 20, f"25 levels into a deep view: {colours} colours in {count} tiles"
    assert url_query(driver)["center"] == centre, url_query(driver)["center"]
    driver.execute_script("map.setZoom(map.getZoom() - 3, {animate: false})")
    WebDriverWait(driver, TIMEOUT, 0.05).until(
        lambda d: abs(Decimal(url_query(d)["view-width"]) / (Decimal("1e-20") / 2 ** 22) - 1) < Decimal("1e-12"))
    assert url_query(driver)["center"] == centre, url_query(driver)["center"]
    WebDriverWait(driver, TIMEOUT, 0.1).until(
        lambda d: f"--center {README_CENTRE[0]} {README_CENTRE[1]} " in d.find_element("id", "command").get_attribute("value"))


def deep_pan(driver, url, re0, im0, width, extra, step):
    """A boundary point with a long centre at `width`: panned a little,
    then zoomed in past the levels of its base, `step` levels at a time, so
    that the page moves the base; the new centre must be the panned-to
    point, exactly, however far below a double's range, and the URL must
    give the same tiles again."""
    driver.get(url + f"?plugin=trapshade&method=1&supersample=1&center={re0},{im0}&view-width={width}{extra}")
    count, colours, _ = wait_tiles(driver, "view-width=")
    assert colours > 20, f"a flat deep view: {colours} colours in {count} tiles"
    assert not driver.find_element("id", "warning").is_displayed(), "a warning where the engine resolves"
    pixel = Decimal(url_query(driver)["view-width"]) / driver.execute_script("return map.getSize().x")
    driver.execute_script("map.panBy([37, -21], {animate: false})")
    WebDriverWait(driver, TIMEOUT, 0.05).until(lambda d: url_query(d)["center"] != f"{re0},{im0}")
    zoom_to(driver, 4, step)
    _, _, here = wait_tiles(driver, "view-width=")
    query = url_query(driver)
    re1, im1 = (Decimal(t) for t in query["center"].split(","))
    assert min(len(t.split(".")[1]) for t in query["center"].split(",")) >= -Decimal(width).adjusted(), query["center"]
    assert abs(re1 - re0 - 37 * pixel) < pixel and abs(im1 - im0 - 21 * pixel) < pixel, (re1 - re0, im1 - im0)
    # The command renders the screen, every digit.
    centre = query["center"]
    WebDriverWait(driver, TIMEOUT, 0.1).until(
        lambda d: f"--center {centre.replace(',', ' ')} " in d.find_element("id", "command").get_attribute("value"))
    state = driver.current_url
    driver.get(state)
    assert wait_tiles(driver, "view-width=")[2] == here, "reloading a deep URL gave another view"
    assert driver.current_url == state


def inspector(driver, url, one_pixel):
    """Ctrl-click shows a point's orbit, and the values are those a
    one-pixel render of that point computes: on a plain view, on one finer
    than doubles resolve and on one narrower than a double holds."""
    views = ["?plugin=trapshade&method=2&supersample=1&center=-0.75,0.1&view-width=0.3",
             "?plugin=dimshade&method=1&maxiter=500&center=-0.2281554936539618192145720140991260067374,"
             "1.1151425080399373597457646363150140681888&view-width=1e-25",
             "?plugin=trapshade&method=1&maxiter=1000&supersample=1&center=0,1&view-width=1e-320"]
    for view in views:
        driver.get(url + view)
        # Settled: the page knows the view's range and iterations.
        WebDriverWait(driver, TIMEOUT, 0.05).until(lambda d: "range" in url_query(d))
        driver.execute_script("document.getElementById('inspector').hidden = true")
        field = driver.find_element("id", "map")
        ActionChains(driver).key_down(Keys.CONTROL).move_to_element_with_offset(field, 23, -17).click() \
            .key_up(Keys.CONTROL).perform()
        values = json.loads(WebDriverWait(driver, TIMEOUT, 0.1).until(
            lambda d: d.find_element("id", "inspector").get_attribute("data-values")))
        box = driver.find_element("id", "inspector")
        point, query = box.get_attribute("data-point"), dict(urllib.parse.parse_qsl(box.get_attribute("data-query")))
        level = query.pop("level")
        query.pop("point")
        rendered = json.loads(subprocess.run([one_pixel, point, level] + [f"{k}={v}" for k, v in query.items()],
                                             check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout)
        for key in ("out_x", "out_y", "total", "iterations"):
            assert values[key] == rendered[key], (view, key, values[key], rendered[key])
        paths = driver.execute_script("return document.querySelectorAll('.leaflet-overlay-pane path').length")
        assert paths >= 2, f"no orbit drawn: {paths} paths"
        # Row 2 of trapshade: its band, two circles, drawn dashed.
        if "trapshade" in view:
            dashed = driver.execute_script(
                "return document.querySelectorAll('.leaflet-overlay-pane path[stroke-dasharray]').length")
            assert dashed >= 2, f"no trap band drawn: {dashed} dashed paths"
        driver.execute_script("document.getElementById('inspector').removeAttribute('data-values')")


def stops_at_the_reach(driver, url):
    """On a map with perturbation, zooming in stops, with the banner, where
    the screen would be narrower than the renderer's narrowest width."""
    driver.get(url + "?plugin=trapshade&method=1&maxiter=100&center=0,1&view-width=1.5e-9900&range=0,1")
    wait_tiles(driver, "view-width=")
    assert driver.find_element("id", "warning").is_displayed()
    z = driver.execute_script("return map.getZoom()")
    driver.execute_script("map.setZoom(map.getZoom() + 1, {animate: false})")
    assert driver.execute_script("return map.getZoom()") == z, "zoomed past the narrowest width"


def error_box(driver):
    """The error box's text, once it shows, after checking that it leaves
    the panel clear."""
    WebDriverWait(driver, TIMEOUT, 0.1).until(lambda d: d.find_element("id", "error").is_displayed())
    box, panel = (driver.find_element("id", name).rect for name in ("error", "panel"))
    assert box["x"] + box["width"] <= panel["x"], f"the error box covers the panel: {box} {panel}"
    return driver.find_element("id", "error").text


def refused_tiles(driver, url):
    """A tile the server refuses shows its message: here the Burning Ship
    below the doubles, with a reference too near an axis to fold by."""
    driver.get(url + "?plugin=trapshade&method=1&map=burning-ship&center=-1.75,1e-1000&view-width=1e-1005&range=0,1")
    text = error_box(driver)
    assert "too narrow here" in text, text


def url_problems(driver, url):
    """What a URL gives that the page cannot show is said, quoted as given,
    as the go-to field says it, until the view moves on."""
    driver.get(url + "?plugin=trapshade&method=1&center=abc")
    text = error_box(driver)
    assert "center: 'abc' is not a pair a,b" in text, text
    wait_tiles(driver, "plugin=trapshade&method=1&")
    assert driver.find_element("id", "error").is_displayed(), "the URL's problem was cleared by its own view"
    # A fixed limit: auto probes the reach's orbits and would choose thousands.
    driver.get(url + "?plugin=trapshade&method=1&maxiter=100&center=0,1&view-width=1e-9999")
    text = error_box(driver)
    assert "view-width: '1e-9999' is narrower than the deepest view (1e-9900)" in text, text
    wait_tiles(driver, "plugin=trapshade&method=1&")


def reload(driver, program, scratch):
    """A plug-in rebuilt while its page is open: the page notices, and its
    tiles are the new version's; a replacement that cannot be loaded keeps
    them, and the page says why."""
    folder = os.path.join(scratch, "reload")
    os.makedirs(folder, exist_ok=True)
    bin_dir = os.path.dirname(program)
    library = os.path.join(folder, "shade.so")

    def replace(data):
        with open(library + ".next", "wb") as f:
            f.write(data)
        os.replace(library + ".next", library)

    def read(name):
        with open(os.path.join(bin_dir, name), "rb") as f:
            return f.read()

    replace(read("fault-none.so"))
    server = subprocess.Popen([program, "serve", "--plugins", folder, "--listen", "127.0.0.1:0", "-j", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        driver.get(url + "?plugin=shade&method=1&maxiter=100&range=-1,1")
        before = wait_tiles(driver, "plugin=shade&method=1&")
        assert driver.execute_script("return document.body.dataset.generation") == "1"
        replace(read("recoloured.so"))
        WebDriverWait(driver, TIMEOUT, 0.1).until(
            lambda d: d.execute_script("return document.body.dataset.generation") == "2")
        after = wait_tiles(driver, "plugin=shade&method=1&")
        assert after != before, f"the same tiles after the reload: {after}"
        assert not driver.find_element("id", "reload").is_displayed()
        replace(b"not a library\n")
        WebDriverWait(driver, TIMEOUT, 0.1).until(lambda d: d.find_element("id", "reload").is_displayed())
        text = driver.find_element("id", "reload").text
        assert text.startswith("shade: not reloaded") and "keeps serving" in text, text
        assert wait_tiles(driver, "plugin=shade&method=1&") == after
        assert driver.execute_script("return document.body.dataset.generation") == "2"
    finally:
        driver.get("about:blank")
        server.terminate()
        server.wait(timeout=10)
    said = server.stderr.read()
    assert f"serve: reloaded {library} (generation 2)" in said, said


def crash(driver, program, scratch):
    """A plug-in that crashes the server: serve starts another, the page
    says why that plug-in is refused and shows the others."""
    folder = os.path.join(scratch, "crash")
    os.makedirs(folder, exist_ok=True)
    bin_dir = os.path.dirname(program)
    for name in ("crasher.so", "fault-none.so"):
        shutil.copy(os.path.join(bin_dir, name), os.path.join(folder, name))
    server = subprocess.Popen([program, "serve", "--plugins", folder, "--listen", "127.0.0.1:0", "-j", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        driver.get(url + "?plugin=crasher&method=1&maxiter=100&range=-1,1")
        WebDriverWait(driver, TIMEOUT, 0.1).until(lambda d: d.find_element("id", "reload").is_displayed())
        text = driver.find_element("id", "reload").text
        assert text.startswith("orbitshade: plug-in crasher crashed (SIGSEGV) in step") and \
            "takes it again once its file changes" in text, text
        assert int(driver.execute_script("return document.body.dataset.generation")) > 1000000
        Select(driver.find_element("name", "plugin")).select_by_value("fault-none")
        wait_tiles(driver, "plugin=fault-none&method=1&")
        # The requests the crash ended and the refusals since are the
        # console's only errors.
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert all("/api/" in e for e in errors), errors
    finally:
        driver.get("about:blank")
        driver.get_log("browser")
        server.terminate()
        server.wait(timeout=10)
    said = server.stderr.read()
    assert said.startswith("orbitshade: plug-in crasher crashed (SIGSEGV)") and "serve: started again" in said, said


# The README's picture of the explorer: trapshade's method 3 at its preset,
# iterations by auto, the whole panel beside it.
README_VIEW = "?plugin=trapshade&method=3"
README_SIZE = (1280, 760)


def remote_with_token(driver, program):
    """A server for other machines asks its API for the token: the address
    it prints sets the cookie and leads to the page without the token,
    whose tiles then load; without the cookie the API refuses."""
    remote = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "--allow-remote", "-j", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        printed = remote.stdout.readline().strip()
        assert "/?token=" in printed, printed
        driver.get(printed + "&center=-0.75,0.1")
        wait_tiles(driver, "plugin=trapshade&method=1&")
        assert "token" not in driver.current_url, driver.current_url
        assert url_query(driver)["center"] == "-0.75,0.1", driver.current_url
        assert "token" not in driver.execute_script("return document.cookie"), "the cookie is not HttpOnly"
        driver.delete_all_cookies()
        status = driver.execute_script("return fetch('/api/plugins').then(r => r.status)")
        assert status == 403, status
        # That refusal (and any of the page's own requests since) are the
        # console's only errors.
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert errors and all("/api/" in e and "403" in e for e in errors), errors
    finally:
        # Away from its page first, so that no request of it meets the server gone.
        driver.get("about:blank")
        driver.get_log("browser")
        remote.terminate()
        remote.wait(timeout=10)


def readme_picture(driver, url, path):
    """Takes the README's picture of the page: the view's tiles all loaded,
    and the command it shows as a user would copy it."""
    width, height = README_SIZE
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    try:
        driver.get(url + README_VIEW)
        wait_tiles(driver, "plugin=trapshade&method=3&", 4)
        WebDriverWait(driver, TIMEOUT, 0.1).until(lambda d: d.execute_script(
            "return !document.querySelector('canvas.held')") and d.execute_script(TILES_COVER_MAP))
        command = WebDriverWait(driver, TIMEOUT, 0.1).until(
            lambda d: d.find_element("id", "command").get_attribute("value"))
        assert command.startswith("orbitshade render trapshade -m 3 "), command
        assert "/" not in command, f"a path in the command: {command}"
        assert not driver.find_element("id", "error").is_displayed(), driver.find_element("id", "error").text
        # The pointer's place and focus rings are no part of the picture.
        driver.execute_script("document.getElementById('pointer').textContent = ''; document.activeElement.blur()")
        driver.save_screenshot(path)
    finally:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack(">II", data[16:24]) == README_SIZE, f"{path}: not {width} x {height}"


def main():
    program, scratch = sys.argv[1], sys.argv[2]
    picture = sys.argv[4] if sys.argv[3] == "--picture" else None
    one_pixel = None if picture else sys.argv[3]
    shutil.rmtree(scratch, ignore_errors=True)
    downloads = os.path.join(scratch, "downloads")
    os.makedirs(downloads)
    server = subprocess.Popen([program, "serve", "--listen", "127.0.0.1:0", "-j", "4"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    driver = None
    try:
        url = server.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:"), url
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=700,480", "--user-data-dir=" + os.path.join(scratch, "profile")]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.set_page_load_timeout(TIMEOUT)
        if picture:
            readme_picture(driver, url, picture)
            no_console_errors(driver, "the README's picture")
            print(f"{picture}: the explorer at {README_VIEW}")
            return

        tests = [("first screen", lambda: first_screen(driver, url)),
                 ("methods, history and saving", lambda: methods_history_and_save(driver, url, downloads)),
                 ("colours and zoom", lambda: colours_and_zoom(driver, url)),
                 ("screen only", lambda: screen_only(driver, url)),
                 ("passes first", lambda: passes_first(driver, url, program)),
                 ("seahorse zoom", lambda: seahorse_zoom(driver, url)),
                 ("step budget", lambda: step_budget(driver, program)),
                 ("animated zoom", lambda: animated_zoom(driver, url)),
                 ("a later gesture", lambda: later_gesture(driver, url)),
                 ("passes given up", lambda: passes_given_up(driver, url)),
                 ("one colouring", lambda: one_colouring(driver, url)),
                 ("deep target", lambda: deep_target(driver, url)),
                 ("deep pan", lambda: deep_pan(driver, url, Decimal("-0.2281554936539618192145720140991260067374"),
                                               Decimal("1.1151425080399373597457646363150140681888"),
                                               "1e-30", "", 1)),
                 # c = i, where the arms last at every depth, below a
                 # double's range; straight to the level that moves the base.
                 ("deep pan below the doubles", lambda: deep_pan(driver, url, Decimal(0), Decimal(1),
                                                                "1e-320", "&maxiter=1000", 4)),
                 # Near a point of the Burning Ship whose orbit falls on a
                 # repelling 2-cycle (to a double's digits): its tiles too go
                 # past what doubles resolve.
                 ("deep pan, burning ship", lambda: deep_pan(driver, url, Decimal("0.38562544075300587"),
                                                             Decimal("-1.1618079169075317"), "1e-16",
                                                             "&map=burning-ship", 1)),
                 ("reach", lambda: stops_at_the_reach(driver, url)),
                 ("URL problems", lambda: url_problems(driver, url)),
                 ("inspector", lambda: inspector(driver, url, one_pixel)),
                 ("remote with a token", lambda: remote_with_token(driver, program)),
                 ("reload", lambda: reload(driver, program, scratch)),
                 ("crash", lambda: crash(driver, program, scratch)),
                 ("README picture", lambda: readme_picture(driver, url, os.path.join(scratch, "explorer.png")))]
        for name, test in tests:
            started = time.time()
            test()
            no_console_errors(driver, name)
            print(f"{name}: passed in {time.time() - started:.1f} s")
        # Last: the refused tiles are errors the console shows.
        refused_tiles(driver, url)
        print(f"browser test: {len(tests) + 1} passed, 0 failed")
    finally:
        if driver is not None:
            driver.quit()
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
