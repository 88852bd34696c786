#!/bin/sh
# A PulseAudio server of a test's own: a null sink (default sink) whose
# monitor is the default source, in a fresh folder, reached only through its
# socket (no autospawn, no cookie, nothing under HOME).
#   sound-server.sh start PARENT          makes PARENT/server.XXXXXX, starts the
#                                         server there, prints the folder
#   sound-server.sh stop FOLDER           stops that server, removes the folder
#   sound-server.sh stop-all PARENT       the same for every server under PARENT
#   sound-server.sh run PARENT COMMAND... COMMAND with a server of its own (its
#                                         environment below), stopped after it
#   sound-server.sh check PARENT          a server can be started and reached
#   sound-server.sh control FOLDER ACTION RESULT [ARGUMENT]...
#                                         ACTION on the server, its status
#                                         written to the file RESULT once done
# ACTION: kill (SIGKILL: the server vanishes), unload-sink (the null sink
# goes, the server stays), freeze / thaw (SIGSTOP / SIGCONT: a server that
# hangs), sink-inputs (the streams playing on the server, one a line, into
# RESULT.txt: an open wave handle of Wine's winmm is one), add-sink NAME
# DESCRIPTION (one more null sink, not the default; Wine lists it as a
# device of its own when it is there before the process's first wave call),
# record-start NAME
# RATE [SOURCE] (monitor-recorder.py into FOLDER/record.NAME.*, done once it
# has its first samples), record-stop NAME (done once it has ended).
#
# The command of `run` gets PULSE_SERVER (unix:FOLDER/native), PULSE_CLIENTCONFIG
# (autospawn off), PULSE_SINK and PULSE_SOURCE unset, VORLIX_SOUND_FOLDER
# (FOLDER), VORLIX_SOUND_SCRIPT (this script). Wine's winmm finds the server
# through those. Without pulseaudio installed, `run` runs the command
# without a server (the cases that need one skip). VORLIX_SOUND_KEEP=1 keeps
# each server's folder once it has stopped (a stop-all without it removes
# them).
set -u

sink=vorlix_test

die() {
  echo "sound-server: $*" >&2
  exit 2
}

