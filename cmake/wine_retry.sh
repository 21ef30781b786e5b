#!/bin/sh
# Runs one Windows test program under Wine for CTest: wine_retry.sh WINE PROGRAM [ARGUMENTS...]
# A run that Wine itself loses before or while the program runs ("wine client error": the client could not
# reach the wine server, e.g. "recvmsg: Connection reset by peer") is run again, at most twice. A failure of
# the program itself is never retried.
wine="$1"
shift
err=$(mktemp) || exit 1
try=1
while :; do
    "$wine" "$@" 2>"$err"
    rc=$?
    cat "$err" >&2
    if [ "$rc" -ne 0 ] && [ "$try" -lt 3 ] && grep -q '^wine client error' "$err"; then
        echo "wine_retry.sh: Wine lost its server connection; running the program again" >&2
        try=$((try + 1))
        sleep 1
        continue
    fi
    break
done
rm -f "$err"
exit "$rc"
