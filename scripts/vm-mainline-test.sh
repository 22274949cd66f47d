#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The server on a mainline board, in the terminal box: the terminal image
# (scripts/vm-image.sh) booted under qemu-system-arm with a virtio GPU (a DRM
# card and its fbdev), a virtio keyboard (evdev) and the board's PL061 GPIO
# controller, the server's devices named in /etc/default/uisvr as a board's
# integrator names them (the kernel's command line carries them there). What
# the guest's screen shows is taken with QMP's screendump, keys are typed
# with QMP's input-send-event, the backlight's state is read from the kernel.
# Three boots, each check ending with one verdict line, "PASS NAME: ..." or
# "FAIL NAME: ...":
#
# drm: --display drm:/dev/dri/card0, the keyboard, GPIO line 7 of the PL061
#   drm-start     what the server found; its first frame on the screen is the
#                 simulator's, at the top left of the mode
#   drm-session   the client session of scripts/vm-test.sh and a page taking
#                 the keys whose release counts and the function layer: each
#                 frame on the screen and each packet of the clients are the
#                 simulator's (uisim --scenario, the host build of the same
#                 server, its keys on the terminal's keypad)
#   drm-power     display off and on: the connector's DPMS and the screen
#   gpio-blink    the line's state in /sys/kernel/debug/gpio after a key: lit,
#                 blinking 30 s later, then dark; lit again by a key
#   keypad-gone   the keyboard's driver unbound: said once, the server goes on
#                 and serves a client; bound again: found, and its keys come
#   drm-gone      the GPU's driver unbound: said once, the server goes on, a
#                 client gets its keys
# fb: --display fb:/dev/fb0 --display-place centre, the keyboard, the
#   keyboard's Caps Lock LED (the kernel's console kept off the frame buffer)
#   fb-start, fb-session, fb-power   as for drm, the frame in the middle
#   led-blink     the LED's brightness after a key: lit, blinking 30 s later;
#                 lit for good by a key while it blinks
#   factory-reset the hold key held for 11.5 s of the guest's clock: the
#                 client's packet is the simulator's, the guest reboots, the
#                 registry keeps the counters alone and the first frame is
#                 the simulator's after its reset
#   fb-gone       as drm-gone
# absent: neither the GPU nor the keyboard
#   no-display    the start fails with status 1, saying why, again and again
#   no-keypad     without --display (the emulator's /dev/glcd): the missing
#                 keypad is said once and looked for; a client is served and
#                 the backlight is lit
#
# Usage: scripts/vm-mainline-test.sh [--host-preset PRESET] [--packages DIR]
#   --host-preset  the host build of uisim, uictl and vmlink (default: default;
#                  the test command passes ci)
#   --packages     the armhf packages, already built (default: built now)
# The run's directories, build/vm/mainline/BOOT, keep the console log, the
# guest's system log, the screens (PPM) and frames (PNG) taken; the
# simulator's frames, packets and report are in build/vm/mainline/simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

host=default
packages=()
while [ $# -gt 0 ]; do
  case $1 in
  --host-preset)
    host=$2
    shift 2
    ;;
  --packages)
    packages=(--packages "$2")
    shift 2
    ;;
  *)
    echo "usage: scripts/vm-mainline-test.sh [--host-preset PRESET] [--packages DIR]" >&2
    exit 2
    ;;
  esac
done

scripts/vm-image.sh --host-preset "$host" "${packages[@]}"
cmake --build --preset "$host" -j"$(nproc)" --target uisim uictl uisvr >/dev/null
export VMLINK=$PWD/build/$host/tools/vmlink UICTL=$PWD/build/$host/client/uictl
uisim=$PWD/build/$host/sim/uisim
source scripts/vm-lib.sh

runs=$PWD/build/vm/mainline
sim=$runs/simulator
rm -rf "$runs"
mkdir -p "$sim"

trap vm_finish EXIT

# ---- The simulator's side ----

# The terminal test's input screen, a page for the keys whose release counts,
# the pages of the clients of the checks with a device gone, a page for the
# hold key.
input_page='disp\n<MNumber\n<i1\n<M\n'
keys_page='disp\n<MKeys\n'
back_page='disp\n<MBack\n'
gone_page='disp\n<MGone\n'
hold_page='disp\n<MHold\n'

