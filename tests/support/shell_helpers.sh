# What the shell tests share; a test sources it and defines fail() itself.

# Waits up to $1 seconds for the command after it to succeed, polling every 0.2 s.
wait_for() {
  local limit="$1"; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# Starts Xvfb in the background on a display of its own choosing, so parallel runs never meet;
# its files go into folder $1. Sets xvfb_pid and exports DISPLAY.
start_xvfb() {
  exec 3>"$1/display"
  Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset >"$1/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  wait_for 30 test -s "$1/display" || fail "Xvfb did not start: $(cat "$1/xvfb.log")"
  export DISPLAY=":$(tr -d '[:space:]' <"$1/display")"
}
