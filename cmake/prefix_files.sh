# The two files of an install that name the install's own paths: the desktop
# entry, whose Exec line starts the program, and the uninstall script, which
# holds the installed files by the paths they were written to. `cmake --install`
# (cmake/install.cmake) and the release installer (scripts/installer.sh, into
# which scripts/release.sh copies this file) both write them with these
# functions once the prefix is known. POSIX sh, functions only.

quorix_app_id=net.quorix.client

# Says why PREFIX cannot be installed to, or nothing when it can.
prefix_refusal() {
  case $1 in
    /*) ;;
    *) echo "the prefix $1 is not an absolute path; give the folder in full"; return ;;
  esac
  # A control character (a newline above all) can be neither quoted in a
  # desktop entry's command line nor listed in the uninstall script.
  if [ "$(printf '%s' "$1" | tr -d '\001-\037\177')" != "$1" ]; then
    echo "the prefix holds a control character (a newline?); choose another folder"
    return
  fi
  # The Desktop Entry specification forbids '=' in the program's path.
  case $1 in
    *=*) echo "the prefix $1 holds '=', which a desktop entry cannot start a program from; choose another folder" ;;
  esac
}

# The Exec value that starts the program at PATH: the path as one argument in
# double quotes with '"', '`', '$' and '\' escaped and '%' doubled (a field
# code otherwise), and then every backslash doubled once more, because Exec is
# a string value whose own escapes are undone before the quoting is. GLib looks
# for the program before it undoes the doubled '%', so such a path is handed to
# env, which GLib finds.
desktop_exec() {
  case $1 in
    *%*) printf 'env ' ;;
  esac
  printf '%s\n' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g' -e 's/^/"/' -e 's/$/"/'
}

# TEXT in single quotes for sh, every character kept (a command substitution
# would drop trailing newlines, so a guard follows them).
sh_quote() {
  sq=$(printf '%s\n' "$1" | sed "s/'/'\\\\''/g"; echo x)
  printf "'%s'" "${sq%?x}"
}

# resolved_path PATH: PATH with every folder on the way resolved (links
# followed, as a write to PATH follows them), the last component kept as it
# is; folders not made yet are taken as named. Fails when PATH cannot be
# resolved. Kept as text, because the uninstall script carries it too.
# shellcheck disable=SC2016 # expanded where it is defined and run, not here
quorix_resolved_path_fn='resolved_path() {
  rp_dir=${1%/*} rp_rest=/${1##*/}
  while [ -n "$rp_dir" ] && [ ! -d "$rp_dir" ]; do
    rp_rest=/${rp_dir##*/}$rp_rest
    rp_dir=${rp_dir%/*}
  done
  if [ -n "$rp_dir" ]; then
    # The x guards a folder name that ends in a newline, which a command
    # substitution would drop; then the newline of pwd and the x go.
    rp_dir=$(CDPATH="" cd -P -- "$rp_dir" 2>/dev/null && pwd -P && echo x) || return 1
    rp_dir=${rp_dir%?x}
    [ "$rp_dir" != / ] || rp_dir=""
  fi
  printf "%s%s\n" "$rp_dir" "$rp_rest"
}'
eval "$quorix_resolved_path_fn"

# Where FILE of an install into PREFIX is written, resolved. A tree staged
# under DESTDIR (ROOT is DESTDIR followed by PREFIX) is resolved there, with
# the image's own root put back to PREFIX; otherwise (ROOT is PREFIX, or the
# release installer's staging folder, whose files are moved into PREFIX) the
# file's place in PREFIX itself is resolved.
recorded_path() { # PREFIX ROOT FILE
  case $2 in
    "$1") ;;
    *"$1")
      rec=$(resolved_path "$2/$3") && rec_root=$(resolved_path "$2/.") || return 1
      rec_root=${rec_root%/.}
      case $rec in
        "$rec_root"/*) printf '%s%s\n' "$1" "${rec#"$rec_root"}"; return ;;
      esac
      printf '%s\n' "$rec"
      return ;;
  esac
  resolved_path "$1/$3"
}

# write_prefix_files PREFIX ROOT FILE...: writes ROOT/share/applications's
# entry and ROOT/share/quorix/uninstall.sh for a tree laid out under ROOT that
# runs from PREFIX (ROOT is PREFIX, or where it is staged); each FILE is a path
# under the prefix that the install lays out. Each file is recorded with the
# path it resolves to now, so that uninstall removes it only where the install
# wrote it, not wherever a folder swapped for a link later points.
write_prefix_files() {
  prefix=$1 root=$2
  shift 2
  why=$(prefix_refusal "$prefix")
  if [ -n "$why" ]; then
    echo "$why" >&2
    return 1
  fi
  mkdir -p "$root/share/applications" "$root/share/quorix" || return 1
  cat >"$root/share/applications/$quorix_app_id.desktop" <<EOF || return 1
[Desktop Entry]
Type=Application
Name=QUORIX
GenericName=Push-to-talk voice client
Comment=Push-to-talk voice comms for operators
Exec=$(desktop_exec "$prefix/bin/quorix")
Icon=$quorix_app_id
Terminal=false
Categories=Network;AudioVideo;Chat;
StartupWMClass=quorix
EOF
  recorded='' folders=''
  # "PATH RESOLVED" pairs: as named, and as resolved when installed.
  record() { # PREFIX-RELATIVE-PATH
    rec_at=$(recorded_path "$prefix" "$root" "$1") || { echo "$prefix/$1 cannot be resolved" >&2; return 1; }
    printf ' %s %s' "$(sh_quote "$prefix/$1")" "$(sh_quote "$rec_at")"
  }
  for f in "$@"; do
    recorded="$recorded$(record "$f")" || return 1
    # Folders the install may have made for itself, deepest first.
    case $f in
      share/icons/hicolor/*/apps/*)
        apps=$(dirname "$f")
        folders="$folders$(record "$apps")$(record "$(dirname "$apps")")" || return 1 ;;
      share/quorix/*) folders="$folders$(record share/quorix)" || return 1 ;;
    esac
  done
  cat >"$root/share/quorix/uninstall.sh" <<EOF || return 1
#!/bin/sh
# Removes the QUORIX installed in $(sh_quote "$prefix"): the files that install
# wrote, by the paths it wrote them to, and nothing else. The configuration and
# the log (net.quorix.client in the user's configuration folder) stay, so a
# later install finds them again.
set -u
prefix=$(sh_quote "$prefix")
status=0
# Whether PATH still resolves to RESOLVED, where the install put it: a folder
# on the way replaced by a link since then leads somewhere else.
$quorix_resolved_path_fn
in_place() { # PATH RESOLVED
  [ "\$(resolved_path "\$1")" = "\$2" ] && return
  printf 'left %s: it now leads to %s, not to where QUORIX was installed\\n' "\$1" "\$(resolved_path "\$1")" >&2
  status=1
  return 1
}
set --$recorded
while [ \$# -ge 2 ]; do
  if [ -e "\$1" ] || [ -L "\$1" ]; then
    if in_place "\$1" "\$2"; then
      if rm -f "\$2"; then printf 'removed %s\\n' "\$1"; else status=1; fi
    fi
  fi
  shift 2
done
# Folders the install made are removed only when nothing else is left in them.
set --$folders
while [ \$# -ge 2 ]; do
  [ -d "\$1" ] && in_place "\$1" "\$2" && { rmdir "\$2" 2>/dev/null || true; }
  shift 2
done
printf 'QUORIX is uninstalled from %s; its configuration in %s is kept.\\n' "\$prefix" "\${XDG_CONFIG_HOME:-~/.config}/$quorix_app_id"
exit \$status
EOF
  chmod 0755 "$root/share/quorix/uninstall.sh"
}
