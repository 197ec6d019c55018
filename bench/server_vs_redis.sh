#!/bin/bash
# nodeserver beside redis-server, in one run: request rates, system calls per request, memory
# per idle session. Usage: bench/server_vs_redis.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# Each server is pinned to a CPU of its own (taskset: nodeserver on CPU 2, redis-server on 3),
# the load generators to CPUs 4-7. nodeserver holds 100 generated nodes (--generate 10 10, so
# "/*/*" names all 100), redis-server 100 keys. Rates (50 connections, 16 or 1 requests in
# flight on each): server_rate (bench/ServerRate.cpp) for nodeserver's sync request and node
# query + sync request, redis-benchmark for PING and KEYS *; the rounds alternate between the
# servers, and the medians are printed with their ratio. System calls: strace -c -f on each
# server during a pipelined run of the sync request / PING, divided by the requests answered
# meanwhile. Memory: resident memory of each server before and with 5,000 idle connections,
# and with each having been answered once (a fresh set of connections, after the idle ones
# closed), per connection; fresh server processes for this part.
# TLS: with the openssl command at hand, a CA and a certificate for 127.0.0.1 are made for the
# run in the scratch folder (nothing secret is kept), and a second nodeserver (--tls-cert) and
# a second redis-server (--tls-port) on the same CPUs take the same pipelined loads over TLS
# (server_rate --ca, redis-benchmark --tls), in the same rounds; the TLS/plaintext costs of
# each server and the nodeserver/redis ratio over TLS follow the table. A redis-server built
# without TLS leaves the TLS rows out, saying so.
set -u
BUILD=${1:-build-bench}
ROUNDS=${2:-5}
SECONDS_EACH=${3:-5}
NODESERVER=${NODESERVER:-$BUILD/nodeserver}  # another build of nodeserver may be given
RATE=$BUILD/bench/server_rate
WORK=$(mktemp -d)
# Ports of the run's own (engineers may run this side by side): a redis-server that cannot
# bind its port ends the run, rather than leave redis-benchmark retrying without end.
# Below the usual range of ephemeral ports (32768 up), so that no outgoing connection holds one.
RPORT=$((12000 + 2 * (RANDOM % 10000)))
RTLSPORT=$((RPORT + 1))
NSTLSPID=""
RTLSPID=""
trap 'kill $NSPID $RPID $NSTLSPID $RTLSPID 2>/dev/null; rm -rf "$WORK"' EXIT

taskset -c 2 "$NODESERVER" --generate 10 10 --port 0 --port-file "$WORK/port" --max-clients-per-address 1000 \
   > "$WORK/nodeserver.log" 2>&1 &
NSPID=$!
taskset -c 3 redis-server --port $RPORT --save "" --appendonly no --maxclients 20000 --logfile "$WORK/redis.log" &
RPID=$!
for i in $(seq 1 100); do [ -s "$WORK/port" ] && redis-cli -p $RPORT ping > /dev/null 2>&1 && break; sleep 0.1; done
if ! redis-cli -p $RPORT ping > /dev/null 2>&1 || [ ! -s "$WORK/port" ]; then
   echo "nodeserver or redis-server (port $RPORT) did not start"
   exit 1
fi
NPORT=$(cat "$WORK/port")
for i in $(seq 0 99); do echo "SET key:$i value"; done | redis-cli -p $RPORT > /dev/null

