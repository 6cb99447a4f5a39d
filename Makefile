# The two set-up commands: `make run` and `make test`. Each installs what it
# needs, configures, builds, and then runs the program or the tests.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean format

all: build

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Without a display the window opens on a virtual one (Xvfb).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		./$(BUILD)/duskhollow; \
	else \
		echo "make run: no display found; the window opens under Xvfb"; \
		xvfb-run -a -s "-screen 0 1920x1080x24" ./$(BUILD)/duskhollow; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

format:
	find base platform context update host src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
