#!/bin/sh
# Checks the documents against the program: the shell functions of the
# README and of the manual page, taken from the documents' own text (the
# manual as it renders), run on sample files; the sessions, names,
# messages and options the documents quote, against what the programs
# print; the manual pages render cleanly, their sections in order; the
# version agrees everywhere.
#
#   documents_test.sh CHECK ZORVANE SOURCE_DIR BUILD_DIR VERSION
#
# CHECK is one of readme-verdict, manual-verdict, manual-folder,
# manual-renders:PAGE, versions, readme-sessions, readme-names,
# console-messages, dump-messages, dump-options. Exits 0 when the check holds, 1 when it does
# not, 77 (skipped) when this machine lacks what it needs. zorvane-dump is
# taken from beside ZORVANE.
set -u

check=$1
zorvane=$2
source_dir=$3
build_dir=$4
version=$5
zorvane_dump=$(dirname "$zorvane")/zorvane-dump
# The checks change folders: every path is made absolute.
for name in zorvane zorvane_dump source_dir build_dir; do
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

# The README as one line per paragraph, blanks squeezed, so that a quoted
# message reads whole however its lines were wrapped.
readme_paragraphs() {
  awk '
    /^$/ { if (text != "") print text; text = ""; next }
    { sub(/^ +/, ""); text = text == "" ? $0 : text " " $0 }
    END { if (text != "") print text }
  ' "$source_dir/README.md"
}

# Fails unless LINE is a whole line of FILE. In LINE, the documents'
# placeholders stand for what the program puts there: NAME for a file name
# without a blank, REASON for the system's reason, a last word N for a
# number.
expect_line() {
  file=$1 line=$2 what=$3
  pattern=$(printf '%s\n' "$line" | sed -e 's/[][\\.*^$/]/\\&/g' \
    -e 's/NAME/[^ ]*/g' -e 's/REASON/.*/g' -e 's/ N$/ [0-9]*/')
  grep -qx -- "$pattern" "$file" ||
    fail "$what \"$line\" is not a line the program prints"
}