# The steps on the simulator, its keys on the terminal's keypad (scan codes
# on /dev/kbd): the frames its display shows are the pictures the guest's
# screens must show, and what its clients print the packets the guest's
# clients must get.
simulator_steps() {
  cat <<EOF
# The client session of scripts/vm-mainline-test.sh on the simulator.
expect frame startup.png
run sh -c "{UICTL} --root {root} input '$input_page' events --count 4 --timeout 60000 >{dir}/input.events"
expect frame input.png
key 1 2 3
expect frame typed.png
key #
run sh -c "{UICTL} --root {root} events --page '$keys_page' --count 10 --timeout 60000 >{dir}/keys.events"
expect frame keys.png
key select clear B submit fcn #
run {UICTL} --root {root} --hold page "$back_page"
expect frame back.png
run {UICTL} --root {root} --hold page "$gone_page"
expect frame gone.png
run sh -c "{UICTL} --root {root} --hold events --page '$hold_page' --count 1 >{dir}/hold.events"
expect frame hold.png
hold hold 11000
expect reboots 1
expect frame reset.png
run {UICTL} --root {root} --hold page "$gone_page"
expect frame reset-gone.png
EOF
}

# The same keys on the guest's keyboard: qemu's names of the keys the
# built-in key map gives the terminal's (KEY_KPSLASH is #, KEY_ENTER select,
# KEY_BACKSPACE clear, KEY_ESC B, KEY_Y submit, KEY_Z the function layer).
digits=(1 2 3)
submit=(kp_divide)
release_keys=(ret backspace esc y z kp_divide)

simulate() {
  local log=$sim/simulator.log
  simulator_steps >"$sim/session.scenario"
  if ! "$uisim" --scenario "$sim/session.scenario" --update --report "$sim/report" >"$log" 2>&1; then
    echo "the simulator's session failed ($log):" >&2
    tail -n 20 "$log" | sed 's/^/  /' >&2
    return 1
  fi
}

# ---- The guest's screen, keyboard and backlight ----

place=top-left

# screen_look NAME: the guest's screen now, in NAME.ppm, and the frame on it
# at the boot's place in NAME.png; what vmlink said of it in NAME.screen.
screen_look() {
  vm_qmp "{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"$VM_DIR/$1.ppm\"}}" >/dev/null &&
    "$VMLINK" screen "$VM_DIR/$1.ppm" "$place" "$VM_DIR/$1.png" >"$VM_DIR/$1.screen" 2>&1
}

# screen_shows NAME [WANTED]: until the guest's screen shows the frame
# WANTED (default: the simulator's NAME.png) alone, up to 30 s. The last look
# stays in the run's directory.
screen_shows() {
  local n=0
  until screen_look "$1" && cmp -s "${2:-$sim/$1.png}" "$VM_DIR/$1.png"; do
    n=$((n + 1))
    [ $n -lt 150 ] || return 1
    sleep 0.2
  done
}

# Why the screen was not the frame NAME [WANTED]: vmlink's words, or the
# picture differs.
screen_differs() {
  local said wanted=${2:-$sim/$1.png}
  said=$(tail -n 1 "$VM_DIR/$1.screen" 2>/dev/null)
  case $said in
  vmlink:*) echo "${said#vmlink: }" ;;
  *) echo "$said, not $wanted (the guest's: $VM_DIR/$1.png)" ;;
  esac
}

# shown NAME WHAT [WANTED]: screen_shows NAME [WANTED], or a FAIL saying
# WHAT and why.
shown() {
  screen_shows "$1" "${3:-}" && return
  fail "$2: $(screen_differs "$1" "${3:-}")"
  return 1
}

key_event() {
  echo "{\"execute\":\"input-send-event\",\"arguments\":{\"events\":[{\"type\":\"key\",\"data\":{\"down\":$2,\"key\":{\"type\":\"qcode\",\"data\":\"$1\"}}}]}}"
}

