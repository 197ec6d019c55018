#!/usr/bin/env bash
# End-to-end listing: how long nodepeek takes to list one million nodes from nodeserver,
# beside redis-cli listing one million keys from redis-server, all on 127.0.0.1; and what each
# server costs to hold them: the time from its start until it holds them all, and its resident
# memory then.
#
#   bench/listing.sh BUILD_DIR > figures.txt
#
# Starts `nodeserver --generate 1000 1000` on a port of the system's choosing and times
# `nodepeek` to /dev/null; starts redis-server on a free loopback port, loads one million keys
# with `redis-cli --pipe`, and times `redis-cli KEYS '*'`, `redis-cli --scan` and the lean
# one-shot client `resp_keys` (bench/RespKeys.cpp, KEYS * with buffered output) to /dev/null.
# Each command runs once to warm up, then LISTING_RUNS times (default 5); the medians, in
# seconds, go to standard output as "<name> <seconds>" lines (the input of norvex_bench
# --listing-results); progress goes to standard error. Start-up is timed once per server:
# nodeserver from its start to its port file, redis-server from its start to its answer to
# PING plus the --pipe load. Memory is VmRSS once everything is loaded and before anything is
# listed, less VmRSS of the same server empty (nodeserver with one generated node, redis-server
# before the load), divided by the nodes (1,001,000: the hosts count) or keys held; it goes
# out as "memory/<name> <bytes per node>" and the whole VmRSS, in kB, as "rss/<name> <kB>".
# With the openssl command at hand, the same listings also run over TLS, verified against a CA
# made for the run in the scratch folder (nothing secret is kept): nodeserver with --tls-cert and
# nodepeek --ca ("listing/norvex-tls"), redis-server with --tls-port and redis-cli --tls
# ("listing/redis-tls-keys"), each beside its plaintext row.
# Every server started here is stopped on the way out, whatever happens; every wait is bounded.
set -u

BUILD=${1:?usage: listing.sh BUILD_DIR}
RUNS=${LISTING_RUNS:-5}
HOSTS=${LISTING_HOSTS:-1000}
NODES=${LISTING_NODES:-1000}
NODESERVER=$BUILD/nodeserver
NODEPEEK=$BUILD/nodepeek
RESP_KEYS=$BUILD/bench/resp_keys
EXPECTED=$((HOSTS * NODES))

WORK=$(mktemp -d)
NODESERVER_PID=""
REDIS_PID=""

say() { echo "listing: $*" >&2; }

stop_pid() {  # PID: SIGTERM, up to 10 s, then SIGKILL
   local pid=$1 i
   if ! kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null; return 0; fi
   for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
   done
   kill -9 "$pid" 2>/dev/null
   wait "$pid" 2>/dev/null
   return 0
}

cleanup() {
   [ -n "$NODESERVER_PID" ] && stop_pid "$NODESERVER_PID"
   [ -n "$REDIS_PID" ] && stop_pid "$REDIS_PID"
   rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_us() { echo "${EPOCHREALTIME/./}"; }

# VmRSS of a process, in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# NAME KB_LOADED KB_EMPTY COUNT: the memory lines of one server.
report_memory() {
   awk -v name="$1" -v loaded="$2" -v empty="$3" -v count="$4" 'BEGIN {
      printf "memory/%s %.2f\n", name, (loaded - empty) * 1024 / count
      printf "rss/%s %d\n", name, loaded
   }'
}

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# NAME COMMAND...: a warm-up run, then RUNS timed runs; prints "NAME <median seconds>".
time_command() {
   local name=$1 i t0 t1
   shift
   "$@" > /dev/null 2>&1
   for ((i = 0; i < RUNS; i++)); do
      t0=$(now_us)
      "$@" > /dev/null 2>&1
      t1=$(now_us)
      echo $((t1 - t0))
   done | median | awk -v name="$name" '{ printf "%s %.6f\n", name, $1 / 1e6 }'
}

