#!/usr/bin/env python3
"""The committed skin is what the generator draws: runs tools/skin_gen into a
temporary folder and compares every image and the program icon byte for byte.

    skin_reproducible.py SKIN_GEN.py SKIN_DIR ICON
"""
import filecmp
import os
import subprocess
import sys
import tempfile

GEN, SKIN, ICON = sys.argv[1], sys.argv[2], sys.argv[3]

with tempfile.TemporaryDirectory(prefix="tessaril-skin-") as out:
    icon = os.path.join(out, "TESSARIL.ico")
    subprocess.run([sys.executable, GEN, out, icon], check=True, stdout=subprocess.DEVNULL)
    drawn = sorted(f for f in os.listdir(out) if f.endswith(".png"))
    committed = sorted(f for f in os.listdir(SKIN) if f.endswith(".png"))
    failures = []
    if drawn != committed:
        failures.append("images drawn %s, committed %s" % (drawn, committed))
    for name in drawn:
        if name in committed and not filecmp.cmp(os.path.join(out, name), os.path.join(SKIN, name), shallow=False):
            failures.append("%s differs from what the generator draws" % name)
    if not filecmp.cmp(icon, ICON, shallow=False):
        failures.append("the program icon differs from what the generator draws")

for f in failures:
    print("FAIL " + f)
if failures:
    sys.exit(1)
print("%d images and the icon are the generator's" % len(drawn))
