#!/usr/bin/env python3
"""The level panel end to end, as a user would use it: the real TESSARIL
program on the simulated interface, on a private Xvfb, driven with xdotool
and changed from outside with simctl. A second run starts with "-m": only the
tray icon shows until it is clicked, and close requests toggle the window.

    e2e_panel.py TESSARIL SIMCTL ARTIFACT_DIR
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import time

TESSARIL, SIMCTL, ARTIFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
IMPORT = "/usr/bin/import"      # ImageMagick's, not another "import" on the PATH
CONVERT = "/usr/bin/convert"

# Panel geometry: fader travel (thumb centre) from y 95 (100) to 253 (0).
TRAVEL_TOP, TRAVEL_BOTTOM = 95, 253
CENTRES = {"in": 67, "out": 214}

failures = []


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        failures.append(text)


def free_display():
    for n in range(180, 400):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free X display")


def wait_for(predicate, seconds, step=0.1):
    end = time.time() + seconds
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Session:
    def __init__(self):
        self.display = free_display()
        self.env = dict(os.environ)
        self.env["DISPLAY"] = ":%d" % self.display
        self.runtime = tempfile.mkdtemp(prefix="tessaril-e2e-")
        self.env["XDG_RUNTIME_DIR"] = self.runtime
        self.env.pop("TESSARIL_SIM_CONTROL", None)
        # the X and font libraries keep some memory to the end; not ours
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        machine = os.path.join(self.runtime, "machine.txt")
        with open(machine, "w") as f:
            f.write("os = 0x4108\ntessaril = plugged\ntessaril.input.level = 0.75\n"
                    "tessaril.output.level = 0.5\n")
        self.env["TESSARIL_SIM_MACHINE"] = machine
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % self.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % self.display), 60)
        self.panel = None
        self.other = None

    def run(self, *args, **kw):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, **kw)

    def start_panel(self, *args):
        log = open(os.path.join(ARTIFACTS, "panel-e2e.log"), "a")
        return subprocess.Popen([TESSARIL] + list(args), env=self.env, stdout=log, stderr=log)

    def simctl(self, *args):
        r = self.run(SIMCTL, "--pid", str(self.panel.pid), *args)
        return r.stdout.strip()

    def status(self):
        fields = {}
        for item in self.simctl("status").split()[1:]:
            k, _, v = item.partition("=")
            fields[k] = v
        return fields

    def window(self, visible_only=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^TESSARIL$"]
        ids = self.run(*args).stdout.split()
        return ids[0] if ids else None

    def geometry(self, wid):
        out = self.run("xdotool", "getwindowgeometry", "--shell", wid).stdout
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def escape(self, wid):
        # Through the keyboard to the focused window: "key --window" would
        # send the release to the then hidden window instead, leaving Escape
        # held down in the server, and its repeats would reach the window
        # the next time it has the focus.
        self.run("xdotool", "windowfocus", "--sync", wid)
        self.run("xdotool", "key", "Escape")

    def focus_elsewhere(self):
        """Another program's window takes the focus, as a desktop gives it
        once the panel is hidden (without one it would fall to the root
        window, and from there to whatever window is under the pointer)."""
        if not shutil.which("xmessage"):
            print("note: no xmessage here, the focus stays with the root window", flush=True)
            return False
        self.other = subprocess.Popen(["xmessage", "-geometry", "+600+600", "another program"], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other = wait_for(lambda: self.run("xdotool", "search", "--onlyvisible", "--class", "xmessage").stdout.split(), 60)
        if other:
            self.run("xdotool", "windowfocus", "--sync", other[-1])
        return bool(other)

    def shot(self, name):
        path = os.path.join(ARTIFACTS, name)
        self.run(IMPORT, "-window", "root", path)
        return path

    def gray_column(self, path, x, y0, height):
        r = subprocess.run([CONVERT, path, "-crop", "1x%d+%d+%d" % (height, x, y0), "+repage",
                            "-colorspace", "Gray", "-depth", "8", "gray:-"], capture_output=True)
        return list(r.stdout)

    def close(self):
        if self.panel and self.panel.poll() is None:
            self.panel.terminate()
            try:
                self.panel.wait(10)
            except subprocess.TimeoutExpired:
                self.panel.kill()
        if self.other and self.other.poll() is None:
            self.other.kill()
            self.other.wait(10)
        self.xvfb.terminate()
        self.xvfb.wait(10)
        shutil.rmtree(self.runtime, ignore_errors=True)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_request(display, wid):
    """What a window manager sends when the title bar's close button is
    clicked: WM_PROTOCOLS / WM_DELETE_WINDOW to the window (there is no
    window manager, and so no close button, on this Xvfb)."""
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        return False
    ev = XEvent()
    ev.xclient.type = 33   # ClientMessage
    ev.xclient.window = int(wid)
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ok = x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(ev)) != 0
    x.XFlush(d)
    x.XCloseDisplay(d)
    return ok


def tray_icon(s):
    """The panel's tray icon: its window docked for a system tray (with no
    tray host it stays a 1 x 1 window of its own)."""
    for wid in s.run("xdotool", "search", "--onlyvisible", "--pid", str(s.panel.pid)).stdout.split():
        if "window id" in s.run("xprop", "-id", wid, "_KDE_NET_WM_SYSTEM_TRAY_WINDOW_FOR").stdout:
            return wid
    return None


def click_tray(s, wid, button="1"):
    x, y, w, h = s.geometry(wid)
    s.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", button)


def hidden_start(s):
    """Started with -m: no window, only the tray icon; a tray click shows the
    window, another leaves it shown; close requests toggle it."""
    s.panel = s.start_panel("-m")
    ready = wait_for(lambda: s.run(SIMCTL, "--pid", str(s.panel.pid), "status").returncode == 0, 60)
    check(bool(ready), "the panel started with -m runs")
    icon = wait_for(lambda: tray_icon(s), 60)
    check(icon is not None, "the tray icon is there")
    # Stays hidden: watched for a while after start-up has settled.
    shown_at_all = wait_for(lambda: s.window() is not None, 3)
    check(not shown_at_all, "a start with -m shows no window")
    check(s.window(visible_only=False) is not None, "the window exists, hidden")
    if icon is None:
        return

    click_tray(s, icon)
    wid = wait_for(s.window, 60)
    check(wid is not None, "a click on the tray icon shows the window")
    click_tray(s, icon)
    time.sleep(0.5)
    check(s.window() is not None, "another click on the tray icon leaves it shown")
    if wid is None:
        return

    close_request(s.env["DISPLAY"], wid)
    check(bool(wait_for(lambda: s.window() is None, 60)), "the close button hides the window")
    check(s.panel.poll() is None, "the program goes on in the tray")
    close_request(s.env["DISPLAY"], wid)
    check(bool(wait_for(lambda: s.window() is not None, 60)), "a close request while hidden shows it again")
    close_request(s.env["DISPLAY"], wid)
    check(bool(wait_for(lambda: s.window() is None, 60)), "and the next one hides it")
    click_tray(s, icon)
    check(bool(wait_for(lambda: s.window() is not None, 60)), "the tray icon shows it after a close")


def thumb_centre(s, origin, side):
    """Screen -> panel y of the fader thumb's centre (its bright body)."""
    path = s.shot("panel-e2e-thumb.png")
    ox, oy = origin
    column = s.gray_column(path, ox + CENTRES[side] - 20, oy + 76, 196)
    bright = [i for i, v in enumerate(column) if v > 150]
    if not bright:
        return None
    return 76 + (bright[0] + bright[-1]) / 2.0


