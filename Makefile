# Set-up, build and test of Vantorel-LTC.  `make run ARGS="..."`, `make test`,
# `make demo`, `make bench`, `make fuzz`, `make fuzz-run`, `make check-headers`,
# `make sanitize`, `make tsan`.

BUILD_DIR  ?= build
FUZZ_DIR   ?= build-fuzz
JOBS       ?= $(shell nproc)
ARGS       ?=
FUZZ_TIME  ?= 30

# Debian packages the build and the tests need.
DEPS := cmake ninja-build ccache g++ clang pkg-config ca-certificates openssl \
        libboost1.81-dev nlohmann-json3-dev libcli11-dev libfmt-dev libicu-dev \
        libssl-dev zlib1g-dev libsecp256k1-dev libsqlite3-dev \
        libgtest-dev libgmock-dev libbenchmark-dev \
        libldns-dev libprotobuf-dev protobuf-compiler libhidapi-dev \
        libncurses-dev libqrencode-dev tmux lld \
        microsocks litecoind python3 nsd ldnsutils dns-root-data hyperfine
# The Qt front end and its end-to-end tests (a virtual display, the
# accessibility bus, xdotool, screenshots), installed without Recommends.
GUI_DEPS := qt6-base-dev qt6-charts-dev libqt6opengl6-dev qt6-translations-l10n \
        libzbar0 xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi xdotool x11-apps \
        netpbm desktop-file-utils

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build run demo test bench fuzz fuzz-run check-headers clean

all: build

deps:
	@missing=""; for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	gui_missing=""; for p in $(GUI_DEPS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || gui_missing="$$gui_missing $$p"; \
	done; \
	if [ -n "$$missing$$gui_missing" ]; then \
	  echo "Installing missing packages:$$missing$$gui_missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq; \
	fi; \
	if [ -n "$$missing" ]; then \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi; \
	if [ -n "$$gui_missing" ]; then \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$gui_missing; \
	fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantorel-ltc vantorel-ltc-qt

run: build
	./$(BUILD_DIR)/vantorel-ltc $(ARGS)

# A guided run on a private regtest chain: node, test wallet server and
# daemon on loopback in a throw-away directory, stopped again at the end.
demo: build
	python3 tests/support/demo.py --binary ./$(BUILD_DIR)/vantorel-ltc

test: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || true; done

$(FUZZ_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTOREL_FUZZ=ON -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"

# Every header compiled on its own with clang (-fsyntax-only, the project's
# include directories and definitions from the fuzz build's
# compile_commands.json, no precompiled header), so that none leans on what
# its includers happened to include first.  About 300 s of processor time
# (150 s on two cores, 50 s on eight): too slow for every `make test` on
# two cores, so `make fuzz` runs it, whose targets are the includers that
# have no precompiled header.
check-headers: deps $(FUZZ_DIR)/build.ninja
	cmake -S . -B $(FUZZ_DIR) > /dev/null  # compile_commands.json of the current tree
	python3 tests/check_headers.py --build-dir $(FUZZ_DIR) --jobs $(JOBS) --compiler clang++

fuzz: deps $(FUZZ_DIR)/build.ninja check-headers
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz-run: fuzz
	@for f in $(FUZZ_DIR)/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; echo "== $$f"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$(basename $$f); \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  "$$f" -max_total_time=$(FUZZ_TIME) -rss_limit_mb=2048 $(FUZZ_DIR)/corpus/$$(basename $$f) \
	    fuzz/corpus/$$(basename $$f) || exit 1; \
	done

# The whole suite built with g++'s address and undefined-behaviour sanitizers
# and run through ctest.  Any sanitizer report fails its test: leaks (the
# address sanitizer's leak check is on), and undefined behaviour (halt_on_error
# stops the program at the first report).  The programs the desktop tests
# start load no OpenGL integration: Mesa's GLX driver keeps a block from its
# start-up that the leak check reports without a stack to place it by (the
# driver is unloaded by then), and the window draws nothing with OpenGL.
# Slow; CI does not run it.
ASAN_DIR   ?= build-asan
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer

.PHONY: sanitize
sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 QT_XCB_GL_INTEGRATION=none \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800

# The threaded programs built with ThreadSanitizer and their whole test
# programs run: the Lightning node (route searches on worker threads, the
# gossip store's worker, the event loop), the network, the wallet store and
# the daemon; and the desktop's threaded pieces (TSAN_QT_FILTER).  Every
# test runs (halt_on_error=0, so one report hides nothing behind it); the
# programs run side by side, each
# report goes to a file of its own process under $(TSAN_DIR)/tsan/logs/ (the
# daemons and windows the tests start write there too), a program that
# printed one exits with 66, and any report or failed test fails the run.
# The test output is in $(TSAN_DIR)/tsan/<program>.out.  tests/tsan.supp
# holds the reports shown to be impossible, each with its reason.  About 7
# minutes on 6 cores; CI does not run it.  TSAN_TESTS="..." picks programs.
#
# test_qt runs its tests of the task thread, the waiting dialogs, the
# wizard's tasks and the Tor detector: the system's Qt is not built for the
# checker, so the rest of the desktop's tests print what Qt's own hand-overs
# look like to it (a QString's shared count, D-Bus), which cannot be told
# from real races.  Our own hand-overs to the GUI thread go through a queue
# and a lock of ours (HandOver), never through Qt's event queue, so that the
# checker sees them.
TSAN_DIR   ?= build-tsan
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer
TSAN_TESTS ?= test_lightning test_network test_wallet test_app test_qt
TSAN_QT_FILTER ?= QtWidgets.TaskThread*:QtWidgets.WaitingDialog*:QtWidgets.WindowClosingUnder*:QtWizardTasks.*:QtTorDetector.*
TSAN_OUT    = $(abspath $(TSAN_DIR))/tsan

.PHONY: tsan
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@rm -rf $(TSAN_OUT); mkdir -p $(TSAN_OUT)/logs; \
	for t in $(TSAN_TESTS); do \
	  ( TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp:log_path=$(TSAN_OUT)/logs/$$t" \
	      QT_QPA_PLATFORM=offscreen $(TSAN_DIR)/tests/$$t $$([ $$t = test_qt ] && echo "--gtest_filter=$(TSAN_QT_FILTER)") \
	      > $(TSAN_OUT)/$$t.out 2>&1; \
	    echo $$? > $(TSAN_OUT)/$$t.status ) & \
	done; wait; \
	failed=""; for t in $(TSAN_TESTS); do \
	  rc=$$(cat $(TSAN_OUT)/$$t.status); echo "== $$t: exit status $$rc"; \
	  [ "$$rc" = 0 ] || { failed="$$failed $$t"; grep -E '^\[  FAILED  \]' $(TSAN_OUT)/$$t.out | sort -u; }; \
	done; \
	reports=$$(cat $(TSAN_OUT)/logs/* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer:'); \
	if [ "$$reports" -gt 0 ]; then \
	  echo "== Distinct reports (full ones in $(TSAN_OUT)/logs/):"; \
	  cat $(TSAN_OUT)/logs/* | grep '^SUMMARY: ThreadSanitizer:' | sed 's/+0x[0-9a-f]*//' | sort | uniq -c | sort -rn; \
	fi; \
	echo "== ThreadSanitizer reports: $$reports; programs that failed:$${failed:- none}"; \
	[ "$$reports" -eq 0 ] && [ -z "$$failed" ]

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR)
