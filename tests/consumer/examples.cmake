# Runs one example program on a small input with a known answer.
#     cmake -DCASE=dedup -DBIN_DIR=<dir holding dedup and unknown-words> -P examples.cmake
# Used by ctest in the tree and by CI on examples built against an install.
cmake_minimum_required(VERSION 3.16)

set(work "${BIN_DIR}/example-data/${CASE}")
file(MAKE_DIRECTORY "${work}")

# run(<program> <expected status> <expected stdout> <stderr substring> <stdin text> [args...])
function(run program status expected_out expected_err input)
  file(WRITE "${work}/stdin" "${input}")
  execute_process(COMMAND "${BIN_DIR}/${program}" ${ARGN}
    INPUT_FILE "${work}/stdin"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(what "${program} ${ARGN}")
  if(NOT "${rc}" STREQUAL "${status}")
    message(FATAL_ERROR "${what}: exit status ${rc}, expected ${status}\nstderr: ${err}")
  endif()
  if(NOT "${out}" STREQUAL "${expected_out}")
    message(FATAL_ERROR "${what}: standard output\n[${out}]\nexpected\n[${expected_out}]")
  endif()
  if(expected_err STREQUAL "")
    if(NOT err STREQUAL "")
      message(FATAL_ERROR "${what}: unexpected standard error: ${err}")
    endif()
  else()
    string(FIND "${err}" "${expected_err}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: standard error lacks '${expected_err}':\n${err}")
    endif()
  endif()
endfunction()

if(CASE STREQUAL "dedup")
  # Repeats dropped in input order; the empty line is a line like any other;
  # a last line without newline gets one.  No false positive is possible here:
  # 6 distinct lines in a 32 KiB filter.
  run(dedup 0 "b\na\n\nc\nab\nlast\n" "" "b\na\nb\n\nc\na\n\nab\nlast" 100)
  run(dedup 0 "b\na\n\nc\nab\nlast\n" "" "b\na\nb\n\nc\na\n\nab\nlast" 100 0.01)
  run(dedup 0 "" "" "" 1)
  # A filter sized for 2 lines says so when a third distinct one arrives.
  run(dedup 0 "x\ny\nz\n" "more than 2 distinct lines" "x\ny\nx\nz\n" 2)
elseif(CASE STREQUAL "dedup_bad_args")
  run(dedup 2 "" "usage: dedup ENTRIES [ERROR]" "a\n")
  run(dedup 2 "" "bad ENTRIES: '0'" "a\n" 0)
  run(dedup 2 "" "bad ENTRIES: '12x'" "a\n" 12x)
  run(dedup 2 "" "bad ENTRIES: '99999999999'" "a\n" 99999999999)
  run(dedup 2 "" "bad ERROR: '1'" "a\n" 10 1)
  run(dedup 2 "" "bad ERROR: 'nan'" "a\n" 10 nan)
  run(dedup 2 "" "usage: dedup ENTRIES [ERROR]" "a\n" 10 0.1 extra)
  run(dedup 1 "" "cannot make a filter for 2000000000 lines" "a\n" 2000000000 0.001)
elseif(CASE STREQUAL "unknown_words")
  file(WRITE "${work}/words" "apple\nbanana\ncherry\n")
  run(unknown-words 0 "pie\nsplit\npie\n" "" "apple pie\n  banana split\tcherry pie\n"
    "${work}/words")
  file(WRITE "${work}/empty" "")
  run(unknown-words 0 "every\nword\n" "" "every word" "${work}/empty")
elseif(CASE STREQUAL "unknown_words_bad_args")
  run(unknown-words 2 "" "usage: unknown-words WORDLIST" "")
  run(unknown-words 2 "" "cannot open word list" "" "${work}/no-such-file")
  file(WRITE "${work}/words" "apple\n")
  run(unknown-words 2 "" "ERROR must lie above 0 and below 1" "" "${work}/words" 0)
else()
  message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()