# type_keys QCODE...: each key pressed and released, in order.
type_keys() {
  local code events=()
  for code in "$@"; do
    events+=("$(key_event "$code" true)" "$(key_event "$code" false)")
  done
  vm_qmp "${events[@]}" >/dev/null
}

uptime() { vm_sh 'cut -d" " -f1 /proc/uptime'; }

# client NAME UICTL-ARGS...: uictl in the guest's background, what it prints
# in /tmp/NAME.events, its status in /tmp/NAME.status when it ends.
client() {
  local name=$1
  shift
  vm_sh "(uictl $* >/tmp/$name.events 2>&1; echo \$? >/tmp/$name.status) &"
}

# client_got NAME: once the client has ended with status 0, whether it
# printed what the simulator's did; a FAIL saying what it got if not.
client_got() {
  vm_until "[ -s /tmp/$1.status ]" && [ "$(vm_sh "cat /tmp/$1.status")" = 0 ] &&
    [ "$(vm_sh "cat /tmp/$1.events")" = "$(cat "$sim/$1.events")" ] && return
  fail "the client $1 got '$(client_events "$1")', not the simulator's '$(paste -sd ' ' "$sim/$1.events")'"
  return 1
}
client_events() { vm_sh "cat /tmp/$1.events" | paste -sd ' '; }

# The server's lines in the guest's system log, without the log's prefix.
server_log() { vm_sh 'logread' | sed -n 's/.* uisvr\[[0-9]*\]: //p'; }
server_pid() { vm_sh 'cat /run/uisvr.pid'; }

# The frame on the screen after the boot, and what the server said it found.
check_start() {
  local said
  vm_until 'uictl events --timeout 0 2>/dev/null' || {
    fail "/tmp/uisvr.0 does not accept"
    return
  }
  said=$(server_log)
  grep -q "^L4 [a-z_]* (display:[0-9]*): display $display: .*$mode" <<<"$said" ||
    {
      fail "the display's start line is not '$display: ... $mode': $(grep -m1 'display' <<<"$said")"
      return
    }
  grep -q "keypad $keypad: .*\"QEMU Virtio Keyboard\", with [0-9]* of the key map's" <<<"$said" ||
    {
      fail "the keypad's start line is not that of the keyboard: $(grep -m1 'keypad' <<<"$said")"
      return
    }
  grep -q "backlight $backlight_said" <<<"$said" ||
    {
      fail "the backlight's start line is not '$backlight_said': $(grep -m1 'backlight' <<<"$said")"
      return
    }
  shown startup "the first frame" || return 0
  pass "$(head -n 1 "$VM_DIR/startup.screen"): the simulator's first frame; $display, $keypad and $backlight as said"
}

check_session() {
  client input input "'$input_page'" events --count 4 --timeout 60000
  shown input "the input screen" || return 0
  type_keys "${digits[@]}"
  shown typed "1 2 3 typed" || return 0
  type_keys "${submit[@]}"
  client_got input || return 0
  client keys events --page "'$keys_page'" --count 10 --timeout 60000
  shown keys "the page for the keys" || return 0
  type_keys "${release_keys[@]}"
  client_got keys || return 0
  pass "the input screen, 1 2 3 typed and the keys' page are the simulator's frames; the clients got '$(client_events input)' and '$(client_events keys)', as on the terminal's keypad"
}

# The kernel's DPMS state of the virtual screen's connector.
dpms() { vm_sh 'cat /sys/class/drm/card0-Virtual-1/dpms'; }

# Off, the screen is qemu's for an output that is not active; on, the frame
# that was there.
check_power() {
  screen_look before || {
    fail "before display off: $(screen_differs before)"
    return
  }
  vm_sh 'uictl display off' >/dev/null
  [ "$(dpms)" = Off ] || {
    fail "display off left the connector's DPMS '$(dpms)'"
    return
  }
  ! screen_look off || {
    fail "display off: the screen still shows a frame alone"
    return
  }
  vm_sh 'uictl display on' >/dev/null
  [ "$(dpms)" = On ] || {
    fail "display on left the connector's DPMS '$(dpms)'"
    return
  }
  shown after "display on" "$VM_DIR/before.png" || return 0
  pass "display off: DPMS Off and no frame on the screen; display on: DPMS On and the frame that was there"
}

