#!/usr/bin/env bash
# Each manual page as it renders, as man shows it, checked for words run
# together: the font macros join their arguments with no space between
# them, so ".BR info ), with a query" prints "info),withaquery", which
# neither groff nor lintian warns of. Every word of the rendered text, its
# lines' hyphenations joined, must be a word of the page's source; the
# header and footer, which the macros write, are left out. groff's own
# warnings fail the page too.
#   tests/manual_pages_test.sh PAGE...     (the pages as the build made them)
set -uo pipefail
export LC_ALL=C.UTF-8
[ $# -gt 0 ] || { echo "usage: tests/manual_pages_test.sh PAGE..." >&2; exit 2; }
if ! command -v groff >/dev/null; then
  echo "skipped: groff is not installed (groff-base)"
  [ -z "${CI:-}" ] || exit 1  # CI installs it
  exit 77
fi
failures=0
warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
words() { grep -o '[[:alnum:]]\+' | sort -u; }
for page in "$@"; do
  name=$(basename "$page")
  # A long line, so that few lines break, and plain text (no bold, no
  # underline); grotty marks a hyphenation with U+2010 at the line's end.
  if ! rendered=$(groff -man -Tutf8 -rLL=300n -P-cbou "$page" 2>"$warnings"); then
    echo "FAILED: $name: groff failed: $(cat "$warnings")"
    failures=$((failures + 1))
    continue
  fi
  if [ -s "$warnings" ]; then
    echo "FAILED: $name: groff warns: $(cat "$warnings")"
    failures=$((failures + 1))
  fi
  body=$(sed '1d;$d' <<<"$rendered" | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}')
  # The source's words, its escapes taken for what they print (\fB and
  # \f(CW change fonts, \% \& \: print nothing, \(aq, \[...], \~ and \
  # one sign, \- and \e theirs), and the words a font macro makes of two
  # arguments, the second not a lowercase word: \ex NN, a byte in bold and
  # its placeholder in italics, prints \xNN, meant so.
  source_words=$(sed -e 's/\\f([A-Z][A-Z]//g; s/\\f\[[^]]*\]//g; s/\\f[A-Z]//g; s/\\[%&:]//g' \
    -e 's/\\([a-z][a-z]/_/g; s/\\\[[^]]*\]/_/g; s/\\[~ ]/_/g; s/\\-/-/g; s/\\e/\\/g' "$page" |
    awk '{ print }
      /^\.(BR|BI|IB|IR|RB|RI) / {
        n = 0; line = substr($0, 5)
        while (line != "") {
          sub(/^ +/, "", line)
          if (line == "") break
          if (substr(line, 1, 1) == "\"") { end = index(substr(line, 2), "\""); if (!end) end = length(line); arg[++n] = substr(line, 2, end - 1); line = substr(line, end + 2) }
          else { end = index(line, " "); if (!end) end = length(line) + 1; arg[++n] = substr(line, 1, end - 1); line = substr(line, end + 1) }
        }
        for (i = 1; i < n; i++) if (arg[i + 1] !~ /^[a-z]/) print arg[i] arg[i + 1]
      }' | words)
  if [ -z "$(words <<<"$body")" ]; then
    echo "FAILED: $name renders no words"
    failures=$((failures + 1))
    continue
  fi
  joined=$(comm -23 <(words <<<"$body") <(echo "$source_words"))
  if [ -n "$joined" ]; then
    echo "FAILED: $name: words run together as it renders, in no word of its source:"
    while IFS= read -r word; do
      echo "  $word, in: $(grep -o -m1 -- ".\{0,40\}$word.\{0,20\}" <<<"$body" | head -n 1)"
    done <<<"$joined"
    failures=$((failures + 1))
  else
    echo "ok: $name renders every word apart ($(words <<<"$body" | wc -l) words)"
  fi
done
exit $((failures > 0))
