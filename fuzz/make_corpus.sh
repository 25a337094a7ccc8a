#!/usr/bin/env bash
# Regenerates the seed corpus of manifest_fuzzer with a throw-away signing key that is
# deleted afterwards; only the signed manifests are kept.
#   fuzz/make_corpus.sh build/ostrel-manifest
set -euo pipefail
tool=$(realpath "$1")
out=$(dirname "$0")/corpus/manifest_fuzzer
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl genpkey -algorithm ed25519 -out "$tmp/key.pem"

digest=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
entry() { printf '{"path":"%s","sha256":"%s","size":%s,"url":"https://dl.example/hub/%s"}' "$1" "$digest" "$2" "$1"; }

printf '{"version":"1.2.0","runtime_version":"3.11","files":[%s,%s]}' \
  "$(entry OstrelHub.app/Contents/MacOS/OstrelHub 81234)" "$(entry OstrelHub.app/Contents/Info.plist 912)" \
  > "$tmp/per-file.json"
printf '{"version":"2.0.0-rc.1","runtime_version":"3.12","files":[%s],"bundle":"OstrelHub.app","notes":["Faster start","  fixed\\ta crash\\n"],"released":"2024-05-01T12:00:00Z","min_safe":"v1.9.0","extra":{"sig":"nested","n":[1.50,1E2,-0,0.00001]}}' \
  "$(entry OstrelHub.zip 123456789012345678901234567890)" > "$tmp/bundle.json"
printf '{"version":"1","runtime_version":"r","files":[%s,%s]}' "$(entry a/b 1)" "$(entry ./a/b 2)" > "$tmp/twice.json"

for name in per-file bundle twice; do
  "$tool" sign "$tmp/key.pem" "$tmp/$name.json" > "$out/signed-$name.json"
done
cp "$tmp/per-file.json" "$out/unsigned-per-file.json"
printf '{"sig":"AAAA","a":[1.5e-7,-0,1e309,NaN,-Infinity,"\\ud800x","\\ud83d\\ude00","caf\xc3\xa9"],"\\uffff":{}}' \
  > "$out/forms.json"
