#!/usr/bin/env python3
"""Drawing together, end to end: two phones' drawing pages in headless Chromium and a ZelvaneCompanion
draw on the real desktop at once, each in a pen of its own. Once nobody draws, every screen shows the
same picture: the desktop's window, each page's surface and the companion's are each compared with
`zelvane-cast render` of the desktop's drawing as `zelvane-cast watch` prints it.

Run by web-e2e.sh DESKTOP CAST IMAGE together COMPANION, in the same network namespace and Xvfb."""
import argparse
import base64
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_e2e as e2e  # noqa: E402
from web_e2e import Failure, say, within  # noqa: E402

DRAWING = (640, 431)  # the desktop's surface as its window opens: the drawing's size
BARS = (49, 24)  # the companion's toolbar above its drawing area, its status line below


def letterbox(area_w, area_h):
    """Where the companion puts a drawing of the desktop's shape in an area: as its LetterboxRect does."""
    w, h = DRAWING
    width, height = area_w, area_h
    if area_w * h > area_h * w:
        width = (2 * area_h * w + h) // (2 * h)
    else:
        height = (2 * area_w * h + w) // (2 * w)
    return (area_w - width) // 2, (area_h - height) // 2, width, height


def render(args, script, name, width, height):
    picture = os.path.join(args.work, f"{name}-ref.png")
    subprocess.run([args.cast, "render", "--size", f"{width}x{height}", "--drawing", f"{DRAWING[0]}x{DRAWING[1]}",
                    script, picture], check=True)
    return picture


def compare(args, shot, reference, at, name, browser=False):
    """SHOT shows REFERENCE from AT on. A browser's canvas antialiases edges its own way: for a page,
    every pixel away from an edge must agree (a wrong colour, a missing, extra or shifted stroke all
    show there), and edges are let be."""
    with open(os.path.join(args.work, f"{name}-compare.txt"), "w") as out:
        same = subprocess.run([args.image, "compare", shot, reference, "--at", f"{at[0]},{at[1]}", "--diff",
                               os.path.join(args.work, f"{name}-diff.png")], stdout=out).returncode == 0
    report = open(os.path.join(args.work, f"{name}-compare.txt")).read().strip()
    if browser and not same:
        flat = re.search(r"(\d+) flat pixels, (\d+) differ", report)
        same = bool(flat) and int(flat.group(1)) > 0 and int(flat.group(2)) == 0
    if not same:
        raise Failure(f"{name} does not show the desktop's drawing: {report}")
    say(f"{name} shows the desktop's drawing: {report}")


def page_surface(args, page, name):
    """The page's drawing surface as a PNG of its own pixels."""
    url = page.driver.execute_script("return document.getElementById('surface').toDataURL('image/png')")
    path = os.path.join(args.work, f"{name}.png")
    with open(path, "wb") as out:
        out.write(base64.b64decode(url.split(",", 1)[1]))
    w, h = page.driver.execute_script("const c = document.getElementById('surface'); return [c.width, c.height]")
    return path, w, h


def window_of(pid, title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", title],
                           capture_output=True, text=True)
    return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None


def geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, check=True).stdout
    value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))  # noqa: E731
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def run(args):
    desktop = e2e.Desktop(args)
    drivers = []
    companion = None
    try:
        url = desktop.start()
        subprocess.run(["xdotool", "windowmove", desktop.window, "0", "0"], check=True)
        for name in ("a", "b"):
            work = os.path.join(args.work, name)
            os.makedirs(work, exist_ok=True)
            drivers.append(e2e.open_browser(argparse.Namespace(**dict(vars(args), work=work))))
        pages = [e2e.Page(driver) for driver in drivers]
        for driver in drivers:
            driver.get(url)
        for page in pages:
            page.wait_connected()
        say("two pages connected")

        log = os.path.join(args.work, "companion.log")
        with open(log, "wb") as out:
            companion = subprocess.Popen([args.companion, "--host", "127.0.0.1", "--connect", "127.0.0.1"],
                                         stderr=out, stdout=out, env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        within(30, lambda: "zelvane.companion.link: Connected to" in open(log, errors="replace").read(),
               "the companion does not connect")
        pad = within(20, lambda: window_of(companion.pid, "^Zelvane Companion$"), "no companion window")
        subprocess.run(["xdotool", "windowmove", pad, "700", "0"], check=True)
        within(10, lambda: geometry(pad)[0] == 700, "the companion's window does not move")
        say("the companion connected")

        # Each picks a pen of its own, and all three draw at once.
        pages[0].press("button.swatch.c-red")
        pages[0].choose("#width", "8")
        pages[1].press("button.swatch.c-yellow")
        pages[1].choose("#width", "4")
        x, y, w, h = geometry(pad)
        area = (w, h - BARS[0] - BARS[1])
        left, top, width, height = letterbox(*area)
        drag_y = y + BARS[0] + top + height // 2
        steps = ["mousemove", str(x + left + width // 10), str(drag_y), "mousedown", "1"]
        for i in range(1, 21):
            steps += ["sleep", "0.03", "mousemove", str(x + left + width // 10 + i * width * 8 // 200), str(drag_y)]
        steps += ["mouseup", "1"]
        drag = threading.Thread(target=lambda: subprocess.run(["xdotool"] + steps, check=True))
        drag.start()
        for page, at in zip(pages, (0.25, 0.75)):
            page.touch("touchStart", 0.1, at)
        for i in range(1, 21):
            for page, at in zip(pages, (0.25, 0.75)):
                page.touch("touchMove", 0.1 + 0.8 * i / 20, at - 0.1 * (i % 2))
        for page in pages:
            page.touch("touchEnd")
        drag.join()
        for page in pages:
            page.wait_connected()
        say("two pages and the companion drew at once")

        # The desktop's drawing, as it tells every companion.
        script = os.path.join(args.work, "desktop.zas")

        def drawn():
            out = subprocess.run([args.cast, "watch", "--host", "127.0.0.1", "--for", "1"], capture_output=True,
                                 text=True).stdout
            lines = [line for line in out.splitlines() if line.startswith("line ")]
            if len(lines) < 3 or "# removed" in out:
                return None
            with open(script, "w") as f:
                # The script that follows the line saying where it connected.
                f.write("\n".join(line for line in out.splitlines() if not line.startswith("Connected")) + "\n")
            return lines

        lines = within(30, drawn, "the desktop's drawing does not hold the three strokes")
        say(f"the desktop holds {len(lines)} strokes")

        def everyone_shows_it():
            try:
                dw, dh = desktop.surface()
                desktop.shot("desktop")
                compare(args, os.path.join(args.work, "desktop.png"), render(args, script, "desktop", dw, dh),
                        (0, e2e.TOOLBAR), "the desktop")
                for page, name in zip(pages, ("page-a", "page-b")):
                    shot, w, h = page_surface(args, page, name)
                    compare(args, shot, render(args, script, name, w, h), (0, 0), name, browser=True)
                subprocess.run(["import", "-window", pad, os.path.join(args.work, "companion.png")], check=True,
                               capture_output=True)
                compare(args, os.path.join(args.work, "companion.png"),
                        render(args, script, "companion", width, height), (left, BARS[0] + top), "the companion")
                return True
            except Failure as failure:
                say(f"not yet: {failure}")
                return None

        within(30, everyone_shows_it, "not every screen shows the desktop's drawing")
        say("passed")
        return 0
    except Failure as failure:
        say(f"FAIL: {failure}")
        return 1
    finally:
        for driver in drivers:
            driver.quit()
        if companion and companion.poll() is None:
            companion.terminate()
            companion.wait(10)
        desktop.stop()


def main():
    parser = argparse.ArgumentParser()
    for name in ("desktop", "cast", "image", "work", "companion"):
        parser.add_argument(f"--{name}", required=True)
    sys.exit(run(parser.parse_args()))


if __name__ == "__main__":
    main()
