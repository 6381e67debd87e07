#!/usr/bin/env bash
# A first run on a Mac, by a person: --check, then, if an application whose bundle identifier
# starts with com.ableton.live is playing, a 3 s recording whose lines and file it checks with
# afinfo (the length to the frame) while it sees the display held awake. Prints what it found;
# exits 1 when a check failed. Needs the tool built with the macos preset (README, macOS) and the
# capture permission for the terminal app that runs it. Written from the documentation: it has
# not run here, where there is no Mac.
#
#   --display-sleep  also records 30 s after 40 s untouched, with the display set to sleep after
#                    1 minute idle (sudo pmset -a displaysleep 1 first; the script changes no
#                    setting): the take must complete, its file whole.
#   --revoke         last, revokes the terminal app's Screen Recording permission (tccutil reset)
#                    and checks that a recording then ends with the permission-required line,
#                    status 3. Afterwards grant the permission again in System Settings › Privacy
#                    & Security › Screen & System Audio Recording (macOS 15; Screen Recording
#                    before it), then quit and reopen the terminal app.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
tool=${SORVANEL_TOOL:-build/macos/src/SorvanelAudio}
[ -x "$tool" ] || { echo "smoke: no tool at $tool (cmake --preset macos && cmake --build --preset macos)"; exit 1; }

display_sleep=false
revoke=false
for option in "$@"; do
    case "$option" in
        --display-sleep) display_sleep=true ;;
        --revoke) revoke=true ;;
        *) echo "smoke: usage: $0 [--display-sleep] [--revoke]"; exit 1 ;;
    esac
done

failures=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
folder=$(mktemp -d "${TMPDIR:-/tmp}/sorvanel-smoke.XXXXXX")
held() { pmset -g assertions | grep -q 'PreventUserIdleDisplaySleep named: "SorvanelAudio is recording"'; }
not_held() { ! held; }
# valid_frames FILE: the file's length in frames, priming and remainder left out, as afinfo counts.
valid_frames() { afinfo "$1" | sed -nE 's/^audio ([0-9]+) valid frames.*/\1/p'; }

echo "== $tool --check"
line=$("$tool" --check); status=$?
echo "$line (status $status)"
check "--check answers with status 0" test "$status" -eq 0
check "--check's line is the check line" grep -Eq '^\{"authorized":(true|false),"capture_source":"Ableton Live application audio"\}$' <<<"$line"
if ! grep -q '"authorized":true' <<<"$line"; then
    echo "smoke: capture is not authorized: grant Screen Recording to this terminal app, reopen it, run again"
    exit 1
fi

# The running applications' bundle identifiers, from Launch Services (no permission needed).
playing=$(lsappinfo list 2>/dev/null | grep -io 'bundleID="com\.ableton\.live[^"]*"' | cut -d'"' -f2 || true)
if [ -z "$playing" ]; then
    echo "smoke: no application whose bundle identifier starts with com.ableton.live runs: start Ableton Live, play something, run again"
    exit "$((failures > 0))"
fi
echo "== running: $(tr '\n' ' ' <<<"$playing")"

out=$folder/take.m4a
echo "== $tool $out 3"
"$tool" "$out" 3 >"$folder/lines" &
pid=$!
sleep 1.5
check "the display is held awake during the take" held
wait "$pid"; status=$?
lines=$(cat "$folder/lines")
echo "$lines"
echo "(status $status)"
check "the recording ends with status 0" test "$status" -eq 0
check "the display is no longer held awake" not_held
check "two lines: ready, then complete" test "$(wc -l <<<"$lines" | tr -d ' ')" -eq 2
check "the ready line names the application" grep -Eq '^\{"applications":\["[^"]*"(,"[^"]*")*\],"source":"Ableton Live","type":"ready"\}$' <<<"$(sed -n 1p <<<"$lines")"
complete=$(sed -n 2p <<<"$lines")
check "the complete line has 2 channels at 48000 Hz" grep -q '"channels":2,.*"sample_rate":48000' <<<"$complete"
check "the complete line has a signal" grep -q '"has_signal":true' <<<"$complete"
if [ -f "$out" ]; then
    info=$(afinfo "$out")
    echo "$info"
    check "afinfo: an M4A file" grep -q "File type ID:   m4af" <<<"$info"
    check "afinfo: AAC, 2 channels, 48000 Hz" grep -Eq "2 ch, +48000 Hz, '?aac" <<<"$info"
    # Exact when the application plays from the start of the take (the file begins with the
    # first audio the capture delivers).
    check "afinfo: 3 s to the frame (144000 valid frames)" test "$(valid_frames "$out")" = 144000
    check "afinfo: about 192000 bit/s" grep -Eq "bit rate: 19[0-9]{4} bits per second" <<<"$info"
else
    check "the file exists" false
fi

if $display_sleep; then
    minutes=$(pmset -g | awk '$1 == "displaysleep" {print $2}')
    if [ "$minutes" != 1 ]; then
        echo "smoke: the display sleeps after ${minutes:-?} minutes idle: sudo pmset -a displaysleep 1, then run again (and set it back after)"
        failures=$((failures + 1))
    else
        out=$folder/held-awake.m4a
        echo "== 40 s untouched, then $tool $out 30: the display would sleep during the take"
        sleep 40
        "$tool" "$out" 30 >"$folder/lines-held"; status=$?
        cat "$folder/lines-held"
        check "the take outlived the display's idle time with status 0" test "$status" -eq 0
        check "its file is whole: 30 s to the frame (1440000 valid frames)" test "$(valid_frames "$out")" = 1440000
    fi
fi

if $revoke; then
    # The permission belongs to the app that started this shell, which macOS names here.
    terminal=${__CFBundleIdentifier:-}
    if [ -z "$terminal" ]; then
        echo "smoke: cannot tell which app runs this shell (__CFBundleIdentifier is not set)"
        failures=$((failures + 1))
    else
        echo "== tccutil reset ScreenCapture $terminal; $tool $folder/revoked.m4a 3 (macOS may show its prompt: leave it unanswered or deny)"
        tccutil reset ScreenCapture "$terminal"
        line=$("$tool" "$folder/revoked.m4a" 3); status=$?
        echo "$line (status $status)"
        check "a revoked permission ends with status 3" test "$status" -eq 3
        check "with the permission-required line" test "$line" = '{"error":"macOS audio-capture permission is required.","permission_required":true}'
        check "and no file" test ! -e "$folder/revoked.m4a"
        echo "smoke: grant the permission again (System Settings › Privacy & Security › Screen & System Audio Recording, or Screen Recording before macOS 15), then quit and reopen $terminal"
    fi
fi

echo "smoke: $failures check(s) failed; the files are in $folder"
exit "$((failures > 0))"
