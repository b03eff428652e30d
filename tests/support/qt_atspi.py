#!/usr/bin/python3
"""Reads and drives desktop applications through the accessibility bus.

Run with the system Python (pyatspi comes from python3-pyatspi), inside the
desktop's environment (DISPLAY and DBUS_SESSION_BUS_ADDRESS of the private
session).  Every answer is JSON on standard output; the exit status is 0 on
success, 1 when the element was not found in time, 2 on wrong usage or when
the accessibility bus does not answer.

    qt_atspi.py ready [--timeout S]
    qt_atspi.py apps
    qt_atspi.py tree APP
    qt_atspi.py find APP [MATCH...] [--timeout S] [--gone]
    qt_atspi.py press APP NAME_REGEX [--timeout S]
    qt_atspi.py text APP [MATCH...] [--timeout S]

MATCH options: --role ROLE (equal to the AT-SPI role name, "push button"),
--name RE, --text RE, --description RE (Python regular expressions,
searched), --within ROLE (an ancestor has that role).  An element's text is
the text of its Text interface when it has one, else its name (a label
without an accessible name of its own is named by its text).
"""

import argparse
import json
import re
import sys
import time

MAX_CHILDREN = 300   # per node: long lists are cut, the first rows are enough
MAX_DEPTH = 40


def load_pyatspi():
    try:
        import pyatspi  # noqa: F401
        return pyatspi
    except Exception as exc:  # the module or its GObject bindings are missing
        print(json.dumps({"error": "pyatspi unavailable: %r" % (exc,)}))
        sys.exit(2)


def safe(call, default=None):
    try:
        return call()
    except Exception:
        return default


def describe(pyatspi, acc):
    role = safe(acc.getRoleName, "") or ""
    name = safe(lambda: acc.name, "") or ""
    description = safe(lambda: acc.description, "") or ""
    text = None
    iface = safe(acc.queryText)
    if iface is not None:
        text = safe(lambda: iface.getText(0, -1))
    if text is None:
        text = name
    states = []
    state_set = safe(acc.getState)
    if state_set is not None:
        for state in safe(state_set.getStates, []) or []:
            states.append(str(state).split("STATE_")[-1].split(" ")[0].lower())
    extents = None
    component = safe(acc.queryComponent)
    if component is not None:
        box = safe(lambda: component.getExtents(pyatspi.DESKTOP_COORDS))
        if box is not None:
            extents = [box.x, box.y, box.width, box.height]
    return {"role": role, "name": name, "text": text, "description": description,
            "states": states, "extents": extents or [0, 0, 0, 0]}


def walk(pyatspi, acc, depth=0):
    node = describe(pyatspi, acc)
    children = []
    if depth < MAX_DEPTH:
        count = safe(lambda: acc.childCount, 0) or 0
        for i in range(min(count, MAX_CHILDREN)):
            child = safe(lambda: acc.getChildAtIndex(i))
            if child is not None:
                children.append(walk(pyatspi, child, depth + 1))
    node["children"] = children
    return node


