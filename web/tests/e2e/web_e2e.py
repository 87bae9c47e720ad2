"""The drawing page end to end (run by web-e2e.sh, inside a network namespace, on Xvfb).

Starts ZelvaneDesktop with a page port, reads the page's address from its standard output, opens it in
headless Chromium at phone size, and draws with a pen and with touch through the DevTools protocol.
Every binary frame the page sends is read back from the browser's performance log and decoded; the
scene actions among them, written as an action script, are rendered by `zelvane-cast render` and
compared with the desktop's window by `e2e_image compare`.

Checks: requests without the token get 403; a stroke in progress is on the desktop before the pen
lifts; touch does not draw while a pen is down; the desktop shows exactly what the page sent; after the
desktop is restarted (same port, same settings), the page reconnects and the desktop shows the whole
drawing, including what was drawn while it was away; with an access code the page asks for it and
proves it without sending it (the code is in no frame either way, and everything after is sealed).

Every wait is for a condition, with a generous limit; nothing is judged by how long it took.
"""

import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PORT = 18471  # the namespace is this test's own: no other program has a port here
TOOLBAR = 49  # the desktop's toolbar above its drawing surface
PHONE = (390, 844)

SCENE_UPDATE, STROKE_PROGRESS = 1, 2


class Failure(Exception):
    pass


def say(text):
    print(f"web: {text}", flush=True)


def within(seconds, check, what):
    """Waits up to SECONDS for CHECK() to return something true, and returns it."""
    end = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > end:
            raise Failure(f"{what} (waited {seconds} s)")
        time.sleep(0.1)


# ------------------------------------------------------------------------------------ wire decoding

def decode_action(payload):
    """A scene action stream as an action script line (docs/action-script.md)."""
    if len(payload) < 12:
        raise Failure(f"a SceneUpdate of {len(payload)} bytes")
    kind = payload[0]
    data, count = struct.unpack_from("<II", payload, 4)
    if len(payload) != 12 + 8 * count:
        raise Failure(f"a SceneUpdate of {len(payload)} bytes announces {count} points")
    points = struct.unpack_from(f"<{2 * count}f", payload, 12)
    # A float32 held in a double prints in full and reads back as the same float32.
    pairs = [f"{repr(points[i])},{repr(points[i + 1])}" for i in range(0, len(points), 2)]
    if kind == 0:
        return f"back #{data:08X}"
    if kind == 1:
        return "line " + " ".join(pairs)
    if kind == 3:
        return f"stroke #{data:08X}"
    if kind == 4:
        return "clear"
    if kind == 5:
        return "undo"
    if kind == 6:
        return f"width {data}"
    return f"raw {kind} 0x{data:X} " + " ".join(pairs)


