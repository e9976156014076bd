// Stand-in for the Windows heap's compaction (HeapCompact): hands the free
// pages of the process heap back to the system. glibc's allocator keeps the
// pages of freed memory in the process until it is asked to trim; the engine
// asks once a large transient allocation, such as the start-up objects, is
// freed. Any thread may call it; it takes the allocator's own locks.
#ifndef PLATFORM_HEAP_H_
#define PLATFORM_HEAP_H_

namespace platform {

void CompactHeap();

}  // namespace platform

#endif  // PLATFORM_HEAP_H_
