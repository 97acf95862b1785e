// The in-process backend of the user-mode API (library aer_api_inproc, which links the kernel).
#pragma once

namespace aer {

// From now on CreateFileA in this process opens devices of the kernel instance running in it
// (KernelStart must have been called) instead of going over the API socket. Handles opened
// before keep their backend.
void ApiUseInProcessKernel();

}  // namespace aer
