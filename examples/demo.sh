#!/bin/sh
# The demo behind `make demo`: starts nodeserver on a free port with the sample tree, lists it
# with nodepeek (all nodes, then one name), has two nodesets publish nodes while a
# nodepeek --watch prints the changes as one of them stops, explains the output, and stops
# everything again, also when a step fails or the demo is interrupted.
#
# Usage: sh examples/demo.sh [BUILD_DIR]   (default: build)
set -u

BUILD=${1:-build}
SERVER=$BUILD/nodeserver
PEEK=$BUILD/nodepeek
SET=$BUILD/nodeset
TREE=$(dirname "$0")/nodes.txt
NAME=memory

WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvex-demo.XXXXXX") || exit 1
SERVER_PID=
CHILD_PIDS=

cleanup() {
    for pid in $CHILD_PIDS; do
        kill -TERM "$pid" 2>/dev/null
    done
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
[ -x "$SET" ] || fail "$SET is missing (run make first)"

# Waits (up to 30 seconds) until the file has at least the given number of lines.
await_lines() {
    tries=0
    while [ "$( (wc -l <"$1") 2>/dev/null || echo 0)" -lt "$2" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 600 ] || fail "no output in $1 within 30 seconds"
        sleep 0.05
    done
}

# Starts nodeset in the background with the given nodes. Its standard input is a FIFO this
# script holds open on the descriptor given first; closing that descriptor ends the input, and
# nodeset then leaves and takes its nodes with it. Sets HOME_PATH to the home it printed.
publish() {
    fd=$1
    shift
    mkfifo "$WORK/in$fd" || fail "cannot make a FIFO"
    # No child may hold another nodeset's FIFO open, or that input would never end.
    "$SET" -q localhost "$PORT" "$@" <"$WORK/in$fd" >"$WORK/set$fd.out" 2>&1 4>&- 5>&- 6>&- &
    CHILD_PIDS="$CHILD_PIDS $!"
    eval "exec $fd>\"\$WORK/in$fd\""
    await_lines "$WORK/set$fd.out" 1
    HOME_PATH=$(head -n 1 "$WORK/set$fd.out")
    case "$HOME_PATH" in
        /*) ;;
        *) fail "nodeset did not publish: $HOME_PATH" ;;
    esac
}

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

cat <<EOF
3. Publishing: each nodeset connects, sets its nodes below its own home /ADDRESS/SESSION,
   prints that home and stays; its nodes live as long as it does.

EOF
echo "\$ nodeset -q localhost $PORT web/status=up web/port=8080 &"
publish 4 web/status=up web/port=8080
echo "    $HOME_PATH"
echo "\$ nodeset -q localhost $PORT cache/status=warming &"
publish 5 cache/status=warming
HOME_B=$HOME_PATH
echo "    $HOME_B"
echo "\$ nodepeek -q --values --pattern '/*/*/*/status' localhost $PORT"
"$PEEK" -q --values --pattern '/*/*/*/status' localhost "$PORT" >"$WORK/values.out" 2>&1 ||
    fail "nodepeek --values failed"
sed 's/^/    /' "$WORK/values.out"
cat <<EOF

   The path of each node, then its payload: nodeset NAME=VALUE gives it a field value.

4. Watching: nodepeek --watch lists the nodes that match, then prints a line per change:
   '+' and the node's line for one that appears or changes, '-' for one that goes. Here the
   second nodeset stops (its standard input ends), then a third one starts.

EOF
"$PEEK" -q --watch --pattern '/*/*/*/status' localhost "$PORT" >"$WORK/watch.out" 2>&1 4>&- 5>&- 6>&- &
WATCH_PID=$!
CHILD_PIDS="$CHILD_PIDS $WATCH_PID"
await_lines "$WORK/watch.out" 2
exec 5>&-
await_lines "$WORK/watch.out" 3
publish 6 api/status=up
await_lines "$WORK/watch.out" 4
kill -TERM "$WATCH_PID"
wait "$WATCH_PID"
status=$?
[ "$status" -eq 0 ] || fail "nodepeek --watch ended with exit status $status after SIGTERM"
echo "\$ nodepeek -q --watch --pattern '/*/*/*/status' localhost $PORT"
sed 's/^/    /' "$WORK/watch.out"
cat <<EOF

   The first two lines are the listing; the '-' line is the node of the nodeset that
   stopped ($HOME_B), the '+' line the new one's. SIGTERM ended the watch (exit status 0).
   A nodeset killed outright (kill -9) takes its nodes with it just the same.

EOF
exec 4>&- 6>&-

kill -TERM "$SERVER_PID"
wait "$SERVER_PID"
status=$?
SERVER_PID=
[ "$status" -eq 0 ] || fail "nodeserver ended with exit status $status after SIGTERM"
cat <<EOF
5. nodeserver was stopped with SIGTERM and ended cleanly (exit status 0).

Try it yourself (--generate 100 1000 instead of --nodes gives 100000 nodes):
    $SERVER --nodes $TREE &
    $PEEK
    $PEEK localhost 2960 cpu-load
    tail -f /dev/null | $SET localhost 2960 web/status=up &
    $PEEK --watch --values --pattern '/*/*/*/*'    # Ctrl-C ends the watch
    kill %2 %1
EOF
