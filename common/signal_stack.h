// Alternate signal stack of the calling thread, so that the SIGSEGV handler
// still runs after a stack overflow. Header-only: the bus library installs
// one on its receive thread without linking common.
#pragma once

#include <signal.h>
#include <stdlib.h>

// Large enough for the fault handler also when a sanitizer instruments it.
#define SIGNAL_STACK_SIZE 65536

namespace signal_stack_detail {
// Owns the thread's alternate stack; at thread exit it is switched off and freed.
struct holder {
    void* mem = nullptr;
    ~holder()
    {
        if (!mem)
            return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        free(mem);
    }
};
}  // namespace signal_stack_detail

// 0 when the calling thread has an alternate signal stack (installed now or
// before), -1 when none could be set up.
inline int signal_stack_install(void)
{
    static thread_local signal_stack_detail::holder held;
    if (held.mem)
        return 0;
    void* mem = malloc(SIGNAL_STACK_SIZE);
    if (!mem)
        return -1;
    stack_t st = {};
    st.ss_sp = mem;
    st.ss_size = SIGNAL_STACK_SIZE;
    if (sigaltstack(&st, nullptr) != 0) {
        free(mem);
        return -1;
    }
    held.mem = mem;
    return 0;
}
