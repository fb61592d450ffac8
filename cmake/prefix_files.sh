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

# TEXT in single quotes for sh.
sh_quote() {
  printf "'%s'" "$(printf '%s\n' "$1" | sed "s/'/'\\\\''/g")"
}

# write_prefix_files PREFIX ROOT FILE...: writes ROOT/share/applications's
# entry and ROOT/share/quorix/uninstall.sh for a tree laid out under ROOT that
# runs from PREFIX (ROOT is PREFIX, or where it is staged); each FILE is a path
# under the prefix that the install lays out.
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
  for f in "$@"; do
    recorded="$recorded $(sh_quote "$prefix/$f")"
    # Folders the install may have made for itself, deepest first.
    case $f in
      share/icons/hicolor/*/apps/*)
        apps=$(dirname "$f")
        folders="$folders $(sh_quote "$prefix/$apps") $(sh_quote "$prefix/$(dirname "$apps")")" ;;
      share/quorix/*) folders="$folders $(sh_quote "$prefix/share/quorix")" ;;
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
for f in$recorded; do
  if [ -e "\$f" ] || [ -L "\$f" ]; then
    if rm -f "\$f"; then printf 'removed %s\\n' "\$f"; else status=1; fi
  fi
done
# Folders the install made are removed only when nothing else is left in them.
for d in$folders; do
  rmdir "\$d" 2>/dev/null || true
done
printf 'QUORIX is uninstalled from %s; its configuration in %s is kept.\\n' "\$prefix" "\${XDG_CONFIG_HOME:-~/.config}/$quorix_app_id"
exit \$status
EOF
  chmod 0755 "$root/share/quorix/uninstall.sh"
}
