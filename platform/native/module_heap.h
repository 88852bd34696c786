// The driver module's C heap, seen from inside the stand-in (module_heap.cpp,
// control.cpp). Not seen by the driver.
#pragma once

namespace vxstandin {

// The fault point of the module's allocations, as FailCall and CallCount
// name it.
constexpr char kModuleHeapFault[] = "malloc";

// Points the import slots of a newly loaded driver module at the counting
// heap; cheap when no object was loaded or unloaded since the last call.
void WatchModuleHeap();

// Counts one allocation the module asks for and says whether it must fail.
bool HeapAllocationFails();

// Blocks the module has taken from the heap and not given back.
long ModuleHeapBlocks();

}  // namespace vxstandin
