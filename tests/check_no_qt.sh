#!/usr/bin/env bash
# The protocol, file and session code stays free of Qt: only the three widget
# classes in these folders may include a Qt header.
set -euo pipefail
cd "$1"
found=$(grep -rlE '#\s*include\s*<Q[A-Za-z]' link isp config update \
  | grep -vE '^(config/ComboBoxTab\.(h|cpp)|update/FlashProgressDlg\.(h|cpp)|update/MyFileDialog\.(h|cpp))$' || true)
if [ -n "$found" ]; then
  echo "Qt headers in the toolkit-free core:" >&2
  echo "$found" >&2
  exit 1
fi
