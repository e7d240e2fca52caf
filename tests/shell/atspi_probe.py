#!/usr/bin/python3
# Reads and works the desktop shell's native widgets through the
# accessibility bus (AT-SPI), as a screen reader sees them, and works them
# with XTest (xdotool) where GTK offers no accessible action: a click opens a
# menu, the arrow keys move to an item and Return chooses it, as a keyboard
# user would. Prints one line of JSON.
#
#   atspi_probe.py menubar              the menu bar's titles, in order
#   atspi_probe.py menu TITLE           opens the menu: its items, each with
#                                       its name, key and whether enabled
#   atspi_probe.py choose TITLE ITEM    opens the menu and clicks the item
#   atspi_probe.py texts WINDOW         the texts of a window whose title
#                                       starts with WINDOW
import json
import re
import subprocess
import sys
import time

import pyatspi

APPLICATION = 'corvidel'
LIMIT = 20.0  # seconds to wait for a widget to appear


def children(node):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield child


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def application():
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APPLICATION:
                return app
        time.sleep(0.1)
    fail(f'no application {APPLICATION} on the accessibility bus')


def fail(why):
    print(json.dumps({'error': why}))
    sys.exit(1)


def wait_for(find, why):
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        found = find()
        if found is not None:
            return found
        time.sleep(0.1)
    fail(why)


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def focused(node):
    return node.getState().contains(pyatspi.STATE_FOCUSED)


def frames(app):
    return [node for node in children(app) if node.getRoleName() in ('frame', 'dialog', 'window')]


def main_frame(app):
    return next((f for f in frames(app) if re.match(r'^Corvidel( \(|$)', f.name or '')), None)


def menubar(app):
    frame = main_frame(app)
    if frame is None:
        return None
    return next((n for n in walk(frame) if n.getRoleName() == 'menu bar'), None)


def top_items(app):
    bar = menubar(app)
    return [n for n in children(bar) if n.getRoleName() == 'menu item'] if bar else []


def window_origin(frame):
    # GTK 4.8 gives extents relative to the widget's own surface (a menu's
    # popover is one of its own); the main window's place on the screen
    # comes from X itself.
    window = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', f'^{re.escape(frame.name)}$'],
                            capture_output=True, text=True).stdout.split()
    if not window:
        fail(f'no X window named {frame.name}')
    shell = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', window[0]],
                           capture_output=True, text=True).stdout
    place = dict(line.split('=', 1) for line in shell.split() if '=' in line)
    own = frame.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    return int(place['X']) - own.x, int(place['Y']) - own.y


def click(node, origin):
    box = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    x, y = origin[0] + box.x + box.width // 2, origin[1] + box.y + box.height // 2
    subprocess.run(['xdotool', 'mousemove', str(x), str(y), 'click', '1'], check=True)


def menu_items(top):
    items = []
    for node in walk(top):
        if node is top or node.getRoleName() != 'menu item':
            continue
        labels = [c.name for c in children(node) if c.getRoleName() == 'label']
        items.append({'name': node.name, 'key': labels[1] if len(labels) > 1 else '', 'enabled': enabled(node),
                      'node': node})
    return items


def open_menu(app, title):
    frame = wait_for(lambda: main_frame(app), 'no main window')
    top = wait_for(lambda: next((n for n in top_items(app) if n.name == title), None), f'no menu {title}')
    origin = window_origin(frame)
    # A menu opened before stays open; its items are there at once.
    if not menu_items(top):
        click(top, origin)
    items = wait_for(lambda: menu_items(top) or None, f'the menu {title} did not open')
    return items, origin


def command(args):
    app = application()
    if args[0] == 'menubar':
        wait_for(lambda: top_items(app) or None, 'no menu bar')
        return [n.name for n in top_items(app)]
    if args[0] == 'menu':
        items, _ = open_menu(app, args[1])
        return [{k: v for k, v in item.items() if k != 'node'} for item in items]
    if args[0] == 'choose':
        items, origin = open_menu(app, args[1])
        item = next((i for i in items if i['name'] == args[2]), None)
        if item is None:
            fail(f'no item {args[2]} in {args[1]}')
        # The menu opens with its first item focused; disabled items take no
        # focus and are passed over.
        if not item['enabled']:
            subprocess.run(['xdotool', 'key', 'Escape'], check=True)
            return {'chosen': None, 'enabled': False}
        for _ in range([i for i in items if i['enabled']].index(item)):
            subprocess.run(['xdotool', 'key', 'Down'], check=True)
        wait_for(lambda: True if focused(item['node']) else None, f'{args[2]} never took the focus')
        subprocess.run(['xdotool', 'key', 'Return'], check=True)
        return {'chosen': args[2], 'enabled': item['enabled']}
    if args[0] == 'texts':
        window = wait_for(lambda: next((f for f in frames(app) if (f.name or '').startswith(args[1])), None),
                          f'no window {args[1]}')
        return [n.name for n in walk(window) if n.getRoleName() == 'label' and n.name]
    fail(f'unknown command {args[0]}')


if __name__ == '__main__':
    print(json.dumps(command(sys.argv[1:])))
