#!/bin/sh
# WebKitWebDriver starts this in place of the browser: it runs quarn with the driver's arguments
# and writes quarn's exit code to $QUARN_EXIT_FILE, which the driver would not tell, and its
# standard output to $QUARN_STDOUT_FILE when that is set.
if [ -n "$QUARN_STDOUT_FILE" ]; then
  "$QUARN_BINARY" "$@" >"$QUARN_STDOUT_FILE" 2>"$QUARN_STDOUT_FILE.err"
else
  "$QUARN_BINARY" "$@"
fi
code=$?
echo "$code" > "$QUARN_EXIT_FILE"
exit "$code"
