#!/usr/bin/env bash
# The project's own scripts where they decide something, with the programs
# they drive (apt-get, sudo, ip, cmake) replaced by fakes that record what
# they were asked: nothing here installs, configures or touches a network.
#   tests/tools_test.sh need-packages | private-mpd | private-network | configure | test | mutate
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
fake() {  # name, body: a program on the fakes' PATH
  printf '#!/bin/bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
mkdir -p "$work/bin"
calls=$work/calls

need_packages() {  # uid apt-update-status apt-install-status, then packages; the screen in $work/err
  local uid=$1 update=$2 install=$3
  shift 3
  : >"$calls"
  fake id "[ \"\$1\" = -u ] && echo $uid"
  fake dpkg-query 'echo "$*" | grep -q present && echo "install ok installed"; exit 0'
  fake dpkg 'case $1 in --print-architecture) echo amd64 ;; esac'
  # Like sudo's env_reset: the caller's variables do not get through.
  fake sudo "echo \"sudo \$*\" >>$calls; exec env -i PATH=\"\$PATH\" \"\$@\""
  fake apt-get "echo \"apt-get \$1 DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>$calls
    if [ \"\$1\" = update ]; then
      [ $update -eq 0 ] || { echo 'E: Failed to fetch http://192.0.2.1/debian/dists/bookworm/InRelease  Could not connect'; \
        echo 'E: Failed to fetch http://192.0.2.1/debian/dists/bookworm-updates/InRelease  Could not connect'; }
      exit $update
    fi
    echo 'Selecting previously unselected package hello.'
    echo 'Unpacking hello (2.10-3) ...'
    [ $install -eq 0 ] || echo 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2
    exit $install"
  rm -rf "$work/tmp"
  mkdir "$work/tmp"
  PATH=$work/bin:$PATH DEBIAN_FRONTEND= TMPDIR=$work/tmp "$top/tools/need-packages" "$@" >"$work/err" 2>&1
}
starts_with() { [[ $1 == "$2"* ]]; }
# The log need-packages named in its last line, which must hold what apt said.
kept_log_holds() {
  local log
  log=$(sed -n "s/.*; apt's output is in \(.*\)$/\1/p" "$work/err")
  [ -n "$log" ] && grep -qF -- "$1" "$log"
}

case ${1:-} in
  need-packages)
    need_packages 1000 0 0 present-a present-b
    check "nothing missing: exits 0" [ $? -eq 0 ]
    check "nothing missing: apt is not run" [ ! -s "$calls" ]

    need_packages 1000 0 0 present-a hello
    check "through sudo: exits 0" [ $? -eq 0 ]
    check "installed: one line on the screen, apt's progress in no log left behind" \
      [ "$(cat "$work/err")" = "installing hello" -a -z "$(ls "$work/tmp")" ]
    check "through sudo: apt-get install runs noninteractive" grep -qx 'apt-get install DEBIAN_FRONTEND=noninteractive' "$calls"
    check "through sudo: only the missing package" grep -q 'sudo env DEBIAN_FRONTEND=noninteractive apt-get install .* hello$' "$calls"

    need_packages 0 0 0 hello
    check "as root: no sudo" bash -c "! grep -q ^sudo '$calls'"
    check "as root: apt-get install runs noninteractive" grep -qx 'apt-get install DEBIAN_FRONTEND=noninteractive' "$calls"

    need_packages 1000 100 0 hello
    check "lists not fetched: exits 1" [ $? -eq 1 ]
    check "lists not fetched: nothing is installed" bash -c "! grep -q 'apt-get install' '$calls'"
    expected="installing hello
need-packages: cannot fetch Debian's package lists, so hello cannot be installed: is a Debian mirror reachable? (Failed to fetch http://192.0.2.1/debian/dists/bookworm/InRelease  Could not connect); apt's output is in $work/tmp/"
    check "lists not fetched: one line says why and where the log is" starts_with "$(cat "$work/err")" "$expected"
    check "lists not fetched: the log is kept, with apt's errors" kept_log_holds "bookworm-updates/InRelease  Could not connect"

    need_packages 0 0 100 hello
    check "install fails: exits 1" [ $? -eq 1 ]
    expected="installing hello
need-packages: apt-get could not install hello (Sub-process /usr/bin/dpkg returned an error code (1)); apt's output is in $work/tmp/"
    check "install fails: one line says why and where the log is" starts_with "$(cat "$work/err")" "$expected"
    check "install fails: the log is kept, with dpkg's progress" kept_log_holds "Unpacking hello (2.10-3) ..."

    # A source package's Build-Depends, for a target and its profiles.
    fake dpkg-checkbuilddeps 'exit 0'
    need_packages 1000 0 0 --build-depends armel cross,nocheck
    check "Build-Depends there: exits 0" [ $? -eq 0 ]
    check "Build-Depends there: apt is not run" [ ! -s "$calls" ]
    fake dpkg-checkbuilddeps 'exit 1'
    need_packages 1000 0 0 --build-depends armel cross,nocheck
    check "Build-Depends missing: apt-get build-dep for the target and its profiles, through sudo" \
      grep -qx 'sudo env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -a armel -P cross,nocheck ./' "$calls"
    check "Build-Depends missing: one line on the screen" \
      [ "$(cat "$work/err")" = "installing the Build-Depends for armel (apt-get build-dep -P cross,nocheck)" ]
    need_packages 0 0 100 --build-depends amd64
    check "Build-Depends not installed: exits 1" [ $? -eq 1 ]
    expected="installing the Build-Depends for amd64 (apt-get build-dep)
need-packages: apt-get could not install the Build-Depends for amd64 (apt-get build-dep) (Sub-process /usr/bin/dpkg returned an error code (1)); apt's output is in $work/tmp/"
    check "Build-Depends not installed: one line says why and where the log is" starts_with "$(cat "$work/err")" "$expected"
    ;;

  private-mpd)
    # This test's own namespace is the machine's: it must be refused untouched.
    interfaces=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)
    [ "$interfaces" != lo ] || { echo "skipped: this namespace holds only lo"; exit 77; }
    fake ip "echo \"ip \$*\" >>$calls"
    : >"$calls"
    PATH=$work/bin:$PATH bash -c 'source "$1/tools/private-mpd" && private_network_up 192.168.1.10' _ "$top" 2>"$work/err"
    check "a shared network: refused" [ $? -eq 1 ]
    check "a shared network: says so" grep -q 'the network namespace is not private' "$work/err"
    check "a shared network: ip is never run" [ ! -s "$calls" ]
    ;;

  private-network)
    # Which namespaces it asks unshare for, as root or not and as the system
    # allows; a fake unshare records each call and makes no namespace.
    enter() {  # uid, the probes unshare lets through (net, user, both, none), then the tool's arguments
      local uid=$1 allowed=$2
      shift 2
      : >"$calls"
      fake id "[ \"\$1\" = -u ] && echo $uid"
      fake unshare "echo \"unshare \$*\" >>$calls
        case \"\$*\" in
          *' ip link set lo up') case $allowed:\$1 in both:* | net:--net | user:--user) exit 0 ;; *) exit 1 ;; esac ;;
        esac
        exit 0"
      PATH=$work/bin:$PATH "$top/tools/private-network" "$@" 2>"$work/err"
    }
    entered() { tail -n 1 "$calls"; }
    tool=$top/tools/private-network
    enter 1000 both --address 192.168.1.10 run this
    check "not root: a user namespace" [ "$(entered)" = "unshare --user --map-root-user --net $tool --inside 192.168.1.10 run this" ]
    enter 0 both run this
    check "root that may configure a network: a network namespace alone" [ "$(entered)" = "unshare --net $tool --inside  run this" ]
    enter 0 user --mount run this
    check "root that may not configure a network: a user namespace" [ "$(entered)" = "unshare --user --map-root-user --net --mount $tool --inside  run this" ]
    enter 0 both --user --mount run this
    check "root asking for a user namespace: one" [ "$(entered)" = "unshare --user --map-root-user --net --mount $tool --inside  run this" ]
    for uid in 0 1000; do
      enter $uid none run this
      check "no namespace to be had as uid $uid: exits 1" [ $? -eq 1 ]
      check "no namespace to be had as uid $uid: the command is not run" [ "$(grep -c -- --inside "$calls")" -eq 0 ]
      check "no namespace to be had as uid $uid: one line says why" \
        [ "$(grep -c '^private-network: cannot make a private network: .*\(root\|namespaces\)' "$work/err")" -eq 1 ]
    done
    enter 1000 both
    check "no command: a wrong call" [ $? -eq 2 ]

    # Where unshare made no namespace, what runs inside refuses the machine's
    # own network before it changes anything.
    interfaces=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)
    if [ "$interfaces" != lo ]; then
      fake ip "echo \"ip \$*\" >>$calls"
      fake ran "echo ran >>$calls"
      : >"$calls"
      PATH=$work/bin:$PATH "$tool" --inside 192.168.1.10 ran 2>"$work/err"
      check "a shared network: refused" [ $? -eq 1 ]
      check "a shared network: says so" grep -q 'the network namespace is not private' "$work/err"
      check "a shared network: neither ip nor the command is run" [ ! -s "$calls" ]
    fi
    ;;

  configure)
    mkdir -p "$work/checkout/tools" "$work/checkout/build-test"
    cp "$top/tools/configure" "$work/checkout/tools/"
    checkout=$work/checkout
    fake cmake "echo \"cmake \$*\" >>$calls"
    cache=$checkout/build-test/CMakeCache.txt
    configure() {
      : >"$calls"
      PATH=$work/bin:$PATH "$checkout/tools/configure" test -DX=1 2>"$work/err"
    }
    printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_GENERATOR:INTERNAL=Ninja\n' "$checkout" >"$cache"
    configure
    check "its own folder: configured" grep -qx 'cmake --preset test -DX=1' "$calls"

    printf 'CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere/telvo\nCMAKE_GENERATOR:INTERNAL=Ninja\n' >"$cache"
    configure
    check "another checkout's folder: refused" [ $? -eq 1 ]
    check "another checkout's folder: cmake is not run" [ ! -s "$calls" ]
    check "another checkout's folder: one line says what to do" [ "$(cat "$work/err")" = \
      "configure: build-test/ was configured for another checkout (/elsewhere/telvo); remove it (rm -rf $checkout/build-test) and run again" ]

    printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_GENERATOR:INTERNAL=Unix Makefiles\n' "$checkout" >"$cache"
    configure
    check "a folder made by hand: refused" [ $? -eq 1 ]
    check "a folder made by hand: one line says what to do" [ "$(cat "$work/err")" = \
      "configure: build-test/ was configured with Unix Makefiles (by hand, or by an older telvo), not Ninja as its preset; remove it (rm -rf $checkout/build-test) and run again" ]

    rm "$cache"
    configure
    check "a new folder: configured" grep -qx 'cmake --preset test -DX=1' "$calls"
    ;;

  test)
    # tools/test in a checkout of its own, with the build steps faked and a
    # ctest that shows what a run with skipped tests shows, and reports it so
    # in JUnit, as the test preset has it write.
    checkout=$work/checkout
    mkdir -p "$checkout/tools" "$checkout/build-test/Testing/Temporary"
    cp "$top/tools/test" "$checkout/tools/"
    printf '#!/bin/bash\n' >"$checkout/tools/need-packages"
    cp "$checkout/tools/need-packages" "$checkout/tools/configure"
    chmod +x "$checkout/tools/need-packages" "$checkout/tools/configure"
    fake cmake 'exit 0'
    junit=$work/ctest-junit.xml
    run_test() {  # ctest's status, then the names of the tests it skips
      local status=$1 name
      shift
      {
        printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="Linux-c++"\n\ttests="5"\n\tfailures="0"\n\tdisabled="0"\n\tskipped="%d"\n\t>\n' $#
        for name in Client.Sends Client.Reads Server.Serves tools_private-mpd Link.Waits; do
          case " $* " in
            *" $name "*)
              printf '\t<testcase name="%s" classname="%s" time="0" status="notrun">\n\t\t<skipped message="Skipped"/>\n\t\t<system-out>' $name $name
              case $name in
                Client.*) printf 'client_test.cpp:291: Skipped\nno private network to run the client in: unshare: Operation not permitted\n[  SKIPPED ] %s (0 ms)\n' $name ;;
                tools_*) printf 'skipped: this namespace holds only lo\n' ;;
                Link.*) printf 'link_test.cpp:9: Skipped\n\n[  SKIPPED ] %s (0 ms)\n' $name ;;
                *) printf 'harness.hpp:400: Skipped\nno private network to run the server in: unshare: Operation not permitted\n[  SKIPPED ] %s (0 ms)\n' $name ;;
              esac ;;
            *) printf '\t<testcase name="%s" classname="%s" time="0" status="run">\n\t\t<system-out>[       OK ] %s (0 ms)\n' $name $name $name ;;
          esac
          printf '</system-out>\n\t</testcase>\n'
        done
        printf '</testsuite>\n'
      } >"$junit"
      {
        printf '\n%s tests passed, 0 tests failed out of 5\n' "$((100 - 20 * status))%"
        if [ $# -gt 0 ]; then
          printf '\nThe following tests did not run:\n'
          for name in "$@"; do printf '\t  %d - %s (Skipped)\n' 7 "$name"; done
        fi
      } >"$work/ctest-output"
      fake ctest "cat '$work/ctest-output'; cp '$junit' '$checkout/build-test/Testing/Temporary/results.xml'; exit $status"
      PATH=$work/bin:$PATH "$checkout/tools/test" >"$work/out" 2>&1
    }
    run_test 0 Client.Sends Server.Serves Client.Reads tools_private-mpd Link.Waits
    check "skipped tests: tools/test passes as ctest did" [ $? -eq 0 ]
    check "skipped tests: one line counts them, each reason with its count, the most common first, ties as logged" [ "$(tail -n 1 "$work/out")" = \
      "tools/test: 5 of 5 tests skipped, so not checked here: 2 no private network to run the client in: unshare: Operation not permitted; 1 no private network to run the server in: unshare: Operation not permitted; 1 this namespace holds only lo; 1 no reason given" ] ||
      tail -n 1 "$work/out"
    check "skipped tests: ctest's own output is shown before it" grep -q '^The following tests did not run:$' "$work/out"

    run_test 8 Server.Serves
    check "a failure besides: tools/test fails as ctest did" [ $? -eq 8 ]
    check "a failure besides: the skipped test is still counted" [ "$(tail -n 1 "$work/out")" = \
      "tools/test: 1 of 5 tests skipped, so not checked here: 1 no private network to run the server in: unshare: Operation not permitted" ]

    run_test 0
    check "nothing skipped: says so" [ "$(tail -n 1 "$work/out")" = "tools/test: all 5 tests ran, none skipped" ]

    # A label left out: ctest is asked to, and a line says so before the count.
    fake ctest "echo \"ctest \$*\" >>$calls; cat '$work/ctest-output'; cp '$junit' '$checkout/build-test/Testing/Temporary/results.xml'"
    : >"$calls"
    TELVO_TEST_LEAVE_OUT=long PATH=$work/bin:$PATH "$checkout/tools/test" >"$work/out" 2>&1
    check "leaving out long: tools/test passes" [ $? -eq 0 ]
    check "leaving out long: ctest leaves out the label" grep -qx 'ctest --preset test --label-exclude long' "$calls"
    check "leaving out long: said before the count" [ "$(tail -n 2 "$work/out" | head -n 1)" = \
      "tools/test: the tests labelled long left out, as TELVO_TEST_LEAVE_OUT asks" ]
    : >"$calls"
    TELVO_TEST_LEAVE_OUT= PATH=$work/bin:$PATH "$checkout/tools/test" >"$work/out" 2>&1
    check "leaving out nothing: ctest runs them all" grep -qx 'ctest --preset test' "$calls"
    check "leaving out nothing: nothing said of it" [ "$(grep -c 'left out' "$work/out")" -eq 0 ]
    ;;

  mutate)
    # tools/mutate in a tree of its own, a room of known faults, with the
    # programs it drives faked: the faults it draws, and how it judges them.
    # A package build has no python3, nor needs the tool.
    if ! command -v python3 >/dev/null; then
      echo "skipped: tools/mutate runs on python3, which is not installed here"
      exit 77
    fi
    tree=$work/tree
    mkdir -p "$tree/tools" "$tree/server"
    cp "$top/tools/mutate" "$tree/tools/"
    cat >"$tree/server/room.cpp" <<'ROOM'
