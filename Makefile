.PHONY: setup demo test check-sanitizers bench format

setup:
	@scripts/setup

demo: setup
	@.venv/bin/python examples/quickstart.py
	@.venv/bin/python examples/graph_demo.py

test: setup
	@scripts/test

check-sanitizers: setup
	@scripts/check-sanitizers

bench: setup
	@scripts/bench

format:
	@clang-format -i $$(find native tests bench -name '*.h' -o -name '*.cc')
