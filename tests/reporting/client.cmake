# Client tests: UTF-8, scope, stack traces, events, modules and the client
# itself, each event checked against Sentry's event payload.
quillpost_add_test(reporting_client_test
  SOURCES client_test.cpp event_test.cpp modules_test.cpp scope_test.cpp stack_test.cpp
          utf8_test.cpp event_payload_check.cpp
  LIBS quillpost_reporting)
