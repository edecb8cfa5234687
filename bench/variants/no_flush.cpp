// The launcher with its part files left unflushed before their move: linked before orvex_core, this
// definition takes the place of the real one (which lives alone in its own unit for that reason),
// so that the benchmark measures what the flush costs against the same executable without it.
#include "install/wire/disk_flush.h"

bool FlushToDisk(HANDLE, FetchReport&) { return true; }
