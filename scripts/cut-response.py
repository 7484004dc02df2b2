#!/usr/bin/env python3
"""Measures the delay's feedback filter through sehost: its -3 dB frequency
at a few Cut values, with the frequency that Cut names beside it.

usage: scripts/cut-response.py [--check]

Prints the table; --check exits 1 when a measured corner is not at named / pi
(see corner_tolerance), or, showing the difference, when README.md's
table (between <!-- cut-response:begin --> and <!-- cut-response:end -->)
is not what the module measures.

An impulse goes into a 1 s line read at its middle (a 0.5 s delay) with
Feedback 1: the first echo comes out whole, the second is the first passed
once through the filter, so the 0.5 s from the second echo on is the
filter's impulse response. Its magnitude is evaluated at single frequencies
and the -3 dB point (relative to 0 Hz) found by bisection.
"""
import cmath
import difflib
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATE = 44100
DELAY = RATE // 2  # Modulation 0 reads the middle of the 1 s line

# (label, sehost render pin options)
CASES = [
    ("0 V", ["--pin", "Cut=0V"]),
    ("5 V", ["--pin", "Cut=5V"]),
    ("6 V", ["--pin", "Cut=6V"]),
    ("6.5 V", ["--pin", "Cut=6.5V"]),
    ("8 V", ["--pin", "Cut=8V"]),
    ("10 V, after a change", ["--pin", "Cut=9V", "--at", "0.1s:Cut=10V"]),
    ("11 V", ["--pin", "Cut=11V"]),
    ("10 V, never changed", []),
]


def named_hz(volts):
    """The frequency Cut names, clamped as the module clamps it."""
    return min(max(440.0 * 2.0 ** (volts - 5.0), 20.0), RATE / 2.0)


def write_impulse(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(4)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<i", 1 << 30))


def read_pcm32(path):
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
    return [v / 2.0**31 for v in struct.unpack("<%di" % (len(frames) // 4), frames)]


def magnitude(h, hz):
    step = cmath.exp(-2j * math.pi * hz / RATE)
    acc, turn = 0j, 1 + 0j
    for v in h:
        acc += v * turn
        turn *= step
    return abs(acc)


def minus_3db(h):
    """The frequency where |H| falls to 1/sqrt(2) of |H(0)|, or None if it never does."""
    target = magnitude(h, 0.0) / math.sqrt(2.0)
    lo, hi = 0.0, RATE / 2.0
    if magnitude(h, hi) >= target:
        return None
    while hi - lo > 0.05:
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if magnitude(h, mid) > target else (lo, mid)
    return (lo + hi) / 2


# How far the measured corner may lie from named / π: a thousandth, and at the
# 20 Hz clamp (0 V) 8 %, where the coefficient's single precision shows.
def corner_tolerance(named):
    return 0.08 if named <= 20.0 else 0.001


def corner_fault(label, named, corner):
    """What is wrong with a measured corner, against the rule named / π; None if nothing."""
    if named is None:
        return None if corner is None else "%s: filtered (%.1f Hz), though Cut never changed" % (label, corner)
    if corner is None:
        return "%s: no -3 dB corner, expected near %.1f Hz" % (label, named / math.pi)
    if abs(corner - named / math.pi) > corner_tolerance(named) * named / math.pi:
        return "%s: -3 dB at %.1f Hz, not at named / pi = %.1f Hz" % (label, corner, named / math.pi)
    return None


def table(faults):
    sehost = os.path.join(ROOT, "build/linux-x86/bin/sehost")
    library = os.path.join(ROOT, "dist/linux-x86/se_echoline.so")
    rows = []
    rows.append("| Cut | named frequency | −3 dB, measured | named / π | gain at the named frequency |")
    rows.append("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        impulse, out = os.path.join(tmp, "impulse.wav"), os.path.join(tmp, "out.wav")
        write_impulse(impulse)
        for label, pins in CASES:
            subprocess.run([sehost, "render", library, "-i", impulse, "-o", out, "--format", "pcm32",
                            "--pin", "Max Delay (sec)=1", "--pin", "Feedback=1", "--tail", "1.6"] + pins,
                           check=True, stdout=subprocess.DEVNULL)
            h = read_pcm32(out)[2 * DELAY:3 * DELAY]
            corner = minus_3db(h)
            measured = "none (unfiltered)" if corner is None else "%.1f Hz" % corner
            named = named_hz(float(label.split()[0])) if pins else None
            fault = corner_fault(label, named, corner)
            if fault:
                faults.append(fault)
            if pins:
                gain = 20 * math.log10(magnitude(h, named) / magnitude(h, 0.0))
                rows.append("| %s | %.0f Hz | %s | %.1f Hz | %s dB |"
                      % (label, named, measured, named / math.pi, ("%.1f" % gain).replace("-", "−")))
            else:
                rows.append("| %s | | %s | | |" % (label, measured))
    return "\n".join(rows) + "\n"


def main():
    faults = []
    text = table(faults)
    if "--check" not in sys.argv[1:]:
        sys.stdout.write(text)
        return 0
    if faults:
        sys.stderr.write("cut-response: the filter's corner breaks its rule:\n  " + "\n  ".join(faults) + "\n")
        return 1
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    begin, end = "<!-- cut-response:begin -->\n", "<!-- cut-response:end -->"
    shown = readme[readme.index(begin) + len(begin):readme.index(end)]
    if shown == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(shown.splitlines(True), text.splitlines(True),
                                               "README.md", "measured"))
    sys.stderr.write("cut-response: README.md's table of the delay's filter differs from the module's\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
