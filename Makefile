# make run  : install what is missing, build, start Quellix
# make test : install what is missing, build, run every test headless
# make service : the local analysis service alone, in the foreground (SERVICE_ARGS=--port 9000)
JOBS ?= $(shell nproc)

.PHONY: deps build run test service clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@bash scripts/run-quellix build

service: build
	@./build/server/quellix-service $(SERVICE_ARGS)

test: build
	@ctest --preset default -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
