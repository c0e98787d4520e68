// The loader's globals as they are at load, for host tests and fuzz targets that run the
// loader more than once in one process.
#ifndef KELTU_TESTS_LOADER_STATE_H
#define KELTU_TESTS_LOADER_STATE_H

void reset_loader_state();

#endif
