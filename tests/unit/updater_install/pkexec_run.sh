#!/usr/bin/env bash
# Runs a command as the user nobody with a real pkexec at hand. Meant to run in a mount namespace
# of its own (unshare -m --propagation private), so nothing here touches the machine's services:
# it gives polkit a private /run with a system bus, the action file ACTION as the only action and
# a rule that lets nobody run it without a password, starts dbus-daemon and polkitd, runs the
# command, then stops both.
#   pkexec_run.sh ACTION_FILE WORK_DIR COMMAND...
# Exit status: the command's; 77 when the services cannot be started here.
set -u
action=$1 work=$2
shift 2

unavailable() {
  echo "pkexec_run: $*" >&2
  exit 77
}

mkdir -p "$work/actions" "$work/rules"
cp "$action" "$work/actions/"
cat >"$work/rules/50-kavuno-test.rules" <<'RULE'
polkit.addRule(function (action, subject) {
  if (action.id == "com.kavuno.desktop.install-update" && subject.user == "nobody")
    return polkit.Result.YES;
});
RULE
chmod 0755 "$work/actions" "$work/rules"
chmod 0644 "$work/actions/"* "$work/rules/"*

# Root's alone, as the machine's: the install helper keeps its lock there.
mount -n -t tmpfs -o mode=0755 kavuno-test-run /run || unavailable "cannot mount a private /run"
mkdir -p /run/dbus
mount -n --bind "$work/actions" /usr/share/polkit-1/actions || unavailable "cannot mount the actions"
mount -n --bind "$work/rules" /etc/polkit-1/rules.d || unavailable "cannot mount the rules"
dbus-daemon --system --fork || unavailable "dbus-daemon does not start"
bus_pid=$(cat /run/dbus/pid)
/usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
polkit_pid=$!

stop() {
  kill "$polkit_pid" "$bus_pid" 2>/dev/null
  wait "$polkit_pid" 2>/dev/null
}

# polkitd is ready once it owns its name on the bus; it takes well under a second.
if ! timeout 20 gdbus wait --system --timeout 20 org.freedesktop.PolicyKit1 2>/dev/null; then
  stop
  unavailable "polkitd does not start: $(cat "$work/polkitd.log")"
fi

# No SHELL: nobody's is not in /etc/shells, which pkexec refuses.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR="${TMPDIR:-/tmp}" \
  timeout 300 setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
status=$?
stop
exit "$status"