# ---- norvex: nodeserver and nodepeek ----
listing_norvex() {
   if [ ! -x "$NODESERVER" ] || [ ! -x "$NODEPEEK" ]; then
      say "no nodeserver or nodepeek in $BUILD: skipping the norvex listing"
      return
   fi
   # The same server empty, for the memory that is not the tree's.
   "$NODESERVER" --generate 1 1 --port 0 --port-file "$WORK/port0" > "$WORK/nodeserver0.log" 2>&1 &
   NODESERVER_PID=$!
   local i empty_kb=""
   for ((i = 0; i < 1000; i++)); do
      [ -s "$WORK/port0" ] && break
      kill -0 "$NODESERVER_PID" 2>/dev/null || break
      sleep 0.01
   done
   [ -s "$WORK/port0" ] && empty_kb=$(rss_kb "$NODESERVER_PID")
   stop_pid "$NODESERVER_PID"

   local t0 t1
   t0=$(now_us)
   "$NODESERVER" --generate "$HOSTS" "$NODES" --port 0 --port-file "$WORK/port" > "$WORK/nodeserver.log" 2>&1 &
   NODESERVER_PID=$!
   local pid=$NODESERVER_PID port=""
   for ((i = 0; i < 120000; i++)); do  # generating the tree may take a while: up to 120 s
      [ -s "$WORK/port" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.001
   done
   t1=$(now_us)
   port=$(cat "$WORK/port" 2>/dev/null)
   if [ -z "$port" ]; then
      say "nodeserver did not start; its log:"
      cat "$WORK/nodeserver.log" >&2
      return
   fi
   local loaded_kb nodes
   loaded_kb=$(rss_kb "$pid")
   nodes=$((HOSTS + HOSTS * NODES))
   awk -v us=$((t1 - t0)) 'BEGIN { printf "startup/norvex %.6f\n", us / 1e6 }'
   [ -n "$empty_kb" ] && [ -n "$loaded_kb" ] && report_memory norvex "$loaded_kb" "$empty_kb" "$nodes"
   say "nodeserver holds $nodes nodes in $loaded_kb kB (empty: $empty_kb kB), started in $(((t1 - t0) / 1000)) ms"
   local lines  # node paths print with a leading blank; the connection log line does not
   lines=$("$NODEPEEK" 127.0.0.1 "$port" | grep -c '^ ')
   if [ "$lines" -ne "$EXPECTED" ]; then
      say "nodepeek listed $lines nodes, not $EXPECTED: skipping the norvex listing"
      return
   fi
   say "nodeserver on port $port holds $lines nodes; timing nodepeek ($RUNS runs)"
   time_command listing/norvex "$NODEPEEK" 127.0.0.1 "$port"
   stop_pid "$pid"
   NODESERVER_PID=""
}

. "$(dirname "$0")/certificates.sh"

# ---- norvex over TLS: the same tree, nodepeek --ca ----
listing_norvex_tls() {
   if [ ! -x "$NODESERVER" ] || [ ! -x "$NODEPEEK" ] || [ ! -s "$WORK/tls/server.pem" ]; then
      say "no nodeserver, nodepeek or certificates: skipping the norvex TLS listing"
      return
   fi
   local d=$WORK/tls i port=""
   "$NODESERVER" --generate "$HOSTS" "$NODES" --port 0 --port-file "$WORK/tlsport" \
      --tls-cert "$d/server.pem" --tls-key "$d/server.key" > "$WORK/nodeserver-tls.log" 2>&1 &
   NODESERVER_PID=$!
   for ((i = 0; i < 120000; i++)); do
      [ -s "$WORK/tlsport" ] && break
      kill -0 "$NODESERVER_PID" 2>/dev/null || break
      sleep 0.001
   done
   port=$(cat "$WORK/tlsport" 2>/dev/null)
   if [ -z "$port" ]; then
      say "nodeserver did not start with TLS; its log:"
      cat "$WORK/nodeserver-tls.log" >&2
      return
   fi
   local peek=("$NODEPEEK" --ca "$d/ca.pem" 127.0.0.1 "$port") lines
   lines=$("${peek[@]}" | grep -c '^ ')
   if [ "$lines" -ne "$EXPECTED" ]; then
      say "nodepeek listed $lines nodes over TLS, not $EXPECTED: skipping the norvex TLS listing"
      return
   fi
   say "nodeserver (TLS) on port $port holds $lines nodes; timing nodepeek --ca ($RUNS runs)"
   time_command listing/norvex-tls "${peek[@]}"
   stop_pid "$NODESERVER_PID"
   NODESERVER_PID=""
}

# ---- redis: redis-server and redis-cli ----
listing_redis() {
   if ! command -v redis-server > /dev/null || ! command -v redis-cli > /dev/null; then
      say "no redis-server or redis-cli: skipping the redis listing"
      return
   fi
   local attempt pid="" port="" i t0=""
   for ((attempt = 0; attempt < 10; attempt++)); do
      port=$((20000 + RANDOM % 40000))
      t0=$(now_us)
      redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
         --dir "$WORK" --logfile "$WORK/redis.log" &
      pid=$!
      REDIS_PID=$pid
      for ((i = 0; i < 100; i++)); do  # up to 10 s
         kill -0 "$pid" 2>/dev/null || break
         [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ] && break
         sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null && [ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ]; then
         break
      fi
      stop_pid "$pid"  # the port was taken, or the server did not come up: try another
      pid=""
      REDIS_PID=""
   done
   if [ -z "$pid" ]; then
      say "redis-server did not start"
      return
   fi

   local cli=(redis-cli -h 127.0.0.1 -p "$port")
   local empty_kb loaded_kb t1
   empty_kb=$(rss_kb "$pid")
   awk -v hosts="$HOSTS" -v nodes="$NODES" 'BEGIN {
      for (h = 0; h < hosts; h++) for (n = 0; n < nodes; n++) {
         key = "/host" h "/node" n
         printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$0\r\n\r\n", length(key), key
      }
   }' | "${cli[@]}" --pipe > "$WORK/pipe.log" 2>&1
   local keys
   keys=$("${cli[@]}" dbsize)
   t1=$(now_us)
   if [ "$keys" != "$EXPECTED" ]; then
      say "redis holds $keys keys, not $EXPECTED: skipping the redis listing"
      return
   fi
   loaded_kb=$(rss_kb "$pid")
   awk -v us=$((t1 - t0)) 'BEGIN { printf "startup/redis %.6f\n", us / 1e6 }'
   report_memory redis "$loaded_kb" "$empty_kb" "$keys"
   say "redis-server holds $keys keys in $loaded_kb kB (empty: $empty_kb kB), started and loaded in $(((t1 - t0) / 1000)) ms"
   say "redis-server on port $port holds $keys keys; timing KEYS '*' and --scan ($RUNS runs each)"
   time_command listing/redis-keys "${cli[@]}" KEYS '*'
   time_command listing/redis-scan "${cli[@]}" --scan
   if [ -x "$RESP_KEYS" ] && [ "$("$RESP_KEYS" 127.0.0.1 "$port" | wc -l)" = "$EXPECTED" ]; then
      time_command listing/redis-lean "$RESP_KEYS" 127.0.0.1 "$port"
   else
      say "no working resp_keys in $BUILD/bench: skipping the lean client's row"
   fi
   "${cli[@]}" shutdown nosave > /dev/null 2>&1
   stop_pid "$pid"
   REDIS_PID=""
}

