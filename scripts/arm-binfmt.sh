#!/bin/sh
# Lets this machine run arm64 and armhf programs as if they were its own: the kernel's
# binfmt_misc hands them to Debian's qemu-user-static. The tests start templog, templog-sim and
# templog-export by path, so an emulated suite needs this. As root, where the machine allows
# it (a container may not mount binfmt_misc); exits 77 where it cannot, so a caller can say why.
#
#     sh scripts/arm-binfmt.sh
set -eu
dir=/proc/sys/fs/binfmt_misc
if [ ! -e "$dir/register" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "arm-binfmt.sh: binfmt_misc is not mounted, and this is not root" >&2; exit 77; }
    mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null ||
        { echo "arm-binfmt.sh: cannot mount binfmt_misc on this machine" >&2; exit 77; }
fi
for format in qemu-aarch64 qemu-arm; do
    [ -e "$dir/$format" ] && continue
    [ "$(id -u)" -eq 0 ] || { echo "arm-binfmt.sh: $format is not registered, and this is not root" >&2; exit 77; }
    # Debian's own format line (qemu-user-static), with F: the kernel opens the interpreter
    # now, so that it serves inside a changed root as well.
    cat "/usr/lib/binfmt.d/$format.conf" >"$dir/register" ||
        { echo "arm-binfmt.sh: cannot register $format" >&2; exit 77; }
done
echo "== binfmt_misc: $(cat $dir/qemu-aarch64 | head -1), $(cat $dir/qemu-arm | head -1)"
