#!/usr/bin/env bash
# Builds the release preset's tool and tone player, then records against a private PulseAudio
# (add --pipewire for a private PipeWire stack too) beside FFmpeg and prints the figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release -j2 --target SorvanelAudio sorvanel-tone-player >/dev/null
# The judge needs NumPy (tools/install-deps.sh): an interpreter first on PATH may lack what Debian's has.
python=python3
if ! "$python" -c "import numpy" 2>/dev/null && /usr/bin/python3 -c "import numpy" 2>/dev/null; then
    python=/usr/bin/python3
fi
exec "$python" bench/recording/recording_bench.py "$@"
