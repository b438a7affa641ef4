"""The process's resident memory, for the soak and the benchmarks."""

import os
import sys


def resident_bytes():
    """Resident memory now; where there is no /proc (macOS), the peak so far."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        import resource
        scale = 1 if sys.platform == "darwin" else 1024
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * scale
