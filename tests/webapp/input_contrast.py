#!/usr/bin/env python3
"""The edge of a form field must stand out from the card it sits on: a contrast of at
least 3:1 between --input-line and --surface of style.css, in the light colours and in
the dark ones, and the fields must draw their border in --input-line.

    input_contrast.py STYLE_CSS
"""
import re
import sys


def luminance(colour):
    channels = [int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    linear = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


css = open(sys.argv[1]).read()
dark_at = css.index("@media (prefers-color-scheme: dark)")
schemes = {"light": css[:dark_at], "dark": css[dark_at:css.index("\n}\n", dark_at)]}
failed = False
for name, block in schemes.items():
    colours = dict(re.findall(r"--([a-z-]+):\s*(#[0-9a-fA-F]{6});", block))
    if "input-line" not in colours or "surface" not in colours:
        print(f"FAIL: {name}: --input-line or --surface is not a #rrggbb colour")
        failed = True
        continue
    ratio = contrast(colours["input-line"], colours["surface"])
    print(f"{name}: --input-line {colours['input-line']} on --surface {colours['surface']}: {ratio:.2f}:1")
    if ratio < 3:
        print(f"FAIL: {name}: below 3:1")
        failed = True
rule = re.search(r"\ninput \{([^}]*)\}", css)
if not rule or "border: 1px solid var(--input-line)" not in rule.group(1):
    print("FAIL: the input rule does not draw its border in --input-line")
    failed = True
sys.exit(1 if failed else 0)
