// Allocation counting for the benchmarks: the global operator new and
// delete of this executable are replaced by thin wrappers around malloc and
// free that count calls per thread.  This replacement is the only place
// where the benchmarks manage raw memory; the array, nothrow and sized forms
// of the standard library forward to these two, so they are counted too.
#include "bench_support.h"

#include <cstdlib>
#include <new>

namespace prismora::bench {
namespace {

thread_local int64_t tAllocations = 0;
thread_local int tUncountedDepth = 0;

}  // namespace

int64_t allocationCount() { return tAllocations; }

UncountedAllocations::UncountedAllocations() { ++tUncountedDepth; }
UncountedAllocations::~UncountedAllocations() { --tUncountedDepth; }

void* countedAllocate(std::size_t size) {
    if (tUncountedDepth == 0) ++tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace prismora::bench

void* operator new(std::size_t size) { return prismora::bench::countedAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
