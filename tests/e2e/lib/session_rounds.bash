# Viewer sessions from the window one after another, and the window's resident memory after
# each (sourced after e2e.bash and window.bash).
#
#   session_rounds PID WID NUMBER PASSWORD N SHOW_S
#       the window PID with main window WID connects N times to the host NUMBER from the Start
#       page; each session window shows the picture for SHOW_S seconds and is closed as a window
#       manager closes it; once it is gone and the session has ended (the window's n-th
#       "Sitzung abgeschlossen" line in $WORK/gui.log), RSS_MB[n] holds the window's VmRSS in
#       MB (RSS_MB[0]: before the first session). Prints "figure" lines.
# shellcheck disable=SC2034
RSS_MB=()
session_rounds() {
  local pid=$1 wid=$2 number=$3 password=$4 rounds=$5 show=$6 n i swid
  rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
  RSS_MB[0]=$(rss_mb)
  echo "figure rss_mb_before ${RSS_MB[0]}"
  for ((n = 1; n <= rounds; n++)); do
    if ((n == 1)); then
      connect_from_start_page "$wid" "$number" "$password"
    else
      xdotool mousemove "$CONNECT_X" "$CONNECT_Y" click 1
    fi
    swid=$(window_named "^Quorvantel - Sitzung") || fail "session $n: no session window"
    sleep "$show"
    "$QX_BIN/qx-test-wmclose" "$swid" || fail "close message not sent"
    for ((i = 0; i < 100; i++)); do
      xdotool search --onlyvisible --name "^Quorvantel - Sitzung" >/dev/null 2>&1 || break
      sleep 0.1
    done
    # The session's end (its threads joined, the heap trimmed) follows the window's close.
    for ((i = 0; i < 300; i++)); do
      (($(grep -c '^Sitzung abgeschlossen$' "$WORK/gui.log") >= n)) && break
      sleep 0.1
    done
    (($(grep -c '^Sitzung abgeschlossen$' "$WORK/gui.log") >= n)) || fail "session $n: the window did not finish it"
    RSS_MB[n]=$(rss_mb)
    echo "figure rss_mb_after_${n} ${RSS_MB[n]}"
  done
}