# The pid in a pid file, only while its process is the one that wrote it:
# its command line holds the given words (a pid can be taken again by
# another process).
pid_of() {
  [ -f "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2" || return 1
  echo "$pid"
}

# The server of a folder.
server_pid() {
  folder=$1
  pid_of "$folder/run/pulse/pid" "-F $folder/server.pa"
}

start() {
  parent=$1
  command -v pulseaudio >/dev/null 2>&1 || die "pulseaudio is not installed (scripts/setup.sh windows)"
  mkdir -p "$parent" || die "cannot make $parent"
  parent=$(cd "$parent" && pwd)
  # A socket's path has at most 107 bytes: a deep build folder gets its
  # servers in the temporary folder instead, marked as the parent's.
  under=$parent
  [ ${#parent} -gt 70 ] && under=${TMPDIR:-/tmp}
  folder=$(mktemp -d "$under/vorlix-sound.XXXXXX") || die "cannot make a folder under $under"
  mkdir -p "$folder/run" "$folder/config"
  echo "$parent" >"$folder/parent"
  cat >"$folder/server.pa" <<EOF
load-module module-native-protocol-unix socket=$folder/native auth-anonymous=1
load-module module-null-sink sink_name=$sink norewinds=1
set-default-sink $sink
set-default-source $sink.monitor
EOF
  printf 'autospawn = no\n' >"$folder/client.conf"
  # The sink's stream is kept apart from what a user's configuration asks:
  # HOME and the configuration folders are the server's own.
  if ! HOME=$folder XDG_RUNTIME_DIR=$folder/run XDG_CONFIG_HOME=$folder/config \
    pulseaudio -n -F "$folder/server.pa" --daemonize=yes --use-pid-file=yes --exit-idle-time=600 \
    --log-target="file:$folder/server.log" >"$folder/start.log" 2>&1; then
    cat "$folder/start.log" "$folder/server.log" >&2 2>/dev/null
    rm -rf "$folder"
    die "pulseaudio did not start"
  fi
  # The daemon's parent returns once the daemon is up; its pid file and
  # socket are there by then.
  if ! server_pid "$folder" >/dev/null || [ ! -S "$folder/native" ]; then
    cat "$folder/server.log" >&2 2>/dev/null
    stop "$folder"
    die "pulseaudio started without its pid file or socket"
  fi
  echo "$folder"
}

# Ended: gone, or a zombie (the daemon's parent is init, which may take a
# second to reap it).
alive() {
  kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Asks a process to end, and kills it if it has not within 5 seconds.
end_process() {
  kill -TERM "$1" 2>/dev/null
  i=0
  while alive "$1" && [ $i -lt 250 ]; do
    sleep 0.02
    i=$((i + 1))
  done
  if alive "$1"; then kill -KILL "$1" 2>/dev/null; fi
  return 0
}

# A recorder of a folder.
recorder_pid() {
  pid_of "$1.pid" "monitor-recorder.py $1 "
}

stop_recorder() {
  if pid=$(recorder_pid "$1"); then
    end_process "$pid"
  fi
  rm -f "$1.pid"
}

stop() {
  folder=$1
  for recorder in "$folder"/record.*.pid; do
    [ -f "$recorder" ] && stop_recorder "${recorder%.pid}"
  done
  if pid=$(server_pid "$folder"); then
    kill -CONT "$pid" 2>/dev/null
    end_process "$pid"
  fi
  # VORLIX_SOUND_KEEP=1 keeps the folder: its server log and recordings.
  if [ "${VORLIX_SOUND_KEEP:-0}" = 1 ]; then
    rm -f "$folder/native"
  else
    rm -rf "$folder"
  fi
}

with_server() {
  folder=$1
  shift
  export PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf"
  export VORLIX_SOUND_FOLDER="$folder" VORLIX_SOUND_SCRIPT="$script"
  unset PULSE_SINK PULSE_SOURCE PULSE_COOKIE
  "$@"
}

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
action=${1:-}
[ $# -gt 0 ] && shift
case $action in
  start)
    start "${1:?parent folder}"
    ;;
  stop)
    stop "${1:?server folder}"
    ;;
  stop-all)
    parent=${1:?parent folder}
    [ -d "$parent" ] && parent=$(cd "$parent" && pwd)
    for folder in "$parent"/vorlix-sound.* "${TMPDIR:-/tmp}"/vorlix-sound.*; do
      [ -d "$folder" ] || continue
      # Servers of the temporary folder only when this parent's own.
      case $folder in "$parent"/*) ;; *) [ "$(cat "$folder/parent" 2>/dev/null)" = "$parent" ] || continue ;; esac
      stop "$folder"
    done
    ;;
  run)
    parent=${1:?parent folder}
    shift
    if ! command -v pulseaudio >/dev/null 2>&1; then
      echo "sound-server: pulseaudio is not installed: no sound server for this test" >&2
      exec "$@"
    fi
    folder=$(start "$parent") || exit 2
    trap 'stop "$folder"; exit 143' TERM
    trap 'stop "$folder"; exit 130' INT
    trap 'stop "$folder"; exit 129' HUP
    with_server "$folder" "$@" &
    child=$!
    # wait returns early when a trapped signal comes; the trap then stops
    # the server.
    wait $child
    status=$?
    stop "$folder"
    exit $status
    ;;
  check)
    folder=$(start "${1:?parent folder}") || exit 2
    status=0
    if ! PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf" pactl info >"$folder/info" 2>&1 ||
      ! grep -q "^Default Sink: $sink\$" "$folder/info" || ! grep -q "^Default Source: $sink.monitor\$" "$folder/info"; then
      cat "$folder/info" >&2
      echo "sound-server: the server's defaults are not the null sink and its monitor" >&2
      status=1
    else
      echo "sound-server: $(grep '^Server Version' "$folder/info"), default sink $sink, source $sink.monitor"
    fi
    stop "$folder"
    exit $status
    ;;
  control)
    folder=${1:?server folder}
    what=${2:?action}
    result=${3:?result file}
    shift 3
    status=0
    pid=$(server_pid "$folder") || status=3
    if [ $status -eq 0 ]; then
      case $what in
        kill) kill -KILL "$pid" || status=$? ;;
        freeze) kill -STOP "$pid" || status=$? ;;
        thaw) kill -CONT "$pid" || status=$? ;;
        unload-sink)
          PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf" \
            pactl unload-module module-null-sink >"$result.txt" 2>&1 || status=$?
          ;;
        add-sink)
          # The module's arguments are one string: a space of the
          # description is escaped there.
          description=$(printf '%s' "${2:?description}" | sed 's/ /\\ /g')
          PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf" \
            pactl load-module module-null-sink \
            "sink_name=${1:?sink name} norewinds=1 sink_properties=device.description=\"$description\"" \
            >"$result.txt" 2>&1 || status=$?
          ;;
        record-start)
          name=$folder/record.${1:?recorder name}
          PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf" \
            setsid python3 "$(dirname "$script")/monitor-recorder.py" "$name" "${2:?rate}" "${3:-}" \
            </dev/null >"$name.log" 2>&1 &
          i=0
          while [ ! -f "$name.ready" ] && [ $i -lt 250 ]; do
            sleep 0.02
            i=$((i + 1))
          done
          if [ ! -f "$name.ready" ]; then
            cat "$name.log" >"$result.txt" 2>/dev/null
            stop_recorder "$name"
            status=5
          fi
          ;;
        record-stop)
          stop_recorder "$folder/record.${1:?recorder name}"
          ;;
        sink-inputs)
          PULSE_SERVER="unix:$folder/native" PULSE_CLIENTCONFIG="$folder/client.conf" \
            pactl list short sink-inputs >"$result.txt" 2>&1 || status=$?
          ;;
        *) status=4 ;;
      esac
    fi
    # Written whole, then renamed: the reader sees no half-written status.
    echo $status >"$result.tmp" && mv "$result.tmp" "$result"
    ;;
  *)
    die "usage: sound-server.sh start|stop|stop-all|run|check|control ..."
    ;;
esac
