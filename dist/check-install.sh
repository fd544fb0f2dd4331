#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a distribution would check: the file
# list, the desktop entry, the AppStream metainfo, the manual pages (rendered without warnings,
# naming every command and option the program has) and the bash completion.
# Usage: check-install.sh BUILD_DIR. Exit 77 when a checking tool is missing.
set -euo pipefail
build=${1:?usage: check-install.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for tool in desktop-file-validate appstreamcli man bash; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
[ -r /usr/share/bash-completion/bash_completion ] || { echo "skipped: bash-completion missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
usr="$work/root/usr"

echo "== file list"
(cd "$usr" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$work/files"
diff -u "$here/installed-files.txt" "$work/files" || fail "installed files differ from dist/installed-files.txt"

echo "== desktop entry and metainfo"
desktop-file-validate "$usr/share/applications/org.norvenda.Keldrin.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$usr/share/metainfo/org.norvenda.Keldrin.metainfo.xml" || fail "metainfo"
grep -q "<release version=\"$("$usr/bin/keldrin" --version | cut -d' ' -f2)\"" \
  "$usr/share/metainfo/org.norvenda.Keldrin.metainfo.xml" || fail "metainfo lacks this version's release"

echo "== manual pages"
for page in keldrin keldrin-gui; do
  file="$usr/share/man/man1/$page.1.gz"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
done
# Every command and option that --help lists is documented.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$usr/share/man/man1/keldrin.1.gz" 2>/dev/null | col -b)
commands=$("$usr/bin/keldrin" --help | awk '/^Subcommands:/{on=1; next} on && !NF {exit} on {print $1}')
[ -n "$commands" ] || fail "no commands in keldrin --help"
for command in $commands; do
  grep -qE "^ +$command( |$)" <<<"$text" || fail "keldrin.1 lacks the command $command"
  for option in $("$usr/bin/keldrin" "$command" --help | grep -oE '^ +(-[a-z],)?--[a-z-]+' | sed 's/.*,//'); do
    grep -qF -- "$option" <<<"$text" || fail "keldrin.1 lacks $command $option"
  done
done

echo "== bash completion"
complete_words() {  # prints what completing the last word of "$@" offers
  bash -c 'source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _keldrin keldrin "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$usr/share/bash-completion/completions/keldrin" "$@"
}
[ "$(complete_words keldrin re | tr '\n' ' ')" = "recover " ] || fail "completing a command"
[ "$(complete_words keldrin recover card.img --k | tr '\n' ' ')" = "--keep-paths " ] || fail "completing an option"
[ "$(complete_words keldrin recover x --type photo,d | tr '\n' ' ')" = "photo,document " ] ||
  fail "completing a category list"

[ $status -eq 0 ] && echo "install checks passed"
exit $status
