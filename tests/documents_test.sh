#!/bin/sh
# Checks the documents against the program: the shell functions of the
# README and of the manual page, taken from the documents' own text (the
# manual as it renders), run on sample files; the manual pages render
# cleanly; the version agrees everywhere.
#
#   documents_test.sh CHECK ZORVANE SOURCE_DIR BUILD_DIR VERSION
#
# CHECK is one of readme-verdict, manual-verdict, manual-folder,
# manual-renders:PAGE, versions. Exits 0 when the check holds, 1 when it
# does not, 77 (skipped) when this machine lacks what it needs.
set -u

check=$1
zorvane=$2
source_dir=$3
build_dir=$4
version=$5
# The checks change folders: every path is made absolute.
for name in zorvane source_dir build_dir; do
  eval "value=\$$name"
  case $value in /*) ;; *) eval "$name=\$PWD/\$value" ;; esac
done

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
failures=0

need_groff() {
  command -v groff >/dev/null 2>&1 || skip "groff is not installed (Debian: groff-base)"
}

# The manual page as a terminal shows it, without bold or underline.
rendered_page() {
  LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou "$build_dir/man/$1.1" 2>/dev/null
}

# Prints the shell function NAME from FILE: from the line "NAME() {" to the
# "}" indented like it, with that indentation taken off.
extract() {
  awk -v start="$2() {" '
    !on && index($0, start) {
      on = 1
      indent = index($0, start) - 1
      close_line = sprintf("%" indent "s}", "")
    }
    on { print substr($0, indent + 1) }
    on && $0 == close_line { exit }
  ' "$1"
}

# Writes the functions NAMES... from FILE into $work/functions.sh.
take_functions() {
  from=$1
  shift
  : >"$work/functions.sh"
  for name in "$@"; do
    extract "$from" "$name" >"$work/function.sh"
    if ! grep -q "^}$" "$work/function.sh"; then
      echo "FAILED: no function $name() in the document"
      exit 1
    fi
    if LC_ALL=C grep -n '[^ -~]' "$work/function.sh"; then
      echo "FAILED: $name() holds characters a shell does not read as written"
      exit 1
    fi
    cat "$work/function.sh" >>"$work/functions.sh"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-documents.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
# `zorvane` on PATH is the build's own program.
mkdir "$work/bin"
ln -s "$zorvane" "$work/bin/zorvane"
PATH=$work/bin:$PATH
export PATH
shells="sh"
command -v bash >/dev/null 2>&1 && shells="sh bash"

# Runs COMMAND with the functions in FOLDER under each shell and compares
# what it prints and returns with EXPECTED and STATUS.
expect() {
  folder=$1 command=$2 expected=$3 status=$4
  for shell in $shells; do
    got=$(cd "$folder" && LC_ALL=C $shell -c ". '$work/functions.sh'; $command")
    got_status=$?
    if [ "$got" != "$expected" ] || [ "$got_status" != "$status" ]; then
      fail "$shell, in $(basename "$folder"): $command
  expected (status $status):
$expected
  got (status $got_status):
$got"
    fi
  done
}

sample() {
  cp "$source_dir/examples/$1" "$2"
}

check_verdicts() {
  for shell in $shells; do
    folder=$work/$shell
    mkdir -p "$folder/sub.d"
    sample agenda.abk "$folder/agenda.abk"
    sample unknown.abk "$folder/unknown.abk"
    sample damaged.abk "$folder/damaged.abk"
    sample agenda.abk "$folder/sub.d/agenda.abk"
    sample agenda.abk "$folder/my"
    sample agenda.abk "$folder/my notes.abk"
    shells_now=$shells
    shells=$shell
    expect "$folder" "zorvane_verdict agenda.abk" "written: agenda.KTN" 0
    expect "$folder" "zorvane_verdict unknown.abk" \
      "partial: unknown.KTN (unknown types left out)" 0
    expect "$folder" "zorvane_verdict missing.abk" \
      "failed: missing.abk: File not found" 1
    expect "$folder" "zorvane_verdict damaged.abk" \
      "failed: damaged.abk: Conversion failed" 1
    expect "$folder" "zorvane_verdict sub.d/agenda.abk" \
      "written: sub.d/agenda.KTN" 0
    expect "$folder" "zorvane_verdict 'my notes.abk'" \
      "not tried: my notes.abk: a blank in the name" 2
    shells=$shells_now
    cmp -s "$folder/agenda.KTN" "$source_dir/examples/agenda.KTN" ||
      fail "$shell: agenda.KTN is not the expected output"
    cmp -s "$folder/unknown.KTN" "$source_dir/examples/unknown.KTN" ||
      fail "$shell: unknown.KTN is not the expected output"
    [ -e "$folder/my.KTN" ] && fail "$shell: the file named my was converted"
  done
}

# A folder named NAME with the given sample copies: NAME:FILE=SAMPLE...
make_folder() {
  folder=$work/$1
  shift
  mkdir -p "$folder"
  for pair in "$@"; do
    sample "${pair#*=}" "$folder/${pair%%=*}"
  done
}

# No output file may appear in a folder where nothing was to be converted.
expect_no_outputs() {
  for output in "$work/$1"/*.KTN "$work/$1"/.KTN; do
    [ -e "$output" ] && fail "$1: $(basename "$output") was written"
  done
}

case $check in
  readme-verdict)
    take_functions "$source_dir/README.md" zorvane_verdict
    check_verdicts
    ;;
  manual-verdict)
    need_groff
    rendered_page zorvane >"$work/zorvane.txt"
    take_functions "$work/zorvane.txt" zorvane_verdict
    check_verdicts
    ;;
  manual-folder)
    need_groff
    rendered_page zorvane >"$work/zorvane.txt"
    take_functions "$work/zorvane.txt" zorvane_verdict zorvane_folder
    for shell in $shells; do
      shells_now=$shells
      shells=$shell
      make_folder "$shell-mixed" agenda.abk=agenda.abk unknown.abk=unknown.abk \
        damaged.abk=damaged.abk .hidden.abk=agenda.abk
      expect "$work/$shell-mixed" zorvane_folder "written: agenda.KTN
failed: damaged.abk: Conversion failed
partial: unknown.KTN (unknown types left out)" 1
      [ -e "$work/$shell-mixed/.KTN" ] && fail "$shell: .hidden.abk was converted"
      make_folder "$shell-good" a.abk=agenda.abk b.abk=unknown.abk
      expect "$work/$shell-good" zorvane_folder "written: a.KTN
partial: b.KTN (unknown types left out)" 0
      make_folder "$shell-shared" agenda.2024.abk=agenda.abk \
        agenda.2025.abk=unknown.abk x.abk=agenda.abk x.y.abk=agenda.abk \
        other.abk=agenda.abk
      expect "$work/$shell-shared" zorvane_folder \
        "nothing converted: more than one file would write:
agenda.KTN
x.KTN" 2
      expect_no_outputs "$shell-shared"
      make_folder "$shell-space" "my notes.abk=agenda.abk" my=agenda.abk \
        other.abk=agenda.abk
      expect "$work/$shell-space" zorvane_folder \
        "nothing converted: a blank in: my notes.abk" 2
      expect_no_outputs "$shell-space"
      mkdir "$work/$shell-empty"
      expect "$work/$shell-empty" zorvane_folder "no .abk file here" 1
      shells=$shells_now
    done
    ;;
  manual-renders:*)
    need_groff
    page=${check#manual-renders:}
    warnings=$(groff -man -ww -z "$build_dir/man/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1 renders with warnings:
$warnings"
    ;;
  versions)
    newest=$(sed -n 's/^## \([^ ]*\) (.*$/\1/p' "$source_dir/CHANGELOG.md" | head -n 1)
    [ "$newest" = "$version" ] ||
      fail "CHANGELOG.md's newest release is $newest, the project is $version"
    for page in zorvane zorvane-dump; do
      grep -q "^\.TH [^ ]* 1 \"[0-9-]*\" \"zorvane $version\" " \
        "$build_dir/man/$page.1" ||
        fail "$page.1 does not name zorvane $version in its title line"
    done
    notice=$(cd "$work" && zorvane | sed -n 3p | tr -d '\r')
    [ "$notice" = "  zorvane $version - Copyright (c) 2026 The zorvane authors. MIT License." ] ||
      fail "the banner's notice line is: $notice"
    ;;
  *)
    echo "unknown check $check"
    exit 2
    ;;
esac

[ "$failures" = 0 ] || exit 1
echo "passed: $check"
