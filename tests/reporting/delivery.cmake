# Delivery tests.
quillpost_add_test(dsn_test SOURCES dsn_test.cpp LIBS quillpost_delivery)
quillpost_add_test(delivery_unit_test
  SOURCES envelope_test.cpp rate_limit_test.cpp proxy_test.cpp worker_test.cpp
  LIBS quillpost_delivery)
quillpost_add_test(http_sender_test SOURCES http_sender_test.cpp LIBS quillpost_delivery)