#define LIMIT (1 + 2)
// a < b && c
/* x == y
   || 3 */
const char* text = "a < b || !c 4";
char c = '<';
int f(int a, int b) {
    if (a < b && !c) return a + 1;
    g(a);
    return 2'000;
}
ROOM
    "$tree/tools/mutate" --list 100 7 >"$work/out" 2>&1
    check "listing: the seed given is said first" [ "$(head -n 1 "$work/out")" = "mutate: seed 7, 100 faults over server/*.cpp, $(($(nproc) / 4 > 0 ? $(nproc) / 4 : 1)) at once" ] ||
      head -n 1 "$work/out"
    sed -n 's/^server\/room\.cpp:\([0-9]*\): \(dropped\|[^:]*\):.*/\1 \2/p' "$work/out" | sort >"$work/drawn"
    printf '%s\n' "10 '2'000' -> '2001'" "8 '!' -> ''" "8 '&&' -> '||'" "8 '+' -> '-'" "8 '1' -> '0'" "8 '<' -> '<='" \
      "8 dropped" "9 dropped" | sort >"$work/expected"
    check "listing: every fault of the code, none in a comment, a string, a character or a preprocessor line" \
      cmp -s "$work/drawn" "$work/expected" || diff "$work/expected" "$work/drawn"
    "$tree/tools/mutate" --list 100 7 >"$work/again" 2>&1
    check "listing: the same seed draws the same faults in the same order" cmp -s "$work/out" "$work/again"
    "$tree/tools/mutate" --list 3 >"$work/out" 2>&1
    check "listing: a seed of its own when none is given, said" grep -qE '^mutate: seed [0-9]+, 3 faults' "$work/out"

    # Judging: the build and the suite faked by what the room holds. One
    # fault does not build, one fails the suite every time, one once only.
    cat >"$tree/server/room.cpp" <<'ROOM'
