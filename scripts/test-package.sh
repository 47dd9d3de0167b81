#!/usr/bin/env bash
# Placeholder: package checks.
exit 0
