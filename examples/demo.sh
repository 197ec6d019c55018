#!/bin/sh
# The demo behind `make demo`: starts nodeserver on a free port with the sample tree, lists it
# with nodepeek (all nodes, then one name), explains the output, and stops the server again,
# also when a step fails or the demo is interrupted.
#
# Usage: sh examples/demo.sh [BUILD_DIR]   (default: build)
set -u

BUILD=${1:-build}
SERVER=$BUILD/nodeserver
PEEK=$BUILD/nodepeek
TREE=$(dirname "$0")/nodes.txt
NAME=memory

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvex-demo.XXXXXX") || exit 1
SERVER_PID=

cleanup() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "demo: $*" >&2
    if [ -s "$WORK/server.log" ]; then
        echo "demo: nodeserver's output was:" >&2
        sed 's/^/    /' "$WORK/server.log" >&2
    fi
    exit 1
}

[ -x "$SERVER" ] || fail "$SERVER is missing (run make first)"
[ -x "$PEEK" ] || fail "$PEEK is missing (run make first)"

# --port 0 lets the system pick a free port; the server writes it into the port file once it
# is listening, so nothing else has to be running and no fixed port has to be free.
"$SERVER" --nodes "$TREE" --port 0 --port-file "$WORK/port" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
tries=0
while [ ! -s "$WORK/port" ]; do
    kill -0 "$SERVER_PID" 2>/dev/null || { wait "$SERVER_PID"; SERVER_PID=; fail "nodeserver stopped before listening"; }
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || fail "nodeserver did not start listening within 30 seconds"
    sleep 0.05
done
PORT=$(cat "$WORK/port")

run_peek() {
    echo "\$ nodepeek localhost $PORT${1:+ $1}"
    "$PEEK" localhost "$PORT" ${1:+"$1"} >"$WORK/peek.out" 2>&1
    status=$?
    sed 's/^/    /' "$WORK/peek.out"
    [ "$status" -eq 0 ] || fail "nodepeek ended with exit status $status"
    grep -q '^ ' "$WORK/peek.out" || fail "nodepeek listed no nodes"
}

cat <<EOF

norvex demo
===========
nodeserver is running in the background with the sample tree $TREE
(a few hosts with a few nodes each) on port $PORT, a port the system chose.

1. Every node: nodepeek asks for the pattern /*/* (any host, any node).

EOF
run_peek
cat <<EOF

   The first line is nodepeek's log line: [I = info, date and time] and what it did.
   Each further line is one node path with its slashes printed as blanks:
   " web-01 memory" is the node /web-01/memory, the node memory on host web-01.
   The server sent the answer as result messages, then a sync reply that ended the listing.

2. One name: with a third argument, nodepeek asks for /*/NAME, that node on every host.

EOF
run_peek "$NAME"
cat <<EOF

   The server matches shell-style wildcards segment by segment, so a name such as
   'web*', '*-lag' or 'p?stgres' works too (quote it for your shell).

EOF

kill -TERM "$SERVER_PID"
wait "$SERVER_PID"
status=$?
SERVER_PID=
[ "$status" -eq 0 ] || fail "nodeserver ended with exit status $status after SIGTERM"
cat <<EOF
3. nodeserver was stopped with SIGTERM and ended cleanly (exit status 0).

Try it yourself (--generate 100 1000 instead of --nodes gives 100000 nodes):
    $SERVER --nodes $TREE &
    $PEEK
    $PEEK localhost 2960 cpu-load
    kill %1
EOF
