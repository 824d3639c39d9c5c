# make run  : install what is missing, build Quellix and its service, start Quellix (RUN_ARGS=...)
# make test : install what is missing, build, run every test headless
# make service : the local analysis service alone, in the foreground (SERVICE_ARGS=--port 9000)
JOBS ?= $(shell nproc)

.PHONY: deps build run test service clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset default -j $(JOBS)

# Only the window and the service, on one progress line; make test builds everything.
run: deps
	@JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" bash scripts/run-quellix $(RUN_ARGS)

service: deps
	@cmake --preset default $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset default -j $(JOBS) --target quellix-service >/dev/null
	@./build/server/quellix-service $(SERVICE_ARGS)

test: build
	@ctest --preset default -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
