#!/bin/sh
# Runs one Windows test program under Wine for CTest: wine_retry.sh WINE PROGRAM [ARGUMENTS...]
# A run that Wine itself loses is run again, at most twice: Wine said "wine client error" (the client could not
# reach the wine server, e.g. "recvmsg: Connection reset by peer"), or the run failed without printing a byte.
# A test program prints before any test runs, so a silent failure never reached it. A failure of the program
# itself is never retried, and a retried run's status is the one reported.
wine="$1"
shift
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
try=1
while :; do
    "$wine" "$@" >"$out" 2>"$err"
    rc=$?
    cat "$out"
    cat "$err" >&2
    if [ "$rc" -ne 0 ] && [ "$try" -lt 3 ]; then
        why=""
        if grep -q '^wine client error' "$err"; then
            why="Wine lost its server connection"
        elif [ ! -s "$out" ]; then
            why="the run failed before the program printed anything"
        fi
        if [ -n "$why" ]; then
            echo "wine_retry.sh: $why; running the program again" >&2
            try=$((try + 1))
            sleep 1
            continue
        fi
    fi
    break
done
rm -f "$out" "$err"
exit "$rc"
