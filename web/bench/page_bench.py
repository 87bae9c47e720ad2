"""Figures of the drawing page, printed (run through web/tests/e2e/web-e2e.sh ... bench, which gives it
a network namespace, Xvfb and a window manager):

- Pointer event to desktop pixel, p50 / p99 / max, on loopback: a finger drags across the page in
  headless Chromium (one touch move every STEP_MS) while this script reads one row of the desktop's
  window from the X server as fast as it can. For each move the latency runs from the pointer event's
  time in the page (performance.timeOrigin + event.timeStamp) to the first read of the row that shows
  the stroke reaching that move's x. The same run's loopback TCP round trip of a small request, and a
  WebSocket-free HTTP request to the desktop's page server, are printed beside it for scale.
- Page weight: the bytes of the page, its scripts (page.js and the bundled pairing.js) and its style as
  served, and gzip'ed (the desktop does not compress).
- Time to first paint and first contentful paint, from the headless browser's Performance API, over
  several loads.
"""

import ctypes
import ctypes.util
import gzip
import os
import socket
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import web_e2e as e2e  # noqa: E402

STEP_MS = 20
MOVES = 150


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(-(-fraction * len(ordered) // 1)) - 1))]


def figures(values, digits=1):
    return (f"p50 {percentile(values, 0.5):.{digits}f} ms, p99 {percentile(values, 0.99):.{digits}f} ms, "
            f"min {min(values):.{digits}f} ms, max {max(values):.{digits}f} ms")


class RowReader:
    """One row of a window, read straight from the X server (XGetImage) into (r, g, b) tuples."""

    def __init__(self, window, y, width):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        self.window = int(window)
        self.y = y
        self.width = width

    def read(self):
        image = self.x11.XGetImage(self.display, self.window, 0, self.y, self.width, 1, 0xFFFFFFFF, 2)
        if not image:
            return None
        # struct XImage on 64 bits: its pixels (char* data) at 16, 32 bits a pixel on a 24-bit screen;
        # XDestroyImage is a macro that calls the image's own destroy_image, at 96.
        data = ctypes.c_void_p.from_address(image + 16).value
        row = ctypes.string_at(data, self.width * 4)
        destroy = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(ctypes.c_void_p.from_address(image + 96).value)
        destroy(image)
        return row


def tcp_round_trip_ms(count=500):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]

    def echo():
        connection, _ = server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = connection.recv(64)
            if not data:
                break
            connection.sendall(data)

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    client = socket.create_connection(("127.0.0.1", port))
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for i in range(count):
        start = time.perf_counter()
        client.sendall(b"x" * 60)
        got = 0
        while got < 60:
            got += len(client.recv(64))
        if i >= 50:
            times.append((time.perf_counter() - start) * 1000)
    client.close()
    server.close()
    return times


def main():
    args = e2e.argparse_args()
    desktop = e2e.Desktop(args)
    driver = None
    try:
        url = desktop.start()
        # Page weight.
        total = total_gz = 0
        parts = []
        for name in ("", "page.js", "pairing.js", "page.css"):
            with urllib.request.urlopen(url + name, timeout=10) as response:
                body = response.read()
                encoding = response.headers.get("Content-Encoding", "identity")
            parts.append(f"{name or 'index.html'} {len(body)} B")
            total += len(body)
            total_gz += len(gzip.compress(body, 9))
        print(f"page weight: {total} B ({', '.join(parts)}; served as {encoding}), {total_gz} B gzip'ed")

        driver = e2e.open_browser(args)
        page = e2e.Page(driver)
        paints = {"first-paint": [], "first-contentful-paint": []}
        for _ in range(5):
            driver.get(url)
            page.wait_connected()
            for entry in driver.execute_script(
                    "return performance.getEntriesByType('paint').map(e => [e.name, e.startTime])"):
                paints[entry[0]].append(entry[1])
        for name, values in paints.items():
            print(f"time to {name}: median {statistics.median(values):.1f} ms over {len(values)} loads "
                  f"({', '.join(f'{v:.0f}' for v in values)})")

        # Latency: a thick white line across a dark background, at a third of the surface's height.
        page.choose("#back-color", "#000000")
        page.choose("#width", "8")
        page.wait_connected()
        w, h = desktop.surface()
        y = e2e.TOOLBAR + int(h / 3)
        reader = RowReader(desktop.window, y, w)
        driver.execute_script(
            "window.benchMoves = [];"
            "document.getElementById('surface').addEventListener('pointermove', e => "
            "  window.benchMoves.push([performance.timeOrigin + e.timeStamp, e.clientX]));")
        box = driver.execute_script("const r = document.getElementById('surface').getBoundingClientRect();"
                                    "return [r.left, r.width]")
        reached = {}  # surface x -> first time seen (ms since the epoch)
        done = threading.Event()

        def watch():
            edge = -1
            while not done.is_set():
                row = reader.read()
                now = time.time() * 1000
                if row is None:
                    continue
                # The line is white on black: the rightmost white pixel of the row is its end.
                for x in range(w - 1, edge, -1):
                    if row[4 * x] > 200 and row[4 * x + 1] > 200 and row[4 * x + 2] > 200:
                        for seen in range(edge + 1, x + 1):
                            reached.setdefault(seen, now)
                        edge = x
                        break

        watcher = threading.Thread(target=watch)
        watcher.start()
        x0, x1 = 0.05, 0.95
        page.touch("touchStart", x0, 1 / 3)
        for i in range(1, MOVES + 1):
            time.sleep(STEP_MS / 1000)
            page.touch("touchMove", x0 + (x1 - x0) * i / MOVES, 1 / 3)
        e2e.within(20, lambda: max(reached, default=-1) >= int((x1 - 0.01) * w), "the line never reached its end")
        done.set()
        watcher.join()
        page.touch("touchEnd")
        latencies = []
        for at, client_x in driver.execute_script("return window.benchMoves"):
            # The desktop pixel of this move's x, a pixel short of it for rounding.
            x = int((client_x - box[0]) / box[1] * w) - 1
            if x in reached and x > 0:
                latencies.append(reached[x] - at)
        print(f"pointer event -> desktop pixel ({len(latencies)} moves, one every {STEP_MS} ms): {figures(latencies)}")
        print(f"loopback TCP round trip of 60 bytes, same run: {figures(tcp_round_trip_ms(), 3)}")
        return 0
    finally:
        if driver:
            driver.quit()
        desktop.stop()


if __name__ == "__main__":
    sys.exit(main())
