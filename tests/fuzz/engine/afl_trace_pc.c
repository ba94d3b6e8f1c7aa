/* Coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: the compiler
 * calls this hook at every basic block; it records the edge from the
 * previous block into AFL++'s shared map, as AFL++'s own instrumentation
 * does. AFL++'s GCC plugin would do the same but Debian's build of it
 * refuses to load into this g++. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous_block;

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))
void __sanitizer_cov_trace_pc(void) {
  uintptr_t block = (uintptr_t)__builtin_return_address(0);
  block = (block >> 4) ^ (block << 8);
  __afl_area_ptr[(block ^ previous_block) & 0xffff]++;
  previous_block = block >> 1;
}