class Frames:
    """What the page sent, from the browser's performance log: Actions by seq (a resend is the same
    seq; a sealed one is read for the Action it holds), the number of Hellos, of the access code's
    exchange messages and of sealed messages, and every frame either way as it travelled."""

    def __init__(self, driver):
        self.driver = driver
        self.actions = {}
        self.hellos = 0
        self.hello = None
        self.exchanged = 0
        self.sealed = 0
        self.wire = []

    def read(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.webSocketFrameReceived":
                frame = message["params"]["response"]
                if frame.get("opcode") == 2:
                    self.wire.append(base64.b64decode(frame["payloadData"]))
                continue
            if message.get("method") != "Network.webSocketFrameSent":
                continue
            frame = message["params"]["response"]
            if frame.get("opcode") != 2:
                raise Failure(f"the page sent a frame with opcode {frame.get('opcode')}")
            data = base64.b64decode(frame["payloadData"])
            self.wire.append(data)
            if data[0] == 0x05:
                # Sealed: the message it holds, then its 32-byte tag.
                self.sealed += 1
                data = data[1:-32]
            if data[0] in (0x03, 0x04):
                self.exchanged += 1
            elif data[0] == 0x01:
                self.hellos += 1
                self.hello = data
            elif data[0] == 0x02:
                seq, kind = struct.unpack_from("<IB", data, 1)
                known = self.actions.get(seq)
                if known is not None and known != (kind, data[6:]):
                    raise Failure(f"seq {seq} sent twice with different actions")
                self.actions[seq] = (kind, data[6:])
            else:
                raise Failure(f"the page sent a message of type {data[0]:#x}")
        return self

    def script(self):
        """The scene actions sent, in seq order, as an action script."""
        self.read()
        return "\n".join(decode_action(payload) for seq, (kind, payload) in sorted(self.actions.items())
                         if kind == SCENE_UPDATE) + "\n"

    def progress(self):
        """The stroke updates sent: (seq, stroke, op, first, points)."""
        self.read()
        result = []
        for seq, (kind, payload) in sorted(self.actions.items()):
            if kind == STROKE_PROGRESS:
                stroke, op, first, count = struct.unpack_from("<IIII", payload)
                result.append((seq, stroke, op, first, struct.unpack_from(f"<{2 * count}f", payload, 16)))
        return result


# ----------------------------------------------------------------------------------------- desktop

class Desktop:
    def __init__(self, args):
        self.args = args
        self.process = None
        self.window = None
        self.url = None
        self.starts = 0

    def start(self, access_code=None):
        self.starts += 1
        home = os.path.join(self.args.work, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   COMPUTERNAME="e2e-desktop", QT_QPA_PLATFORM="xcb")
        env.pop("ZELVANE_ACCESS_CODE", None)
        if access_code:
            env["ZELVANE_ACCESS_CODE"] = access_code
        out = os.path.join(self.args.work, f"desktop-{self.starts}.out")
        self.stdout = out
        with open(out, "wb") as stdout, open(os.path.join(self.args.work, f"desktop-{self.starts}.log"), "wb") as log:
            self.process = subprocess.Popen([self.args.desktop, "--web-port", str(PORT)], stdout=stdout,
                                            stderr=log, env=env)

        def printed():
            with open(out, encoding="utf-8", errors="replace") as f:
                found = re.search(rf"^Drawing page: (http://127\.0\.0\.1:{PORT}/[A-Za-z0-9_-]{{24}}/)$", f.read(), re.M)
            return found and found.group(1)

        self.url = within(20, printed, f"the desktop printed no page address on 127.0.0.1 ({out})")

        def window():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid),
                                    "--name", "^Zelvane Desktop$"], capture_output=True, text=True)
            return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None

        self.window = within(20, window, "no desktop window")
        return self.url

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()

    def surface(self):
        """The drawing surface's size, W and H: the window's client area below the toolbar."""
        info = subprocess.run(["xwininfo", "-id", self.window], capture_output=True, text=True, check=True).stdout
        w = int(re.search(r"Width: (\d+)", info).group(1))
        h = int(re.search(r"Height: (\d+)", info).group(1))
        return w, h - TOOLBAR

    def shot(self, name):
        path = os.path.join(self.args.work, f"{name}.png")
        subprocess.run(["import", "-window", self.window, path], check=True, capture_output=True)
        return path


DRAWING = "640x431"


def render(args, script_text, name, size):
    script = os.path.join(args.work, f"{name}.zas")
    with open(script, "w") as f:
        f.write(script_text)
    picture = os.path.join(args.work, f"{name}-ref.png")
    # The drawing keeps the size of the desktop's surface as its window opened (640 x 480 below the
    # 49-high toolbar), shown whole on any other.
    subprocess.run([args.cast, "render", "--size", f"{size[0]}x{size[1]}", "--drawing", DRAWING, script, picture],
                   check=True)
    return picture


def expect_drawing(args, desktop, frames, name, seconds=20):
    """The desktop's surface matches what the page sent, rendered; retried while the last actions are
    on their way."""
    reference = render(args, frames.script(), name, desktop.surface())
    report = os.path.join(args.work, f"{name}-compare.txt")

    def matches():
        shot = desktop.shot(name)
        with open(report, "w") as out:
            return subprocess.run([args.image, "compare", shot, reference, "--at", f"0,{TOOLBAR}", "--diff",
                                   os.path.join(args.work, f"{name}-diff.png")], stdout=out).returncode == 0

    within(seconds, matches, f"{name}: the desktop differs from what the page sent: {open(report).read() if os.path.exists(report) else ''}")
    say(f"{name}: the desktop shows what the page sent ({len(frames.actions)} actions so far)")


def changed(args, desktop, name, base, band):
    """Pixels that differ from BASE inside BAND (X,Y,W,H of the surface) and outside it."""
    shot = desktop.shot(name)
    out = subprocess.run([args.image, "changed", shot, base, "--at", f"0,{TOOLBAR}", "--in", band],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), int(out[1])


def band(size, y, half=10):
    c = int(y * size[1] + 0.5)
    return f"0,{c - half},{size[0]},{2 * half}"


# -------------------------------------------------------------------------------------------- HTTP

