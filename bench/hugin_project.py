#!/usr/bin/env python3
"""Hugin's side of bench/hugin_bench.sh: a project from a survey's recorded positions, and
the optimised positions read back from Hugin's project.

  hugin_project.py write SURVEY_DIR PROJECT.pto [--mode shift|pitch]
  hugin_project.py positions SURVEY_DIR PROJECT.pto POSITIONS.csv

Every snapshot is an equirectangular image (f4) of the panorama with the snapshot's field of
view across, so that its columns map linearly onto the turn and a yaw is an exact shift
along it. The panorama is equirectangular too, a full turn wide.

  shift  (default) the depth is the image's vertical centre shift (lens parameter e, each
         image a lens of its own) at pitch 0: a shift of rows, exact in the panorama, and
         the roll a rotation about a point at most a few image heights away.
  pitch  the depth is the pitch: the view the suggested set-up gives; a pitch bends the
         rows of an equirectangular image, more the farther from the turn's middle depth.

The images' yaw, depth (e or pitch) and roll are optimised, all but the first image's;
the field of view is not.

`positions` maps each image's centre and a point right of it through Hugin's own transform
(pano_trafo) and writes name,solved_x,solved_y,roll_deg in the survey's degrees and
units (x the left edge, y the top edge, as the sidecars record them) for
tools/score_refine.
"""
import glob
import json
import math
import os
import struct
import subprocess
import sys


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def snapshots(survey):
    """(name, png, x, y, fov_w, fov_h, width, height) of every snapshot with a sidecar."""
    out = []
    for png in sorted(glob.glob(os.path.join(survey, "*.png"))):
        name = os.path.splitext(os.path.basename(png))[0]
        sidecar = os.path.join(survey, name + ".json")
        if not os.path.exists(sidecar):
            continue
        with open(sidecar) as f:
            meta = json.load(f)
        w, h = png_size(png)
        out.append((name, os.path.abspath(png), float(meta["depthPos"]["x"]), float(meta["depthPos"]["y"]),
                    float(meta["rectangle"]["w"]), float(meta["rectangle"]["h"]), w, h))
    if not out:
        sys.exit("hugin_project.py: no snapshots with sidecars in " + survey)
    return out


class Geometry:
    """The panorama's scale: image pixels per degree across, per unit of depth down."""

    def __init__(self, snaps):
        _, _, _, _, fov_w, fov_h, w, h = snaps[0]
        self.fov_w, self.fov_h, self.w, self.h = fov_w, fov_h, w, h
        self.px_per_deg = w / fov_w
        self.px_per_unit = h / fov_h
        ys = [s[3] for s in snaps]
        # The middle depth (of the centres) is the panorama's equator, and the mean angle
        # of the centres (any, on a full ring) its yaw 0: a partial arc does not cross the
        # panorama's edge, where a crop could not follow it.
        self.mid_y = (min(ys) + max(ys)) / 2 + fov_h / 2
        turns = [math.radians(s[2] + fov_w / 2) for s in snaps]
        self.mid_x = math.degrees(math.atan2(sum(map(math.sin, turns)), sum(map(math.cos, turns))))
        self.pano_w = int(round(360 * self.px_per_deg))
        self.pano_h = int(round(180 * self.px_per_deg))


