#!/bin/sh
# Runs inside a shell test's X display and session bus: records both for the
# test's helpers, starts the stand-in notification server when the test asks
# for one, then becomes the program under test.
set -e
if [ -n "$CORVIDEL_TEST_NOTIFICATIONS" ]; then
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$CORVIDEL_SHELL_TEST/notifications.log" 2>&1 &
  gdbus wait --session --timeout 20 org.freedesktop.Notifications
fi
printf '%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" >"$CORVIDEL_SHELL_TEST/.session"
mv "$CORVIDEL_SHELL_TEST/.session" "$CORVIDEL_SHELL_TEST/session"
exec "$@"
