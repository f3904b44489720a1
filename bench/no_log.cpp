// Linked into prismora_bench_nolog only: with --wrap, every call of the
// library's two log functions lands here and does nothing.
extern "C" void __wrap__ZN8prismora12SpecLogWriteEPKc(const char*) {}
extern "C" void __wrap__ZN8prismora8SpecLogfEPKcz(const char*, ...) {}