case $check in
  readme-sessions)
    # Every block of the README that starts with "$ build/..." shows a
    # command and what it prints: it is run in a copy of the examples, with
    # build/ holding this build's programs, and must print those lines
    # (less the console's CRs).
    mkdir -p "$work/copy/build"
    cp -R "$source_dir/examples" "$work/copy/examples"
    ln -s "$zorvane" "$work/copy/build/zorvane"
    ln -s "$zorvane_dump" "$work/copy/build/zorvane-dump"
    awk -v dir="$work" '
      /^```/ {
        if (!inside) { inside = 1; first = 1; next }
        inside = 0
        if (session) close(out)
        session = 0
        next
      }
      inside && first {
        first = 0
        if (index($0, "$ build/") == 1) {
          n++
          session = 1
          out = dir "/session" n ".expected"
          print substr($0, 3) >dir "/session" n ".command"
          printf "" >out
        }
        next
      }
      inside && session { print >out }
    ' "$source_dir/README.md"
    found=0
    for command_file in "$work"/session*.command; do
      [ -e "$command_file" ] || continue
      found=$((found + 1))
      expected=${command_file%.command}.expected
      (cd "$work/copy" && sh -c "$(cat "$command_file")") | tr -d '\r' \
        >"$work/got"
      diff -u "$expected" "$work/got" >"$work/diff" ||
        fail "README: \$ $(cat "$command_file") prints otherwise:
$(cat "$work/diff")"
    done
    [ "$found" -gt 0 ] || fail "README: no \$ build/ session found"
    ;;
  readme-names)
    # Each row of the README's table of output names: the input, made from
    # the sample agenda, converts under the name the row gives, and the
    # console's last line names it.
    sed -n '/^## What it does/,/^## /p' "$source_dir/README.md" |
      sed -n 's/^| `\([^`]*\)` | `\([^`]*\)` |$/\1 \2/p' >"$work/names"
    [ -s "$work/names" ] || fail "README: no table of output names"
    row=0
    while read -r input output; do
      row=$((row + 1))
      folder=$work/names$row/here
      mkdir -p "$folder"
      (cd "$folder" && mkdir -p "$(dirname "$input")" &&
        sample agenda.abk "$input")
      last=$(cd "$folder" && zorvane "$input" | tail -n 1 | tr -d '\r')
      [ "$last" = "      $output" ] ||
        fail "README: $input gives \"$last\", not $output"
      (cd "$folder" && cmp -s "$output" "$source_dir/examples/agenda.KTN") ||
        fail "README: $input did not write $output"
    done <"$work/names"
    ;;
  console-messages)
    # The console lines that the README's table and the manual's MESSAGES
    # name are the program's own: each is a line that one of these runs
    # prints, and the manual names each line of the table too.
    need_groff
    folder=$work/runs
    mkdir -p "$folder"
    sample agenda.abk "$folder/agenda.abk"
    sample unknown.abk "$folder/unknown.abk"
    sample damaged.abk "$folder/damaged.abk"
    sample agenda.abk "$folder/same.KTN"
    printf 'not an agenda' >"$folder/bad.abk"
    for name in "" missing.abk bad.abk same.KTN agenda.abk unknown.abk \
      damaged.abk; do
      (cd "$folder" && zorvane $name)
    done | tr -d '\r' >"$work/console"
    sed -n '/^## Console messages/,/^## /p' "$source_dir/README.md" |
      sed -n 's/^| `\([^`]*\)` |.*/\1/p' >"$work/messages"
    [ -s "$work/messages" ] || fail "README: no table of console messages"
    rendered_page zorvane >"$work/zorvane.txt"
    while IFS= read -r message; do
      expect_line "$work/console" "$message" "README's message"
      manual_form=$(printf '%s\n' "$message" | sed 's/ N$/ n/')
      grep -qxF -- "       $manual_form" "$work/zorvane.txt" ||
        fail "zorvane.1 does not name the message \"$message\""
    done <"$work/messages"
    # The lines the table's meanings quote, such as the usage's second line.
    sed -n '/^## Console messages/,/^## /p' "$source_dir/README.md" |
      sed -n 's/^| `[^`]*` |//p' | grep -o '`[^`]*`' | tr -d '`' |
      grep -v '^File:$' >"$work/quoted"
    while IFS= read -r line; do
      expect_line "$work/console" "$line" "README's line"
    done <"$work/quoted"
    ;;
  dump-messages)
    # The messages of zorvane-dump that the README quotes (those with a
    # colon, in its section of the inspector) are those it prints for a missing file, a folder, a FIFO, a file
    # of neither format, an unreadable standard input and a closed standard
    # output. Memory that runs out is left to the program's own tests.
    folder=$work/dump
    mkdir -p "$folder/folder"
    printf 'not an agenda' >"$folder/bad.abk"
    mkfifo "$folder/fifo" 2>/dev/null || skip "no FIFO can be made here"
    (
      cd "$folder" || exit 1
      "$zorvane_dump" missing.abk folder fifo bad.abk >/dev/null
      "$zorvane_dump" - <folder >/dev/null
      "$zorvane_dump" "$source_dir/examples/agenda.abk" >&-
    ) 2>"$work/errors"
    readme_paragraphs | sed -n '/^## Looking inside files/,/^## /p' |
      sed 's/`[^`]*`//g' | grep -o '"[^"]*"' | grep ': ' | tr -d '"' |
      grep -v 'Cannot allocate memory' | sort -u >"$work/quoted"
    [ -s "$work/quoted" ] || fail "README: no message of zorvane-dump quoted"
    while IFS= read -r message; do
      expect_line "$work/errors" "$message" "README's message"
    done <"$work/quoted"
    ;;
  dump-options)
    # zorvane-dump's usage, its manual page's SYNOPSIS and OPTIONS and the
    # README's section on it name the same options (--encoding=NAME counted
    # as --encoding=), and every option the manual describes is taken by
    # the program, as the manual says: it lists a sample with status 0.
    need_groff
    usage=$("$zorvane_dump" --help) || fail "zorvane-dump --help failed"
    rendered_page zorvane-dump >"$work/page.txt"
    sed -n '/^OPTIONS$/,/^   JSON keys$/p' "$work/page.txt" |
      grep '^       -' | grep -o -- '--*[a-z][a-z-]*=*\|^       --  ' |
      tr -d ' ' | sort -u >"$work/described"
    [ -s "$work/described" ] || fail "zorvane-dump.1: no options described"
    # The options of synopsis lines: their words that start with -, less
    # brackets, bars and what follows an =.
    synopsis_options() {
      sed 's/[][| ]\{1,\}/\n/g' | grep -- '^-' | sed 's/=.*/=/' | sort -u
    }
    printf '%s\n' "$usage" |
      sed -n 's/^usage: zorvane-dump //p; s/^       zorvane-dump //p' |
      synopsis_options >"$work/named"
    sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' "$work/page.txt" |
      sed -n 's/^       zorvane-dump //p' | synopsis_options >"$work/synopsis"
    # The README's options are its section's `-...` spans, less "-" alone
    # (standard input, no option) and their arguments.
    # shellcheck disable=SC2016  # Markdown's backquotes, not the shell's
    sed -n '/^## Looking inside files: zorvane-dump$/,/^```$/p' \
      "$source_dir/README.md" | tr '\n' ' ' | grep -o -- '`-[^`]*`' |
      tr -d '`' | sed 's/ .*//; s/=.*/=/' | grep -vx -- '-' |
      sort -u >"$work/readme"
    for list in named synopsis readme; do
      case $list in
        named) where="zorvane-dump's usage" ;;
        synopsis) where="zorvane-dump.1's SYNOPSIS" ;;
        readme) where="README.md's zorvane-dump section" ;;
      esac
      while IFS= read -r option; do
        grep -qxF -- "$option" "$work/described" ||
          fail "$where names $option, zorvane-dump.1's OPTIONS do not"
      done <"$work/$list"
      while IFS= read -r option; do
        grep -qxF -- "$option" "$work/$list" ||
          fail "zorvane-dump.1's OPTIONS describe $option, $where does not"
      done <"$work/described"
    done
    agenda=$source_dir/examples/agenda.abk
    while IFS= read -r option; do
      case $option in
        --encoding) try="--encoding CP437 $agenda" ;;
        --encoding=) try="--encoding=CP437 $agenda" ;;
        --json | --) try="$option $agenda" ;;
        -h | --help | --version) try=$option ;;
        *)
          fail "zorvane-dump.1 describes $option, which this check cannot try"
          continue
          ;;
      esac
      # shellcheck disable=SC2086  # the words of the trial
      "$zorvane_dump" $try >/dev/null 2>"$work/error" ||
        fail "zorvane-dump $try: status $?: $(cat "$work/error")"
    done <"$work/described"
    ;;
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
    # Its sections come in the usual order, and SEE ALSO names every other
    # page of the project.
    order="NAME SYNOPSIS DESCRIPTION OPTIONS MESSAGES EXIT_STATUS ENVIRONMENT"
    order="$order FILES EXAMPLES SEE_ALSO"
    rendered_page "$page" >"$work/page.txt"
    headings=$(grep '^[A-Z][A-Z ]*$' "$work/page.txt" | tr ' ' _ | tr '\n' ' ')
    expected=""
    for section in $order; do
      case " $headings " in *" $section "*) expected="$expected$section " ;; esac
    done
    [ "$headings" = "$expected" ] ||
      fail "$page.1 has the sections $headings, not in the order $order"
    sed -n '/^SEE ALSO$/,$p' "$work/page.txt" | tr -d '\n' >"$work/see_also"
    for other in "$build_dir"/man/*.1; do
      other=$(basename "$other" .1)
      [ "$other" = "$page" ] && continue
      grep -qF "$other(1)" "$work/see_also" ||
        fail "$page.1 does not name $other(1) under SEE ALSO"
    done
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
