#!/usr/bin/env python3
"""TESSARIL.exe under Wine (no TESSARIL device there). Started with -m it
shows no window, only its tray icon; a click on the icon shows the window,
the close button hides it and shows it again. Started with -M it shows its
window at once, with the styles of the flags 0x188 (a captioned tool window
with a close box); a screenshot shows the skin under the "Device unplugged."
veil, and a second start exits with code 0.

    wine_panel.py TESSARIL.exe PROBE.exe ARTIFACT_DIR
Needs DISPLAY and WINEPREFIX of a running Wine (tools/wine/start.sh).
"""
import os
import subprocess
import sys
import time

EXE, PROBE, ARTIFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
IMPORT = "/usr/bin/import"
CONVERT = "/usr/bin/convert"
failures = []

WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x00020000, 0x00010000
WS_CLIPSIBLINGS, WS_CLIPCHILDREN = 0x04000000, 0x02000000
WS_EX_TOOLWINDOW, WS_EX_ACCEPTFILES, WS_EX_APPWINDOW = 0x80, 0x10, 0x40000


def check(condition, text):
    print(("ok   " if condition else "FAIL ") + text, flush=True)
    if not condition:
        failures.append(text)


def probe(*args):
    r = subprocess.run(["wine", PROBE] + list(args), capture_output=True, text=True, timeout=120)
    fields = {}
    for item in r.stdout.split():
        k, _, v = item.partition("=")
        fields[k] = v
    return r.returncode, fields


def visible_within(want, seconds):
    """Whether the window's visibility is `want` at some point within the
    time (polled through the probe)."""
    end = time.time() + seconds
    while True:
        rc, info = probe("--state")
        if rc == 0 and info.get("visible") == want:
            return True
        if time.time() > end:
            return False
        time.sleep(0.3)


def stop(process):
    process.terminate()
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(20)


def hidden_start(log):
    hidden = subprocess.Popen(["wine", EXE, "-m"], stdout=log, stderr=log)
    try:
        rc, info = probe("--state")
        check(rc == 0, "TESSARIL.exe -m makes its window")
        time.sleep(2)   # start-up has settled
        rc, info = probe("--state")
        check(rc == 0 and info.get("visible") == "0", "a start with -m shows no window (visible=%s)" % info.get("visible"))
        rc, tray = probe("--tray")
        check(rc == 0, "the tray icon is there")
        if rc != 0:
            print(subprocess.run(["wine", PROBE, "--list"], capture_output=True, text=True, timeout=60).stdout)
            return
        click = ["xdotool", "mousemove", tray["x"], tray["y"], "click", "1"]
        subprocess.run(click, check=False)
        check(visible_within("1", 10), "a click on the tray icon shows the window")
        subprocess.run(click, check=False)
        time.sleep(1)
        check(probe("--state")[1].get("visible") == "1", "another click on the tray icon leaves it shown")
        probe("--close")
        check(visible_within("0", 10), "the close button hides the window")
        check(hidden.poll() is None, "the program goes on in the tray")
        probe("--close")
        check(visible_within("1", 10), "a close request while hidden shows it again")
    finally:
        stop(hidden)


os.makedirs(ARTIFACTS, exist_ok=True)
log = open(os.path.join(ARTIFACTS, "tessaril-wine.log"), "w")
hidden_start(log)
first = subprocess.Popen(["wine", EXE, "-M"], stdout=log, stderr=log)
try:
    rc, info = probe()
    check(rc == 0 and info.get("visible") == "1", "TESSARIL.exe -M shows its window")
    if rc != 0 or info.get("visible") != "1":   # what is there instead, for the log
        print(subprocess.run(["wine", PROBE, "--list"], capture_output=True, text=True, timeout=60).stdout)
    if rc == 0:
        style, exstyle = int(info["style"], 16), int(info["exstyle"], 16)
        check(info.get("visible") == "1", "the window is visible")
        check((info.get("width"), info.get("height")) == ("280", "360"),
              "the client area is 280 x 360 (got %s x %s)" % (info.get("width"), info.get("height")))
        want = WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN
        check(style & want == want, "style has caption, system menu, clip siblings/children (0x%08x)" % style)
        check(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX) == 0,
              "no resize frame, no minimise or maximise box (0x%08x)" % style)
        check(exstyle & (WS_EX_TOOLWINDOW | WS_EX_ACCEPTFILES) == WS_EX_TOOLWINDOW | WS_EX_ACCEPTFILES,
              "extended style is a tool window accepting files (0x%08x)" % exstyle)
        check(exstyle & WS_EX_APPWINDOW == 0, "no taskbar button (0x%08x)" % exstyle)

        time.sleep(2)
        shot = os.path.join(ARTIFACTS, "tessaril-wine.png")
        subprocess.run([IMPORT, "-window", "root", shot], check=False)
        check(os.path.exists(shot), "a screenshot was taken (%s)" % shot)
        # No TESSARIL device under Wine: the white veil lies over the dark
        # face (a spot left of the input fader), the logo band's accent line
        # still shows through.
        def gray(x, y):
            r = subprocess.run([CONVERT, shot, "-crop", "1x1+%d+%d" % (x, y), "+repage", "-colorspace", "Gray",
                                "-depth", "8", "gray:-"], capture_output=True)
            return r.stdout[0] if r.stdout else -1
        left, top = int(info["left"]), int(info["top"])
        check(gray(left + 5, top + 200) > 128, "the skin is veiled: Device unplugged (gray %d)" % gray(left + 5, top + 200))

        second = subprocess.run(["wine", EXE, "-m"], capture_output=True, timeout=120)
        check(second.returncode == 0, "a second start exits with code 0 (got %d)" % second.returncode)
        check(first.poll() is None, "the first instance keeps running")
finally:
    stop(first)

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