int f(int a, int b) {
    if (a < b) return 7;
    g(a);
    return b * 3;
}
ROOM
    fake need-packages 'exit 0'
    mv "$work/bin/need-packages" "$tree/tools/need-packages"
    printf '#!/bin/bash\nexit 0\n' >"$tree/tools/configure"
    chmod +x "$tree/tools/configure"
    fake git 'find . -path ./build-test -prune -o -type f -printf "%P\0"'
    fake unshare 'while [ "$1" != sh ]; do shift; done; cd "$5" && shift 6 && exec "$@"'
    fake cmake 'mkdir -p build-test; ! grep -q "b / 3" server/room.cpp 2>/dev/null'
    fake ctest 'log=build-test/Testing/Temporary; mkdir -p $log; : >$log/LastTestsFailed.log
      fails() { echo "1:Room.Sees" >$log/LastTestsFailed.log; exit 8; }
      grep -qE "a <= b|b \* 4" server/room.cpp && fails
      if grep -q "return 8" server/room.cpp; then [ -e once ] || { touch once; fails; }; fi
      exit 0'
    (cd "$tree" && PATH=$work/bin:$PATH tools/mutate --jobs 1 100 11) >"$work/out" 2>&1
    check "judging: tools/mutate ends well" [ $? -eq 0 ] || cat "$work/out"
    check "judging: the faults let by are named" [ "$(grep -c '^survivor: server/room.cpp:[23]: dropped: ' "$work/out")" -eq 2 ]
    check "judging: the fault seen once of two runs is unsteady, with the test that saw it" \
      grep -q "^unsteady: server/room.cpp:2: '7' -> '8': .*failed once: Room.Sees" "$work/out"
    check "judging: the score counts the kills among those built" [ "$(tail -n 1 "$work/out")" = \
      "score: 2 of 5 killed (40%), seed 11; 3 not killed, 1 drawn that did not build" ] || tail -n 1 "$work/out"
    ;;

  *) echo "usage: tests/tools_test.sh need-packages | private-mpd | private-network | configure | test | mutate" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ]
