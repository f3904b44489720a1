// Linked into the test programs, for their runs under the kernel device
// bridge (kernel_bridge.cpp): the thread sanitizer's view of umockdev and GLib.  Their GLib mutexes are invisible
// to it, so what they share between their threads looks unguarded; the
// library's and the bridge's own code stays fully checked.
#if defined(__SANITIZE_THREAD__)
#define PRISMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PRISMORA_TSAN 1
#endif
#endif

#ifdef PRISMORA_TSAN
// Exported (the test programs' link adds it to the dynamic symbols) so that
// the sanitizer's runtime finds it.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libudev.so\n";
}
#endif
