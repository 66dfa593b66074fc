// A small lock for critical sections of a few dozen instructions (one slot copy, one ring
// append). Uncontended it costs one exchange to take and one store to release; a waiter spins
// briefly and then yields, so a holder that was preempted does not keep others burning a core.
#pragma once
#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_CPU_RELAX() _mm_pause()
#else
#define OSTREL_CPU_RELAX() ((void)0)
#endif

namespace ostrel {

class SpinLock {
public:
    void lock() noexcept {
        for (;;) {
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
            int spins = 0;
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < 64) {
                    OSTREL_CPU_RELAX();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace ostrel