def write(survey, project, mode):
    snaps = snapshots(survey)
    g = Geometry(snaps)
    lines = ['# hugin project written by bench/hugin_project.py from the recorded positions',
             f'p f2 w{g.pano_w} h{g.pano_h} v360 E0 R0 n"TIFF_m c:LZW r:CROP"', 'm i0']
    for index, (name, png, x, y, fov_w, fov_h, w, h) in enumerate(snaps):
        if (w, h, fov_w, fov_h) != (g.w, g.h, g.fov_w, g.fov_h):
            sys.exit(f"hugin_project.py: {name} differs in size or field of view from the first snapshot")
        yaw = math.remainder(x + fov_w / 2 - g.mid_x, 360)
        depth_px = (y + fov_h / 2 - g.mid_y) * g.px_per_unit  # down from the equator
        pitch, shift = (0.0, -depth_px) if mode == "shift" else (-depth_px / g.px_per_deg, 0.0)
        # One camera: the field of view, distortion, response and vignetting are the first
        # image's (linked, "=0"); in shift mode each image has its own centre shift (d and
        # e, which Hugin links together).
        lens = {k: "0" for k in ("v", "Ra", "Rb", "Rc", "Rd", "Re", "a", "b", "c", "d", "g", "t", "Vb", "Vc", "Vd", "Vx", "Vy")}
        lens["v"], lens["e"] = repr(fov_w), repr(shift)
        if index > 0:
            lens.update({k: "=0" for k in lens if k not in ("d", "e") or mode != "shift"})
        l = lens
        lines.append(f'i w{w} h{h} f4 v{l["v"]} Ra{l["Ra"]} Rb{l["Rb"]} Rc{l["Rc"]} Rd{l["Rd"]} Re{l["Re"]} Eev0 Er1 Eb1 '
                     f'r0 p{pitch!r} y{yaw!r} TrX0 TrY0 TrZ0 Tpy0 Tpp0 j0 a{l["a"]} b{l["b"]} c{l["c"]} d{l["d"]} e{l["e"]} '
                     f'g{l["g"]} t{l["t"]} Va1 Vb{l["Vb"]} Vc{l["Vc"]} Vd{l["Vd"]} Vx{l["Vx"]} Vy{l["Vy"]} Vm5 n"{png}"')
    depth = "e" if mode == "shift" else "p"
    for i in range(1, len(snaps)):
        lines.append(f"v y{i} {depth}{i} r{i}")
    lines.append("v")
    with open(project, "w") as f:
        f.write("\n".join(lines) + "\n")


def positions(survey, project, table):
    snaps = snapshots(survey)
    g = Geometry(snaps)
    # The optimised project's canvas may be cropped or resized: its width is a full turn.
    pano_w = pano_h = None
    with open(project) as f:
        for line in f:
            if line.startswith("p "):
                for field in line.split():
                    if field[0] in "wh" and field[1:].isdigit():
                        pano_w, pano_h = (int(field[1:]), pano_h) if field[0] == "w" else (pano_w, int(field[1:]))
    if not pano_w or not pano_h:
        sys.exit("hugin_project.py: no panorama line in " + project)
    scale = pano_w / g.pano_w  # panorama pixels per image pixel
    step = g.w / 4
    cx, cy = g.w / 2, g.h / 2  # the point Hugin turns the image about
    query = "".join(f"{i} {cx} {cy}\n{i} {cx + step} {cy}\n" for i in range(len(snaps)))
    run = subprocess.run(["pano_trafo", project], input=query, capture_output=True, text=True, check=True)
    values = [float(v) for v in run.stdout.split()]
    if len(values) != 4 * len(snaps):
        sys.exit("hugin_project.py: pano_trafo gave " + str(len(values)) + " numbers for " + str(len(snaps)) + " images")
    rows = ["name,solved_x,solved_y,roll_deg"]
    for i, snap in enumerate(snaps):
        X, Y, X2, Y2 = values[4 * i:4 * i + 4]
        # Panorama pixels to image pixels about the panorama's centre (yaw 0, the equator).
        u = (X - pano_w / 2) / scale
        v = (Y - pano_h / 2) / scale
        x = g.mid_x + u / g.px_per_deg - g.fov_w / 2
        y = g.mid_y + v / g.px_per_unit - g.fov_h / 2
        roll = math.degrees(math.atan2(Y2 - Y, math.remainder(X2 - X, pano_w)))  # across the wrap too
        rows.append(f"{snap[0]},{x % 360:.6f},{y:.6f},{roll:.6f}")
    with open(table, "w") as f:
        f.write("\n".join(rows) + "\n")


def main(argv):
    if len(argv) >= 3 and argv[0] == "write":
        mode = "shift"
        if len(argv) == 5 and argv[3] == "--mode" and argv[4] in ("shift", "pitch"):
            mode = argv[4]
        elif len(argv) != 3:
            sys.exit(__doc__)
        write(argv[1], argv[2], mode)
    elif len(argv) == 4 and argv[0] == "positions":
        positions(argv[1], argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
