# Shared by scripts/demo and scripts/bench-start: the release tool, a throwaway release key
# and CA, and a static HTTPS server on 127.0.0.1 serving WORK/www. Source it, then call
#   local_release WORK BUILD [CMAKE_BUILD_TYPE]
# which sets tool (the release tool), pubkey, port, base (https://127.0.0.1:PORT/hub) and
# server_pid (the caller stops it). Uses the caller's step, fail and jobs.

local_release() {
  local work=$1 build=$2 type=${3:-RelWithDebInfo}
  step "building the release tool"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF \
    -DOSTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target ostrel_manifest_tool -j "$jobs" >/dev/null
  tool=$build/ostrel-manifest

  step "making a throwaway release key and CA"
  openssl genpkey -algorithm ed25519 -out "$work/release-key.pem" 2>/dev/null
  pubkey=$("$tool" pubkey "$work/release-key.pem")
  echo "   release key: $pubkey"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Ostrel local CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
    "extendedKeyUsage=serverAuth" >"$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

  step "serving the release over HTTPS on 127.0.0.1"
  mkdir -p "$work/www/hub"
  : >"$work/server.log"
  python3 scripts/lib/https_server.py "$work/www" "$work/server.pem" "$work/server.key" \
    "$work/server.log" "$work/port" 2>"$work/server.err" &
  server_pid=$!
  local tries
  for tries in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || fail "the HTTPS server did not start: $(cat "$work/server.err")"
  port=$(cat "$work/port")
  base=https://127.0.0.1:$port/hub
  echo "   $base"
}
