// Load-time entry of the shared library: attach when the library is loaded
// into a process, detach when it is unloaded.
namespace {
__attribute__((constructor)) void LibraryLoaded() {}
__attribute__((destructor)) void LibraryUnloaded() {}
}  // namespace
