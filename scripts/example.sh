#!/usr/bin/env bash
# Serves the README's example page (docs/example) on http://127.0.0.1:8765/
# until stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! python3 -c 'import http.server' 2>/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends python3
fi
exec python3 -m http.server 8765 --bind 127.0.0.1 --directory docs/example
