# Sourced by the shell test scripts: a private temporary folder $tmp (removed at exit), and
# failures counted by fail and reported by finish.
tmp=$(mktemp -d)
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
finish() {  # case
    [ "$failures" -eq 0 ] || exit 1
    echo "$1: ok"
}
