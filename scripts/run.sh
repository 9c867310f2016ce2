#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the service
# with the example configuration, in the foreground (Ctrl-C or SIGTERM stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake --preset release >/dev/null
cmake --build --preset release --target action-api
cd cmd/action/api
exec ../../../build/release/cmd/action/api/action-api -f etc/action-api.yaml
