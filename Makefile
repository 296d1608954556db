# Thin entry points; the work is in scripts/.
.PHONY: test run bench fuzz setup format

test:
	@bash scripts/test

run:
	@bash scripts/run

bench:
	@bash scripts/bench

# FUZZ_SECONDS=<n> make fuzz: each fuzz target for n seconds (default 60).
fuzz:
	@bash scripts/fuzz

setup:
	@bash scripts/setup

format:
	@bash scripts/format
