# make        build the server into build/hedra-server
# make demo   build, then a whole session on a pseudo-terminal, no hardware;
#             DEMO_LINK=tcp (or pty) shows an emulator's link instead
# make test   install missing Debian packages, build, run every test (also
#             under AddressSanitizer and UndefinedBehaviorSanitizer, and the
#             fuzz targets for a bounded number of runs); build under strict
#             POSIX with clang and libc++ and run its unit tests
# make bench  time the server against a minimal responder on pseudo-terminals
#             (not part of make test); prints one table
# make fuzz   run the fuzz targets for FUZZ_SECONDS each
# make deb    the Debian source and binary packages (debian/, debhelper) in
#             build-deb, built with dpkg-buildpackage from a copy of the
#             sources, tested on that build, then checked with lintian
# make windows  cross-build build-windows/hedra-server.exe with mingw-w64
#             (static: it imports only DLLs of the system itself)
# make windows-check  make windows, then its unit tests and the end-to-end
#             test of the exe under wine (part of make test)

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
POSIX_BUILD ?= build-posix
DEB_BUILD  ?= build-deb
# ctest options that select the tests make deb runs on its build (all of them).
DEB_CTEST  ?=
# The maintainer named in the binary package (debian/control's when empty),
# "Name <address>".
DEB_MAINTAINER ?=
FUZZ_SECONDS ?= 600
JOBS       ?= $(shell nproc)
# The demo's link: serial (a pseudo-terminal pair), tcp or pty.
DEMO_LINK  ?= serial
# Debian packages the build and the tests need (locales: localedef and the
# Japanese locale's sources, for the tests of names in Shift JIS; socat, for
# two sessions' pseudo-terminal pairs as users make them).
PACKAGES   := cmake make g++ libgtest-dev googletest python3 mtools man-db strace tmux locales socat \
              clang-14 libclang-rt-14-dev libc++-14-dev libc++abi-14-dev
# Debian packages make deb needs besides.
DEB_PACKAGES := build-essential debhelper dpkg-dev lintian
WINDOWS_BUILD ?= build-windows
# Debian packages the Windows cross-build and its tests need.
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix wine wine64
# The wine session the Windows tests run in: a private prefix under the build
# tree, kept alive for the whole run (wineserver -p) and started with its
# output going to a file, because wine's service processes keep the first
# wine command's output open and would hold up any pipe reading it.
WINE_ENV    = WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wineprefix WINEDEBUG=-all
# The programs under strict POSIX.1-2008 with clang and libc++, as another
# POSIX system would build them; its unit tests run, the end-to-end ones
# need not run twice.
POSIX_CONFIG = CC=clang-14 CXX=clang++-14 cmake -S . -B $(POSIX_BUILD) -DCMAKE_BUILD_TYPE=Debug -DHEDRA_STRICT_POSIX=ON \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
FUZZ_CONFIG = CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEDRA_FUZZ=ON

.PHONY: all deps deps-deb deps-windows build test demo bench fuzz deb windows windows-check clean

all: build

deps:
	@dev/install-packages $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DHEDRA_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@awk '/ \.\.\. skipped /{ line = $$0; if (line !~ /^ *test_/) sub(/^.* \.\.\. skipped /, prev " ... skipped ", line); \
	  print "skipped: " line } { prev = $$0 }' $(BUILD)/Testing/Temporary/LastTest.log | sort
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(FUZZ_CONFIG)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j 2
	$(POSIX_CONFIG)
	cmake --build $(POSIX_BUILD) -j $(JOBS)
	cd $(POSIX_BUILD) && ctest --output-on-failure -j $(JOBS) -LE e2e
	$(MAKE) --no-print-directory windows-check

demo: build
	./demo/run-demo --link $(DEMO_LINK) $(BUILD)/hedra-server

bench: build
	cmake --build $(BUILD) --target responder
	bench/run-bench --server $(BUILD)/hedra-server --responder $(BUILD)/bench/responder

fuzz: deps
	$(FUZZ_CONFIG)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run-fuzz $(FUZZ_SECONDS) $(FUZZ_BUILD)

deps-deb: deps
	@dev/install-packages $(DEB_PACKAGES)

# The packages are built from a copy of the sources (the files git tracks, or
# the tree less its build directories where there is no git), so that
# neither the build nor the source package takes in anything else of the
# working tree; dpkg-buildpackage writes them beside that copy.
deb: deps-deb
	@version=$$(dpkg-parsechangelog -S Version) && tree=$(DEB_BUILD)/hedra-server-$$version && \
	  rm -rf "$$tree" $(DEB_BUILD)/hedra-server_* $(DEB_BUILD)/hedra-server-dbgsym_* && mkdir -p "$$tree" && \
	  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then \
	    git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf - ; \
	  else tar --exclude='./build*' --exclude='./$(DEB_BUILD)' -cf - . ; fi | tar -xf - -C "$$tree" && \
	  echo "dpkg-buildpackage in $$tree (its log: $(DEB_BUILD)/build.log)" && \
	  { ( cd "$$tree" && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" HEDRA_CTEST_ARGS="$(DEB_CTEST)" \
	      HEDRA_MAINTAINER="$(DEB_MAINTAINER)" dpkg-buildpackage -us -uc ) 2>&1; echo $$? >$(DEB_BUILD)/build.status; } \
	    | tee $(DEB_BUILD)/build.log; exit $$(cat $(DEB_BUILD)/build.status)
	HEDRA_SOURCE=$(CURDIR) HEDRA_DEB_DIR=$(abspath $(DEB_BUILD)) HEDRA_MAINTAINER="$(DEB_MAINTAINER)" \
	  /usr/bin/python3 tests/e2e/test_package.py
	@ls $(DEB_BUILD)/*.deb $(DEB_BUILD)/*.dsc

deps-windows:
	@$(MAKE) --no-print-directory deps PACKAGES="$(WINDOWS_PACKAGES)"

# The DLLs a Windows program may import: the system's own, nothing of mingw's.
WINDOWS_SYSTEM_DLLS := KERNEL32.dll msvcrt.dll ADVAPI32.dll SETUPAPI.dll WS2_32.dll IPHLPAPI.DLL
windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@dlls=$$(x86_64-w64-mingw32-objdump -p $(WINDOWS_BUILD)/hedra-server.exe | sed -n 's/^[[:space:]]*DLL Name: //p'); \
	  for dll in $$dlls; do case " $(WINDOWS_SYSTEM_DLLS) " in *" $$dll "*) ;; \
	    *) echo "hedra-server.exe imports $$dll, which is not a system DLL"; exit 1;; esac; done; \
	  echo "$(WINDOWS_BUILD)/hedra-server.exe imports only:" $$dlls
# wine now and then fails to start a program at all (seen once in ten runs: a
# unit test that ended after 10 ms with no output), so a test that fails is
# run once more, and the first failure stays in the log.
windows-check: windows
	mkdir -p $(WINDOWS_BUILD)/wineprefix
	$(WINE_ENV) wineserver -p
	$(WINE_ENV) wineboot -i >$(WINDOWS_BUILD)/wineboot.log 2>&1
	cd $(WINDOWS_BUILD) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS); status=$$?; \
	  $(WINE_ENV) wineserver -k; exit $$status

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(POSIX_BUILD) $(DEB_BUILD) $(WINDOWS_BUILD)
