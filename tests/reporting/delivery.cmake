# Delivery tests.
