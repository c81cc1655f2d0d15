# make run: install what is missing, build, start the program.
# make test: the same with sanitizers, then every check and test.
SHELL := /bin/bash
.PHONY: run test bench setup

setup:
	@tools/setup

build/dev/build.ninja: | setup
	cmake --preset dev

build/test/build.ninja: | setup
	cmake --preset test

build/bench/build.ninja: | setup
	cmake --preset bench

run: setup build/dev/build.ninja
	cmake --build --preset dev --target tesselin
	build/dev/app/tesselin

test: setup build/test/build.ninja
	cmake --build --preset test
	tools/presubmit
	ctest --preset test -j$$(nproc)

bench: setup build/bench/build.ninja
	cmake --build --preset bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; "$$b"; done
