#!/usr/bin/python3
# Finds an element of the desktop program's page through the accessibility bus and
# prints the screen point at its centre ("x y"), so xdotool can press where a user
# would. Waits, with a bound, until a showing element is named or titled so or starts
# its text so (a row's text runs on with its other cells); the innermost one wins.
#   atspi_find.py <name> [role] [seconds]
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def begins(text, name):
    return text == name or text.startswith(name + " ") or text.startswith(name + "\n")


def texts(node):
    # The name, the description (an icon button's title) and the text inside.
    out = [node.get_name() or "", node.get_description() or ""]
    if "Text" in node.get_interfaces():
        out.append(Atspi.Text.get_text(node, 0, 200) or "")
    return out


def find(node, name, role, seen, depth=0):
    if node is None or depth > 80:
        return None
    try:
        own = texts(node)
        kind = node.get_role_name()
        count = node.get_child_count()
    except Exception:
        return None
    if seen is not None and any(own):
        seen.append(f"{kind}: {' | '.join(t[:50] for t in own if t)!r}")
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        hit = find(child, name, role, seen, depth + 1)
        if hit:
            return hit
    if any(begins(t, name) for t in own) and (not role or kind == role):
        try:
            ext = node.get_extents(Atspi.CoordType.SCREEN)
        except Exception:
            return None
        if ext.width > 0 and ext.height > 0:
            return ext
    return None


def main():
    name = sys.argv[1]
    role = sys.argv[2] if len(sys.argv) > 2 else ""
    bound = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    deadline = time.monotonic() + bound
    while True:
        last = time.monotonic() > deadline
        seen = [] if last else None
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_name() != "vornik":
                continue
            ext = find(app, name, role, seen)
            if ext:
                print(ext.x + ext.width // 2, ext.y + ext.height // 2)
                return 0
        if last:
            print(f"no element named {name!r} {role}; named ones:", *seen[:80], sep="\n  ", file=sys.stderr)
            return 1
        time.sleep(0.25)


sys.exit(main())