def thumb_y_for(value):
    return TRAVEL_TOP + (1.0 - value / 100.0) * (TRAVEL_BOTTOM - TRAVEL_TOP)


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    s = Session()
    try:
        s.panel = s.start_panel()
        wid = wait_for(s.window, 60)
        check(wid is not None, "the window appears")
        if wid is None:
            return
        x, y, w, h = s.geometry(wid)
        check((w, h) == (280, 360), "the window is 280 x 360 (got %dx%d)" % (w, h))
        origin = (x, y)
        wait_for(lambda: s.run(SIMCTL, "--pid", str(s.panel.pid), "status").returncode == 0, 60)
        time.sleep(0.5)
        s.shot("panel-e2e-start.png")

        # drag the input fader from 75 down to 25
        cx = x + CENTRES["in"]
        y_from, y_to = y + thumb_y_for(75), y + thumb_y_for(25)
        s.run("xdotool", "mousemove", str(cx), str(int(y_from)))
        s.run("xdotool", "mousedown", "1")
        for k in range(1, 11):
            s.run("xdotool", "mousemove", str(cx), str(int(y_from + (y_to - y_from) * k / 10)))
            time.sleep(0.03)
        s.run("xdotool", "mouseup", "1")
        s.run("xdotool", "mousemove", str(x + 140), str(y + 340))
        level = wait_for(lambda: abs(float(s.status().get("input", "-1")) - 0.25) <= 0.02 and s.status()["input"], 60)
        check(bool(level), "dragging the input fader sets the input level to 0.25 (got %s)" % s.status().get("input"))

        # another program changes the output level: the fader follows
        s.simctl("level", "out", "0.2")
        want = thumb_y_for(20)
        got = wait_for(lambda: (lambda c: c if c is not None and abs(c - want) <= 3 else None)(thumb_centre(s, origin, "out")), 60)
        check(got is not None, "the output fader follows a change made elsewhere (thumb at %s, want %.1f)"
              % (thumb_centre(s, origin, "out"), want))

        # unplug: the veil
        s.simctl("unplug")
        def veiled(name):
            path = s.shot(name)
            column = s.gray_column(path, x + 5, y + 200, 1)
            return column and column[0] > 128
        check(bool(wait_for(lambda: veiled("panel-e2e-unplugged.png"), 60, 0.5)),
              "unplugging shows the white veil")
        s.simctl("plug")
        check(bool(wait_for(lambda: not veiled("panel-e2e-replugged.png"), 60, 0.5)),
              "plugging in again removes the veil")

        # Escape hides the window; a second start with -m shows it again
        s.escape(wid)
        check(bool(wait_for(lambda: s.window() is None, 60)), "Escape hides the window")
        second = s.start_panel("-m")
        try:
            rc = second.wait(30)
        except subprocess.TimeoutExpired:
            second.kill()
            rc = None
        check(rc == 0, "a second start exits with code 0 (got %s)" % rc)
        check(bool(wait_for(lambda: s.window() is not None, 60)), "a second start shows the running window")
        check(s.panel.poll() is None, "the first instance keeps running")

        # Quit from the tray icon's menu while the window is hidden, as a user
        # who put the panel away would: Escape, right click on the tray icon,
        # "Quit". Without a tray host the icon is a 1 x 1 window at the
        # screen's origin.
        s.escape(wid)
        check(bool(wait_for(lambda: s.window() is None, 60)), "Escape hides the window again")
        s.focus_elsewhere()
        time.sleep(0.5)
        before = set(s.run("xdotool", "search", "--onlyvisible", "--name", "").stdout.split())
        s.run("xdotool", "mousemove", "0", "0", "click", "3")
        def menu():
            now = set(s.run("xdotool", "search", "--onlyvisible", "--name", "").stdout.split())
            # the menu, not its drop-shadow windows: the largest new window
            new = sorted(now - before, key=lambda w: s.geometry(w)[2] * s.geometry(w)[3], reverse=True)
            return new[0] if new and s.geometry(new[0])[2] > 1 else None
        m = wait_for(menu, 60)
        check(m is not None, "a right click on the tray icon opens its menu")
        if m is not None:
            mx, my, mw, mh = s.geometry(m)
            s.shot("panel-e2e-tray-menu.png")
            time.sleep(0.6)   # a menu takes no click in its first moments
            check(m in s.run("xdotool", "search", "--onlyvisible", "--name", "").stdout.split(),
                  "the tray menu stays open while the window is hidden")
            check(s.window() is None, "a right click on the tray icon leaves the window hidden")
            s.run("xdotool", "mousemove", str(mx + mw // 2), str(my + mh // 2), "click", "1")
            try:
                rc = s.panel.wait(20)
            except subprocess.TimeoutExpired:
                rc = None
                if shutil.which("gdb"):   # where it hangs, for the log
                    bt = s.run("gdb", "-p", str(s.panel.pid), "-batch", "-ex", "thread apply all bt 20")
                    with open(os.path.join(ARTIFACTS, "panel-e2e-quit-hang.txt"), "w") as f:
                        f.write(bt.stdout)
            check(rc == 0, "choosing Quit ends the program with code 0 (got %s)" % rc)

        hidden_start(s)
    finally:
        s.close()


main()
if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