# ---- redis over TLS: --tls-port, redis-cli --tls ----
listing_redis_tls() {
   if ! command -v redis-server > /dev/null || ! command -v redis-cli > /dev/null || [ ! -s "$WORK/tls/server.pem" ]; then
      say "no redis-server, redis-cli or certificates: skipping the redis TLS listing"
      return
   fi
   local d=$WORK/tls attempt pid="" port="" i
   local tlscli=(redis-cli --tls --cacert "$d/ca.pem")
   for ((attempt = 0; attempt < 10; attempt++)); do
      port=$((20000 + RANDOM % 40000))
      redis-server --bind 127.0.0.1 --port 0 --tls-port "$port" --tls-cert-file "$d/server.pem" \
         --tls-key-file "$d/server.key" --tls-ca-cert-file "$d/ca.pem" --tls-auth-clients no --save '' \
         --appendonly no --daemonize no --dir "$WORK" --logfile "$WORK/redis-tls.log" &
      pid=$!
      REDIS_PID=$pid
      for ((i = 0; i < 100; i++)); do
         kill -0 "$pid" 2>/dev/null || break
         [ "$("${tlscli[@]}" -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ] && break
         sleep 0.1
      done
      [ "$("${tlscli[@]}" -h 127.0.0.1 -p "$port" ping 2>/dev/null)" = "PONG" ] && break
      stop_pid "$pid"
      pid=""
      REDIS_PID=""
   done
   if [ -z "$pid" ]; then
      say "redis-server did not start with --tls-port (built without TLS?): skipping the redis TLS listing"
      return
   fi
   local cli=("${tlscli[@]}" -h 127.0.0.1 -p "$port")
   awk -v hosts="$HOSTS" -v nodes="$NODES" 'BEGIN {
      for (h = 0; h < hosts; h++) for (n = 0; n < nodes; n++) {
         key = "/host" h "/node" n
         printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$0\r\n\r\n", length(key), key
      }
   }' | "${cli[@]}" --pipe > "$WORK/pipe-tls.log" 2>&1
   local keys
   keys=$("${cli[@]}" dbsize)
   if [ "$keys" != "$EXPECTED" ]; then
      say "redis (TLS) holds $keys keys, not $EXPECTED: skipping the redis TLS listing"
   else
      say "redis-server (TLS) on port $port holds $keys keys; timing redis-cli --tls KEYS '*' ($RUNS runs)"
      time_command listing/redis-tls-keys "${cli[@]}" KEYS '*'
   fi
   "${cli[@]}" shutdown nosave > /dev/null 2>&1
   stop_pid "$pid"
   REDIS_PID=""
}

listing_norvex
listing_redis
if make_certificates "$WORK/tls"; then
   listing_norvex_tls
   listing_redis_tls
else
   say "no openssl command, or it failed: skipping the TLS listings"
fi

# A missing part leaves its rows empty in the table; it does not stop the run.
exit 0
