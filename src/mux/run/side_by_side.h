#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace corvala::mux {

// Calls work(0) ... work(count - 1) on up to `workers` threads, each index once, until stop() says so.
// Once an index fails, the indices after it are left; the failure of the lowest index is thrown.
inline void sideBySide(int count, int workers, const std::function<void(int)> &work,
                       const std::function<bool()> &stop = {})
{
    std::vector<std::exception_ptr> failures(size_t(std::max(count, 0)));
    std::atomic<int> next{0};
    std::atomic<int> firstFailed{count};
    auto run = [&] {
        for (int i; !(stop && stop()) && (i = next++) < std::min<int>(count, firstFailed);) {
            try {
                work(i);
            } catch (...) {
                failures[size_t(i)] = std::current_exception();
                for (int f = firstFailed; i < f && !firstFailed.compare_exchange_weak(f, i);) {
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < std::min(workers, count); ++w)
        threads.emplace_back(run);
    run();
    for (std::thread &t : threads)
        t.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace corvala::mux