def status_of(url, origin=None, upgrade=False):
    """The status of a GET, or of a WebSocket upgrade, sent by hand so that the Origin is ours."""
    if not upgrade:
        try:
            with urllib.request.urlopen(url, timeout=10) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code
    m = re.match(r"http://([^/]+)(/.*)", url)
    host, path = m.group(1), m.group(2)
    request = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\nSec-WebSocket-Version: 13\r\n")
    if origin:
        request += f"Origin: {origin}\r\n"
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall((request + "\r\n").encode())
        line = s.makefile("rb").readline().decode()
    return int(line.split()[1])


def take_over(url, hello):
    """Opens a WebSocket of our own and sends HELLO, the page's own (same page id): the desktop closes
    the page's socket for it, as for a page that reconnected. Returns the socket (the page's next
    Hello closes it) and the last seq the Welcome gave."""
    path = re.match(r"http://[^/]+(/.*)", url).group(1) + "ws"
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: http://127.0.0.1:{PORT}\r\n\r\n").encode())
    reader = s.makefile("rb")
    if b" 101 " not in reader.readline():
        raise Failure("the desktop refused our own WebSocket")
    while reader.readline() not in (b"\r\n", b""):
        pass
    mask = os.urandom(4)
    s.sendall(bytes([0x82, 0x80 | len(hello)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(hello)))
    head = reader.read(2)
    welcome = reader.read(head[1] & 0x7F)
    if head[0] != 0x82 or welcome[0] != 0x81:
        raise Failure(f"no Welcome for our Hello: {head.hex()} {welcome.hex()}")
    return s, struct.unpack_from("<I", welcome, 1)[0]


def check_tokens(url):
    token = url.rstrip("/").rsplit("/", 1)[1]
    base = f"http://127.0.0.1:{PORT}"
    wrong = ("A" if token[0] != "A" else "B") + token[1:]
    origin = base
    cases = [
        ("the page", url, None, False, 200),
        ("no token", base + "/", None, False, 403),
        ("no token, the script", base + "/page.js", None, False, 403),
        ("a wrong token", f"{base}/{wrong}/", None, False, 403),
        ("the token cut short", f"{base}/{token[:-1]}/", None, False, 403),
        ("an upgrade without the token", base + "/ws", origin, True, 403),
        ("an upgrade with a wrong token", f"{base}/{wrong}/ws", origin, True, 403),
        ("an upgrade from another origin", url + "ws", "http://example.com", True, 403),
        ("an upgrade with no origin", url + "ws", None, True, 403),
        ("an upgrade with the token", url + "ws", origin, True, 101),
    ]
    for what, address, origin_header, upgrade, expected in cases:
        got = status_of(address, origin_header, upgrade)
        if got != expected:
            raise Failure(f"{what}: {got}, expected {expected}")
    say(f"tokens: {len(cases)} requests answered as expected (403 without the token or from elsewhere)")


# ----------------------------------------------------------------------------------------- browser

def open_browser(args):
    options = webdriver.ChromeOptions()
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars", f"--user-data-dir={os.path.join(args.work, 'chromium')}"]:
        options.add_argument(flag)
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": PHONE[0], "height": PHONE[1], "pixelRatio": 2, "touch": True}})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    service = Service("/usr/bin/chromedriver", log_output=os.path.join(args.work, "chromedriver.log")) \
        if "log_output" in Service.__init__.__code__.co_varnames else \
        Service("/usr/bin/chromedriver", log_path=os.path.join(args.work, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


class Page:
    def __init__(self, driver):
        self.driver = driver

    def state(self):
        return self.driver.execute_script(
            "return [document.body.dataset.state, Number(document.body.dataset.pending), "
            "document.getElementById('status-text').textContent]")

    def answer_name(self, name=""):
        """Answers the name the page asks for on its first load, if it asks: the page connects only then."""
        return self.driver.execute_script(
            "const form = document.getElementById('name');"
            "if (form.hidden) return false;"
            "document.getElementById('name-input').value = arguments[0];"
            "form.requestSubmit(); return true;", name)

    def wait_connected(self, seconds=30):
        def connected():
            self.answer_name()
            return self.state()[0] == "connected" and self.state()[1] == 0
        return within(seconds, connected, f"the page is not connected with nothing waiting: {self.state()}")

    def at(self, x, y):
        """The page's CSS pixel at (X, Y) of the drawing surface (0 to 1)."""
        box = self.driver.execute_script(
            "const r = document.getElementById('surface').getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height]")
        return box[0] + x * box[2], box[1] + y * box[3]

    def cdp(self, command, **params):
        return self.driver.execute_cdp_cmd(command, params)

    def pen(self, kind, x, y):
        px, py = self.at(x, y)
        params = {"type": kind, "x": px, "y": py, "pointerType": "pen", "button": "left",
                  "buttons": 0 if kind == "mouseReleased" else 1}
        if kind != "mouseMoved":
            params["clickCount"] = 1
        self.cdp("Input.dispatchMouseEvent", **params)

    def touch(self, kind, x=None, y=None, ident=1):
        points = []
        if kind != "touchEnd":
            px, py = self.at(x, y)
            points = [{"x": px, "y": py, "id": ident}]
        self.cdp("Input.dispatchTouchEvent", type=kind, touchPoints=points)

    def press(self, selector):
        """Presses a button. A click from the page's own script: the browser's gesture detection drops
        a tap or a click that follows synthetic touches within moments, which is its business, not
        the page's."""
        self.driver.execute_script("document.querySelector(arguments[0]).click()", selector)

    def choose(self, selector, value):
        """Sets a select or colour input as the user's pick does, with its change event."""
        self.driver.execute_script("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                                   "e.dispatchEvent(new Event('change'))", selector, value)

    def touch_line(self, y, x0, x1, steps=20):
        self.touch("touchStart", x0, y)
        for i in range(1, steps + 1):
            self.touch("touchMove", x0 + (x1 - x0) * i / steps, y)
        self.touch("touchEnd")


def strokes(frames):
    """The freehand actions sent, as script lines."""
    return [line for line in frames.script().splitlines() if line.startswith("line ")]


def line_ys(script_line):
    return {round(float(p.split(",")[1]), 3) for p in script_line.split()[1:]}


# -------------------------------------------------------------------------------------------- test

def run(args):
    desktop = Desktop(args)
    driver = None
    try:
        url = desktop.start()
        say(f"the desktop printed {url}")
        check_tokens(url)

        driver = open_browser(args)
        frames = Frames(driver)
        page = Page(driver)
        driver.get(url)
        page.wait_connected()
        status = page.state()[2]
        if status != "Connected to e2e-desktop":
            raise Failure(f"the status line says {status!r}")
        say(f"the page says {status!r}")
        size = desktop.surface()

        # The pen as a phone user picks it: a quick colour, a width, a background of their own.
        page.press("button.swatch.c-yellow")
        page.choose("#width", "8")
        page.choose("#back-color", "#203048")
        page.wait_connected()
        expect_drawing(args, desktop, frames, "pen")

        # A finger draws.
        page.touch_line(0.2, 0.1, 0.9)
        page.wait_connected()
        expect_drawing(args, desktop, frames, "touch")

        # The desktop's window changes shape; the drawing, on the desktop and on the page, keeps its own.
        subprocess.run(["xdotool", "windowsize", desktop.window, "720", "400"], check=True)
        size = within(20, lambda: (lambda s: s if s == (720, 400 - TOOLBAR) else None)(desktop.surface()),
                      f"the desktop's window does not take 720 x 400: {desktop.surface()}")

        def page_shape():
            w, h = driver.execute_script("const r = document.getElementById('surface').getBoundingClientRect();"
                                         "return [r.width, r.height]")
            return abs(w / h - 640 / 431) < 2 / h and w >= PHONE[0] - 2

        within(20, page_shape, "the page's surface does not keep the drawing's shape")
        say(f"the desktop's window is {size[0]} x {size[1]}; the page keeps the drawing's shape")
        expect_drawing(args, desktop, frames, "resized")

        # A pen draws, and the desktop shows the stroke before the pen lifts.
        before = render(args, frames.script(), "before-pen", size)
        lines_before = len(strokes(frames))
        page.pen("mousePressed", 0.1, 0.45)
        for i in range(1, 21):
            page.pen("mouseMoved", 0.1 + 0.8 * i / 20, 0.45)
        inside, outside = within(20, lambda: (lambda c: c if c[0] > size[0] // 2 and c[1] == 0 else None)(
            changed(args, desktop, "in-progress", before, band(size, 0.45))),
            "the pen's stroke in progress is not on the desktop while the pen is down")
        if len(strokes(frames)) != lines_before or not frames.progress():
            raise Failure("the stroke went as a finished one before the pen lifted, not as stroke updates")
        say(f"in progress: {inside} pixels of the pen's stroke on the desktop before it lifts")
        page.pen("mouseReleased", 0.9, 0.45)
        page.wait_connected()
        expect_drawing(args, desktop, frames, "pen-stroke")

        # Palm rejection: a hand touches while the pen is down; only the pen draws.
        lines_before = len(strokes(frames))
        page.pen("mousePressed", 0.2, 0.65)
        page.pen("mouseMoved", 0.3, 0.65)
        page.touch_line(0.85, 0.1, 0.9)
        page.pen("mouseMoved", 0.6, 0.65)
        page.pen("mouseReleased", 0.8, 0.65)
        page.wait_connected()
        lines = strokes(frames)
        if len(lines) != lines_before + 1 or line_ys(lines[-1]) != {0.65}:
            raise Failure(f"with the pen down, the touch drew too: {lines[lines_before:]}")
        expect_drawing(args, desktop, frames, "palm")
        say("palm rejection: a touch while the pen is down draws nothing")

        # Undo takes the last stroke back; clear asks first, and "Keep it" sends nothing.
        page.press("#undo")
        sent = len(frames.read().actions)
        page.press("#clear")
        if driver.find_element(By.ID, "confirm").get_attribute("hidden") is not None:
            raise Failure("clear does not ask first")
        page.press("#confirm-no")
        page.wait_connected()
        if len(frames.read().actions) != sent:
            raise Failure("clear sent something although the question was answered 'Keep it'")
        expect_drawing(args, desktop, frames, "undo")

        # The page's socket is closed under it while it draws (another socket says Hello with its page
        # id): it reconnects to the same desktop, which remembers what it applied, and sends the rest.
        # Everything arrives once: an undo afterwards shows no second copy of the last stroke.
        hellos = frames.read().hellos
        theirs, last = take_over(url, frames.hello)
        page.touch_line(0.55, 0.9, 0.1)
        page.touch_line(0.6, 0.1, 0.9)
        page.wait_connected(60)
        theirs.close()
        if frames.read().hellos <= hellos:
            raise Failure("the page did not say Hello again after its socket was closed")
        expect_drawing(args, desktop, frames, "reconnected")
        page.press("#undo")
        page.wait_connected()
        if "clear" in frames.script():
            raise Failure("the page sent its whole drawing again to a desktop that remembers it")
        expect_drawing(args, desktop, frames, "reconnected-undo")
        say(f"reconnected: the desktop had applied up to seq {last}; the rest arrived once")

        # The desktop goes away: the page says it reconnects and keeps what is drawn meanwhile; the
        # desktop comes back on the same address (its token is in its settings) and gets the whole
        # drawing, what was drawn while it was away included.
        desktop.kill()
        # The pen counts as near the glass for a second after it lifts, and touches do not draw then.
        time.sleep(1.2)
        within(30, lambda: page.state()[0] == "reconnecting", f"the page does not notice: {page.state()}")
        page.touch_line(0.9, 0.1, 0.9)
        page.press("button.swatch.c-red")
        page.touch_line(0.75, 0.9, 0.1)
        waiting = page.state()
        if waiting[1] != 3:
            raise Failure(f"three actions drawn while the desktop was away, the page keeps {waiting[1]}")
        say(f"desktop gone: the page says {waiting[2]!r}")
        hellos = frames.read().hellos
        again = desktop.start()
        if again != url:
            raise Failure(f"the restarted desktop printed {again}, not {url}")
        page.wait_connected(60)
        if frames.read().hellos <= hellos:
            raise Failure("connected again without a Hello")
        expect_drawing(args, desktop, frames, "restarted")
        say("restarted: the page reconnected and the desktop shows the whole drawing")

        # With an access code, the page asks for it, says when it is wrong, and draws once it is right.
        # It proves the code without sending it: nothing either way holds the code, and once it is
        # proved everything either way is sealed.
        desktop.stop()
        sealed_before = frames.read().sealed
        desktop.start(access_code="4711")
        prompt = lambda: driver.find_element(By.ID, "code-text").text  # noqa: E731
        within(60, lambda: page.state()[0] == "code", f"the page does not ask for the access code: {page.state()}")
        say(f"access code: the page says {page.state()[2]!r}: {prompt()!r}")
        driver.find_element(By.ID, "code-input").send_keys("1147\n")
        within(30, lambda: page.state()[0] == "code" and "not" in prompt(),
               f"a wrong access code is not told: {page.state()}, {prompt()!r}")
        driver.find_element(By.ID, "code-input").send_keys("4711\n")
        page.wait_connected(60)
        expect_drawing(args, desktop, frames, "access-code")
        say("access code: a wrong one is told, the right one connects and the drawing is there again")
        page.touch_line(0.4, 0.1, 0.9)
        page.wait_connected()
        expect_drawing(args, desktop, frames, "access-code-sealed")
        frames.read()
        if any(b"4711" in data or "4711".encode("utf-16-le") in data for data in frames.wire):
            raise Failure("the access code travelled in a WebSocket message")
        if frames.exchanged < 4 or frames.sealed <= sealed_before:
            raise Failure(f"with an access code, {frames.exchanged} exchange messages and "
                          f"{frames.sealed - sealed_before} sealed ones")
        if not any(data[0] == 0x8A for data in frames.wire):
            raise Failure("the desktop sent nothing sealed after the code was proved")
        say(f"access code: never on the wire; {frames.exchanged} exchange messages, then "
            f"{frames.sealed - sealed_before} sealed actions")

        # Clear, once confirmed, empties the drawing.
        page.press("#clear")
        page.press("#confirm-yes")
        page.wait_connected()
        expect_drawing(args, desktop, frames, "cleared")

        # The person at the desktop pauses drawing (the Pause key): the page's stroke is not taken, and the
        # page says why; resumed, it draws again.
        subprocess.run(["xdotool", "windowfocus", "--sync", desktop.window], check=True)
        subprocess.run(["xdotool", "key", "Pause"], check=True)
        page.touch_line(0.5, 0.1, 0.9)
        within(20, lambda: "drawing is paused" in page.state()[2],
               f"the page does not say that drawing is paused: {page.state()}")
        say(f"paused: the page says {page.state()[2]!r}")
        subprocess.run(["xdotool", "key", "Pause"], check=True)
        page.touch_line(0.3, 0.1, 0.9)
        page.press("#clear")
        page.press("#confirm-yes")
        page.wait_connected()
        expect_drawing(args, desktop, frames, "resumed")

        # A room for one: a second page is told the desktop is full.
        desktop.stop()
        settings = os.path.join(args.work, "home", ".config", "Zelvane", "ZelvaneDesktop.conf")
        with open(settings, "a", encoding="utf-8") as f:
            f.write("\n[Budgets]\nParticipants=1\n")
        desktop.start()
        page.wait_connected(60)
        first = driver.current_window_handle
        driver.switch_to.new_window("tab")
        driver.get(url)

        def told_full():
            page.answer_name("Second")
            return "This desktop is full: 1 person is drawing" in page.state()[2]

        within(30, told_full, f"the second page is not told the desktop is full: {page.state()}")
        say(f"room full: the second page says {page.state()[2]!r}")
        driver.close()
        driver.switch_to.window(first)

        # A new address: the page opened with the old one says so instead of trying forever.
        desktop.stop()
        with open(settings, encoding="utf-8") as f:
            kept = [line for line in f if not line.startswith("WebToken=")]
        with open(settings, "w", encoding="utf-8") as f:
            f.writelines(kept)
        if desktop.start() == url:
            raise Failure("the desktop kept its address without its token")
        within(60, lambda: "This address is old" in page.state()[2],
               f"the page with the old address does not say so: {page.state()}")
        say(f"old address: the page says {page.state()[2]!r}")

        # Nothing of the page failed (a script error, a policy violation, a missing file); its attempts
        # to reconnect while the desktop was away, and its asking whether its address still works
        # (refused while the desktop was away, 403 once the address was old), are the browser's
        # expected complaints.
        expected = ("WebSocket connection to", "403", "net::ERR_CONNECTION_REFUSED")
        for entry in driver.get_log("browser"):
            if entry["level"] == "SEVERE" and not any(text in entry["message"] for text in expected):
                raise Failure(f"the page logged an error: {entry['message']}")
        say("passed")
        return 0
    except Failure as failure:
        say(f"FAIL: {failure}")
        if driver:
            driver.save_screenshot(os.path.join(args.work, "page-at-failure.png"))
        return 1
    finally:
        if driver:
            driver.quit()
        desktop.stop()


def argparse_args():
    parser = argparse.ArgumentParser()
    for name in ("desktop", "cast", "image", "work"):
        parser.add_argument(f"--{name}", required=True)
    return parser.parse_args()


def main():
    sys.exit(run(argparse_args()))


if __name__ == "__main__":
    main()
