# The two commands of the README: `make demo` and `make check`. Both install what is missing first.
# `make install` (PREFIX, DESTDIR) and `make package` (the Debian package, in $(BUILD)) ship it.
BUILD ?= build
GENERATOR ?= Ninja
CMAKE_FLAGS ?=
JOBS ?= 2
PREFIX ?= /usr/local
DESTDIR ?=
FUZZ_SECONDS ?= 60
# Compiles go through ccache with paths taken relative to the checkout, so that a fresh clone
# reuses what any checkout on this machine has compiled. Test and benchmark units are the
# exception: their definitions name their build tree by its absolute path, so only a clone at
# the same path reuses them.
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build check demo bench soak fuzz sanitize install package clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DAER_WERROR=ON $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@scripts/demo.sh

bench: build
	@scripts/bench.sh

# The soak run with its defaults: 64 ports for 10 minutes under random use and injected faults.
soak: build
	@$(BUILD)/bin/soak_bench

# Every fuzz target for FUZZ_SECONDS each, built with clang in $(BUILD)-fuzz. Undefined behaviour
# stops a run as a crash does.
fuzz:
	@scripts/deps.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G $(GENERATOR) -DAER_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target aer_fuzz
	@for target in $(BUILD)-fuzz/bin/*_fuzz; do \
	  echo "fuzz: $$target, $(FUZZ_SECONDS) s"; \
	  corpus=$(BUILD)-fuzz/corpus/$$(basename $$target); mkdir -p $$corpus; \
	  seeds=fuzz/corpus/$$(basename $$target); [ -d $$seeds ] || seeds=; \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    $$target -max_total_time=$(FUZZ_SECONDS) -max_len=1100 $$corpus $$seeds || exit 1; \
	done

# The whole suite under ASan+UBSan in $(BUILD)-asan, then the engine, service, tty and end-to-end
# tests under TSan in $(BUILD)-tsan.
sanitize: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/sanitize.sh

install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