# The TLS peers, when certificates can be made and redis-server speaks TLS.
TLS=""
. "$(dirname "$0")/certificates.sh"
if make_certificates "$WORK/tls"; then
   CERTS=$WORK/tls
   taskset -c 2 "$NODESERVER" --generate 10 10 --port 0 --port-file "$WORK/tlsport" --max-clients-per-address 1000 \
      --tls-cert "$CERTS/server.pem" --tls-key "$CERTS/server.key" > "$WORK/nodeserver-tls.log" 2>&1 &
   NSTLSPID=$!
   taskset -c 3 redis-server --port 0 --tls-port $RTLSPORT --tls-cert-file "$CERTS/server.pem" --tls-key-file "$CERTS/server.key" \
      --tls-ca-cert-file "$CERTS/ca.pem" --tls-auth-clients no --save "" --appendonly no --maxclients 20000 \
      --logfile "$WORK/redis-tls.log" &
   RTLSPID=$!
   RTLS=(--tls --cacert "$CERTS/ca.pem" -h 127.0.0.1 -p $RTLSPORT)
   for i in $(seq 1 100); do
      [ -s "$WORK/tlsport" ] && [ "$(redis-cli "${RTLS[@]}" ping 2> /dev/null)" = "PONG" ] && break
      kill -0 $RTLSPID 2> /dev/null || break
      sleep 0.1
   done
   if [ -s "$WORK/tlsport" ] && [ "$(redis-cli "${RTLS[@]}" ping 2> /dev/null)" = "PONG" ]; then
      NTLSPORT=$(cat "$WORK/tlsport")
      for i in $(seq 0 99); do echo "SET key:$i value"; done | redis-cli "${RTLS[@]}" > /dev/null
      TLS=yes
   else
      echo "(no TLS rows: nodeserver or redis-server did not start with TLS; redis built without it? Their logs:)"
      tail -3 "$WORK/nodeserver-tls.log" "$WORK/redis-tls.log"
   fi
else
   echo "(no TLS rows: the openssl command is missing or failed)"
fi

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ours() { taskset -c 4-7 "$RATE" --port $NPORT --seconds $SECONDS_EACH "$@"; }
oursTLS() { taskset -c 4-7 "$RATE" --port $NTLSPORT --ca "$CERTS/ca.pem" --seconds $SECONDS_EACH "$@"; }
# redis-benchmark counts requests, not seconds: about SECONDS_EACH at the rate given.
theirs() {
   local n=$(($1 * SECONDS_EACH)); shift
   taskset -c 4-7 redis-benchmark -p $RPORT -c 50 -n $n -q --csv "$@" | tail -1 | cut -d, -f2 | tr -d '"' | cut -d. -f1
}
theirsTLS() {
   local n=$(($1 * SECONDS_EACH)); shift
   taskset -c 4-7 redis-benchmark "${RTLS[@]}" -c 50 -n $n -q --csv "$@" | tail -1 | cut -d, -f2 | tr -d '"' | cut -d. -f1
}

declare -A OURS THEIRS
for r in $(seq 1 $ROUNDS); do
   OURS[s16]+="$(ours --pipeline 16) "; THEIRS[s16]+="$(theirs 1000000 -P 16 PING) "
   OURS[q16]+="$(ours --pipeline 16 --mode query) "; THEIRS[q16]+="$(theirs 150000 -P 16 KEYS '*') "
   OURS[s1]+="$(ours --pipeline 1) "; THEIRS[s1]+="$(theirs 70000 -P 1 PING) "
   OURS[q1]+="$(ours --pipeline 1 --mode query) "; THEIRS[q1]+="$(theirs 60000 -P 1 KEYS '*') "
   if [ -n "$TLS" ]; then
      OURS[t16]+="$(oursTLS --pipeline 16) "; THEIRS[t16]+="$(theirsTLS 700000 -P 16 PING) "
      OURS[tq16]+="$(oursTLS --pipeline 16 --mode query) "; THEIRS[tq16]+="$(theirsTLS 120000 -P 16 KEYS '*') "
   fi
done
echo "Requests per second, medians of $ROUNDS rounds of $SECONDS_EACH s (50 connections):"
printf "%-44s %12s %12s %7s\n" "work" "nodeserver" "redis" "ratio"
declare -A O T
for k in s16 q16 s1 q1 ${TLS:+t16 tq16}; do
   case $k in
      s16) name="16 in flight: sync request / PING" ;;
      q16) name="16 in flight: /*/* query + sync / KEYS *" ;;
      s1) name="1 in flight: sync request / PING" ;;
      q1) name="1 in flight: /*/* query + sync / KEYS *" ;;
      t16) name="TLS, 16 in flight: sync request / PING" ;;
      tq16) name="TLS, 16 in flight: /*/* query + sync / KEYS *" ;;
   esac
   O[$k]=$(echo ${OURS[$k]} | tr ' ' '\n' | median)
   T[$k]=$(echo ${THEIRS[$k]} | tr ' ' '\n' | median)
   printf "%-44s %12.0f %12.0f %7.2f\n" "$name" "${O[$k]}" "${T[$k]}" "$(echo "${O[$k]} / ${T[$k]}" | bc -l)"
