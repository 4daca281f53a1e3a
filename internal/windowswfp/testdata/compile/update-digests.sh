#!/bin/sh
# Rewrites digests.tsv from the golden texts with coreutils' sha256sum, so the digests the
# compiler test expects are not computed by the code under test.
cd "$(dirname "$0")" || exit 1
for f in *.txt; do
  printf '%s\tcompile/%s\n' "$(sha256sum "$f" | cut -d' ' -f1)" "$f"
done > digests.tsv
