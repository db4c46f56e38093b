#!/bin/sh
# qzcfw-man.sh TOOL OUT: the manual page of the tool from its own help. help2man makes the
# synopsis, options, environment and exit codes of `TOOL --help` and `TOOL --version`; the COMMANDS
# section holds the --help of every command, found by walking the Subcommands: lists.
set -eu
tool=$1
out=$2
include=$out.h2m

subcommands() { "$tool" "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z0-9][a-z0-9-]*\) .*/\1/p'; }

# roff: a backslash is written \e, and a line must not begin with a dot or an apostrophe.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

walk() {
  for c in $(subcommands "$@"); do
    if [ -n "$(subcommands "$@" "$c")" ]; then
      walk "$@" "$c"
    else
      printf '.SS "qzcfw %s"\n.nf\n' "$(echo "$* $c" | sed 's/^ //')"
      "$tool" "$@" "$c" --help | sed -n '/^Environment:/q;p' | roff
      printf '.fi\n'
    fi
  done
}

{ printf '[COMMANDS]\n'; walk; } >"$include"
help2man --no-info --no-discard-stderr --section=1 \
  --name="drives the firewall control library on an emulated Windows machine" \
  --include="$include" --output="$out" "$tool"
rm -f "$include"
