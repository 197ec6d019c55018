# Sourced by the benchmark scripts. make_certificates DIR: a CA (DIR/ca.pem) and a server
# certificate for 127.0.0.1 and localhost made by it (DIR/server.pem, DIR/server.key), in a
# folder only its owner can read; false without openssl. Made afresh for each run: nothing
# secret is kept.
make_certificates() {
   local d=${1:?folder}
   command -v openssl > /dev/null || return 1
   mkdir -p "$d" && chmod 700 "$d" || return 1
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
      -keyout "$d/ca.key" -out "$d/ca.pem" > /dev/null 2>&1 || return 1
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$d/server.key" -out "$d/server.csr" > /dev/null 2>&1 || return 1
   printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$d/ext.cnf"
   openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/ext.cnf" -out "$d/server.pem" > /dev/null 2>&1 || return 1
   chmod 600 "$d/server.key" "$d/ca.key"
}
