// Switches and counters of the in-process messaging library, for tests. The system never calls
// them.
#pragma once

#include <cstdint>

#include "vendor/solClient.h"

extern "C" {

/// Makes the next solClient_msg_alloc of any thread fail, with errorText as the last-error text.
SOLCLIENT_API void solClientTest_failNextAlloc(const char* errorText);
/// Makes the n-th allocation the library makes from now on (1: the next; any thread) fail as lack
/// of memory; n <= 0 disarms. Returns the count that was left before this call: 0 when nothing was
/// armed or the armed failure already happened. Independent of solClientTest_failNextAlloc.
SOLCLIENT_API int64_t solClientTest_failAllocation(int64_t n);
/// Bytes of a container's encoding as it is held, retired fields and filler of a user-property map
/// included; -1 for an invalid handle.
SOLCLIENT_API int64_t solClientTest_containerLength(solClient_opaqueContainer_pt c);
/// Messages allocated and not yet freed.
SOLCLIENT_API int64_t solClientTest_liveMessages(void);
/// Container handles given to callers (created maps and streams, fetched attachment maps) and not
/// yet closed.
SOLCLIENT_API int64_t solClientTest_liveContainers(void);
/// createMap and createStream calls so far (any thread) whose caller memory was not all zero over
/// the size given. Counted from the first call of this on (which answers 0): only then do creates
/// pay for reading the whole memory.
SOLCLIENT_API int64_t solClientTest_dirtyCreates(void);

}  // extern "C"
