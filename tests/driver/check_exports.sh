#!/bin/sh
# The module exports get_providers and no other symbol of its own.
set -eu
module=$1
symbols=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
if [ "$symbols" != "get_providers" ]; then
  echo "symbols exported by $module:" >&2
  echo "$symbols" >&2
  exit 1
fi
echo "$module exports only get_providers"
