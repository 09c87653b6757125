# Runs the url-parse tool on a few inputs and checks its output and status.
# Usage: cmake -DTOOL=<path of url-parse> -P url_parse_tool_check.cmake

function(expect_output expected_status expected_stdout)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "url-parse ${ARGN}: status ${status}, expected ${expected_status}")
  endif()
  if(NOT out STREQUAL expected_stdout)
    message(FATAL_ERROR "url-parse ${ARGN}:\n  printed  ${out}\n  expected ${expected_stdout}")
  endif()
endfunction()

expect_output(0
  [[{"href":"https://app.velto.io/wallet?standalone=1","origin":"https://app.velto.io","protocol":"https:","username":"","password":"","host":"app.velto.io","hostname":"app.velto.io","port":"","pathname":"/wallet","search":"?standalone=1","hash":""}]]
  "HTTPS://App.Velto.IO:443/app/../wallet?standalone=1")
expect_output(0
  [[{"href":"http://localhost:5173/x#y","origin":"http://localhost:5173","protocol":"http:","username":"","password":"","host":"localhost:5173","hostname":"localhost","port":"5173","pathname":"/x","search":"","hash":"#y"}]]
  "../x#y" "http://localhost:5173/a/b")
# A quote or backslash in the input stays data in the JSON text.
expect_output(0
  [[{"href":"sc:\"x\\","origin":"null","protocol":"sc:","username":"","password":"","host":"","hostname":"","port":"","pathname":"\"x\\","search":"","hash":""}]]
  "sc:\"x\\")
expect_output(1 [[{"failure":"missing-scheme-non-relative-URL"}]] "httpx")
expect_output(1 [[{"failure":"port-out-of-range"}]] "http://localhost:65536/")
expect_output(1 [[{"failure":"host-missing"}]] "x" "https://")
