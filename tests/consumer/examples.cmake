# Runs one example program on a small input with a known answer.
#     cmake -DCASE=dedup -DBIN_DIR=<dir holding dedup and unknown-words> -P examples.cmake
# Used by ctest in the tree and by CI on examples built against an install.
# The fpr_* cases run tarnwick-fpr, which is not installed: ctest runs them in
# the build tree only.
cmake_minimum_required(VERSION 3.16)

set(work "${BIN_DIR}/example-data/${CASE}")
file(MAKE_DIRECTORY "${work}")

# run(<program> <expected status> <expected stdout> <stderr substring> <stdin text> [args...])
function(run program status expected_out expected_err input)
  file(WRITE "${work}/stdin" "${input}")
  run_on("${work}/stdin" ${program} ${status} "${expected_out}" "${expected_err}" ${ARGN})
  set(last_out "${last_out}" PARENT_SCOPE)
endfunction()

# run_on(<stdin file> <program> <expected status> <expected stdout> <stderr substring> [args...])
# The file is opened by this script's own process: /proc/self/mem then reads
# as an I/O error at offset 0, and a directory as EISDIR.
function(run_on input program status expected_out expected_err)
  execute_process(COMMAND "${BIN_DIR}/${program}" ${ARGN}
    INPUT_FILE "${input}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  expect("${program} ${ARGN} < ${input}")
  set(last_out "${out}" PARENT_SCOPE)  # for checks beyond expect()
endfunction()

# run_sh(<expected status> <expected stdout> <stderr substring> <script>): the
# script runs under sh with $0 the directory of the programs, for what
# execute_process cannot arrange (a closed stream, a memory limit).
function(run_sh status expected_out expected_err script)
  execute_process(COMMAND sh -c "${script}" "${BIN_DIR}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  expect("sh -c '${script}'")
endfunction()

# Checks rc, out and err of the caller against its status, expected_out and
# expected_err.  An expected_out of "REGEX:<re>" must match <re> instead.
macro(expect what)
  if(NOT "${rc}" STREQUAL "${status}")
    message(FATAL_ERROR "${what}: exit status ${rc}, expected ${status}\nstderr: ${err}")
  endif()
  if(expected_out MATCHES "^REGEX:(.*)$")
    set(re "${CMAKE_MATCH_1}")
    if(NOT out MATCHES "${re}")
      message(FATAL_ERROR "${what}: standard output\n[${out}]\ndoes not match\n[${re}]")
    endif()
  elseif(NOT "${out}" STREQUAL "${expected_out}")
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
endmacro()

# The memory cases cap the address space with `ulimit -v`; a build whose
# programs cannot start under a cap (a sanitizer reserves terabytes of it) is
# skipped, with the word ctest looks for.
set(memory_cap 24000)  # KiB: several times what the programs need to start
macro(skip_without_memory_cap program)
  execute_process(COMMAND sh -c "ulimit -v ${memory_cap} && exec \"$0/${program}\" --help"
    "${BIN_DIR}" OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(STATUS "example skipped: ${program} does not start under ulimit -v ${memory_cap}")
    return()
  endif()
endmacro()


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
  # Rounds to 1 as a double: refused, and shown as written.
  run(dedup 2 "" "bad ERROR: '0.99999999999999999'" "a\n" 10 0.99999999999999999)
  run(dedup 2 "" "usage: dedup ENTRIES [ERROR]" "a\n" 10 0.1 extra)
  # Usage on standard output, with the largest ENTRIES at the default error.
  set(usage "usage: dedup ENTRIES [ERROR] < input > output
  writes each line of standard input that it has probably not seen before
  ENTRIES  number of distinct lines expected, from 1 to what a filter of 256 MiB
           holds at ERROR (85511626 at the default)
  ERROR    chance of dropping a new line, above 0 and below 1 (default 0.00001)
")
  run(dedup 0 "${usage}" "" "a\n" --help)
  run(dedup 0 "${usage}" "" "a\n" -h)
elseif(CASE STREQUAL "dedup_refused")
  # Each refusal names its true cause; the limits are the boundaries, so one
  # more or one less entry is accepted.
  run(dedup 1 "" "a filter of 85511627 lines at error 0.00001 would exceed 256 MiB; at that \
error ENTRIES can be at most 85511626" "a\n" 85511627)
  run(dedup 0 "a\n" "" "a\n" 85511626)
  run(dedup 1 "" "a filter of 2000000000 lines at error 0.001 would exceed 256 MiB; at that \
error ENTRIES can be at most 149213880" "a\n" 2000000000 0.001)
  run(dedup 0 "a\n" "" "a\n" 149213880 0.001)
  run(dedup 1 "" "a filter of 5 lines at error 0.99 would have less than one bit; at that \
error ENTRIES must be at least 48, or ERROR smaller" "a\n" 5 0.99)
  run(dedup 0 "a\n" "" "a\n" 48 0.99)
  # Close to 1 the formula needs millions of entries for one bit, and no
  # filter so small holds them at that rate; far below, no filter of 256 MiB
  # reaches the rate even for one line.
  run(dedup 1 "" "at error 0.9999999 no filter of 256 MiB suits; make ERROR smaller" "a\n" 5 0.9999999)
  run(dedup 1 "" "at error 0.99999999999999 no filter of 256 MiB suits" "a\n" 1 0.99999999999999)
  run(dedup 1 "" "no filter of 256 MiB drops new lines as rarely as error 1e-300; make ERROR \
larger" "a\n" 1 1e-300)
elseif(CASE STREQUAL "dedup_read_errors")
  # A failed read is never the end of the input.
  run_on(/proc/self/mem dedup 1 "" "dedup: cannot read standard input: Input/output error" 10)
  run_on("${work}" dedup 1 "" "dedup: cannot read standard input: Is a directory" 10)
  run_sh(1 "" "dedup: cannot read standard input: Bad file descriptor" "exec \"$0/dedup\" 10 <&-")
  run_sh(1 "" "dedup: cannot write standard output: No space left on device"
    "echo a | exec \"$0/dedup\" 10 >/dev/full")
elseif(CASE STREQUAL "dedup_memory")
  skip_without_memory_cap(dedup)
  # getline() cannot grow its buffer for one line of 40 MB of zero bytes: it
  # fails with ENOMEM and sets neither flag.  The line before it is written.
  run_sh(1 "first\n" "dedup: cannot read standard input: Cannot allocate memory"
    "{ echo first; head -c 40000000 /dev/zero; } | { ulimit -v ${memory_cap} && exec \"$0/dedup\" 1; }")
  # A filter of 10000000 lines at 0.00001 needs 31 MB.
  run_sh(1 "" "dedup: not enough memory for a filter of 10000000 lines at error 0.00001"
    "ulimit -v ${memory_cap} && exec \"$0/dedup\" 10000000 </dev/null")
elseif(CASE STREQUAL "unknown_words")
  file(WRITE "${work}/words" "apple\nbanana\ncherry\n")
  run(unknown-words 0 "pie\nsplit\npie\n" "" "apple pie\n  banana split\tcherry pie\n"
    "${work}/words")
  file(WRITE "${work}/empty" "")
  run(unknown-words 0 "every\nword\n" "" "every word" "${work}/empty")
  # A list and a text with CR LF endings: one CR before each newline is not
  # part of the word; a second one, or one inside a line, stays.
  file(WRITE "${work}/crlf" "apple\r\nbanana\r\r\ncherry\r")
  run(unknown-words 0 "banana\npie\n" "" "apple\r\nbanana\r\ncherry pie\r\n" "${work}/crlf")
elseif(CASE STREQUAL "unknown_words_bad_args")
  run(unknown-words 2 "" "usage: unknown-words WORDLIST" "")
  run(unknown-words 2 "" "usage: unknown-words WORDLIST" "" a b c)
  file(WRITE "${work}/words" "apple\n")
  run(unknown-words 2 "" "ERROR must lie above 0 and below 1" "" "${work}/words" 0)
  run(unknown-words 2 "" "ERROR must lie above 0 and below 1, not '0.99999999999999999'" ""
    "${work}/words" 0.99999999999999999)
  set(usage "usage: unknown-words WORDLIST [ERROR] < text
  prints the words of standard input that are certainly not in WORDLIST
  WORDLIST  file of words, one per line
  ERROR     chance that a missing word goes unreported, above 0 and below 1
            (default 0.001)
")
  run(unknown-words 0 "${usage}" "" "apple" --help)
  run(unknown-words 0 "${usage}" "" "apple" -h)
  # Refused sizings, with the rate as written.
  run(unknown-words 1 "" "cannot make a filter of 1 words at error 0.9999999: it would have less \
than one bit" "apple" "${work}/words" 0.9999999)
  string(REPEAT "a\n" 1500000 many)  # 1500000 entries of 1438 bits each at 1e-300
  file(WRITE "${work}/many" "${many}")
  run(unknown-words 1 "" "cannot make a filter of 1500000 words at error 1e-300: it would exceed \
256 MiB" "apple" "${work}/many" 1e-300)
elseif(CASE STREQUAL "unknown_words_read_errors")
  # A word list that cannot be read to its end stops the program before it
  # prints anything: every word of the text is in this list.
  file(WRITE "${work}/words" "apple\npie\n")
  set(text "apple pie\n")
  run(unknown-words 2 "" "cannot read word list '${work}/no-such-file': No such file or directory"
    "${text}" "${work}/no-such-file")
  run(unknown-words 2 "" "cannot read word list '${work}': Is a directory" "${text}" "${work}")
  run(unknown-words 2 "" "cannot read word list '/proc/self/mem': Input/output error" "${text}"
    /proc/self/mem)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uid STREQUAL "0")  # root reads it anyway
    file(WRITE "${work}/locked" "apple\npie\n")
    file(CHMOD "${work}/locked" PERMISSIONS OWNER_WRITE)
    run(unknown-words 2 "" "cannot read word list '${work}/locked': Permission denied" "${text}"
      "${work}/locked")
  endif()
  # The text: each failure is an error naming standard input.
  run_on(/proc/self/mem unknown-words 2 "" "cannot read standard input: Input/output error"
    "${work}/words")
  run_on("${work}" unknown-words 2 "" "cannot read standard input: Is a directory" "${work}/words")
  run_sh(2 "" "cannot read standard input: Bad file descriptor"
    "exec \"$0/unknown-words\" '${work}/words' <&-")
  run_sh(1 "" "cannot write standard output: No space left on device"
    "echo missing | exec \"$0/unknown-words\" '${work}/words' >/dev/full")
elseif(CASE STREQUAL "unknown_words_memory")
  skip_without_memory_cap(unknown-words)
  file(WRITE "${work}/words" "apple\npie\n")
  # A list of 40 MB cannot be held: nothing is printed, though "missing" is.
  execute_process(COMMAND head -c 40000000 /dev/zero OUTPUT_FILE "${work}/huge")
  run_sh(2 "" "cannot read word list '${work}/huge': Cannot allocate memory"
    "echo missing | { ulimit -v ${memory_cap} && exec \"$0/unknown-words\" '${work}/huge'; }")
  file(REMOVE "${work}/huge")
  # A word of 40 MB in the text; the words before it are answered.
  run_sh(2 "missing\n" "cannot read standard input: Cannot allocate memory"
    "{ echo apple missing; head -c 40000000 /dev/zero; } | { ulimit -v ${memory_cap} && exec \"$0/unknown-words\" '${work}/words'; }")
  # 200000 entries at 3e-8 need a filter of 86 MB.
  string(REPEAT "a\n" 200000 list)
  file(WRITE "${work}/list" "${list}")
  run_sh(1 "" "not enough memory for a filter of 200000 words at error 3e-8"
    "ulimit -v ${memory_cap} && exec \"$0/unknown-words\" '${work}/list' 3e-8 </dev/null")
elseif(CASE STREQUAL "fpr_args")
  set(synopsis "usage: tarnwick-fpr \\[--csv FILE\\]")
  run(tarnwick-fpr 0 "REGEX:^${synopsis}.*every rate of the grid" "" "" --help)
  run(tarnwick-fpr 0 "REGEX:^${synopsis}" "" "" --threads 2 -h)
  run(tarnwick-fpr 2 "" "--max-entries 5 leaves no grid point: the smallest has 1000 entries" ""
    --max-entries 5)
  # Seed 0 is a seed like any other: 4 bucket sizes by 7 rates at 1000 entries.
  run(tarnwick-fpr 0 "REGEX:^cache_size,[^\n]*\n([0-9][0-9.e+,-]*\n)+$" "" ""
    --seed 0 --max-entries 1000 --queries 1000 --threads 2)
  string(REGEX MATCHALL "\n[0-9]+,1000," rows "${last_out}")
  list(LENGTH rows count)
  if(NOT count EQUAL 28)
    message(FATAL_ERROR "--seed 0: ${count} grid points, expected 28")
  endif()
  run(tarnwick-fpr 2 "" "--seed needs a whole number from 0 to 18446744073709551615, not '-1'" ""
    --seed -1)
  file(WRITE "${work}/keys" "a\nb\n")
  file(WRITE "${work}/empty" "")
  run(tarnwick-fpr 2 "" "--keys needs --queries FILE" "" --keys "${work}/keys")
  run(tarnwick-fpr 2 "" "--svg applies to the grid, not to --keys" ""
    --keys "${work}/keys" --queries "${work}/keys" --svg "${work}/plot.svg")
  run(tarnwick-fpr 2 "" "--error applies only with --keys" "" --error 0.01)
  run(tarnwick-fpr 2 "" "--queries needs a positive integer, not 'q.txt'" "" --queries q.txt)
  run(tarnwick-fpr 2 "" "--cache-size needs a power of two from 4 to 134217728, not '48'" ""
    --keys "${work}/keys" --queries "${work}/keys" --cache-size 48)
  run(tarnwick-fpr 2 "" "cannot read --keys '${work}': Is a directory" ""
    --keys "${work}" --queries "${work}/keys")
  run(tarnwick-fpr 2 "" "cannot read --queries '/proc/self/mem': Input/output error" ""
    --keys "${work}/keys" --queries /proc/self/mem)
  run(tarnwick-fpr 2 "" "--keys '${work}/empty' has no lines" ""
    --keys "${work}/empty" --queries "${work}/keys")
  run(tarnwick-fpr 2 "" "every line of --queries '${work}/keys' is a key" ""
    --keys "${work}/keys" --queries "${work}/keys")
  run(tarnwick-fpr 2 "" "--layout needs blocked or sbbf, not 'bits'" ""
    --keys "${work}/keys" --queries "${work}/keys" --layout bits)
  run(tarnwick-fpr 2 "" "--layout applies only with --keys" "" --layout sbbf)
  run(tarnwick-fpr 2 "" "--cache-size applies to the blocked layout, not to --layout sbbf" ""
    --keys "${work}/keys" --queries "${work}/keys" --cache-size 64 --layout sbbf)
elseif(CASE STREQUAL "fpr_keys")
  # 1000 keys, one of them twice; 2000 queries that are no keys, then every
  # key once more.
  set(keys "")
  set(queries "")
  foreach(i RANGE 1 1000)
    string(APPEND keys "key${i}\n")
    string(APPEND queries "query${i}\nquery-${i}\n")
  endforeach()
  file(WRITE "${work}/keys" "${keys}key5\n")
  file(WRITE "${work}/queries" "${queries}${keys}")
  set(header "cache_size,entries,error,hash_functions,bits,bits_per_elem,queries,false_positives,\
measured_rate,predicted_rate,measured_over_target,key_queries,accurate_reachable,accurate_entries,\
accurate_bits,accurate_false_positives,accurate_measured_rate,accurate_predicted_rate,\
accurate_over_target,count_error,plain_count_error,fpr_estimate\n")
  set(number "[0-9.e+-]+")
  # The same keys through bloom_init_accurate, and the estimates on it.
  set(accurate "[01],[0-9]+,[0-9]+,[0-9]+,${number},${number},${number},${number},${number},${number}")
  # 1000 distinct keys in one 32 KiB bucket at 1e-6: not one false positive,
  # and the 1000 queries that are keys are counted apart, not as positives.
  run(tarnwick-fpr 0 "REGEX:^${header}32768,1000,1e-06,20,262144,262\\.1440,2000,0,0,${number},0,1000,${accurate}\n$"
    "" "" --keys "${work}/keys" --queries "${work}/queries" --error 0.000001)
  # Small buckets at 0.1: the rate is measured (about 0.14, as predicted).
  run(tarnwick-fpr 0 "REGEX:^${header}64,1000,0\\.1,4,5120,5\\.1200,2000,(${number}),(${number}),(${number}),(${number}),1000,${accurate}\n$"
    "" "" --keys "${work}/keys" --queries "${work}/queries" --error 0.1 --cache-size 64)
  string(REGEX MATCH "\n64,1000,0\\.1,4,5120,5\\.1200,2000,([0-9]+)," row "${last_out}")
  if(NOT CMAKE_MATCH_1 GREATER 200 OR NOT CMAKE_MATCH_1 LESS 400)
    message(FATAL_ERROR "false positives ${CMAKE_MATCH_1} of 2000 at a predicted 0.14")
  endif()
  # --csv: the same table in a file, put in place whole, no temporary left.
  set(table "${last_out}")
  file(WRITE "${work}/table.csv" "old")
  run(tarnwick-fpr 0 "" "" "" --keys "${work}/keys" --queries "${work}/queries" --error 0.1
    --cache-size 64 --csv "${work}/table.csv")
  file(READ "${work}/table.csv" written)
  file(GLOB temporaries "${work}/table.csv?*")
  if(NOT written STREQUAL table OR temporaries)
    message(FATAL_ERROR "--csv wrote [${written}], left [${temporaries}]")
  endif()
  run(tarnwick-fpr 1 "" "cannot write ${work}/no-such-dir/table.csv" "" --keys "${work}/keys"
    --queries "${work}/queries" --csv "${work}/no-such-dir/table.csv")
  # The split-block layout: sbbf_init's blocks for the 1000 distinct keys,
  # the same 2000 queries tested and the 1000 keys among them counted apart.
  set(sbbf_header "layout,entries,error,blocks,bytes,bits_per_elem,queries,false_positives,\
measured_rate,measured_over_target,key_queries\n")
  run(tarnwick-fpr 0 "REGEX:^${sbbf_header}sbbf,1000,0\\.01,([0-9]+),([0-9]+),${number},2000,([0-9]+),${number},${number},1000\n$"
    "" "" --keys "${work}/keys" --queries "${work}/queries" --error 0.01 --layout sbbf)
  string(REGEX MATCH "\nsbbf,1000,0\\.01,([0-9]+),[0-9]+,[0-9.]+,2000,([0-9]+)," row "${last_out}")
  if(NOT CMAKE_MATCH_1 GREATER 20 OR NOT CMAKE_MATCH_1 LESS 80 OR NOT CMAKE_MATCH_2 LESS 60)
    message(FATAL_ERROR "split-block: ${CMAKE_MATCH_1} blocks, ${CMAKE_MATCH_2} false positives of 2000 at 0.01")
  endif()
  # Without --error: every rate of the grid, in its order.
  run(tarnwick-fpr 0 "REGEX:^${header}32768,1000,0\\.1,[^\n]*\n32768,1000,0\\.03,[^\n]*\n32768,1000,0\\.01,[^\n]*\n32768,1000,0\\.003,[^\n]*\n32768,1000,0\\.001,[^\n]*\n32768,1000,0\\.0003,[^\n]*\n32768,1000,0\\.0001,[^\n]*\n$"
    "" "" --keys "${work}/keys" --queries "${work}/queries" --threads 3)
elseif(CASE STREQUAL "parquet_filters")
  # A committed file of three row groups (DATA_DIR: tests/data/parquet): its
  # sidecar lists each chunk's rows and filter offset (-1: none), and the
  # values of each row group, as hex, by column.  Every row group's first
  # value of k must be reported for that row group by its filter.
  set(file "${DATA_DIR}/groups_v1_zstd.parquet")
  file(STRINGS "${DATA_DIR}/groups_v1_zstd.chunks" chunks)
  foreach(column k id)
    set(expected "")
    foreach(line IN LISTS chunks)
      if(line MATCHES "^([0-9]+)\t${column}\t[^\t]*\t[^\t]*\t([0-9]+)\t(-?[0-9]+)\t")
        if(CMAKE_MATCH_3 EQUAL -1)
          string(APPEND expected "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} none\n")
        else()
          string(APPEND expected "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} [1-9][0-9]*\n")
        endif()
      endif()
    endforeach()
    set(filters_${column} "${expected}")
  endforeach()
  run(parquet-filters 0 "REGEX:^${filters_id}$" "" "" "${file}" id)
  file(STRINGS "${DATA_DIR}/groups.values" values)
  set(args "")
  set(lines "")
  set(take OFF)
  foreach(line IN LISTS values)
    if(line MATCHES "^= k ([0-9]+)$")
      set(group "${CMAKE_MATCH_1}")
      set(take ON)
    elseif(take AND line MATCHES "^([0-9a-f]+)$")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\1;" pairs "${CMAKE_MATCH_1}")
      set(text "")
      foreach(pair IN LISTS pairs)
        if(pair)
          math(EXPR code "0x${pair}")
          string(ASCII ${code} char)
          string(APPEND text "${char}")
        endif()
      endforeach()
      list(APPEND args "${text}")
      string(APPEND lines "${text}:[0-9 ]* ${group}( [0-9]+)*\n")
      set(take OFF)
    endif()
  endforeach()
  if(NOT args)
    message(FATAL_ERROR "no values of k in groups.values")
  endif()
  run(parquet-filters 0 "REGEX:^${filters_k}${lines}$" "" "" "${file}" k ${args})
  run(parquet-filters 1 "" "no column nothing" "" "${file}" nothing)
  run(parquet-filters 1 "" "BYTE_ARRAY" "" "${file}" id 1)
  run(parquet-filters 1 "" "${DATA_DIR}/groups.values" "" "${DATA_DIR}/groups.values" k)
  run(parquet-filters 2 "" "usage:" "" "${file}")
  run(parquet-filters 0 "REGEX:^usage: parquet-filters FILE COLUMN" "" "" --help)
else()
  message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()