def applications(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(safe(lambda: desktop.childCount, 0) or 0):
        app = safe(lambda: desktop.getChildAtIndex(i))
        if app is not None:
            apps.append(app)
    return apps


def app_trees(pyatspi, name):
    return [walk(pyatspi, app) for app in applications(pyatspi) if safe(lambda: app.name) == name]


def matches(node, ancestors, args):
    if args.role and node["role"] != args.role:
        return False
    if args.name and not re.search(args.name, node["name"]):
        return False
    if args.text and not re.search(args.text, node["text"]):
        return False
    if args.description and not re.search(args.description, node["description"]):
        return False
    if args.within and args.within not in ancestors:
        return False
    return True


def search(node, args, ancestors=()):
    if matches(node, ancestors, args):
        return node
    for child in node["children"]:
        found = search(child, args, ancestors + (node["role"],))
        if found is not None:
            return found
    return None


def find(pyatspi, args):
    """The first matching element (without its children), or None."""
    for tree in app_trees(pyatspi, args.app):
        found = search(tree, args)
        if found is not None:
            found = dict(found)
            found.pop("children", None)
            return found
    return None


def poll(deadline, probe, interval=0.2):
    while True:
        result = probe()
        if result is not None or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def add_match(parser):
    parser.add_argument("--role", default="")
    parser.add_argument("--name", default="")
    parser.add_argument("--text", default="")
    parser.add_argument("--description", default="")
    parser.add_argument("--within", default="")
    parser.add_argument("--timeout", type=float, default=0.0)


def main():
    parser = argparse.ArgumentParser(description="accessibility helper for the desktop tests")
    sub = parser.add_subparsers(dest="command", required=True)
    ready = sub.add_parser("ready")
    ready.add_argument("--timeout", type=float, default=10.0)
    sub.add_parser("apps")
    tree = sub.add_parser("tree")
    tree.add_argument("app")
    finder = sub.add_parser("find")
    finder.add_argument("app")
    add_match(finder)
    finder.add_argument("--gone", action="store_true")
    press = sub.add_parser("press")
    press.add_argument("app")
    press.add_argument("name")
    press.add_argument("--timeout", type=float, default=0.0)
    text = sub.add_parser("text")
    text.add_argument("app")
    add_match(text)
    args = parser.parse_args()

    pyatspi = load_pyatspi()

    if args.command == "ready":
        deadline = time.monotonic() + args.timeout
        answer = poll(deadline, lambda: safe(lambda: pyatspi.Registry.getDesktop(0).childCount))
        print(json.dumps({"ready": answer is not None}))
        return 0 if answer is not None else 2

    if args.command == "apps":
        print(json.dumps([safe(lambda: app.name, "") for app in applications(pyatspi)]))
        return 0

    if args.command == "tree":
        trees = app_trees(pyatspi, args.app)
        print(json.dumps(trees[0] if len(trees) == 1 else (trees or None), indent=1))
        return 0

    deadline = time.monotonic() + args.timeout

    if args.command == "find":
        if args.gone:
            gone = poll(deadline, lambda: True if find(pyatspi, args) is None else None)
            print(json.dumps({"gone": bool(gone)}))
            return 0 if gone else 1
        found = poll(deadline, lambda: find(pyatspi, args))
        if found is None:
            trees = app_trees(pyatspi, args.app)
            print(json.dumps({"found": None, "trees": trees}))
            return 1
        print(json.dumps({"found": found}))
        return 0

    if args.command == "text":
        found = poll(deadline, lambda: find(pyatspi, args))
        print(json.dumps({"text": None if found is None else found["text"]}))
        return 0 if found is not None else 1

    if args.command == "press":
        def button():
            for app in applications(pyatspi):
                if safe(lambda: app.name) != args.app:
                    continue
                hit = find_button(pyatspi, app, args.name)
                if hit is not None:
                    return hit
            return None
        acc = poll(deadline, button)
        if acc is None:
            print(json.dumps({"pressed": False}))
            return 1
        action = acc.queryAction()
        action.doAction(0)
        print(json.dumps({"pressed": True, "name": safe(lambda: acc.name, "")}))
        return 0
    return 2


BUTTON_ROLES = ("push button", "toggle button", "check box", "radio button", "menu item", "page tab")


def find_button(pyatspi, acc, name_regex, depth=0):
    role = safe(acc.getRoleName, "")
    if role in BUTTON_ROLES and re.search(name_regex, safe(lambda: acc.name, "") or "") \
            and safe(acc.queryAction) is not None:
        return acc
    if depth >= MAX_DEPTH:
        return None
    for i in range(min(safe(lambda: acc.childCount, 0) or 0, MAX_CHILDREN)):
        child = safe(lambda: acc.getChildAtIndex(i))
        if child is not None:
            hit = find_button(pyatspi, child, name_regex, depth + 1)
            if hit is not None:
                return hit
    return None


if __name__ == "__main__":
    sys.exit(main())
