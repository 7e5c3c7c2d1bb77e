#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The tests' stand-in for a music player. It logs every start and then behaves as
# FAKEPLAYER_MODE says, so that a test can see exactly which program arguments the front end
# passed and can make the "player" end, fail or linger on demand.
#
# Log ($FAKEPLAYER_LOG, default ./fakeplayer.log): records appended one after the other. Every
# field ends with a NUL byte, so arguments keep their blanks, quotes and control characters:
#   kind NUL timestamp NUL pid NUL count NUL then count fields
# kind is "start" (the fields are the arguments after argument 0, argument 0 first is not
# logged), "end" (the player is about to exit by itself; count 0) or "child" (mode child: pid
# is the background child's; count 0). The timestamp is date +%s.%N.
#
# FAKEPLAYER_MODE:
#   exit (default)  exit 0 at once
#   sleep:N         exec sleep N, so a signal to the logged pid stops the player
#   fail:N          exit with status N
#   crash           kill itself with SIGSEGV
#   forever         exec sleep 100000
#   spam[:BYTES]    write BYTES (default 2000000) to stdout and as many to stderr, then exit 0
#   child[:N]       start a background child that sleeps N seconds (default 100000), exit 0

log=${FAKEPLAYER_LOG:-./fakeplayer.log}
mode=${FAKEPLAYER_MODE:-exit}

record() {
    # record KIND PID ARG...: one printf, so that the record reaches the file in one write
    kind=$1
    pid=$2
    shift 2
    printf '%s\000' "$kind" "$(date +%s.%N)" "$pid" "$#" "$@" >>"$log"
}

record start $$ "$@"

case $mode in
    exit)
        ;;
    sleep:*)
        exec sleep "${mode#sleep:}"
        ;;
    fail:*)
        record end $$
        exit "${mode#fail:}"
        ;;
    crash)
        kill -SEGV $$
        exit 139
        ;;
    forever)
        exec sleep 100000
        ;;
    spam|spam:*)
        bytes=2000000
        [ "$mode" != spam ] && bytes=${mode#spam:}
        yes 'fake player output on stdout' | head -c "$bytes"
        yes 'fake player output on stderr' | head -c "$bytes" >&2
        ;;
    child|child:*)
        seconds=100000
        [ "$mode" != child ] && seconds=${mode#child:}
        sleep "$seconds" &
        record child $!
        ;;
    *)
        echo "fakeplayer: unknown FAKEPLAYER_MODE '$mode'" >&2
        exit 2
        ;;
esac
record end $$
exit 0
