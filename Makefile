.PHONY: setup demo test check-sanitizers bench fuzz format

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

# Not part of `make test`: FUZZ_SECONDS (default 30) per target; FUZZ_TARGETS
# names some of them.
fuzz: setup
	@scripts/fuzz $(FUZZ_TARGETS)

format:
	@clang-format -i $$(find native tests bench -name '*.h' -o -name '*.cc')
