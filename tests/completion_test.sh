#!/bin/bash
# Checks of the bash completion for templog and templog-sim (and of how templog-export's offers
# names): what each word completes to, and, in an interactive bash on a pseudo-terminal, what
# readline then inserts.
# Usage: completion_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
src=$(cd "$3" && pwd)
completion=$src/completions/templog
export_completion=$src/completions/templog-export
source "$(dirname "$0")/shell_checks.sh"

# A /dev of our own, and files to complete.
mkdir -p "$tmp/dev/serial/by-id" "$tmp/dev/serial/by-path" "$tmp/files/a folder"
touch "$tmp/dev/ttyUSB0" "$tmp/dev/ttyACM1" "$tmp/dev/ttyAMA0" "$tmp/dev/ttyS0" "$tmp/dev/video0" \
    "$tmp/dev/serial/by-id/usb-FTDI_X-if00" "$tmp/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0" \
    "$tmp/files/log one.txt" "$tmp/files/tty"

# What the completion function offers for a command line, one candidate a line, sorted; words
# split as bash does, "=" standing alone. With "%q" as $2, each candidate is quoted as the shell
# would read it back, so that a name with a line feed stays one candidate.
complete_line() {
    _TEMPLOG_DEV="$tmp/dev" bash --norc --noprofile -c '
        source "$1"
        source "$2"
        line=$3
        read -ra COMP_WORDS <<<"${line//=/ = }"
        [ "${line: -1}" = " " ] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        func=$(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\).*/\1/")
        "$func"
        [ ${#COMPREPLY[@]} -eq 0 ] || printf "$4\n" "${COMPREPLY[@]}"' _ "$completion" \
        "$export_completion" "$1" "${2:-%s}" | sort
}

words() {
    local line want got d=$tmp/dev f=$tmp/files
    # command line | candidates, separated by spaces ($d is our /dev, $f the files)
    while IFS='|' read -r line want; do
        line=$(eval "echo \"$line\"")
        want=$(eval "echo \"$want\"")
        got=$(complete_line "$line" | tr '\n' ' ')
        [ "$got" = "$want" ] || fail "'$line': got '$got', want '$want'"
    done <<'TABLE'
templog --bau|--baudrate 
templog -b 2304|230400 
templog -b 11|110 115200 1152000 
templog --baudrate=46|460800 
templog -i |$d/serial/by-id/usb-FTDI_X-if00 $d/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 $d/ttyACM1 $d/ttyAMA0 $d/ttyS0 $d/ttyUSB0 
templog -i $d/ttyA|$d/ttyACM1 $d/ttyAMA0 
templog --device=$d/ttyU|$d/ttyUSB0 
templog -i $d/serial/by-p|$d/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 
templog -i $f/tt|$f/tty 
templog -i $f/|$f/a folder $f/log one.txt $f/tty 
templog -o $f/log|$f/log one.txt 
templog --output=$f/a|$f/a folder 
templog -t |
templog-sim --sensor0 ab|absent 
templog-sim --hang|--hangup-after 
templog-sim -d $d/ttyAM|$d/ttyAMA0 
templog-sim -d $f/t|$f/tty 
templog-sim --link $f/lo|$f/log one.txt 
TABLE
    local got
    got=$(complete_line "templog --")
    for o in --help --device --baudrate --poll-time --output --rewrite; do
        case " $(echo $got) " in *" $o "*) ;; *) fail "options: no $o in $got" ;; esac
    done
}

# What an interactive bash inserts when TAB is pressed after the text given: the command is
# a function that prints its arguments, one a line.
typed() {  # command text-before-TAB text-after-TAB
    cat >"$tmp/rc" <<RC
PS1='$ '
source "$completion"
$1() { printf 'ARG<%s>\n' "\$@"; }
RC
    printf '%s %s\t%s\nexit\n' "$1" "$2" "$3" |
        _TEMPLOG_DEV="$tmp/dev" timeout 20 script -q -c "bash --noprofile --rcfile $tmp/rc -i" /dev/null |
        tr -d '\r' | sed -n 's/^.*ARG<\(.*\)>$/\1/p'
}

readline() {
    local f=$tmp/files got
    got=$(typed templog "-o $f/log" "")
    [ "$got" = "$(printf '%s\n' -o "$f/log one.txt")" ] || fail "-o, a name with a space: $got"
    got=$(typed templog "-o $f/a" "x.log")
    [ "$got" = "$(printf '%s\n' -o "$f/a folder/x.log")" ] || fail "-o, a folder: $got"
    got=$(typed templog "--output=$f/a" "x.log")
    [ "$got" = "--output=$f/a folder/x.log" ] || fail "--output=, a folder: $got"
    got=$(typed templog-sim "--link $f/a" "tty")
    [ "$got" = "$(printf '%s\n' --link "$f/a folder/tty")" ] || fail "--link, a folder: $got"
    got=$(typed templog "-i $f/t" "")
    [ "$got" = "$(printf '%s\n' -i "$f/tty")" ] || fail "-i, the path fallback: $got"
    got=$(typed templog "-i $tmp/dev/ttyU" "")
    [ "$got" = "$(printf '%s\n' -i "$tmp/dev/ttyUSB0")" ] || fail "-i, a device: $got"
}

# Names that a pattern would match again: each is offered once, as it is.
names() {
    local d=$tmp/odd got want line
    mkdir -p "$d/sub[1]"
    touch "$d/*" "$d/x[1].log" "$d/x1.log" "$d/new"$'\n'"line.log" "$d/notes.txt"
    # command line | the candidates, each a word of its own
    while IFS='|' read -r line want; do
        line=$(eval "echo \"$line\"")
        got=$(complete_line "$line" %q)
        want=$(eval "printf '%q\n' $want" | sort)
        [ "$got" = "$want" ] || fail "'$line': got '$got', want '$want'"
    done <<'TABLE'
templog -o $d/|"$d/*" "$d/new"$'\n'"line.log" "$d/notes.txt" "$d/sub[1]" "$d/x1.log" "$d/x[1].log"
templog -o $d/x|"$d/x1.log" "$d/x[1].log"
templog -o $d/x[|"$d/x[1].log"
templog -o $d/*|"$d/*"
templog -i $d/s|"$d/sub[1]"
templog-sim --link $d/n|"$d/new"$'\n'"line.log" "$d/notes.txt"
templog-export $d/|"$d/new"$'\n'"line.log" "$d/sub[1]" "$d/x1.log" "$d/x[1].log"
templog-export --once $d/x[|"$d/x[1].log"
templog-export --textfile $d/|"$d/sub[1]"
templog-export --textfile $d/s|"$d/sub[1]"
TABLE
}

case "$what" in
    words|readline|names) "$what" ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
