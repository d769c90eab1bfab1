#!/usr/bin/env python3
"""Checks that includes under src/ name their folder and never point up a layer,
except for the crossings listed in docs/architecture.md. Exit 1 names each offence."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Lowest first; folders of one rank may include each other.
RANK = {"base": 0, "os": 0, "runtime": 1, "access": 2, "monitor": 2, "jobs": 3,
        "relay": 4, "dashboard": 5, "setup": 6, "desktop": 6, "": 7}
TOP_LEVEL = {"main", "entry", "worker", "window_main"}


def allowed_crossings():
    """(including file, included header) pairs from the crossings table."""
    text = (ROOT / "docs" / "architecture.md").read_text()
    pairs = set()
    for row in text.splitlines():
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) != 4:
            continue
        source = re.fullmatch(r"`([\w/]+\.(?:cpp|h))`", cells[1])
        header = re.match(r"`([\w/]+\.h)`", cells[3])
        if source and header:
            pairs.add((source.group(1), header.group(1)))
    return pairs


def main():
    crossings = allowed_crossings()
    offences = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(ROOT / "src").as_posix()
        folder = relative.split("/")[0] if "/" in relative else ""
        if folder not in RANK:
            offences.append(f"{relative}: folder {folder} has no layer")
            continue
        if not folder and path.stem not in TOP_LEVEL:
            offences.append(f"{relative}: only main, entry, worker and window_main sit at the top of src/")
        for line in path.read_text().splitlines():
            match = re.match(r'#include "([^"]+)"', line)
            if not match:
                continue
            target = match.group(1)
            target_folder = target.split("/")[0] if "/" in target else ""
            if target_folder not in RANK or (not target_folder and pathlib.Path(target).stem not in TOP_LEVEL):
                offences.append(f"{relative}: include \"{target}\" names no folder")
            elif RANK[target_folder] > RANK[folder] and (relative, target) not in crossings:
                offences.append(f"{relative}: include \"{target}\" points up a layer")
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
