#!/usr/bin/env bash
# The include check against small trees: it passes the engine and a sound
# tree, and refuses an include upwards, one sideways, one without its folder,
# a folder with no place, and a circle of units inside one folder.
set -euo pipefail
check=$1/scripts/check-includes
engine=$1/engine
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

unit() {  # unit <path without extension> <includes...>
  local path=$1
  shift
  mkdir -p "$(dirname "$root/$path")"
  : >"$root/$path.hpp"
  for inc in "$@"; do echo "#include \"$inc\"" >>"$root/$path.hpp"; done
  echo "#include \"$path.hpp\"" >"$root/$path.cpp"
}

expect_refusal() {  # expect_refusal <what> <text the check must print>
  local out
  if out=$("$check" "$root" 2>&1); then
    echo "not refused: $1"
    exit 1
  fi
  grep -qF -- "$2" <<<"$out" || { echo "wrong reason for $1: $out"; exit 1; }
  rm -rf "${root:?}"/*
}

"$check" "$engine" >/dev/null

unit core/error
unit ssh/sftp core/error.hpp
unit api/app ssh/sftp.hpp core/error.hpp
"$check" "$root" >/dev/null || { echo "a sound tree was refused"; exit 1; }
rm -rf "${root:?}"/*

unit core/error ssh/sftp.hpp
unit ssh/sftp
expect_refusal "an include upwards" 'core may not include "ssh/sftp.hpp"'

unit ssh/sftp ftp/ftp.hpp
unit ftp/ftp
expect_refusal "an include sideways" 'ssh may not include "ftp/ftp.hpp"'

# The file tools sit below the tools that use them, and those below the assistant.
unit files/preview
unit tools/editor files/preview.hpp
unit assistant/files tools/editor.hpp files/preview.hpp
"$check" "$root" >/dev/null || { echo "the file tools' order was refused"; exit 1; }
rm -rf "${root:?}"/*
unit files/preview tools/editor.hpp
unit tools/editor
expect_refusal "files including tools" 'files may not include "tools/editor.hpp"'
unit tools/search zip/reader.hpp
unit zip/reader
expect_refusal "tools including zip" 'tools may not include "zip/reader.hpp"'

unit core/error
unit core/names error.hpp
expect_refusal "an include without its folder" '"error.hpp" is not a path under engine/'

unit misc/thing
expect_refusal "a folder with no place" 'folder misc/ has no place'

unit ssh/ssh ssh/askpass.hpp
unit ssh/askpass ssh/share.hpp
unit ssh/share ssh/ssh.hpp
expect_refusal "a circle" 'circle of units: ssh/askpass -> ssh/share -> ssh/ssh'
echo ok
