#!/bin/bash
# dev.sh [options]: the developer fabric in the foreground, Ctrl-C stops it
# (same as fabric.py dev; dev.sh --help lists the options).
exec /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/fabric.py" dev "$@"