# The sampler in the guest: every 50 ms the uptime and the backlight's state
# (1 lit, 0 dark, - unread), read by its function state with the shell's own
# builtins, into /tmp/blink; it ends once the backlight has been dark for $1
# hundredths of a second after more than 20 changes, or after 80 s, writing
# /tmp/blink.done.
blink_sampler() {
  cat <<EOF
(changes=0 last= started= dark_from=
while :; do
	read -r now rest </proc/uptime
	state
	echo "\$now \$s"
	cs=\$((\${now%.*} * 100 + 1\${now#*.} - 100))
	started=\${started:-\$cs}
	[ "\$s" = "\$last" ] || changes=\$((changes + 1))
	last=\$s
	if [ "\$s" = 0 ]; then dark_from=\${dark_from:-\$cs}; else dark_from=; fi
	[ \$changes -gt 20 ] && [ -n "\$dark_from" ] && [ \$((cs - dark_from)) -ge $1 ] && break
	[ \$((cs - started)) -lt 8000 ] || break
	usleep 50000
done >/tmp/blink; echo done >/tmp/blink.done) &
EOF
}

# GPIO: the line's state in debugfs; the LED: its brightness.
gpio_state_read='s=-; while read -r line; do case $line in *"uisvr backlight"*" out hi"*) s=1 ;; *"uisvr backlight"*" out lo"*) s=0 ;; esac; done </sys/kernel/debug/gpio'
led_state_read='read -r s </sys/class/leds/input1::capslock/brightness; [ "$s" = 0 ] || s=1'

# The samples in phases: lit from the key on, then blinking from its first
# dark sample to its last lit one, then dark. Prints "LIT BLINK CHANGES DARK"
# (seconds, changes while blinking, seconds) or why the samples are not so.
blink_phases() {
  awk -v key="$1" '
    $2 == "-" { print "the state could not be read at " $1 " s"; bad = 1; exit }
    $2 == 0 && !first_dark { first_dark = $1 }
    $2 == 1 { last_lit = $1; if (first_dark) lit_after_dark = 1 }
    { if (NR > 1 && $2 != prev && first_dark) changes++; prev = $2; end = $1 }
    NR == 1 && $2 != 1 { print "not lit after the key"; bad = 1; exit }
    END {
      if (bad) exit
      if (!first_dark) { print "never dark"; exit }
      if (!lit_after_dark) { print "dark at " first_dark - key " s after the key without blinking"; exit }
      printf "%.1f %.1f %d %.1f\n", first_dark - key, last_lit - first_dark, changes, end - last_lit
    }' "$2"
}

# sample_blink DARK: a key, then the sampler until the backlight has been
# dark for DARK hundredths of a second after more than 20 changes; sets lit,
# blink, changes and dark from the samples' phases. Lit for 30 s of the real
# clock from the key on: not shorter from a moment before it (less the
# sampler's reading of the clock before the state), and not much longer.
sample_blink() {
  local key phases
  key=$(uptime)
  type_keys 1
  vm_sh "state() { $state_read; }; $(blink_sampler "$1")"
  vm_sh --timeout 100000 'n=0; until [ -e /tmp/blink.done ]; do n=$((n + 1)); [ $n -lt 900 ] || exit 1; usleep 100000; done' ||
    {
      fail "the sampler did not end"
      return 1
    }
  vm_sh 'cat /tmp/blink; rm /tmp/blink /tmp/blink.done' >"$VM_DIR/blink.txt"
  phases=$(blink_phases "$key" "$VM_DIR/blink.txt")
  read -r lit blink changes dark <<<"$phases"
  [[ $lit =~ ^[0-9.]+$ ]] || {
    fail "$backlight_said: $phases ($VM_DIR/blink.txt)"
    return 1
  }
  awk -v lit="$lit" 'BEGIN { exit !(lit >= 29.9 && lit < 35) }' ||
    {
      fail "$backlight_said: lit for $lit s after the key, not 30 s ($VM_DIR/blink.txt)"
      return 1
    }
  [ "$changes" -ge 20 ] || {
    fail "$backlight_said: $changes changes while blinking ($VM_DIR/blink.txt)"
    return 1
  }
}

# The whole phase on the GPIO line, as debugfs shows it: lit, blinking, dark,
# lit again by a key.
check_blink() {
  local lit blink changes dark
  sample_blink 300 || return 0
  awk -v d="$dark" 'BEGIN { exit !(d >= 3) }' ||
    {
      fail "$backlight_said: $changes changes while blinking, then dark for $dark s only ($VM_DIR/blink.txt)"
      return
    }
  type_keys 1
  vm_until "$state_read; [ \"\$s\" = 1 ]" || {
    fail "$backlight_said: a key after the darkness did not light it"
    return
  }
  pass "$backlight_said: lit for $lit s after a key, blinking for $blink s ($changes changes seen), dark for $dark s until the sampling ended, lit by the next key"
}

# The LED takes the same steps of the server as the line, only written
# otherwise: lit at its maximum after a key, and both values while it
# blinks, show that without the 15 s to the darkness. A key while it blinks
# lights it for good, which the line's check does not see.
check_blink_short() {
  local lit blink changes dark
  sample_blink 0 || return 0
  type_keys 1
  vm_until "$state_read; [ \"\$s\" = 1 ]" || {
    fail "$backlight_said: a key while blinking did not light it"
    return
  }
  vm_sh "n=0; while [ \$n -lt 20 ]; do $state_read; [ \"\$s\" = 1 ] || exit 1; n=\$((n + 1)); usleep 50000; done" ||
    {
      fail "$backlight_said: still blinking after a key"
      return
    }
  pass "$backlight_said: lit for $lit s after a key, then blinking ($changes changes in $blink s seen); a key while blinking lit it for 1 s and more"
}

# unbind NAME ADDRESS / bind: a device taken away from its driver (the kernel
# has no PCI hot-plug) and given back.
unbind() { vm_sh "echo $1 >/sys/bus/pci/drivers/virtio-pci/unbind"; }
bind() { vm_sh "echo $1 >/sys/bus/pci/drivers/virtio-pci/bind"; }
keyboard_pci=0000:00:02.0
gpu_pci=0000:00:01.0

# How often the server has said TEXT in the guest's system log.
said_times() { server_log | grep -cF -- "$1" || true; }

# A client's page while the keyboard is unbound; bound again, the keyboard is
# found and its key reaches that client.
check_keypad_gone() {
  local pid gone found
  pid=$(server_pid)
  gone="FAILED: keypad $keypad: /dev/input/event1: No such device: looking for it every 1000 ms"
  found="keypad $keypad: /dev/input/event1 found: \"QEMU Virtio Keyboard\""
  unbind $keyboard_pci
  vm_until '[ ! -e /dev/input/event1 ]' || {
    fail "the keyboard stayed"
    return
  }
  client back events --page "'$back_page'" --count 1 --timeout 30000
  shown back "a client's page without the keyboard" || return 0
  sleep 2.5
  [ "$(said_times "$gone")" = 1 ] ||
    {
      fail "the lost keyboard was said $(said_times "$gone") times, not once as '$gone'"
      return
    }
  bind $keyboard_pci
  vm_until "logread | grep -qF '$found'" || {
    fail "the keyboard bound again was not found"
    return
  }
  type_keys 5
  vm_until '[ -s /tmp/back.status ]' && [ "$(client_events back)" = "K 5" ] ||
    {
      fail "a key of the keyboard found again gave '$(client_events back)', not 'K 5'"
      return
    }
  [ "$(server_pid)" = "$pid" ] || {
    fail "the server $pid is gone: now $(server_pid)"
    return
  }
  pass "unbound: '$gone' once in 2.5 s, a client's page drawn; bound: found again, its key came as K 5; server $pid throughout"
}

# A client's page up (the simulator's $gone_frame.png), the GPU's driver
# unbound: the next frame, another client's page, finds the display gone;
# the first client gets its key.
check_display_gone() {
  local pid gone
  pid=$(server_pid)
  gone="FAILED: display $display: the device is gone: nothing is shown from now on"
  vm_sh 'uictl display on'
  client gone events --page "'$gone_page'" --count 1 --timeout 30000
  shown gone "the client's page" "$sim/$gone_frame.png" || return 0
  unbind $gpu_pci
  vm_sh "uictl page '$keys_page'" || {
    fail "a client was not served without the GPU"
    return
  }
  vm_until "logread | grep -qF '$gone'" || {
    fail "no '$gone' after a page without the GPU"
    return
  }
  # The key is for the first client once the server has closed the second's
  # connection: the kernel then counts one end named as the server's socket.
  vm_until '[ "$(grep -c " 03 .* /tmp/uisvr.0$" /proc/net/unix)" = 1 ]' || {
    fail "the second client stayed"
    return
  }
  type_keys 5
  vm_until '[ -s /tmp/gone.status ]' && [ "$(client_events gone)" = "K 5" ] ||
    {
      fail "a key without the display gave '$(client_events gone)', not 'K 5'"
      return
    }
  [ "$(said_times "$gone")" = 1 ] || {
    fail "the lost display was said $(said_times "$gone") times"
    return
  }
  [ "$(server_pid)" = "$pid" ] || {
    fail "the server $pid is gone: now $(server_pid)"
    return
  }
  pass "'$gone' once; the frames fail ('$(server_log | grep -m1 'write oled failed')'), a client is served and gets its key; server $pid throughout"
}

# The hold key held for 11.5 s of the guest's clock under a client's page,
# then released: the factory reset, its reboot request, the reboot; the
# server's first frame after it is the simulator's after its reset.
check_factory_reset() {
  local pressed registry
  vm_sh 'uictl display on'
  client hold --hold events --page "'$hold_page'" --count 1
  shown hold "the hold key's page" || return 0
  vm_qmp "$(key_event h true)" >/dev/null
  pressed=$(uptime)
  vm_until '[ -s /tmp/hold.events ]' && [ "$(vm_sh 'cat /tmp/hold.events')" = "$(cat "$sim/hold.events")" ] ||
    {
      fail "the hold key's client got '$(client_events hold)', not the simulator's '$(cat "$sim/hold.events")'"
      return
    }
  vm_sh --timeout 20000 "until awk -v p=$pressed '{ exit !(\$1 - p >= 11.5) }' /proc/uptime; do usleep 100000; done"
  vm_qmp "$(key_event h false)" >/dev/null
  vm_wait_event RESET 60 || {
    fail "no reboot after the hold key's release"
    return
  }
  grep -q "svcctl: start reboot" "$VM_DIR/console.log" || {
    fail "the service controller did not get 'start reboot'"
    return
  }
  shown reset "the first frame after the reset" || return 0
  registry=$(vm_sh 'strings /dev/fla5' | grep -E '^[A-Z_]+=' | paste -sd ' ')
  [ "$registry" = 'UPTIME_COUNTER="0" BOOT_CYCLE_COUNTER="0"' ] ||
    {
      fail "the registry after the reset holds '$registry', not the counters alone"
      return
    }
  pass "the client got '$(cat "$sim/hold.events")' as on the terminal's keypad; released after 11.5 s: 'start reboot', the guest rebooted, the registry holds $registry, the first frame is the simulator's after its reset"
}

# The server's start fails while it has no display: the init script says so
# each time the respawn tries, the reason is in the system log.
check_no_display() {
  local n=0 ended why
  until [ "$(grep -c 'uisvr: start failed (exit status 1)' "$VM_DIR/console.log")" -ge 2 ]; do
    n=$((n + 1))
    [ $n -lt 300 ] || {
      fail "the init script did not say 'start failed (exit status 1)' twice"
      return
    }
    sleep 0.1
  done
  ended=$(grep -c 'uisvr: start failed (exit status 1)' "$VM_DIR/console.log")
  why=$(server_log | grep -m1 "FAILED: display $display" || true)
  [[ $why == *"FAILED: display $display: cannot open it: No such file or directory" ]] ||
    {
      fail "the display's failure was '$why'"
      return
    }
  server_log | grep -q "open /dev/glcd failed: .*: exiting" || {
    fail "no 'open /dev/glcd failed ...: exiting'"
    return
  }
  ! vm_sh '/etc/init.d/uisvr status' >/dev/null || {
    fail "a server runs without a display"
    return
  }
  pass "'${why#*FAILED: }', then '$(server_log | grep -m1 'open /dev/glcd failed')'; 'start failed (exit status 1)' $ended times"
}

# Without --display the server takes the emulator's /dev/glcd: the keypad
# that is not there is said once and looked for, the rest goes on.
check_no_keypad() {
  local before missing
  missing="FAILED: keypad $keypad: /dev/input/event1: No such file or directory: looking for it every 1000 ms"
  vm_sh "sed -i 's| --display $display||' /etc/default/uisvr"
  vm_until 'uictl events --timeout 0 2>/dev/null' || {
    fail "no server on the emulator's display"
    return
  }
  before=$(vm_frames)
  vm_sh "uictl page '$keys_page'" || {
    fail "a client was not served"
    return
  }
  vm_link "wait-frames $((before + 1))" >/dev/null || {
    fail "the client's page was not drawn"
    return
  }
  sleep 2.5
  [ "$(said_times "$missing")" = 1 ] ||
    {
      fail "the missing keypad was said $(said_times "$missing") times, not once as '$missing'"
      return
    }
  vm_sh "$gpio_state_read; [ \"\$s\" = 1 ]" || {
    fail "the backlight's line is not lit"
    return
  }
  pass "'$missing' once in 2.5 s; a client's page drawn, the backlight's line lit"
}

# The pages must differ for the guest's screen to tell which one is up.
check_simulator() {
  local same
  simulate || {
    fail "the session on the simulator failed ($sim/simulator.log)"
    return
  }
  same=$(cd "$sim" && md5sum startup.png input.png typed.png keys.png back.png gone.png hold.png |
    sort | uniq -w32 -D | cut -c35- | paste -sd ' ')
  [ -z "$same" ] || {
    fail "the simulator's frames $same are the same picture"
    return
  }
  pass "the session's frames and packets on the simulator, in $sim"
}

# boot NAME UISVR-OPTIONS QEMU-ARGS...: a boot of its own, in a fresh run
# directory, with those options for the server; $append goes to the kernel.
boot() {
  local name=$1 options=$2
  shift 2
  vm_end
  vm_prepare "$runs/$name"
  echo "=== $name: $options"
  VM_APPEND="${append:-}${append:+ }uisvr_opts=\"$options\"" vm_boot -M highmem=off "$@"
  vm_up || echo "the guest's shell did not answer in 2 min" >&2
}

check simulator check_simulator
[ "$status" = 0 ] || exit 1

gpu=(-device virtio-gpu-pci)
keyboard=(-device virtio-keyboard-pci)
keypad=evdev:/dev/input/event1

display=drm:/dev/dri/card0 place=top-left mode='mode 1280x800, .*XRGB8888, the frame at 0,0 (top left)'
backlight=gpio:gpiochip0:7 backlight_said='gpio:/dev/gpiochip0:7: line 7 of gpiochip0' state_read=$gpio_state_read
gone_frame=gone
boot drm "--display $display --keypad $keypad --backlight $backlight" "${gpu[@]}" "${keyboard[@]}"
check drm-start check_start
check drm-session check_session
check drm-power check_power
check gpio-blink check_blink
check keypad-gone check_keypad_gone
check drm-gone check_display_gone

# The kernel's console kept off the frame buffer, as on a board.
display=fb:/dev/fb0 place=centre mode='1280x800, XRGB8888, .*the frame at 560,336 (centred)' append=fbcon=map:9
backlight=led:input1::capslock backlight_said='led:input1::capslock: /sys/class/leds/input1::capslock' state_read=$led_state_read
# After the factory reset the title bar has no extension number.
gone_frame=reset-gone
boot fb "--display $display --display-place centre --keypad $keypad --backlight $backlight" "${gpu[@]}" "${keyboard[@]}"
check fb-start check_start
check fb-session check_session
check fb-power check_power
check led-blink check_blink_short
check factory-reset check_factory_reset
check fb-gone check_display_gone

display=drm:/dev/dri/card0 backlight=gpio:gpiochip0:7 append=
boot absent "--display $display --keypad $keypad --backlight $backlight"
check no-display check_no_display
check no-keypad check_no_keypad
exit $status
