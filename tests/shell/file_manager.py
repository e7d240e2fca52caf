#!/usr/bin/python3
# A stand-in file manager for the shell tests: small GTK 4 windows that drag
# files out, take dropped files, or only hold the keyboard. Each prints one
# line of JSON per event on its standard output, flushed at once.
#
#   file_manager.py window TITLE             a window and nothing else
#   file_manager.py source TITLE PATH...     drags the files (a file list)
#   file_manager.py target TITLE [--hover]   takes a dropped file list; with
#                                            --hover it reads what is dragged
#                                            as soon as it enters, before any
#                                            drop
#
# Events: {"event": "ready"} once the window is shown; {"event": "dropped",
# "paths": [...], "contents": [...]} (a target: the paths it was given and
# each file's bytes as text, read at once as a file manager copying them
# would); {"event": "read-failed", "message": ...} (a drop whose list could
# not be read); {"event": "hover-read", "paths": [...] or null, "message":
# ...}; {"event": "drag-end", "deleted": ...} (a source).
import json
import sys

import gi

gi.require_version('Gdk', '4.0')
gi.require_version('Gtk', '4.0')
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

SIZE = 300


def say(event, **fields):
    print(json.dumps({'event': event, **fields}), flush=True)


def contents_of(paths):
    out = []
    for path in paths:
        try:
            with open(path, 'rb') as f:
                out.append(f.read().decode('utf-8', 'replace'))
        except OSError as error:
            out.append(f'unreadable: {error.strerror}')
    return out


def paths_of(files):
    return [f.get_path() for f in files.get_files()] if files is not None else None


def source(label, paths):
    drag = Gtk.DragSource(actions=Gdk.DragAction.COPY)
    files = [Gio.File.new_for_path(p) for p in paths]
    drag.connect('prepare', lambda *_: Gdk.ContentProvider.new_for_value(Gdk.FileList.new_from_list(files)))
    drag.connect('drag-end', lambda _s, _d, deleted: say('drag-end', deleted=deleted))
    label.add_controller(drag)


def target(label, hover):
    drop = Gtk.DropTargetAsync.new(Gdk.ContentFormats.new_for_gtype(Gdk.FileList), Gdk.DragAction.COPY)

    def read(gdk_drop, done):
        def finished(source, result):
            try:
                done(paths_of(source.read_value_finish(result)), None)
            except GLib.Error as error:
                done(None, error.message)
        gdk_drop.read_value_async(Gdk.FileList, GLib.PRIORITY_DEFAULT, None, finished)

    if hover:
        # Reads what is dragged as soon as it enters, before any drop, as
        # some file managers do for their previews.
        def entered(_t, gdk_drop, _x, _y):
            read(gdk_drop, lambda paths, message: say('hover-read', paths=paths, message=message))
            return Gdk.DragAction.COPY
        drop.connect('drag-enter', entered)

    def dropped(_t, gdk_drop, _x, _y):
        def done(paths, message):
            if paths is None:
                say('read-failed', message=message)
                gdk_drop.finish(0)
            else:
                say('dropped', paths=paths, contents=contents_of(paths))
                gdk_drop.finish(Gdk.DragAction.COPY)
        read(gdk_drop, done)
        return True

    drop.connect('drop', dropped)
    label.add_controller(drop)


def main(argv):
    kind, title, rest = argv[0], argv[1], argv[2:]
    app = Gtk.Application(application_id=None, flags=Gio.ApplicationFlags.NON_UNIQUE)

    def activate(application):
        window = Gtk.ApplicationWindow(application=application, title=title)
        window.set_default_size(SIZE, SIZE)
        label = Gtk.Label(label=title)
        label.set_vexpand(True)
        label.set_hexpand(True)
        if kind == 'source':
            source(label, rest)
        elif kind == 'target':
            target(label, '--hover' in rest)
        window.set_child(label)
        window.connect('map', lambda *_: GLib.idle_add(lambda: say('ready') and False))
        window.present()

    app.connect('activate', activate)
    return app.run([])


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
