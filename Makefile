# Thin entry points; the work is in scripts/.
.PHONY: test run bench setup format

test:
	@bash scripts/test

run:
	@bash scripts/run

bench:
	@bash scripts/bench

setup:
	@bash scripts/setup

format:
	@bash scripts/format
