#!/bin/sh
# Compiler and linker launcher of the libFuzzer targets: runs the clang++ given first in place of
# the project's compiler, with the rest of the command line unchanged.
#   clang_in_place.sh <clang++> <project compiler> <arguments>...
clang=$1
shift 2
exec "$clang" "$@"
