# Delivery tests.
quillpost_add_test(dsn_test SOURCES dsn_test.cpp LIBS quillpost_delivery)