done
if [ -n "$TLS" ]; then
   echo "What TLS costs, 50 x 16 in flight (plaintext rate / TLS rate; 1.00: nothing):"
   printf "  %-42s %12s %12s\n" "" "nodeserver" "redis"
   printf "  %-42s %12.2f %12.2f\n" "sync request / PING" "$(echo "${O[s16]} / ${O[t16]}" | bc -l)" \
      "$(echo "${T[s16]} / ${T[t16]}" | bc -l)"
   printf "  %-42s %12.2f %12.2f\n" "/*/* query + sync / KEYS *" "$(echo "${O[q16]} / ${O[tq16]}" | bc -l)" \
      "$(echo "${T[q16]} / ${T[tq16]}" | bc -l)"
fi

# System calls per pipelined request: the whole strace window's answers (warm-up included).
syscalls() {  # pid, then the command that loads it and prints the requests it had answered
   local pid=$1; shift
   strace -c -f -p $pid -o "$WORK/strace" 2> /dev/null &
   local spid=$!
   sleep 0.5
   local answered=$("$@")
   sleep 0.2
   kill -INT $spid; wait $spid
   local calls=$(awk '/ total$/ {print $4}' "$WORK/strace")
   echo "$calls $answered"
}
oursCount() { ours --pipeline 16 | awk -v s=$SECONDS_EACH '{printf "%.0f", $1 * (s + 1)}'; }
theirsCount() { echo $((1000000 * SECONDS_EACH)); taskset -c 4-7 redis-benchmark -p $RPORT -c 50 -P 16 -n $((1000000 * SECONDS_EACH)) -q PING > /dev/null; }
read NCALLS NREQ <<< "$(syscalls $NSPID oursCount)"
read RCALLS RREQ <<< "$(syscalls $RPID theirsCount)"
echo
echo "System calls per request, 50 x 16 in flight (strace -c -f on the server):"
printf "  nodeserver %.3f (%s calls, %s sync requests)\n" "$(echo "$NCALLS / $NREQ" | bc -l)" $NCALLS $NREQ
printf "  redis      %.3f (%s calls, %s PINGs)\n" "$(echo "$RCALLS / $RREQ" | bc -l)" $RCALLS $RREQ

# Memory per idle session.
rss() { awk '/VmRSS/ {print $2}' /proc/$1/status; }
held() {  # pid port N [flags]: prints kB with N connections held
   local pid=$1 port=$2 n=$3; shift 3
   coproc HOLD { "$RATE" --port $port --idle $n "$@"; }
   read -r line <&"${HOLD[0]}"
   sleep 1
   rss $pid
   kill $HOLD_PID 2> /dev/null; wait $HOLD_PID 2> /dev/null
   sleep 1
}
N=5000
# Fresh servers, so that no memory freed by the load above is reused by the sessions.
kill $NSPID $RPID $NSTLSPID $RTLSPID 2> /dev/null; wait $NSPID $RPID $NSTLSPID $RTLSPID 2> /dev/null
NSTLSPID=""
RTLSPID=""
rm -f "$WORK/port"
taskset -c 2 "$NODESERVER" --generate 10 10 --port 0 --port-file "$WORK/port" --max-clients-per-address 1000 \
   > "$WORK/nodeserver.log" 2>&1 &
NSPID=$!
taskset -c 3 redis-server --port $RPORT --save "" --appendonly no --maxclients 20000 --logfile "$WORK/redis.log" &
RPID=$!
for i in $(seq 1 100); do [ -s "$WORK/port" ] && redis-cli -p $RPORT ping > /dev/null 2>&1 && break; sleep 0.1; done
NPORT=$(cat "$WORK/port")
sleep 0.5
echo
echo "Memory per connection, $N connections from 127.0.0.2 up (resident memory of a fresh server):"
for who in nodeserver redis; do
   if [ $who = nodeserver ]; then pid=$NSPID port=$NPORT ask="--ask"; else pid=$RPID port=$RPORT ask="--ask --resp"; fi
   before=$(rss $pid)
   idle=$(held $pid $port $N)
   asked=$(held $pid $port $N $ask)
   printf "  %-10s idle %5d B, answered once %5d B (%d kB before)\n" $who $(((idle - before) * 1024 / N)) \
      $(((asked - before) * 1024 / N)) $before
done
