#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The explorer page in real headless Chromium: tiles appear and are not
flat, a new method changes them, back and forward and the URL reproduce
the views, a saved picture decodes with its parameters, views far
narrower than doubles resolve, and than a double holds, zoom on with their
centres' every digit, and zooming stops where the renderer's reach ends.
Usage: browser_test.py ORBITSHADE SCRATCH"""
import os
import shutil
import struct
from decimal import Decimal
import subprocess
import sys
import time
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import Select, WebDriverWait

TIMEOUT = 20

# The loaded full-resolution tiles drawn into a canvas: their count, the
# number of distinct colours and a digest of their pixels.
TILE_DIGEST = """
const imgs = [...document.querySelectorAll('.leaflet-tile-container img.leaflet-tile-loaded')]
  .filter(i => i.closest('.leaflet-layer').style.zIndex === '2');
const c = document.createElement('canvas'); c.width = 256; c.height = 256;
const g = c.getContext('2d');
const colours = new Set(); let digest = 0;
for (const img of imgs.sort((a, b) => a.style.transform < b.style.transform ? -1 : 1)) {
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, 256, 256).data;
  for (let i = 0; i < d.length; i += 4 * 7) {
    colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    digest = (digest * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0;
  }
}
return [imgs.length, colours.size, digest];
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


def wait_tiles(driver, showing, minimum=4):
    """Waits until the tiles of a description with `showing` in its query
    have loaded and returns their digest."""
    def ready(d):
        loaded = d.execute_script("return document.body.dataset.loaded || ''")
        if showing not in loaded:
            return False
        count, colours, digest = d.execute_script(TILE_DIGEST)
        return (count, colours, digest) if count >= minimum else False
    return WebDriverWait(driver, TIMEOUT, 0.1).until(ready)


def zoom_deep(driver, url, re0, im0, width, maxiter, levels):
    """A boundary point with a long centre at `width`: panned a little, then
    zoomed in past the levels of its base, so that the page moves the base;
    the new centre must be the panned-to point, exactly, and the new width
    the old one over 16, exactly, however far below a double's range."""
    view = f"view-width={width}"
    driver.get(url + f"?plugin=trapshade&method=1&maxiter={maxiter}&center={re0},{im0}&{view}&z=4")
    count, colours, _ = wait_tiles(driver, view)
    assert colours > 20, f"a flat deep view: {colours} colours in {count} tiles"
    assert not driver.find_element("id", "warning").is_displayed(), "a warning where the engine resolves"
    pixel = Decimal(width) / (256 * 2 ** 4)
    driver.execute_script("map.panBy([37, -21], {animate: false})")
    for z in levels:
        driver.execute_script("map.setZoom(arguments[0], {animate: false})", z)
        # At level 8 the page moves its base to the screen, at its level 4.
        count, colours, _ = wait_tiles(driver, f"&z={z if z < 8 else 4}")
        assert colours > 20, f"a flat view at level {z}: {colours} colours in {count} tiles"
    query = dict(p.split("=", 1) for p in driver.current_url.split("?", 1)[1].split("&"))
    centre = query["center"].replace("%2C", ",")
    re1, im1 = (Decimal(t) for t in centre.split(","))
    assert min(len(t.split(".")[1]) for t in centre.split(",")) >= -Decimal(width).adjusted(), centre
    assert abs(re1 - re0 - 37 * pixel) < pixel and abs(im1 - im0 - 21 * pixel) < pixel, (re1 - re0, im1 - im0)
    assert Decimal(query["view-width"]) == Decimal(width) / 16, query["view-width"]
    _, _, here = wait_tiles(driver, "&z=4")
    # The screen is at the base's centre: the command renders that, every digit.
    command = WebDriverWait(driver, TIMEOUT, 0.1).until(
        lambda d: (lambda v: v if f"--center {centre.replace(',', ' ')} " in v else False)(
            d.find_element("id", "command").get_attribute("value")))
    assert "--view-width" in command, command
    state = driver.current_url
    driver.get(state)
    assert wait_tiles(driver, "&z=4")[2] == here, "reloading a deep URL gave another view"
    assert driver.current_url == state


def stops_at_the_reach(driver, url):
    """Zooming in stops, with the banner, where the renderer's reach ends:
    where doubles do on a map without perturbation, whose refused tile shows
    the server's message, and at the narrowest width on one with it."""
    driver.get(url + "?plugin=trapshade&method=1&map=burning-ship&center=-1.762,-0.028&view-width=1e-10"
                     "&range=0,1&z=6")
    WebDriverWait(driver, TIMEOUT, 0.1).until(lambda d: d.find_element("id", "error").is_displayed())
    assert "below what doubles resolve" in driver.find_element("id", "error").text
    assert driver.find_element("id", "warning").is_displayed()
    driver.execute_script("map.setZoom(7, {animate: false})")
    assert driver.execute_script("return map.getZoom()") == 6, "zoomed past the engine's reach"

    driver.get(url + "?plugin=trapshade&method=1&maxiter=100&center=0,1&view-width=1e-9899&range=0,1&z=5")
    wait_tiles(driver, "view-width=1e-9899")
    assert driver.find_element("id", "warning").is_displayed()
    driver.execute_script("map.setZoom(6, {animate: false})")
    assert driver.execute_script("return map.getZoom()") == 5, "zoomed past the narrowest width"


def main():
    program, scratch = sys.argv[1], sys.argv[2]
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
                     "--window-size=1000,700", "--user-data-dir=" + os.path.join(scratch, "profile")]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.set_page_load_timeout(TIMEOUT)

        driver.get(url + "?plugin=trapshade&method=1&maxiter=150")
        count, colours, first = wait_tiles(driver, "method=1&")
        assert colours > 20, f"a flat view: {colours} colours in {count} tiles"
        assert "range=" in driver.current_url, driver.current_url

        Select(driver.find_element("name", "method")).select_by_value("6")
        _, _, changed = wait_tiles(driver, "method=6&")
        assert changed != first, "the tiles did not change with the method"

        driver.back()
        assert wait_tiles(driver, "method=1&")[2] == first, "back did not return to the first view"
        driver.forward()
        assert wait_tiles(driver, "method=6&")[2] == changed, "forward did not return to the new method"

        state = driver.current_url
        driver.get(state)
        _, _, again = wait_tiles(driver, "method=6&")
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
        assert params and "method=6" in params[0], params
        zoom_deep(driver, url, Decimal("-0.2281554936539618192145720140991260067374"),
                  Decimal("1.1151425080399373597457646363150140681888"), "1e-30", 400, range(5, 9))
        # c = i, where the arms last at every depth, below a double's range;
        # straight to the level that moves the base, on a smaller screen.
        driver.set_window_size(600, 450)
        zoom_deep(driver, url, Decimal(0), Decimal(1), "1e-320", 1000, [8])
        stops_at_the_reach(driver, url)
        print("browser test: 4 passed, 0 failed")
    finally:
        if driver is not None:
            driver.quit()
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
