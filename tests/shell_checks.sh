# Sourced by the shell test scripts: a private temporary folder $tmp (removed at exit), and
# failures counted by fail (or expect_contains) and reported by finish.
tmp=$(mktemp -d)
chmod 700 "$tmp"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_contains() {  # haystack needle description
    case "$1" in *"$2"*) ;; *) fail "$3: no '$2' in: $1" ;; esac
}
finish() {  # case
    [ "$failures" -eq 0 ] || exit 1
    echo "$1: ok"
}
